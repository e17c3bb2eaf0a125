// The service's settings, read once from the environment and validated before anything opens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace relay {

struct Config {
  std::string WebhookAddr = ":8443";
  base::Duration ReadTimeout = std::chrono::seconds(10);
  base::Duration WriteTimeout = std::chrono::seconds(30);
  bool TLSEnabled = true;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string AdminAddr = ":9091";
  std::string AdminToken;
  std::string MetricsAddr = ":9090";
  std::string TargetURL;
  base::Duration ForwardTimeout = std::chrono::seconds(30);
  bool SkipTLSVerify = false;
  bool ValidateSignature = false;
  std::string WebhookSecret;
  std::string SignatureHeader = "X-Orvane-Signature";
  std::string DatabasePath = "/var/lib/quillet/queue.db";
  // A PostgreSQL URI or keyword string; when set, the queue lives there and DatabasePath is unused.
  std::string DatabaseURL;
  int64_t CircuitFailureThreshold = 3;
  base::Duration CircuitProbeInterval = std::chrono::seconds(30);
  base::Duration CircuitProbeJitter = std::chrono::seconds(5);
  base::Duration DeadLetterMaxAge = std::chrono::hours(168);
  int64_t DeadLetterMaxBytes = 1073741824;
  int64_t MaxBodySize = 1048576;
  int64_t MaxQueueLen = 100000;
  int64_t WorkerConcurrency = 1;
  int64_t DrainBatchSize = 10;
  base::Duration DrainInterval = std::chrono::milliseconds(100);
  // How long the drain outlives a relay that stops answering, when several share a queue on
  // PostgreSQL; the holder itself stops after half of it without an answered heartbeat.
  base::Duration DrainLease = std::chrono::seconds(5);
  std::string DebugLogDir;
  // Answer statuses that move a message to the dead letters at once instead of being retried
  // (DEAD_LETTER_STATUSES, comma-separated); empty: every failure is retried.
  std::vector<int> DeadLetterStatuses;
  // The admin listener speaks TLS with the webhook listener's certificate and key.
  bool AdminTLSEnabled = false;

  // Checks the invariants; the error text names the first rule broken.
  base::Status Validate() const;
};

// Defaults overlaid with the environment; fails at the first value that does not parse.
base::Result<Config> LoadFromEnv();

// The boolean value of the variable, or def; a bad value prints a warning on standard error.
bool getEnvBool(const char* name, bool def);

}  // namespace relay
