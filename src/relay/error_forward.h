// Error notifications: a small XML document POSTed to the target URL, marked with
// "X-Forwarder-Error: true", each sent once by a small fixed set of sender threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "net/http_client.h"
#include "relay/debuglog.h"

namespace relay {

// Replaces & < > ' " by their entities, the ampersand first; nothing else changes.
std::string xmlEscape(std::string_view text);

// The eight-line notification document; body, when given, is sent as Base64 of its first 4096 bytes.
std::string buildErrorXML(std::string_view errorType, std::string_view message, std::string_view remoteAddr,
                          std::optional<std::string_view> body, base::SystemTime now);

// How many notifications go out at once, and how many may wait for a sender. A notification
// that finds the queue full is dropped and logged as not forwarded.
struct NotificationLimits {
  int senders = 4;
  size_t queued = 64;
};

class ErrorForwarder {
 public:
  // timeout bounds each notification's exchange (and its cancellation context), from the moment
  // a sender takes it up.
  ErrorForwarder(std::string targetURL, base::Logger& logger, const DebugLogger& debugLog,
                 base::Duration timeout = std::chrono::seconds(10), NotificationLimits limits = {});
  // Ends notifications in flight and drops those still waiting (they are lost, as at process
  // exit), then waits for the senders.
  ~ErrorForwarder();
  ErrorForwarder(const ErrorForwarder&) = delete;
  ErrorForwarder& operator=(const ErrorForwarder&) = delete;

  // Builds the document now and queues it for a sender; never waits for the network, never fails.
  void ForwardError(std::string_view errorType, std::string_view message, std::string_view remoteAddr,
                    std::optional<std::string_view> body = std::nullopt);

  // Waits until no notification is waiting or in flight; false when the time ran out first.
  bool WaitIdle(base::Duration timeout) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace relay
