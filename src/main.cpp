// Process entry: creates the logger, loads and validates the configuration, builds and starts
// the server, waits for SIGINT or SIGTERM and shuts down within a fixed deadline. Arguments
// (--version, --help, --check) are answered before any of that.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/test_hooks.h"
#include "net/http_client.h"
#include "quillet_version.h"
#include "relay/cli.h"
#include "relay/config.h"
#include "relay/server.h"
#include "relay/store/postgres/pg.h"

namespace {

constexpr const char* kVersion = QUILLET_VERSION;
constexpr auto kShutdownTimeout = std::chrono::seconds(30);
// How long the exit waits for standard output to take the last records; an output that nobody
// reads must not keep the process alive.
constexpr auto kLogFlushTimeout = std::chrono::seconds(5);

// The log and standard error are written from threads of their own, and _Exit runs no
// destructors: every exit flushes both first, within one time limit.
[[noreturn]] void exitAfterFlush(base::Logger& logger, int status) {
  auto end = std::chrono::steady_clock::now() + kLogFlushTimeout;
  logger.Flush(kLogFlushTimeout);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  base::FlushStderr(std::max(left, std::chrono::milliseconds(0)));
  std::_Exit(status);
}

[[noreturn]] void fatal(base::Logger& logger, const std::string& message) {
  base::WriteStderrLine(message);
  exitAfterFlush(logger, 1);
}

// Many idle keep-alive connections need more descriptors than the usual soft limit.
void raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// The shutdown deadline; test builds may shorten it through QUILLET_SHUTDOWN_TIMEOUT.
std::chrono::nanoseconds shutdownTimeout() {
  return base::TestDuration("QUILLET_SHUTDOWN_TIMEOUT", kShutdownTimeout);
}

// Room for records waiting for standard output; test builds may shrink it through
// QUILLET_LOG_BUFFER (bytes).
size_t logBufferBytes() {
  return size_t(base::TestInt("QUILLET_LOG_BUFFER", int64_t(base::Logger::kDefaultBufferBytes)));
}

}  // namespace

int main(int argc, char** argv) {
  // --version, --help and --check answer and end here, before the service log's first record.
  if (argc > 1) return relay::RunCommandLine(argc, argv);
  // An output whose reader has gone must not end the process: writes to it fail with EPIPE
  // instead, and the log counts their records as lost. Asio sends with MSG_NOSIGNAL; libcurl,
  // told to leave signals alone, relies on the process for the cases it cannot cover.
  std::signal(SIGPIPE, SIG_IGN);
  const char* lvl = std::getenv("LOG_LEVEL");
  base::Logger logger(lvl && std::strcmp(lvl, "debug") == 0 ? base::Level::Debug : base::Level::Info, 1,
                      logBufferBytes());
  logger.Info("quillet starting", {{"version", kVersion}, {"pid", static_cast<int64_t>(getpid())}});

  auto cfg = relay::LoadFromEnv();
  if (!cfg) fatal(logger, "Failed to load config: " + cfg.error().Message());
  if (auto v = cfg->Validate(); !v) fatal(logger, "Invalid configuration: " + v.error().Message());
  const relay::Config& config = *cfg;

  logger.Info("configuration loaded",
              {{"webhook_addr", config.WebhookAddr},
               {"admin_addr", config.AdminAddr},
               {"metrics_addr", config.MetricsAddr},
               {"target_url", net::RedactURL(config.TargetURL)},
               {"tls_enabled", config.TLSEnabled},
               {"validate_signature", config.ValidateSignature},
               {"circuit_failure_threshold", config.CircuitFailureThreshold},
               {"circuit_probe_interval", config.CircuitProbeInterval},
               {"dead_letter_max_age", config.DeadLetterMaxAge},
               {"dead_letter_max_bytes", config.DeadLetterMaxBytes},
               {"store", config.DatabaseURL.empty() ? "sqlite" : "postgresql"},
               {"database",
                config.DatabaseURL.empty() ? config.DatabasePath : relay::pg::Redact(config.DatabaseURL)}});

  // One-slot signal queue: block the signals in every thread and take them with sigwait on this
  // one. The mask is set before the server starts any thread (the store starts its own), so all
  // of them inherit it; a signal that comes while the server is built waits for sigwait. It
  // stays in force until exit, so signals after the shutdown's are absorbed. SIGHUP, which
  // operators send to have certificates re-read (as for nginx or Postfix), reloads TLS and
  // would otherwise end the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  raiseFileLimit();
  auto server = relay::NewServer(config, &logger);
  if (!server) fatal(logger, "Failed to create server: " + server.error().Message());

  base::Context root = base::Context::WithCancel(base::Context::Background());

  std::jthread starter([&] {
    if (auto s = (*server)->Start(root); !s) {
      logger.Error("server start failed", {{"error", s.error()}});
      root.Cancel();
    }
  });
  logger.Info("quillet started, waiting for signals");

  // The reload reads files: here, where blocking harms no connection.
  int sig = 0;
  for (;;) {
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGHUP) break;
    (*server)->ReloadTLS();
  }
  logger.Info("received shutdown signal", {{"signal", sig == SIGINT ? "interrupt" : "terminated"}});
  root.Cancel();
  starter.join();

  base::Context shutdownCtx = base::Context::WithTimeout(base::Context::Background(), shutdownTimeout());
  if (auto s = (*server)->Shutdown(shutdownCtx); !s) {
    logger.Error("shutdown error", {{"error", s.error()}});
    exitAfterFlush(logger, 1);
  }
  logger.Info("quillet stopped gracefully");
  shutdownCtx.Cancel();
  exitAfterFlush(logger, 0);
}
