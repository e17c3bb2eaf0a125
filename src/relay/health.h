// Liveness and readiness checks, served on the webhook and admin listeners without authentication.
#pragma once

#include "net/http.h"
#include "relay/circuit.h"
#include "relay/config.h"
#include "relay/store.h"

namespace relay {

class HealthHandler {
 public:
  HealthHandler(Store& store, const CircuitBreaker& circuit, const Config& config)
      : store_(store), circuit_(circuit), config_(config) {}

  // GET /health: always 200 {"status":"ok"}.
  void Health(net::ResponseWriter& w, net::Request& r);
  // GET /ready: 200 with the pending count and the breaker's state when the database answers
  // within 5 seconds and no more than 90% of MaxQueueLen are pending; else 503 with the reason.
  void Ready(net::ResponseWriter& w, net::Request& r);

 private:
  Store& store_;
  const CircuitBreaker& circuit_;
  const Config& config_;
};

}  // namespace relay
