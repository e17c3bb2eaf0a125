// Liveness and readiness checks, served on the webhook and admin listeners without authentication.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "net/http.h"
#include "relay/circuit.h"
#include "relay/config.h"
#include "relay/drain_circuit.h"
#include "relay/store/store.h"

namespace relay {

class HealthHandler {
 public:
  // drain, when given, is the drain's breaker that readiness names (that of another relay when
  // several share the queue); otherwise circuit's state is named.
  HealthHandler(Store& store, const CircuitBreaker& circuit, const Config& config,
                const DrainCircuit* drain = nullptr)
      : store_(store), circuit_(circuit), config_(config), drain_(drain) {}
  // Answers the checks still waiting, then ends the readiness thread.
  ~HealthHandler();
  HealthHandler(const HealthHandler&) = delete;
  HealthHandler& operator=(const HealthHandler&) = delete;

  // GET /health: always 200 {"status":"ok"}.
  void Health(net::ResponseWriter& w, net::Request& r);
  // GET /ready: 200 with the pending count and the breaker's state when the database answers
  // within 5 seconds and no more than 90% of MaxQueueLen are pending; else 503 with the reason.
  // Where the writer can defer, the check runs on the readiness thread and the reply waits
  // without holding a thread. Requests that arrive while a check runs share its outcome, so no
  // readiness request waits behind another.
  void Ready(net::ResponseWriter& w, net::Request& r);

 private:
  struct Outcome {
    int status;
    std::string json;
  };
  Outcome check(const base::Context& parent);
  void runChecks(std::stop_token st);

  Store& store_;
  const CircuitBreaker& circuit_;
  const Config& config_;
  const DrainCircuit* drain_;

  // Raised by the destructor; it exists before the thread, which the first deferred check starts.
  std::stop_source stop_;
  base::Mutex mu_;
  base::CondVar cv_;  // a request waits, or stopping
  std::vector<std::move_only_function<void(const Outcome&)>> waiting_ GUARDED_BY(mu_);
  std::jthread checker_ GUARDED_BY(mu_);
};

}  // namespace relay
