// Service assembly and lifecycle.
#include "relay/server.h"

#include "base/test_hooks.h"
#include "base/thread_name.h"
#include "prom/handler.h"
#include "relay/console.h"
#include "relay/store/postgres/pg_store.h"
#include "relay/store/sqlite/sqlite_store.h"

namespace relay {

base::Result<std::unique_ptr<Server>> NewServer(const Config& config, base::Logger* logger) {
  std::unique_ptr<Server> s(new Server(config, logger));
  if (!logger) {
    s->ownLogger_ = std::make_unique<base::Logger>(base::Level::Info, 1);
    s->logger_ = s->ownLogger_.get();
  }
  if (!config.DatabaseURL.empty()) {
    auto store = NewPostgresStore(
        config.DatabaseURL,
        {.logger = s->logger_,
         .startRetry = base::TestDuration("QUILLET_DATABASE_RETRY", std::chrono::seconds(30))});
    if (!store) return base::FailWrap("create store", store.error());
    s->store_ = std::move(*store);
  } else {
    auto store = NewSQLiteStore(config.DatabasePath);
    if (!store) return base::FailWrap("create store", store.error());
    s->store_ = std::move(*store);
  }

  s->metrics_ = NewMetrics();
  s->metrics_->RecordCircuitState(CircuitState::Closed);
  s->metrics_->RecordDeliveryPaused(s->store_->DeliveryPaused());
  s->circuit_ = std::make_unique<CircuitBreaker>(CircuitOptions{
      .failureThreshold = config.CircuitFailureThreshold,
      .probeInterval = config.CircuitProbeInterval,
      .probeJitter = config.CircuitProbeJitter,
  });
  Server* self = s.get();
  // One relay of several on the queue drains it while it holds the lease; alone, it always does.
  s->lease_ = s->store_->NewDrainLease(LeaseOptions{
      .length = config.DrainLease,
      .onChange = [self](bool held) { self->metrics_->RecordDrainLeader(held); },
  });
  s->metrics_->RecordDrainLeader(!s->lease_->Shared());
  s->drainCircuit_ = std::make_unique<DrainCircuit>(*s->circuit_, *s->lease_, *s->metrics_);
  s->debugLog_ = NewDebugLogger(config.DebugLogDir, s->logger_);
  s->errorFwd_ = std::make_unique<ErrorForwarder>(config.TargetURL, *s->logger_, *s->debugLog_);
  s->forwardClient_ = std::make_unique<net::HttpClient>(ForwardClientOptions(config));
  s->worker_ = std::make_unique<ForwardWorker>(config, *s->store_, *s->circuit_, *s->forwardClient_,
                                               *s->metrics_, *s->logger_, *s->debugLog_, s->errorFwd_.get(),
                                               s->lease_.get(), s->drainCircuit_.get());

  s->circuit_->SetOnStateChange([self](CircuitState st) { self->onCircuitStateChange(st); });
  s->webhookHandler_ = std::make_unique<WebhookHandler>(config, *s->store_, *s->logger_, *s->metrics_,
                                                        *s->debugLog_, s->errorFwd_.get());
  s->health_ = std::make_unique<HealthHandler>(*s->store_, *s->circuit_, config, s->drainCircuit_.get());

  auto health = [self](net::ResponseWriter& w, net::Request& r) { self->health_->Health(w, r); };
  auto ready = [self](net::ResponseWriter& w, net::Request& r) { self->health_->Ready(w, r); };

  // Inline: readiness defers its reply to the readiness thread; the intake never blocks its I/O
  // thread, reading the body asynchronously and deferring its reply until the store has committed.
  s->webhookRouter_.Handle("GET /health", health, net::Inline);
  s->webhookRouter_.Handle("GET /ready", ready, net::Inline);
  s->webhookRouter_.Handle(
      "/", [self](net::ResponseWriter& w, net::Request& r) { self->webhookHandler_->ServeHTTP(w, r); },
      net::Inline);
  s->webhookServer_ = std::make_unique<net::HttpServer>(net::ServerOptions{
      .addr = config.WebhookAddr,
      .readTimeout = config.ReadTimeout,
      .writeTimeout = config.WriteTimeout,
      .tls = config.TLSEnabled,
      .certFile = config.TLSCertFile,
      .keyFile = config.TLSKeyFile,
      .handler = s->webhookRouter_.AsHandler(),
  });

  s->adminRouter_.Handle("GET /health", health, net::Inline);
  s->adminRouter_.Handle("GET /ready", ready, net::Inline);
  s->admin_ = std::make_unique<AdminHandler>(
      *s->store_, *s->circuit_, *s->metrics_, config, *s->logger_,
      AdminOptions{.gate = &s->worker_->Gate(), .drain = s->drainCircuit_.get()});
  s->admin_->RegisterRoutes(s->adminRouter_);
  RegisterConsole(s->adminRouter_);
  // Over TLS the admin listener takes the webhook listener's certificate and key, and speaks
  // HTTP/1.1 alone: a backup streams its file, which HTTP/2 replies here cannot.
  s->adminServer_ = std::make_unique<net::HttpServer>(net::ServerOptions{
      .addr = config.AdminAddr,
      .readTimeout = std::chrono::seconds(10),
      .writeTimeout = std::chrono::seconds(30),
      .tls = config.AdminTLSEnabled,
      .certFile = config.AdminTLSEnabled ? config.TLSCertFile : std::string(),
      .keyFile = config.AdminTLSEnabled ? config.TLSKeyFile : std::string(),
      .http2 = false,
      .handler = s->adminRouter_.AsHandler(),
  });

  s->metricsRouter_.Handle("/metrics", prom::MetricsHandler(), net::Inline);
  s->metricsServer_ = std::make_unique<net::HttpServer>(net::ServerOptions{
      .addr = config.MetricsAddr,
      .readTimeout = std::chrono::seconds(10),
      .writeTimeout = std::chrono::seconds(30),
      .handler = s->metricsRouter_.AsHandler(),
  });
  return s;
}

Server::~Server() {
  // Whatever Shutdown did not stop, stopped in its order before any member goes: the listener
  // tasks end once their servers are gone, and each server waits for its handlers first.
  if (worker_) worker_->Stop();
  if (lease_) lease_->Stop();
  runCtx_.Cancel();
  webhookServer_.reset();
  adminServer_.reset();
  metricsServer_.reset();
  for (auto& t : tasks_)
    if (t.joinable()) t.join();
  refresher_.Stop();
}

void Server::onCircuitStateChange(CircuitState state) {
  metrics_->RecordCircuitState(state);
  logger_->Info("circuit breaker state changed", {{"state", CircuitStateName(state)}});
  // Only opening is notified, not closing or probing. No request is involved, so "forwarder"
  // stands in the remote address field and there is no body. ForwardError just queues, so the
  // callback does not wait for the network.
  if (state == CircuitState::Open)
    errorFwd_->ForwardError("circuit_open", "circuit breaker opened after repeated forwarding failures",
                            "forwarder", std::nullopt);
}

void Server::serveListener(net::HttpServer& srv, const char* name) {
  base::NameThread("quillet-listen");
  // Readiness does not look at the listeners, so the gauge is how monitoring sees one that never
  // came up or has stopped.
  if (auto s = srv.ListenAndServe([&] { metrics_->RecordListenerUp(name, true); }); !s)
    logger_->Error(std::string(name) + " server error", {{"error", s.error()}});
  metrics_->RecordListenerUp(name, false);
  wg_.Done();
}

void Server::refresh(const base::Context& ctx) {
  if (auto stats = store_->GetStats(ctx)) metrics_->UpdateQueueStats(*stats);
  // Another relay on a shared database may have paused or resumed delivery, or be the one
  // whose breaker counts.
  metrics_->RecordDeliveryPaused(store_->DeliveryPaused());
  drainCircuit_->RefreshGauge();
}

base::Status Server::Start(const base::Context& ctx) {
  runCtx_ = base::Context::WithCancel(ctx);
  lease_->Start();
  worker_->Start(ctx);
  // Each task is handed its server here: ~Server lets go of the pointers while a task that has
  // only just started may not have read its own yet.
  wg_.Add();
  tasks_.emplace_back([this, srv = metricsServer_.get()] {
    logger_->Info("metrics server starting", {{"addr", config_.MetricsAddr}});
    serveListener(*srv, "metrics");
  });
  wg_.Add();
  tasks_.emplace_back([this, srv = adminServer_.get()] {
    if (config_.AdminTLSEnabled)
      logger_->Info(
          "admin server starting (TLS)",
          {{"addr", config_.AdminAddr}, {"cert", config_.TLSCertFile}, {"key", config_.TLSKeyFile}});
    else
      logger_->Info("admin server starting", {{"addr", config_.AdminAddr}});
    serveListener(*srv, "admin");
  });
  wg_.Add();
  tasks_.emplace_back([this, srv = webhookServer_.get()] {
    if (config_.TLSEnabled)
      logger_->Info(
          "webhook server starting (TLS)",
          {{"addr", config_.WebhookAddr}, {"cert", config_.TLSCertFile}, {"key", config_.TLSKeyFile}});
    else
      logger_->Info("webhook server starting (plain HTTP)", {{"addr", config_.WebhookAddr}});
    serveListener(*srv, "webhook");
  });
  refresher_.Start("quillet-stats",
                   base::TestDuration("QUILLET_STATS_REFRESH_INTERVAL", std::chrono::seconds(10)), runCtx_,
                   {.tick = [this] { refresh(runCtx_); }});
  return base::Ok();
}

void Server::ReloadTLS() {
  if (!config_.TLSEnabled && !config_.AdminTLSEnabled) {
    logger_->Info("tls certificate reload skipped", {{"reason", "tls disabled"}});
    return;
  }
  // The admin listener over TLS serves the same files: both take them, the webhook listener
  // first; a listener whose read fails keeps the certificate it has.
  for (auto [on, srv] : {std::pair{config_.TLSEnabled, webhookServer_.get()},
                         std::pair{config_.AdminTLSEnabled, adminServer_.get()}}) {
    if (!on) continue;
    if (auto s = srv->ReloadTLS(); !s) {
      logger_->Error("tls certificate reload failed", {{"error", s.error()}});
      return;
    }
  }
  logger_->Info("tls certificate reloaded", {{"cert", config_.TLSCertFile}, {"key", config_.TLSKeyFile}});
}

base::Status Server::Shutdown(const base::Context& ctx) {
  logger_->Info("shutting down servers...");
  // The worker finishes its pass first, while the listeners still take webhooks.
  worker_->Stop();
  // Given up at once, so that another relay takes over the drain without waiting for the lease.
  lease_->Stop();
  std::vector<base::Error> errs;
  if (auto s = webhookServer_->Shutdown(ctx); !s)
    errs.push_back(base::Error::Wrap("webhook server", s.error()));
  if (auto s = adminServer_->Shutdown(ctx); !s) errs.push_back(base::Error::Wrap("admin server", s.error()));
  if (auto s = metricsServer_->Shutdown(ctx); !s)
    errs.push_back(base::Error::Wrap("metrics server", s.error()));
  wg_.Wait();
  for (auto& t : tasks_)
    if (t.joinable()) t.join();
  tasks_.clear();
  // Ended already when the root context was cancelled; stopped here for a caller that did not.
  refresher_.Stop();
  if (auto s = store_->Close(); !s) errs.push_back(base::Error::Wrap("store", s.error()));
  if (errs.empty()) {
    logger_->Info("shutdown complete");
    return base::Ok();
  }
  return base::Fail(base::Error::Join(errs));
}

}  // namespace relay
