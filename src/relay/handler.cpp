// Webhook intake. Within each outcome the side effects come in one fixed order:
// the log record, the counter, the notification, then the reply.
#include "relay/handler.h"

#include <string>

#include "relay/validation.h"

namespace relay {

namespace {

bool acceptedPath(std::string_view path) {
  return path == "/" || path == "/webhook" || path == "/webhook/";
}

}  // namespace

WebhookHandler::WebhookHandler(const Config& config, Store& store, base::Logger& logger, Metrics& metrics,
                               const DebugLogger& debugLog, ErrorForwarder* errorFwd)
    : config_(config),
      store_(store),
      logger_(logger),
      metrics_(metrics),
      debugLog_(debugLog),
      errorFwd_(errorFwd) {}

void WebhookHandler::ServeHTTP(net::ResponseWriter& w, net::Request& r) {
  // The header is taken whole: a forwarded list is kept as the sender wrote it.
  std::string remote(r.headers.Get("X-Forwarded-For"));
  if (remote.empty()) remote = r.remoteAddr;

  if (!acceptedPath(r.path)) {
    logger_.Warn("rejected invalid path", {{"path", r.path}, {"method", r.method}, {"remote", remote}});
    metrics_.RecordReceived("rejected_path");
    net::Error(w, "Payment Required", 402);
    return;
  }

  if (auto st = ValidateRequest(r, config_.MaxBodySize); !st) {
    logger_.Warn("request validation failed", {{"error", st.error()}, {"remote", remote}});
    metrics_.RecordReceived("rejected_validation");
    net::Error(w, "Payment Required", 402);
    return;
  }

  net::Resume resume = w.Defer();
  if (!resume) {
    // The caller waits for the reply: every step runs here.
    if (auto msg = checkBody(w, r, remote, readBody(r), false)) {
      int64_t size = int64_t(msg->Body.size());
      answerEnqueue(w, remote, size, store_.Enqueue(r.ctx, *msg));
    }
    return;
  }

  // No thread waits for anything: the connection reads the body and calls back on the
  // request's own thread, the store's writer commits the message and calls back once it is
  // durable (or has failed), and the reply is finished on the request's thread again.
  auto onBody = [this, &w, &r, remote = std::move(remote),
                 resume = std::move(resume)](base::Result<std::string> read) mutable {
    auto msg = checkBody(w, r, remote, std::move(read), true);
    if (!msg) {
      resume([] {});
      return;
    }
    int64_t size = int64_t(msg->Body.size());
    store_.EnqueueAsync(r.ctx, std::move(*msg),
                        [this, &w, remote = std::move(remote), size,
                         resume = std::move(resume)](base::Result<int64_t> id) mutable {
                          resume([this, &w, remote = std::move(remote), size, id = std::move(id)] {
                            answerEnqueue(w, remote, size, id);
                          });
                        });
  };
  // One byte past the limit is enough to tell an oversized body without reading all of it.
  if (r.body)
    r.body->ReadAsync(size_t(config_.MaxBodySize) + 1, std::move(onBody));
  else
    onBody(std::string());
}

base::Result<std::string> WebhookHandler::readBody(net::Request& r) {
  // One byte past the limit is enough to tell an oversized body without reading
  // all of it.
  if (!r.body) return std::string();
  return r.body->ReadAll(size_t(config_.MaxBodySize) + 1);
}

std::optional<Message> WebhookHandler::checkBody(net::ResponseWriter& w, net::Request& r,
                                                 const std::string& remote, base::Result<std::string> read,
                                                 bool queueCapture) {
  if (!read) {
    logger_.Error("failed to read body", {{"error", read.error()}, {"remote", remote}});
    metrics_.RecordReceived("error");
    net::Error(w, "failed to read body", 400);
    return std::nullopt;
  }
  std::string& body = *read;

  if (queueCapture)
    debugLog_.QueueInbound(body);  // written by the capture writer: no file I/O on this thread
  else
    debugLog_.WriteInbound(body);

  if (int64_t(body.size()) > config_.MaxBodySize) {
    logger_.Warn("body too large",
                 {{"size", int64_t(body.size())}, {"max", config_.MaxBodySize}, {"remote", remote}});
    metrics_.RecordReceived("rejected_size");
    if (errorFwd_)
      errorFwd_->ForwardError("receive_validation", "body too large", remote, std::string_view(body));
    net::Error(w, "body too large", 413);
    return std::nullopt;
  }

  std::string_view signature = r.headers.Get(config_.SignatureHeader);
  if (config_.ValidateSignature && !ValidateHMAC(body, signature, config_.WebhookSecret)) {
    logger_.Warn("invalid signature", {{"remote", remote}, {"header", config_.SignatureHeader}});
    metrics_.RecordReceived("rejected_signature");
    if (errorFwd_)
      errorFwd_->ForwardError("receive_validation", "invalid signature", remote, std::string_view(body));
    net::Error(w, "invalid signature", 401);
    return std::nullopt;
  }

  Message msg;
  msg.ContentType = std::string(r.headers.Get("Content-Type"));
  msg.SOAPAction = std::string(r.headers.Get("SOAPAction"));
  msg.RemoteAddr = remote;
  msg.Signature = std::string(signature);
  msg.Body = std::move(body);
  return msg;
}

void WebhookHandler::answerEnqueue(net::ResponseWriter& w, const std::string& remote, int64_t size,
                                   const base::Result<int64_t>& id) {
  if (!id) {
    logger_.Error("failed to enqueue message", {{"error", id.error()}, {"remote", remote}});
    metrics_.RecordReceived("error");
    // Counted apart from read errors, which any client can cause: this one is ours to fix. An
    // insert given up because its request ended (the client left, or shutdown gave up on it)
    // is no store failure, and no client may raise the alarm of one.
    if (!id.error().IsContextError()) metrics_.RecordEnqueueFailure();
    net::Error(w, "failed to queue message", 500);
    return;
  }

  logger_.Info("message queued", {{"id", *id}, {"size", size}, {"remote", remote}});
  metrics_.RecordReceived("accepted");
  w.WriteHeader(202);
  w.Write("Accepted");
}

}  // namespace relay
