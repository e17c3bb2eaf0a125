// Error notifications. Each one runs on a detached thread that shares the forwarder's state
// through a shared_ptr; the forwarder's destructor cancels and awaits them, so no task ever
// touches the logger or the capture after the service has released them.
#include "relay/error_forward.h"

#include <openssl/evp.h>

#include <system_error>
#include <thread>

namespace relay {

namespace {

constexpr size_t kBodyExcerpt = 4096;

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
  out.resize(size_t(n < 0 ? 0 : n));
  return out;
}

}  // namespace

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string buildErrorXML(std::string_view errorType, std::string_view message, std::string_view remoteAddr,
                          std::optional<std::string_view> body, base::SystemTime now) {
  std::string excerpt = body ? base64(body->substr(0, kBodyExcerpt)) : std::string();
  std::string doc;
  doc.reserve(256 + excerpt.size() + errorType.size() + message.size() + remoteAddr.size());
  doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  doc += "<ForwarderError xmlns=\"urn:zenthra:forwarder\">\n";
  doc += "  <Timestamp>" + base::FormatRFC3339UTC(now) + "</Timestamp>\n";
  doc += "  <ErrorType>" + xmlEscape(errorType) + "</ErrorType>\n";
  doc += "  <ErrorMessage>" + xmlEscape(message) + "</ErrorMessage>\n";
  doc += "  <RemoteAddr>" + xmlEscape(remoteAddr) + "</RemoteAddr>\n";
  doc += "  <OriginalBody>" + excerpt + "</OriginalBody>\n";
  doc += "</ForwarderError>\n";
  return doc;
}

struct ErrorForwarder::State {
  State(std::string url, base::Logger& l, const DebugLogger& d, base::Duration t)
      : targetURL(std::move(url)), logger(l), debugLog(d), timeout(t), client(clientOptions(t)) {}

  static net::ClientOptions clientOptions(base::Duration timeout) {
    net::ClientOptions o;
    o.totalTimeout = timeout;
    o.verifyTLS = true;  // whatever SkipTLSVerify says for deliveries
    o.useProxyEnv = true;
    return o;
  }

  void send(const std::string& doc, const std::string& errorType);

  const std::string targetURL;
  base::Logger& logger;
  const DebugLogger& debugLog;
  const base::Duration timeout;
  net::HttpClient client;
  // Ends when the forwarder goes away; every notification's context derives from it alone.
  const base::Context life = base::Context::WithCancel(base::Context::Background());

  mutable std::mutex mu;  // guards inFlight
  mutable std::condition_variable idle;
  int inFlight = 0;
};

void ErrorForwarder::State::send(const std::string& doc, const std::string& errorType) {
  std::string stamp = debugLog.WriteInbound(doc);
  base::Context ctx = base::Context::WithTimeout(life, timeout);

  net::ClientRequest req;
  req.method = "POST";
  req.url = targetURL;
  req.body = doc;
  req.headers = {{"Content-Type", "text/xml; charset=utf-8"}, {"X-Forwarder-Error", "true"}};

  // The answer's body is of no interest: it is not read, and its connection is dropped.
  auto resp = client.Do(ctx, req, 0);
  if (!resp && net::IsRequestBuildError(resp.error())) {
    logger.Warn("failed to create error forward request", {{"error", resp.error()}});
    debugLog.WriteForwardResult(stamp, false, 0, resp.error().Message());
  } else if (!resp) {
    logger.Warn("failed to forward error notification", {{"error_type", errorType}, {"error", resp.error()}});
    debugLog.WriteForwardResult(stamp, false, 0, resp.error().Message());
  } else {
    debugLog.WriteForwardResult(stamp, resp->status >= 200 && resp->status <= 299, resp->status, "");
    logger.Info("error notification forwarded", {{"error_type", errorType}, {"status", resp->status}});
  }
  ctx.Cancel();  // releases the deadline
}

ErrorForwarder::ErrorForwarder(std::string targetURL, base::Logger& logger, const DebugLogger& debugLog,
                               base::Duration timeout)
    : state_(std::make_shared<State>(std::move(targetURL), logger, debugLog, timeout)) {}

ErrorForwarder::~ErrorForwarder() {
  state_->life.Cancel();
  std::unique_lock lk(state_->mu);
  state_->idle.wait(lk, [&] { return state_->inFlight == 0; });
}

void ErrorForwarder::ForwardError(std::string_view errorType, std::string_view message,
                                  std::string_view remoteAddr, std::optional<std::string_view> body) {
  std::string doc = buildErrorXML(errorType, message, remoteAddr, body, std::chrono::system_clock::now());
  {
    std::lock_guard lk(state_->mu);
    ++state_->inFlight;
  }
  try {
    std::thread([st = state_, doc = std::move(doc), type = std::string(errorType)] {
      st->send(doc, type);
      std::lock_guard lk(st->mu);
      if (--st->inFlight == 0) st->idle.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lk(state_->mu);
      if (--state_->inFlight == 0) state_->idle.notify_all();
    }
    state_->logger.Warn("failed to forward error notification",
                        {{"error_type", errorType}, {"error", std::string("start task: ") + e.what()}});
  }
}

bool ErrorForwarder::WaitIdle(base::Duration timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->idle.wait_for(lk, timeout, [&] { return state_->inFlight == 0; });
}

}  // namespace relay
