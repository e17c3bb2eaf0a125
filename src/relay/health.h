// Liveness and readiness checks, served on the webhook and admin listeners without authentication.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "net/http.h"
#include "relay/circuit_state.h"
#include "relay/config.h"
#include "relay/store.h"

namespace relay {

class HealthHandler {
 public:
  // circuitState reads the breaker's current state.
  HealthHandler(Store& store, std::function<CircuitState()> circuitState, const Config& config)
      : store_(store), circuitState_(std::move(circuitState)), config_(config) {}
  // Answers the checks still waiting, then ends the readiness thread.
  ~HealthHandler();
  HealthHandler(const HealthHandler&) = delete;
  HealthHandler& operator=(const HealthHandler&) = delete;

  // GET /health: always 200 {"status":"ok"}.
  void Health(net::ResponseWriter& w, net::Request& r);
  // GET /ready: 200 when the database answers and the queue is below 90% of MaxQueueLen, else
  // 503; the store calls are bounded by 5 s. Where the writer can defer, the check runs on the
  // readiness thread and the reply waits without holding a thread. Requests that arrive while a
  // check runs share its outcome, so no readiness request waits behind another.
  void Ready(net::ResponseWriter& w, net::Request& r);

 private:
  struct Outcome {
    int status;
    std::string json;
  };
  Outcome check(const base::Context& parent);
  void runChecks();

  Store& store_;
  std::function<CircuitState()> circuitState_;
  const Config& config_;

  std::mutex mu_;
  std::condition_variable cv_;                                          // a request waits, or stopping
  std::vector<std::move_only_function<void(const Outcome&)>> waiting_;  // guarded by mu_
  bool stopping_ = false;                                               // guarded by mu_
  std::thread checker_;  // started by the first deferred check, under mu_
};

}  // namespace relay
