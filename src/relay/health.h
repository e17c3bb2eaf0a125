// Liveness and readiness checks, served on the webhook and admin listeners without authentication.
#pragma once

#include <functional>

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

  // GET /health: always 200 {"status":"ok"}.
  void Health(net::ResponseWriter& w, net::Request& r);
  // GET /ready: 200 when the database answers and the queue is below 90% of MaxQueueLen, else 503.
  void Ready(net::ResponseWriter& w, net::Request& r);

 private:
  Store& store_;
  std::function<CircuitState()> circuitState_;
  const Config& config_;
};

}  // namespace relay
