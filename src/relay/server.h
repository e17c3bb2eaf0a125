// The service frame: builds every component from the configuration, starts the listeners and
// background tasks, and stops them again in a fixed order (worker, webhook, admin, metrics,
// remaining tasks, store).
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/periodic_task.h"
#include "base/waitgroup.h"
#include "net/http_server.h"
#include "net/router.h"
#include "relay/admin.h"
#include "relay/circuit.h"
#include "relay/config.h"
#include "relay/debuglog.h"
#include "relay/drain_circuit.h"
#include "relay/error_forward.h"
#include "relay/handler.h"
#include "relay/health.h"
#include "relay/metrics.h"
#include "relay/store/drain_lease.h"
#include "relay/store/store.h"
#include "relay/worker.h"

namespace relay {

class Server {
 public:
  // Stops whatever Shutdown has not (also when it never ran), then frees the components.
  ~Server();

  // Starts the worker, the three listener tasks and the statistics refresher; returns at once.
  base::Status Start(const base::Context& ctx);
  // Stops everything in order; the joined partial errors, or success.
  base::Status Shutdown(const base::Context& ctx);
  // Reads the webhook listener's TLS certificate and key files again for its new connections
  // and logs the outcome (the old ones stay on failure); with TLS off, logs that it skipped.
  // Reads files: for the main thread, never an I/O thread.
  void ReloadTLS();

  // Called by the circuit breaker, under its lock, at every real state change.
  void onCircuitStateChange(CircuitState state);

 private:
  friend base::Result<std::unique_ptr<Server>> NewServer(const Config& config, base::Logger* logger);
  Server(const Config& config, base::Logger* logger) : config_(config), logger_(logger) {}

  void serveListener(net::HttpServer& srv, const char* name);
  // One refresh of the queue gauges and the pause gauge.
  void refresh(const base::Context& ctx);

  const Config& config_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<base::Logger> ownLogger_;  // only when no logger was given
  base::Logger* logger_;
  std::unique_ptr<net::HttpServer> webhookServer_;
  std::unique_ptr<net::HttpServer> adminServer_;
  std::unique_ptr<net::HttpServer> metricsServer_;
  std::unique_ptr<Metrics> metrics_;
  std::unique_ptr<CircuitBreaker> circuit_;
  std::unique_ptr<DrainLease> lease_;  // goes before the store
  std::unique_ptr<DrainCircuit> drainCircuit_;
  std::unique_ptr<DebugLogger> debugLog_;
  std::unique_ptr<ErrorForwarder> errorFwd_;
  std::unique_ptr<net::HttpClient> forwardClient_;
  std::unique_ptr<ForwardWorker> worker_;
  std::unique_ptr<WebhookHandler> webhookHandler_;
  std::unique_ptr<HealthHandler> health_;
  std::unique_ptr<AdminHandler> admin_;
  net::Router webhookRouter_, adminRouter_, metricsRouter_;
  base::WaitGroup wg_;
  base::Context runCtx_;             // the context of Start, also cancelled by ~Server
  std::vector<std::jthread> tasks_;  // the listener tasks
  base::PeriodicTask refresher_;     // the statistics refresher, ended by runCtx_
};

// Builds the server: opens the store ("create store: %w" on failure) and every component; binds nothing.
base::Result<std::unique_ptr<Server>> NewServer(const Config& config, base::Logger* logger);

}  // namespace relay
