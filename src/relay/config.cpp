// Reading the settings from the environment. Unset and empty are the same; texts are taken
// as they stand, durations and integers parsed from the exact text, switches trimmed.
#include "relay/config.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "base/log.h"
#include "base/strings.h"

namespace relay {

namespace {

// Returns a pointer into the environment itself, so callers copy or parse it at once. Because an
// empty variable yields nullptr like an unset one, it cannot clear a default: WEBHOOK_ADDR=""
// leaves ":8443" in place.
const char* lookup(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

void readText(const char* name, std::string& field) {
  if (const char* v = lookup(name)) field = v;
}

// Touches field only after a successful parse, so an unset variable keeps the default and counts
// as Ok. A parse failure is wrapped with the variable's name, which tells the operator which
// setting to correct.
base::Status readDuration(const char* name, base::Duration& field) {
  const char* v = lookup(name);
  if (!v) return base::Ok();
  auto d = base::ParseDuration(v);
  if (!d) return base::FailWrap(std::string("invalid ") + name, d.error());
  field = *d;
  return base::Ok();
}

base::Status readInt(const char* name, int64_t& field) {
  const char* v = lookup(name);
  if (!v) return base::Ok();
  auto n = base::ParseInt(v);
  if (!n) return base::FailWrap(std::string("invalid ") + name, n.error());
  field = *n;
  return base::Ok();
}

// Length of the white-space character at the start of s (ASCII and Unicode White_Space), 0 if none.
size_t spaceAt(std::string_view s, bool fromEnd) {
  // Multi-byte entries are whole UTF-8 sequences. No entry is a prefix or suffix of another, so at
  // most one can match at either end and the order of the table does not matter.
  static constexpr std::string_view spaces[] = {
      "\t",           "\n",           "\v",           "\f",           "\r",           " ",
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
      "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
      "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
      "\xe3\x80\x80"};
  for (auto sp : spaces) {
    if (fromEnd ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  }
  // Zero ends the loops in trimFold; since no entry is empty, each match shortens the view and
  // those loops must finish.
  return 0;
}

// A comma-separated list of integers; blanks around an item are allowed, an empty item is not.
base::Status readIntList(const char* name, std::vector<int>& field) {
  const char* v = lookup(name);
  if (!v) return base::Ok();
  std::vector<int> out;
  std::string_view rest = v;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view item = base::TrimBlanks(rest.substr(0, comma));
    auto n = base::ParseInt(item);
    if (!n) return base::FailWrap(std::string("invalid ") + name, n.error());
    // Anything outside int's range is refused later as no answer status at all.
    out.push_back(*n < 0 || *n > 999 ? -1 : int(*n));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  field = std::move(out);
  return base::Ok();
}

// Drops one white-space character per pass from the front, then from the back, and copies only
// what remains: " \tYes\n" becomes "yes".
std::string trimFold(std::string_view s) {
  while (size_t n = spaceAt(s, false)) s.remove_prefix(n);
  while (size_t n = spaceAt(s, true)) s.remove_suffix(n);
  std::string out(s);
  // Folds ASCII letters only and ignores the locale, so bytes of multi-byte characters pass
  // through unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// What is wrong with a listen address, or nothing: "[host]:port" with a decimal port from 0 to
// 65535, the host empty (all interfaces), a name, an IPv4 address or a bracketed IPv6 address.
// Whether the host resolves or the port can be had is found out by the listener.
std::optional<std::string> listenAddrFault(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return "missing port in address";
  std::string_view host = addr.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return "missing ']' in address";
    if (close + 1 == addr.size()) return "missing port in address";
    if (close + 1 != colon)
      return addr[close + 1] == ':' ? "too many colons in address" : "missing port in address";
    if (addr.find('[', 1) != std::string_view::npos) return "unexpected '[' in address";
    if (addr.find(']', close + 1) != std::string_view::npos) return "unexpected ']' in address";
  } else {
    if (host.find(':') != std::string_view::npos) return "too many colons in address";
    if (host.find('[') != std::string_view::npos) return "unexpected '[' in address";
    if (host.find(']') != std::string_view::npos) return "unexpected ']' in address";
  }
  std::string_view port = addr.substr(colon + 1);
  if (port.empty()) return "missing port in address";
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return "invalid port";
  int n = 0;
  for (char c : port) n = n * 10 + (c - '0');
  if (n > 65535) return "invalid port";
  return std::nullopt;
}

// libcurl's own parser, so that what passes here is what a delivery can send to: an absolute
// URL (no scheme guessed) whose scheme is http or https in any case and which names a host and
// a port other than 0. The parser also takes "http:/host" and "http:///host", which are no
// such URL: the authority must follow the two slashes.
bool isHttpURL(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos || sep + 3 == url.size() ||
      std::string_view("/?#").find(url[sep + 3]) != std::string_view::npos)
    return false;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  auto part = [&](CURLUPart which) {
    char* p = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &p, 0) == CURLUE_OK && p) out = p;
    curl_free(p);
    return out;
  };
  std::string scheme = part(CURLUPART_SCHEME);
  if (!base::EqualsIgnoreCase(scheme, "http") && !base::EqualsIgnoreCase(scheme, "https")) return false;
  return !part(CURLUPART_HOST).empty() && part(CURLUPART_PORT) != "0";
}

}  // namespace

// Unlike the duration and integer readers, a bad value does not stop loading. A value of only
// spaces is not empty to lookup, trims to "", matches neither list, and so gives the warning and
// def.
bool getEnvBool(const char* name, bool def) {
  const char* raw = lookup(name);
  if (!raw) return def;
  std::string v = trimFold(raw);
  if (v == "1" || v == "t" || v == "y" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "f" || v == "n" || v == "no" || v == "off" || v == "false") return false;
  // The line is assembled first and written with one call, so other threads using stderr cannot
  // split it. It shows the raw text, before trimming and folding.
  std::string line = "WARNING: invalid boolean value for ";
  line += name;
  line += ": '";
  line += raw;
  line += "', using default ";
  line += def ? "true" : "false";
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return def;
}

base::Result<Config> LoadFromEnv() {
  Config c;
  readText("WEBHOOK_ADDR", c.WebhookAddr);
  if (auto s = readDuration("READ_TIMEOUT", c.ReadTimeout); !s) return base::Fail(s.error());
  if (auto s = readDuration("WRITE_TIMEOUT", c.WriteTimeout); !s) return base::Fail(s.error());
  c.TLSEnabled = getEnvBool("TLS_ENABLED", true);
  readText("TLS_CERT", c.TLSCertFile);
  readText("TLS_KEY", c.TLSKeyFile);
  readText("ADMIN_ADDR", c.AdminAddr);
  readText("ADMIN_TOKEN", c.AdminToken);
  readText("METRICS_ADDR", c.MetricsAddr);
  readText("FORWARD_TARGET", c.TargetURL);
  if (auto s = readDuration("FORWARD_TIMEOUT", c.ForwardTimeout); !s) return base::Fail(s.error());
  c.SkipTLSVerify = getEnvBool("SKIP_TLS_VERIFY", false);
  c.ValidateSignature = getEnvBool("VALIDATE_SIGNATURE", false);
  readText("WEBHOOK_SECRET", c.WebhookSecret);
  readText("SIGNATURE_HEADER", c.SignatureHeader);
  readText("DATABASE_PATH", c.DatabasePath);
  readText("DATABASE_URL", c.DatabaseURL);
  if (auto s = readInt("CIRCUIT_FAILURE_THRESHOLD", c.CircuitFailureThreshold); !s)
    return base::Fail(s.error());
  if (auto s = readDuration("CIRCUIT_PROBE_INTERVAL", c.CircuitProbeInterval); !s)
    return base::Fail(s.error());
  if (auto s = readDuration("CIRCUIT_PROBE_JITTER", c.CircuitProbeJitter); !s) return base::Fail(s.error());
  if (auto s = readDuration("DEAD_LETTER_MAX_AGE", c.DeadLetterMaxAge); !s) return base::Fail(s.error());
  if (auto s = readInt("DEAD_LETTER_MAX_BYTES", c.DeadLetterMaxBytes); !s) return base::Fail(s.error());
  if (auto s = readInt("MAX_BODY_SIZE", c.MaxBodySize); !s) return base::Fail(s.error());
  if (auto s = readInt("MAX_QUEUE_LEN", c.MaxQueueLen); !s) return base::Fail(s.error());
  if (auto s = readInt("WORKER_CONCURRENCY", c.WorkerConcurrency); !s) return base::Fail(s.error());
  if (auto s = readInt("DRAIN_BATCH_SIZE", c.DrainBatchSize); !s) return base::Fail(s.error());
  if (auto s = readDuration("DRAIN_INTERVAL", c.DrainInterval); !s) return base::Fail(s.error());
  if (auto s = readDuration("DRAIN_LEASE", c.DrainLease); !s) return base::Fail(s.error());
  readText("DEBUG_LOG_DIR", c.DebugLogDir);
  if (auto s = readIntList("DEAD_LETTER_STATUSES", c.DeadLetterStatuses); !s) return base::Fail(s.error());
  c.AdminTLSEnabled = getEnvBool("ADMIN_TLS_ENABLED", false);
  return c;
}

base::Status Config::Validate() const {
  if (TargetURL.empty()) return base::Fail("FORWARD_TARGET is required");
  if (TLSEnabled && TLSCertFile.empty()) return base::Fail("TLS_CERT is required when TLS_ENABLED=true");
  if (TLSEnabled && TLSKeyFile.empty()) return base::Fail("TLS_KEY is required when TLS_ENABLED=true");
  if (ValidateSignature && WebhookSecret.empty())
    return base::Fail("WEBHOOK_SECRET is required when VALIDATE_SIGNATURE=true");
  if (AdminToken.empty()) return base::Fail("ADMIN_TOKEN is required for admin API authentication");
  if (DatabasePath.empty()) return base::Fail("DATABASE_PATH is required");
  if (CircuitFailureThreshold < 1) return base::Fail("CIRCUIT_FAILURE_THRESHOLD must be >= 1");
  if (CircuitProbeInterval < std::chrono::seconds(1))
    return base::Fail("CIRCUIT_PROBE_INTERVAL must be >= 1s");
  if (MaxBodySize < 1024) return base::Fail("MAX_BODY_SIZE must be >= 1024 (1KB)");
  if (DrainBatchSize < 1) return base::Fail("DRAIN_BATCH_SIZE must be >= 1");
  if (DrainInterval.count() <= 0) return base::Fail("DRAIN_INTERVAL must be > 0");
  // The heartbeat runs every tenth of the lease, and the server counts its idle time in whole
  // milliseconds: a shorter lease would leave the holder no room to stop in time.
  if (DrainLease < std::chrono::seconds(1)) return base::Fail("DRAIN_LEASE must be >= 1s");
  if (DrainLease > std::chrono::hours(24)) return base::Fail("DRAIN_LEASE must be <= 24h");
  // Settings that would let the relay start and then fail at every delivery or listen on
  // nothing; checked after the rules above, so that a setting those refuse reads as before.
  for (auto [name, addr] : {std::pair{"WEBHOOK_ADDR", &WebhookAddr}, std::pair{"ADMIN_ADDR", &AdminAddr},
                            std::pair{"METRICS_ADDR", &MetricsAddr}}) {
    if (auto fault = listenAddrFault(*addr))
      return base::FailWrap(std::string("invalid ") + name, base::Error(*fault));
  }
  if (!isHttpURL(TargetURL)) return base::Fail("FORWARD_TARGET must be an http or https URL");
  for (int status : DeadLetterStatuses)
    if (status < 400 || status > 599)
      return base::Fail("DEAD_LETTER_STATUSES must list only 4xx and 5xx statuses");
  // The admin listener takes the webhook listener's certificate and key.
  if (AdminTLSEnabled && TLSCertFile.empty())
    return base::Fail("TLS_CERT is required when ADMIN_TLS_ENABLED=true");
  if (AdminTLSEnabled && TLSKeyFile.empty())
    return base::Fail("TLS_KEY is required when ADMIN_TLS_ENABLED=true");
  return base::Ok();
}

}  // namespace relay
