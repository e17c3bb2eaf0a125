// Error notifications. A bounded queue feeds a few sender threads, started as the load calls
// for them; a flood of rejected requests costs a dropped notification each, never a thread each.
// The forwarder's destructor cancels the sends in flight and joins the senders, so no sender
// ever touches the logger or the capture after the service has released them.
#include "relay/error_forward.h"

#include <openssl/evp.h>

#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace relay {

namespace {

// Counted in raw bytes, before encoding: a full excerpt of 4096 bytes becomes 4 * ((4096 + 2) / 3)
// = 5464 Base64 characters.
constexpr size_t kBodyExcerpt = 4096;

// Sizes the result up front at four characters for every three bytes begun, so 4 bytes give 4 * (6
// / 3) = 8. EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own
// terminator. The length is cast to int, so callers must keep the input short; the excerpt limit
// does that here.
std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
  out.resize(size_t(n < 0 ? 0 : n));
  return out;
}

}  // namespace

// One pass over the input, with the entities going only to out, so an ampersand written here is
// not escaped again: "<" becomes "&lt;", not "&amp;lt;".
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
  // The cut comes before the encoding, so the excerpt decodes on its own. A missing body and an
  // empty one look the same in the document: an empty OriginalBody element.
  std::string excerpt = body ? base64(body->substr(0, kBodyExcerpt)) : std::string();
  std::string doc;
  // Only a size hint: escaping can make the text longer, and the string then grows as usual.
  doc.reserve(256 + excerpt.size() + errorType.size() + message.size() + remoteAddr.size());
  doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  doc += "<ForwarderError xmlns=\"urn:zenthra:forwarder\">\n";
  doc += "  <Timestamp>" + base::FormatRFC3339UTC(now) + "</Timestamp>\n";
  doc += "  <ErrorType>" + xmlEscape(errorType) + "</ErrorType>\n";
  doc += "  <ErrorMessage>" + xmlEscape(message) + "</ErrorMessage>\n";
  doc += "  <RemoteAddr>" + xmlEscape(remoteAddr) + "</RemoteAddr>\n";
  // Goes in unescaped, as the Base64 alphabet has none of the characters that xmlEscape replaces.
  doc += "  <OriginalBody>" + excerpt + "</OriginalBody>\n";
  doc += "</ForwarderError>\n";
  return doc;
}

// Shared by the threads that call the forwarder and by the senders, which hold a plain pointer to
// it. It must therefore outlive every sender, which is why the forwarder's destructor joins them
// before state_ is released.
struct ErrorForwarder::State {
  State(std::string url, base::Logger& l, const DebugLogger& d, base::Duration t, NotificationLimits lim)
      : targetURL(std::move(url)),
        logger(l),
        debugLog(d),
        timeout(t),
        limits(lim),
        client(clientOptions(t)) {}

  static net::ClientOptions clientOptions(base::Duration timeout) {
    net::ClientOptions o;
    o.totalTimeout = timeout;
    o.verifyTLS = true;  // whatever SkipTLSVerify says for deliveries
    o.useProxyEnv = true;
    return o;
  }

  // errorType is kept beside the finished document, unescaped, for the log records of the send.
  struct Notification {
    std::string doc, errorType;
  };

  void send(const Notification& n);
  void senderLoop();

  const std::string targetURL;
  base::Logger& logger;
  const DebugLogger& debugLog;
  const base::Duration timeout;
  const NotificationLimits limits;
  net::HttpClient client;
  // Ends when the forwarder goes away; every notification's context derives from it alone.
  const base::Context life = base::Context::WithCancel(base::Context::Background());

  mutable base::Mutex mu;
  base::CondVar work;                             // senders wait here for notifications
  mutable base::CondVar idle;                     // WaitIdle waits here
  std::deque<Notification> queue GUARDED_BY(mu);  // waiting for a sender
  // Equals queue.size() plus the notifications a sender has taken but not finished. Each change to
  // the queue must keep this in step, or WaitIdle reports the wrong answer.
  int inFlight GUARDED_BY(mu) = 0;                // queued or being sent
  int idleSenders GUARDED_BY(mu) = 0;             // senders waiting on work
  bool stopping GUARDED_BY(mu) = false;
  std::vector<std::jthread> senders GUARDED_BY(mu);
};

// Runs on a sender thread without mu held. The document is captured before the request goes out,
// and its stamp names the result file too, so the two can be paired. There is one attempt, whose
// outcome goes to the log and the capture and not back to the caller.
void ErrorForwarder::State::send(const Notification& n) {
  std::string stamp = debugLog.WriteInbound(n.doc);
  base::Context ctx = base::Context::WithTimeout(life, timeout);

  net::ClientRequest req;
  req.method = "POST";
  req.url = targetURL;
  req.body = n.doc;
  req.headers = {{"Content-Type", "text/xml; charset=utf-8"}, {"X-Forwarder-Error", "true"}};

  // The answer's body is of no interest: it is not read, and its connection is dropped.
  auto resp = client.Do(ctx, req, 0);
  if (!resp && net::IsRequestBuildError(resp.error())) {
    logger.Warn("failed to create error forward request", {{"error", resp.error()}});
    debugLog.WriteForwardResult(stamp, false, 0, resp.error().Message());
  } else if (!resp) {
    logger.Warn("failed to forward error notification",
                {{"error_type", n.errorType}, {"error", resp.error()}});
    debugLog.WriteForwardResult(stamp, false, 0, resp.error().Message());
  } else {
    // Any HTTP answer is logged as forwarded, with its status; only the result file tells 2xx from
    // the rest. A 302 thus gives an Info record and a "failure" file.
    debugLog.WriteForwardResult(stamp, resp->status >= 200 && resp->status <= 299, resp->status, "");
    logger.Info("error notification forwarded", {{"error_type", n.errorType}, {"status", resp->status}});
  }
  ctx.Cancel();  // releases the deadline
}

// Holds mu except while waiting and while sending, so a slow target does not hold up ForwardError.
void ErrorForwarder::State::senderLoop() {
  base::MutexLock lk(mu);
  for (;;) {
    // Raised even when work is already queued. Other threads see the raised count only if Wait
    // releases mu, that is, when this sender is really idle.
    ++idleSenders;
    while (!stopping && queue.empty()) work.Wait(mu);
    --idleSenders;
    // Stopping wins over queued work; the destructor has already cleared the queue and corrected
    // inFlight.
    if (stopping) return;
    Notification n = std::move(queue.front());
    queue.pop_front();
    lk.Unlock();
    send(n);
    lk.Lock();
    // Lowered only after send returns, so a true result from WaitIdle also covers the log record
    // and the result file.
    if (--inFlight == 0) idle.NotifyAll();
  }
}

ErrorForwarder::ErrorForwarder(std::string targetURL, base::Logger& logger, const DebugLogger& debugLog,
                               base::Duration timeout, NotificationLimits limits)
    : state_(std::make_unique<State>(std::move(targetURL), logger, debugLog, timeout, limits)) {}

ErrorForwarder::~ErrorForwarder() {
  State& st = *state_;
  // Cancelled before the join, so that a sender in the middle of an exchange does not hold up the
  // destructor for the whole timeout.
  st.life.Cancel();
  std::vector<std::jthread> senders;
  {
    base::MutexLock lk(st.mu);
    st.stopping = true;
    // Removes only the waiting ones; each sender still subtracts its own. With 10 waiting and 4
    // being sent, 14 drops to 4 here and to 0 as the sends end.
    st.inFlight -= int(st.queue.size());
    st.queue.clear();
    // Taken out under the lock but joined after it is released: a sender needs mu to finish, so
    // joining with mu held would deadlock.
    senders.swap(st.senders);
  }
  st.work.NotifyAll();
  for (auto& t : senders) t.join();
}

void ErrorForwarder::ForwardError(std::string_view errorType, std::string_view message,
                                  std::string_view remoteAddr, std::optional<std::string_view> body) {
  State& st = *state_;
  // Built before mu is taken, so escaping and encoding do not hold up the senders or other
  // callers.
  std::string doc = buildErrorXML(errorType, message, remoteAddr, body, std::chrono::system_clock::now());
  std::string dropped;
  {
    base::MutexLock lk(st.mu);
    // The limit counts waiting notifications only. With the defaults, 4 can be in sending while 64
    // wait.
    if (st.queue.size() >= st.limits.queued) {
      dropped = "dropped: " + std::to_string(st.queue.size()) + " notifications already waiting";
    } else {
      st.queue.push_back({std::move(doc), std::string(errorType)});
      ++st.inFlight;
      // A new sender only when the waiting notifications outnumber the idle senders.
      if (st.queue.size() > size_t(st.idleSenders) && st.senders.size() < size_t(st.limits.senders)) {
        // The first notification finds 1 waiting and 0 idle, so a sender starts; a later one that
        // finds 1 waiting and 1 idle reuses that sender. The new thread blocks on mu until this
        // block ends, then finds the queue filled.
        try {
          st.senders.emplace_back([s = &st] {
            base::NameThread("quillet-notify");
            s->senderLoop();
          });
        } catch (const std::system_error& e) {
          // With another sender alive the notification stays queued, and that sender takes it
          // later. With none, nobody would, so it is withdrawn; mu has been held since the push,
          // so the last element is still this one.
          if (st.senders.empty()) {
            st.queue.pop_back();
            if (--st.inFlight == 0) st.idle.NotifyAll();
            dropped = std::string("start sender: ") + e.what();
          }
        }
      }
    }
  }
  if (!dropped.empty()) {
    st.logger.Warn("failed to forward error notification", {{"error_type", errorType}, {"error", dropped}});
    return;
  }
  st.work.NotifyOne();
}

bool ErrorForwarder::WaitIdle(base::Duration timeout) const {
  // A fixed deadline, so repeated wakeups do not extend the wait. Notifications queued during the
  // wait count as well.
  const auto deadline = base::CondVar::Clock::now() + timeout;
  base::MutexLock lk(state_->mu);
  while (state_->inFlight != 0 && state_->idle.WaitUntil(state_->mu, deadline)) {
  }
  return state_->inFlight == 0;
}

}  // namespace relay
