// Loading and validating the configuration from the environment.
#include "relay/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

// Checks relay::LoadFromEnv and Config::Validate by setting environment variables, loading, and
// comparing the resulting record or error text. Loading turns texts into values and fails on those
// it cannot parse, while Validate judges values that did load, so a bad setting is caught in one
// step or the other and the tests pin down which. The environment belongs to the whole process, so
// the test class clears it around each test, and the table-driven tests clear it again for each
// case. Many cases also fix the order of the checks, since only the first problem is reported.
extern char** environ;

namespace {

// The variables that are cleared between tests. One that a test sets but this list lacks would
// leak into the tests that follow and change their results.
const char* kVars[] = {"WEBHOOK_ADDR",
                       "READ_TIMEOUT",
                       "WRITE_TIMEOUT",
                       "TLS_ENABLED",
                       "TLS_CERT",
                       "TLS_KEY",
                       "ADMIN_ADDR",
                       "ADMIN_TOKEN",
                       "METRICS_ADDR",
                       "FORWARD_TARGET",
                       "FORWARD_TIMEOUT",
                       "SKIP_TLS_VERIFY",
                       "VALIDATE_SIGNATURE",
                       "WEBHOOK_SECRET",
                       "SIGNATURE_HEADER",
                       "DATABASE_PATH",
                       "CIRCUIT_FAILURE_THRESHOLD",
                       "CIRCUIT_PROBE_INTERVAL",
                       "CIRCUIT_PROBE_JITTER",
                       "DEAD_LETTER_MAX_AGE",
                       "DEAD_LETTER_MAX_BYTES",
                       "MAX_BODY_SIZE",
                       "MAX_QUEUE_LEN",
                       "WORKER_CONCURRENCY",
                       "DRAIN_BATCH_SIZE",
                       "DRAIN_INTERVAL",
                       "DRAIN_LEASE",
                       "DEBUG_LOG_DIR",
                       "DEAD_LETTER_STATUSES",
                       "ADMIN_TLS_ENABLED"};

// Gives each test an environment without the listed variables, whatever the shell that started the
// run had exported.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
  }
  // Clears again afterwards, so that later tests in the same process do not see the last values.
  void TearDown() override { SetUp(); }

  // Adds to what is already set and overwrites on a clash, so a case can lay its own values over a
  // common base. An empty value leaves the variable present but empty; it does not remove it.
  static void set(const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }

  // Runs LoadFromEnv while capturing what it writes to standard error.
  static base::Result<relay::Config> load(std::string* err = nullptr) {
    // GoogleTest allows one capture at a time, so it is closed right after loading, before any
    // assertion can leave the test.
    testing::internal::CaptureStderr();
    auto c = relay::LoadFromEnv();
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return c;
  }
};

// Loading accepts an empty environment; the missing target is reported only by Validate. TLS is on
// by default with no certificate, and there is no admin token either, so the last check also shows
// that the target rule comes before those two.
TEST_F(ConfigTest, EmptyEnvironmentLoadsDefaultsAndNeedsTarget) {
  auto c = load();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->WebhookAddr, ":8443");
  EXPECT_EQ(c->ReadTimeout, std::chrono::seconds(10));
  EXPECT_EQ(c->WriteTimeout, std::chrono::seconds(30));
  EXPECT_TRUE(c->TLSEnabled);
  EXPECT_EQ(c->AdminAddr, ":9091");
  EXPECT_EQ(c->MetricsAddr, ":9090");
  EXPECT_EQ(c->SignatureHeader, "X-Orvane-Signature");
  EXPECT_EQ(c->DatabasePath, "/var/lib/quillet/queue.db");
  EXPECT_EQ(c->CircuitFailureThreshold, 3);
  // Seven days in nanoseconds: 7 * 86400 s = 604800 s.
  EXPECT_EQ(c->DeadLetterMaxAge.count(), 604800000000000);
  // 1 GiB; the body limit below is 1 MiB.
  EXPECT_EQ(c->DeadLetterMaxBytes, 1073741824);
  EXPECT_EQ(c->MaxBodySize, 1048576);
  EXPECT_EQ(c->MaxQueueLen, 100000);
  EXPECT_EQ(c->DrainBatchSize, 10);
  EXPECT_EQ(c->DrainInterval, std::chrono::milliseconds(100));
  EXPECT_EQ(c->DrainLease, std::chrono::seconds(5));
  EXPECT_EQ(c->Validate().error().Message(), "FORWARD_TARGET is required");
}

// Each case changes a valid base and names the one message expected, with values on both sides of
// a limit where there is one: 999ms and 1s, 1023 and 1024, 0s and 1ns. Setting TLS_ENABLED to an
// empty text brings back its default of true, which is why that case asks for a certificate. A
// negative queue length and a zero dead-letter size are legal.
TEST_F(ConfigTest, ValidationRulesInOrder) {
  const std::map<std::string, std::string> base = {
      {"FORWARD_TARGET", "http://t"}, {"ADMIN_TOKEN", "tok"}, {"TLS_ENABLED", "false"}};
  const struct {
    std::map<std::string, std::string> extra;
    const char* want;  // nullptr: passes
  } cases[] = {
      {{}, nullptr},
      {{{"TLS_ENABLED", ""}}, "TLS_CERT is required when TLS_ENABLED=true"},
      {{{"TLS_ENABLED", "true"}, {"TLS_CERT", "c"}}, "TLS_KEY is required when TLS_ENABLED=true"},
      {{{"TLS_ENABLED", "true"}, {"TLS_CERT", "c"}, {"TLS_KEY", "k"}}, nullptr},
      {{{"VALIDATE_SIGNATURE", "1"}}, "WEBHOOK_SECRET is required when VALIDATE_SIGNATURE=true"},
      {{{"ADMIN_TOKEN", ""}}, "ADMIN_TOKEN is required for admin API authentication"},
      {{{"CIRCUIT_FAILURE_THRESHOLD", "0"}}, "CIRCUIT_FAILURE_THRESHOLD must be >= 1"},
      {{{"CIRCUIT_FAILURE_THRESHOLD", "-1"}}, "CIRCUIT_FAILURE_THRESHOLD must be >= 1"},
      {{{"CIRCUIT_FAILURE_THRESHOLD", "+3"}}, nullptr},
      {{{"CIRCUIT_PROBE_INTERVAL", "999ms"}}, "CIRCUIT_PROBE_INTERVAL must be >= 1s"},
      {{{"CIRCUIT_PROBE_INTERVAL", "1s"}}, nullptr},
      {{{"MAX_BODY_SIZE", "1023"}}, "MAX_BODY_SIZE must be >= 1024 (1KB)"},
      {{{"MAX_BODY_SIZE", "1024"}}, nullptr},
      {{{"DRAIN_BATCH_SIZE", "0"}}, "DRAIN_BATCH_SIZE must be >= 1"},
      {{{"MAX_QUEUE_LEN", "-5"}, {"DEAD_LETTER_MAX_BYTES", "0"}}, nullptr},
      {{{"DRAIN_INTERVAL", "0s"}}, "DRAIN_INTERVAL must be > 0"},
      {{{"DRAIN_INTERVAL", "-1s"}}, "DRAIN_INTERVAL must be > 0"},
      {{{"DRAIN_INTERVAL", "1ns"}}, nullptr},
      {{{"DRAIN_LEASE", "999ms"}}, "DRAIN_LEASE must be >= 1s"},
      {{{"DRAIN_LEASE", "-5s"}}, "DRAIN_LEASE must be >= 1s"},
      {{{"DRAIN_LEASE", "1s"}}, nullptr},
      {{{"DRAIN_LEASE", "25h"}}, "DRAIN_LEASE must be <= 24h"},
  };
  for (const auto& c : cases) {
    // Without this the extras of the previous case would still be set, and their error could hide
    // the one under test.
    SetUp();
    set(base);
    set(c.extra);
    auto cfg = load();
    // The values in this table can be parsed, so a refusal has to come from Validate.
    ASSERT_TRUE(cfg.has_value());
    auto v = cfg->Validate();
    if (c.want) {
      ASSERT_FALSE(v.has_value()) << c.want;
      EXPECT_EQ(v.error().Message(), c.want);
    } else {
      // The streamed text is evaluated only when the assertion fails, and then v does hold an
      // error.
      EXPECT_TRUE(v.has_value()) << v.error().Message();
    }
  }
  // Built by hand so that the database path can be made empty directly. TLS is switched off to
  // keep the certificate rules out of the way. The target "x" is no http URL, yet the path is what
  // gets reported: the check of the URL's form comes later than this rule.
  relay::Config empty;
  empty.TargetURL = "x";
  empty.AdminToken = "y";
  empty.TLSEnabled = false;
  empty.DatabasePath = "";
  EXPECT_EQ(empty.Validate().error().Message(), "DATABASE_PATH is required");
}

// Settings that would start a relay that cannot deliver or cannot listen are refused, after the
// rules above: a record those refuse keeps its message.
TEST_F(ConfigTest, RefusesTargetsAndAddressesThatCannotWork) {
  const std::map<std::string, std::string> base = {
      {"FORWARD_TARGET", "http://t"}, {"ADMIN_TOKEN", "tok"}, {"TLS_ENABLED", "false"}};
  const std::string badURL = "FORWARD_TARGET must be an http or https URL";
  const struct {
    std::map<std::string, std::string> extra;
    // A std::string here, unlike the pointer in the test above, so an empty text marks the cases
    // that pass.
    std::string want;  // empty: passes
  } cases[] = {
      {{{"FORWARD_TARGET", "https://target.example/soap?x=1"}}, ""},
      {{{"FORWARD_TARGET", "HTTP://127.0.0.1:8080/"}}, ""},
      {{{"FORWARD_TARGET", "HttpS://[::1]:8443/in"}}, ""},
      {{{"FORWARD_TARGET", "http://user:pw@t:65535"}}, ""},
      {{{"FORWARD_TARGET", "127.0.0.1:8080"}}, badURL},
      {{{"FORWARD_TARGET", "localhost:8080/sink"}}, badURL},
      {{{"FORWARD_TARGET", "ftp://host/"}}, badURL},
      {{{"FORWARD_TARGET", "file:///tmp/x"}}, badURL},
      {{{"FORWARD_TARGET", "/sink"}}, badURL},
      {{{"FORWARD_TARGET", "http:///sink"}}, badURL},
      {{{"FORWARD_TARGET", "http:/t/sink"}}, badURL},
      {{{"FORWARD_TARGET", "https://"}}, badURL},
      {{{"FORWARD_TARGET", "http://t:0/"}}, badURL},
      {{{"FORWARD_TARGET", "http://:8080/"}}, badURL},
      {{{"FORWARD_TARGET", "http://t:65536/"}}, badURL},
      {{{"FORWARD_TARGET", "http://t/a b"}}, badURL},
      {{{"FORWARD_TARGET", " http://t/"}}, badURL},
      {{{"WEBHOOK_ADDR", "127.0.0.1:0"}, {"ADMIN_ADDR", "[::1]:9091"}, {"METRICS_ADDR", "localhost:65535"}},
       ""},
      {{{"WEBHOOK_ADDR", "[fe80::1%eth0]:8443"}, {"ADMIN_ADDR", ":1"}, {"METRICS_ADDR", "[::]:9090"}}, ""},
      {{{"WEBHOOK_ADDR", "8443"}}, "invalid WEBHOOK_ADDR: missing port in address"},
      {{{"WEBHOOK_ADDR", "127.0.0.1:"}}, "invalid WEBHOOK_ADDR: missing port in address"},
      {{{"WEBHOOK_ADDR", "[::1]"}}, "invalid WEBHOOK_ADDR: missing port in address"},
      {{{"WEBHOOK_ADDR", "[::1]x:80"}}, "invalid WEBHOOK_ADDR: missing port in address"},
      {{{"ADMIN_ADDR", "127.0.0.1:99999"}}, "invalid ADMIN_ADDR: invalid port"},
      {{{"ADMIN_ADDR", "127.0.0.1:https"}}, "invalid ADMIN_ADDR: invalid port"},
      {{{"ADMIN_ADDR", ":-1"}}, "invalid ADMIN_ADDR: invalid port"},
      {{{"ADMIN_ADDR", ":9091 "}}, "invalid ADMIN_ADDR: invalid port"},
      {{{"ADMIN_ADDR", ":000009"}}, "invalid ADMIN_ADDR: invalid port"},
      {{{"METRICS_ADDR", "::1:9090"}}, "invalid METRICS_ADDR: too many colons in address"},
      {{{"METRICS_ADDR", "[::1]:9090:1"}}, "invalid METRICS_ADDR: too many colons in address"},
      {{{"METRICS_ADDR", "[::1:9090"}}, "invalid METRICS_ADDR: missing ']' in address"},
      {{{"METRICS_ADDR", "a]:9090"}}, "invalid METRICS_ADDR: unexpected ']' in address"},
      {{{"METRICS_ADDR", "a[b:9090"}}, "invalid METRICS_ADDR: unexpected '[' in address"},
      // The addresses come in the order of their variables, the target after them.
      {{{"FORWARD_TARGET", "ftp://x/"}, {"METRICS_ADDR", "9090"}, {"ADMIN_ADDR", "9091"}},
       "invalid ADMIN_ADDR: missing port in address"},
      {{{"FORWARD_TARGET", "ftp://x/"}, {"METRICS_ADDR", "9090"}},
       "invalid METRICS_ADDR: missing port in address"},
      // Rules that were there first keep their place.
      {{{"FORWARD_TARGET", "ftp://x/"}, {"DRAIN_BATCH_SIZE", "0"}}, "DRAIN_BATCH_SIZE must be >= 1"},
      {{{"WEBHOOK_ADDR", "8443"}, {"TLS_ENABLED", "true"}}, "TLS_CERT is required when TLS_ENABLED=true"},
  };
  for (const auto& c : cases) {
    SetUp();
    set(base);
    set(c.extra);
    auto cfg = load();
    ASSERT_TRUE(cfg.has_value());
    auto v = cfg->Validate();
    // Names the case by its first variable in alphabetical order, since a map is sorted: the case
    // with a bad target, metrics and admin address is labelled "ADMIN_ADDR=9091". The extras must
    // not be empty, or begin() would have nothing to point at.
    std::string label = c.extra.begin()->first + "=" + c.extra.begin()->second;
    if (c.want.empty()) {
      EXPECT_TRUE(v.has_value()) << label << ": " << v.error().Message();
    } else {
      ASSERT_FALSE(v.has_value()) << label;
      EXPECT_EQ(v.error().Message(), c.want) << label;
    }
  }
}

// The message is "invalid", the variable's name and the parser's own text, which follows the
// wording of Go's time and strconv packages. Integers are plain decimal, without underscores or a
// 0x prefix, and 9223372036854775808 is one more than a signed 64-bit value can hold. In the last
// case DRAIN_INTERVAL sorts first in the map but WRITE_TIMEOUT is reported, so the loader's order
// decides.
TEST_F(ConfigTest, LoadErrorsNameTheVariableAndWrapTheCause) {
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"READ_TIMEOUT", "ten"}}, "invalid READ_TIMEOUT: time: invalid duration \"ten\""},
      {{{"READ_TIMEOUT", " 10s"}}, "invalid READ_TIMEOUT: time: invalid duration \" 10s\""},
      {{{"DRAIN_INTERVAL", "10"}}, "invalid DRAIN_INTERVAL: time: missing unit in duration \"10\""},
      {{{"DRAIN_INTERVAL", "5S"}}, "invalid DRAIN_INTERVAL: time: unknown unit \"S\" in duration \"5S\""},
      {{{"WORKER_CONCURRENCY", "abc"}},
       "invalid WORKER_CONCURRENCY: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{{"MAX_BODY_SIZE", "1_024"}},
       "invalid MAX_BODY_SIZE: strconv.ParseInt: parsing \"1_024\": invalid syntax"},
      {{{"MAX_BODY_SIZE", "0x400"}},
       "invalid MAX_BODY_SIZE: strconv.ParseInt: parsing \"0x400\": invalid syntax"},
      {{{"DEAD_LETTER_MAX_BYTES", "9223372036854775808"}},
       "invalid DEAD_LETTER_MAX_BYTES: strconv.ParseInt: parsing \"9223372036854775808\": value out of "
       "range"},
      // The first bad variable in reading order wins.
      {{{"WRITE_TIMEOUT", "x"}, {"DRAIN_INTERVAL", "y"}},
       "invalid WRITE_TIMEOUT: time: invalid duration \"x\""},
  };
  for (const auto& [vars, want] : cases) {
    SetUp();
    set(vars);
    auto c = load();
    ASSERT_FALSE(c.has_value()) << want;
    EXPECT_EQ(c.error().Message(), want);
    // The parser's error must stay reachable as an object of its own, besides being part of the
    // text.
    ASSERT_NE(c.error().Cause(), nullptr);
  }
}

TEST_F(ConfigTest, DurationAndIntegerForms) {
  // Three spellings of 1500 milliseconds: a fraction, a sum of units and an explicit plus sign.
  for (const char* v : {"1.5s", "1s500ms", "+1500ms"}) {
    SetUp();
    set({{"DRAIN_INTERVAL", v}});
    EXPECT_EQ(load()->DrainInterval, std::chrono::milliseconds(1500)) << v;
  }
  set({{"DRAIN_INTERVAL", "0"}, {"READ_TIMEOUT", ""}, {"CIRCUIT_FAILURE_THRESHOLD", "007"}});
  auto c = load();
  // Zero is the one number shown here to load without a unit, where "10" is an error. Loading
  // takes it; the rule that the interval must be above zero belongs to Validate.
  EXPECT_EQ(c->DrainInterval.count(), 0);
  // An empty variable counts as unset and gives the default.
  EXPECT_EQ(c->ReadTimeout, std::chrono::seconds(10));
  // Leading zeros do not switch to octal.
  EXPECT_EQ(c->CircuitFailureThreshold, 7);
}

// Unlike durations and integers, an unknown boolean word does not fail the load: it prints a
// warning and falls back on the variable's default. Recognised words are matched after trimming
// and without regard to case, but the warning quotes the value as it was given, spaces included.
TEST_F(ConfigTest, BooleansTrimFoldAndWarn) {
  const struct {
    const char* value;
    bool want;
    const char* warning;  // nullptr: none
  } cases[] = {
      {"  YES  ", true, nullptr},
      {"\tOff\n", false, nullptr},
      {"\xe2\x80\x83T\xc2\xa0", true, nullptr},  // Unicode spaces are trimmed too
      {"0", false, nullptr},
      {"y", true, nullptr},
      {"enable", true, "WARNING: invalid boolean value for TLS_ENABLED: 'enable', using default true\n"},
      {" maybe ", true, "WARNING: invalid boolean value for TLS_ENABLED: ' maybe ', using default true\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    set({{"TLS_ENABLED", c.value}});
    std::string err;
    auto cfg = load(&err);
    EXPECT_EQ(cfg->TLSEnabled, c.want) << c.value;
    // The whole captured output is compared, so a null warning means that nothing at all may be
    // printed.
    EXPECT_EQ(err, c.warning ? c.warning : "") << c.value;
  }
  // Drops the bad TLS_ENABLED left by the last case, which would otherwise add its own warning to
  // the output compared below.
  SetUp();
  set({{"SKIP_TLS_VERIFY", "nope"}});
  std::string err;
  EXPECT_FALSE(load(&err)->SkipTLSVerify);
  // This variable falls back on false where TLS_ENABLED fell back on true, so the fallback is a
  // default per variable and not one fixed answer.
  EXPECT_EQ(err, "WARNING: invalid boolean value for SKIP_TLS_VERIFY: 'nope', using default false\n");
}

// READ_TIMEOUT is read before TLS_ENABLED, and its error ends the load at once, so the bad boolean
// is never looked at and no warning appears.
TEST_F(ConfigTest, LoadStopsBeforeLaterBooleanWarnings) {
  set({{"READ_TIMEOUT", "bad"}, {"TLS_ENABLED", "bad"}});
  std::string err;
  auto c = load(&err);
  EXPECT_FALSE(c.has_value());
  EXPECT_EQ(err, "");
}

// Text settings keep their spaces, in contrast to booleans: a token with a leading space is a
// different token.
TEST_F(ConfigTest, TextsAreTakenAsTheyStand) {
  set({{"ADMIN_TOKEN", " spaced token "}, {"WEBHOOK_ADDR", "127.0.0.1:1"}, {"SIGNATURE_HEADER", "X-Sig"}});
  auto c = load();
  EXPECT_EQ(c->AdminToken, " spaced token ");
  EXPECT_EQ(c->WebhookAddr, "127.0.0.1:1");
  EXPECT_EQ(c->SignatureHeader, "X-Sig");
}

// Trouble shows up at two stages. An item that is no integer, or is missing as in "400,,500",
// fails the load, while an integer outside 400 to 599 loads and is refused by Validate. Spaces
// around an item are dropped, and an entirely empty setting is an empty list, not an error.
TEST_F(ConfigTest, DeadLetterStatusesAreFourOrFiveHundreds) {
  const std::map<std::string, std::string> valid = {
      {"FORWARD_TARGET", "http://t/"}, {"ADMIN_TOKEN", "x"}, {"TLS_ENABLED", "false"}};
  const struct {
    const char* value;
    // Negative or oversized numbers are expected as -1: "-400" and "99999999999" both load that
    // way, so they reach Validate as a status it refuses and not as a wrapped number that might
    // look valid.
    std::vector<int> want;
    const char* loadError;      // nullptr: loads
    const char* validateError;  // nullptr: valid
  } cases[] = {
      {"", {}, nullptr, nullptr},
      {"400", {400}, nullptr, nullptr},
      {"400, 422 ,599", {400, 422, 599}, nullptr, nullptr},
      {"+404", {404}, nullptr, nullptr},
      {"399", {399}, nullptr, "DEAD_LETTER_STATUSES must list only 4xx and 5xx statuses"},
      {"400,600", {400, 600}, nullptr, "DEAD_LETTER_STATUSES must list only 4xx and 5xx statuses"},
      {"200", {200}, nullptr, "DEAD_LETTER_STATUSES must list only 4xx and 5xx statuses"},
      {"-400", {-1}, nullptr, "DEAD_LETTER_STATUSES must list only 4xx and 5xx statuses"},
      {"99999999999", {-1}, nullptr, "DEAD_LETTER_STATUSES must list only 4xx and 5xx statuses"},
      {"400,,500", {}, "invalid DEAD_LETTER_STATUSES: ", nullptr},
      {"400,", {}, "invalid DEAD_LETTER_STATUSES: ", nullptr},
      {"4xx", {}, "invalid DEAD_LETTER_STATUSES: ", nullptr},
      {"400;500", {}, "invalid DEAD_LETTER_STATUSES: ", nullptr},
  };
  for (const auto& c : cases) {
    SetUp();
    set(valid);
    set({{"DEAD_LETTER_STATUSES", c.value}});
    auto cfg = load();
    if (c.loadError) {
      ASSERT_FALSE(cfg.has_value()) << c.value;
      // Only the start is fixed; the next check looks for the parser's reason somewhere in the
      // rest.
      EXPECT_TRUE(cfg.error().Message().starts_with(c.loadError)) << cfg.error().Message();
      EXPECT_NE(cfg.error().Message().find("invalid syntax"), std::string::npos) << cfg.error().Message();
      // After a failed load there is no record to compare or validate.
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << c.value << ": " << cfg.error().Message();
    EXPECT_EQ(cfg->DeadLetterStatuses, c.want) << c.value;
    auto v = cfg->Validate();
    if (c.validateError) {
      ASSERT_FALSE(v) << c.value;
      EXPECT_EQ(v.error().Message(), c.validateError) << c.value;
    } else {
      EXPECT_TRUE(v) << c.value << ": " << v.error().Message();
    }
  }
}

// The admin listener has no certificate variables of its own: switching its TLS on makes TLS_CERT
// and TLS_KEY required even while TLS_ENABLED is false, and the message then names
// ADMIN_TLS_ENABLED as the cause. The environment is not cleared between the steps, so each set
// call builds on the earlier ones.
TEST_F(ConfigTest, AdminTLSTakesTheWebhookCertificate) {
  set({{"FORWARD_TARGET", "http://t/"}, {"ADMIN_TOKEN", "x"}, {"TLS_ENABLED", "false"}});
  auto c = load();
  EXPECT_FALSE(c->AdminTLSEnabled);
  EXPECT_TRUE(c->Validate());
  set({{"ADMIN_TLS_ENABLED", "yes"}});
  c = load();
  EXPECT_TRUE(c->AdminTLSEnabled);
  EXPECT_EQ(c->Validate().error().Message(), "TLS_CERT is required when ADMIN_TLS_ENABLED=true");
  set({{"TLS_CERT", "cert.pem"}});
  // With the certificate now present the check moves on to the key, which shows that the two are
  // asked for one at a time.
  EXPECT_EQ(load()->Validate().error().Message(), "TLS_KEY is required when ADMIN_TLS_ENABLED=true");
  set({{"TLS_KEY", "key.pem"}});
  EXPECT_TRUE(load()->Validate());
}

}  // namespace
