// --version, --help and --check. They run before the service logger exists, so that they write
// nothing but their answer: no "quillet starting" record, no listener, no database.
#include "relay/cli.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/fs.h"
#include "base/log.h"
#include "quillet_version.h"
#include "relay/store/postgres/pg.h"
#include "relay/store/sqlite/sqlite_store.h"

namespace relay {

namespace {

// Longest wait for standard error to drain, so that a stalled reader cannot hold up the exit for
// good.
constexpr auto kFlushTimeout = std::chrono::seconds(5);

// One row of the help text's table. The defaults here are text for display only; the configuration
// is read by LoadFromEnv, so a changed default must be changed here as well.
struct Variable {
  const char* name;
  const char* def;  // as the variable would be written; empty: none
  const char* meaning;
};

// The README's configuration table, one variable a line.
constexpr Variable kVariables[] = {
    {"WEBHOOK_ADDR", ":8443", "webhook listener address, [host]:port (no host: all interfaces)"},
    {"READ_TIMEOUT", "10s", "read time-out of the webhook listener"},
    {"WRITE_TIMEOUT", "30s", "write time-out of the webhook listener"},
    {"TLS_ENABLED", "true", "the webhook listener speaks TLS"},
    {"TLS_CERT", "", "PEM certificate chain file (required with TLS)"},
    {"TLS_KEY", "", "PEM private key file (required with TLS)"},
    {"ADMIN_ADDR", ":9091", "admin listener address"},
    {"ADMIN_TOKEN", "", "bearer token for the admin API (required)"},
    {"METRICS_ADDR", ":9090", "metrics listener address"},
    {"FORWARD_TARGET", "", "http or https URL the queue is delivered to (required)"},
    {"FORWARD_TIMEOUT", "30s", "time limit of one delivery"},
    {"SKIP_TLS_VERIFY", "false", "skip certificate checks towards the target"},
    {"VALIDATE_SIGNATURE", "false", "require an HMAC-SHA-256 signature on every webhook"},
    {"WEBHOOK_SECRET", "", "key of the signature check (required with VALIDATE_SIGNATURE)"},
    {"SIGNATURE_HEADER", "X-Orvane-Signature", "header carrying the lower-case hex signature"},
    {"DATABASE_PATH", "/var/lib/quillet/queue.db",
     "SQLite queue file; <path>.lock keeps a second relay off it"},
    {"DATABASE_URL", "", "PostgreSQL URI or keyword string: the queue is there, DATABASE_PATH unused"},
    {"CIRCUIT_FAILURE_THRESHOLD", "3", "consecutive failures that open the circuit breaker"},
    {"CIRCUIT_PROBE_INTERVAL", "30s", "time between probes while the breaker is open"},
    {"CIRCUIT_PROBE_JITTER", "5s", "largest random shift of each probe"},
    {"DEAD_LETTER_MAX_AGE", "168h", "age at which a message moves to the dead letters"},
    {"DEAD_LETTER_MAX_BYTES", "1073741824", "queued bytes beyond which the oldest messages move there"},
    {"MAX_BODY_SIZE", "1048576", "largest accepted body, in bytes"},
    {"MAX_QUEUE_LEN", "100000", "readiness fails above 90% of this"},
    {"DRAIN_BATCH_SIZE", "10", "messages fetched per delivery pass"},
    {"DRAIN_INTERVAL", "100ms", "period of the delivery pass"},
    {"DRAIN_LEASE", "5s", "relays on one PostgreSQL queue: how long the drain outlives a silent holder"},
    {"DEBUG_LOG_DIR", "", "capture every body and delivery result into this directory"},
    {"LOG_LEVEL", "", "debug enables DEBUG records"},
};

// Writes by length, so the text needs no terminator, and flushes at once rather than leaving the
// output to the stream's buffer.
void writeOut(FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Returns the exit status 1, so that a caller can report and leave in one statement.
int fatal(const std::string& message) {
  base::WriteStderrLine(message);
  base::FlushStderr(kFlushTimeout);
  return 1;
}

// The last error OpenSSL queued, as the webhook listener reports it.
std::string sslReason() {
  // Takes the newest error in the queue. The reason is copied into text and the queue is then
  // emptied, so a later call does not report this error again. With nothing queued the answer is
  // "unknown error".
  unsigned long e = ERR_peek_last_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  std::string text = r ? r : "unknown error";
  ERR_clear_error();
  return text;
}

// The listener's own loading of the files (open, chain, key, match), with its error texts.
base::Status checkTLSFiles(const std::string& cert, const std::string& key) {
  // The files are opened first only to learn whether they can be read: this yields the system's
  // own error text with the file's name. OpenSSL opens them again by path below.
  for (const std::string* f : {&cert, &key}) {
    int fd = ::open(f->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail("open " + *f + ": " + base::ErrnoText(errno));
    ::close(fd);
  }
  // Drops errors left by earlier OpenSSL calls in this thread, so that the reasons reported below
  // belong to this attempt.
  ERR_clear_error();
  // The smart pointer frees the context on each of the returns below.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return base::Fail("tls: " + sslReason());
  // The certificate has to be loaded before the key, because OpenSSL compares a new key with the
  // certificate already in the context.
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1)
    return base::Fail("tls: failed to load certificate chain from " + cert + ": " + sslReason());
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // That comparison makes a readable key of the wrong pair fail in the loading call itself. The
    // error is peeked at, not removed, so that sslReason can still find it when it is something
    // else.
    unsigned long e = ERR_peek_last_error();
    if (ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return base::Fail("tls: private key does not match public key");
    }
    return base::Fail("tls: failed to load private key from " + key + ": " + sslReason());
  }
  // Confirms the pair once both are loaded, with the same text as the mismatch above.
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return base::Fail("tls: private key does not match public key");
  }
  return base::Ok();
}

// Each step relies on the one before: only a configuration that loaded is validated, and only a
// valid one is tried against the database and the TLS files. The first failure is printed and ends
// the check with 1.
int check() {
  auto cfg = LoadFromEnv();
  if (!cfg) return fatal("Failed to load config: " + cfg.error().Message());
  if (auto v = cfg->Validate(); !v) return fatal("Invalid configuration: " + v.error().Message());
  if (auto s = CheckStart(*cfg); !s) return fatal(s.error().Message());
  writeOut(stdout, "configuration ok\n");
  return 0;
}

}  // namespace

std::string VersionLine() {
  std::string line = std::string("quillet ") + QUILLET_VERSION;
  // The revision is added only when the build defines a non-empty one; otherwise the line ends
  // after the version.
  if (std::strlen(QUILLET_GIT_REVISION) > 0) line += std::string(" (git ") + QUILLET_GIT_REVISION + ")";
  return line;
}

std::string UsageText() {
  std::string out =
      "Usage: quillet [--version | --help | --check]\n"
      "\n"
      "A store-and-forward relay for inbound webhooks, configured by environment variables only.\n"
      "Without an argument it starts and runs until SIGINT or SIGTERM.\n"
      "\n"
      "  --version  print the version and exit\n"
      "  --help     print this help and exit\n"
      "  --check    load and validate the configuration as a start would, read the TLS certificate\n"
      "             and key, check that the database can be opened and is not in use; print\n"
      "             \"configuration ok\" and exit 0, or the error and exit 1, starting nothing\n"
      "\n"
      "Environment:\n";
  // Pads to the column width but keeps at least one space and never cuts the text.
  // CIRCUIT_FAILURE_THRESHOLD, 25 characters, gets two spaces at width 27; a name of 27 characters
  // would get one and push its row to the right.
  auto pad = [](std::string s, size_t width) {
    s.resize(std::max(width, s.size() + 1), ' ');
    return s;
  };
  out += "  " + pad("VARIABLE", 27) + pad("DEFAULT", 27) + "MEANING\n";
  // An empty default is shown as "-", so the column is never blank.
  for (const auto& v : kVariables)
    out += "  " + pad(v.name, 27) + pad(*v.def ? v.def : "-", 27) + v.meaning + "\n";
  out += "\nDurations read like 1h30m, 1.5s or 250ms. The log is JSON lines on standard output.\n";
  return out;
}

// The URL reads, and the server answers it once (no retry, nothing created).
base::Status checkPostgres(const std::string& url) {
  // Parsing comes before connecting, so a malformed URL is reported as such and no connection is
  // tried.
  auto settings = pg::Settings::Parse(url);
  if (!settings) return base::FailWrap("invalid database URL", settings.error());
  auto conn = pg::Conn::Open(base::Context(), *settings);
  if (!conn) return base::FailWrap("failed to connect to database", conn.error());
  return base::Ok();
}

// Tests the store first and the TLS files second, so when both are bad only the store's error is
// returned. The success value means both passed, or that TLS is off and its files were not looked
// at.
base::Status CheckStart(const Config& config) {
  // A non-empty database URL takes precedence, and the SQLite path is then not checked at all.
  auto store =
      config.DatabaseURL.empty() ? CheckSQLiteStore(config.DatabasePath) : checkPostgres(config.DatabaseURL);
  if (!store)
    return base::Fail("Failed to create server: " +
                      base::Error::Wrap("create store", store.error()).Message());
  if (config.TLSEnabled) {
    if (auto s = checkTLSFiles(config.TLSCertFile, config.TLSKeyFile); !s)
      return base::Fail("Failed to load TLS certificate and key: " + s.error().Message());
  }
  return base::Ok();
}

// Returns the process's exit status: 0 for an answer given, 1 for a failed check, 2 for a command
// line it does not accept.
int RunCommandLine(int argc, char** argv) {
  std::string_view arg = argc > 1 ? argv[1] : "";
  // Each option must stand alone, hence the exact count; with anything after it, control falls
  // through to the usage error.
  if (argc == 2 && arg == "--version") {
    writeOut(stdout, VersionLine() + "\n");
    return 0;
  }
  if (argc == 2 && arg == "--help") {
    writeOut(stdout, UsageText());
    return 0;
  }
  if (argc == 2 && arg == "--check") return check();
  // A known option gets this far only with more than one argument, since a lone one has returned
  // above. That is what makes argv[2] valid below: "--check now" reports "unexpected argument:
  // now".
  bool known = arg == "--version" || arg == "--help" || arg == "--check";
  std::string why =
      known ? std::string("unexpected argument: ") + argv[2] : "unknown argument: " + std::string(arg);
  // The usage goes to standard error here, so standard output stays empty for a script that reads
  // the answer.
  writeOut(stderr, "quillet: " + why + "\n\n" + UsageText());
  return 2;
}

}  // namespace relay
