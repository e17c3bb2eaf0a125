// The webhook intake: checks each inbound request, reads its body within the
// size limit, verifies its signature when configured, stores it durably and
// answers 202 "Accepted".
#pragma once

#include "base/log.h"
#include "net/http.h"
#include "relay/config.h"
#include "relay/debuglog.h"
#include "relay/error_forward.h"
#include "relay/metrics.h"
#include "relay/store/store.h"

namespace relay {

class WebhookHandler {
 public:
  // errorFwd may be null: no notifications are sent then.
  WebhookHandler(const Config& config, Store& store, base::Logger& logger, Metrics& metrics,
                 const DebugLogger& debugLog, ErrorForwarder* errorFwd);

  // Ends every request in exactly one outcome: 402, 400, 413, 401, 500, or 202
  // once stored. Where the writer can defer, nothing blocks and no thread waits:
  // the body is read asynchronously, checked on the request's thread, and the
  // reply waits for the store's asynchronous enqueue. Otherwise every step runs
  // on the calling thread.
  void ServeHTTP(net::ResponseWriter& w, net::Request& r);

 private:
  // queueCapture: hand the debug capture to the capture writer instead of writing it here.
  std::optional<Message> checkBody(net::ResponseWriter& w, net::Request& r, const std::string& remote,
                                   base::Result<std::string> read, bool queueCapture);
  void answerEnqueue(net::ResponseWriter& w, const std::string& remote, int64_t size,
                     const base::Result<int64_t>& id);
  base::Result<std::string> readBody(net::Request& r);

  const Config& config_;
  Store& store_;
  base::Logger& logger_;
  Metrics& metrics_;
  const DebugLogger& debugLog_;
  ErrorForwarder* errorFwd_;
};

}  // namespace relay
