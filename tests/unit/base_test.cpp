// Duration and integer text, the JSON writer, the logger, contexts and the text helpers.
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"

using namespace std::chrono_literals;
using base::Duration;

namespace {

// These are the ends of a signed 64-bit nanosecond count. The negative end reaches one further
// than the positive one, so the tables below expect -9223372036854775808 to parse while
// 9223372036854775808 is refused.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct DurCase {
  const char* text;
  int64_t ns;
};

// Terms add up in the order given, units may repeat or come smallest first, and a leading sign
// covers the whole sum: "-1m30s" is -(60 s + 30 s) = -90 s, not -60 s + 30 s.
TEST(ParseDuration, Accepts) {
  // Microseconds are accepted in three spellings: "us", the micro sign (bytes c2 b5) and the Greek
  // letter mu (bytes ce bc). Fractions below a nanosecond are cut, not rounded, so 0.0000000009s,
  // which is 0.9 ns, gives 0.
  const DurCase cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"1ns", 1},
      {"1us", 1000},
      {"1\xc2\xb5s", 1000},
      {"1\xce\xbcs", 1000},
      {"1ms", 1000000},
      {"10s", 10000000000},
      {"1m", 60000000000},
      {"1h", 3600000000000},
      {"1.5s", 1500000000},
      {"1s500ms", 1500000000},
      {"+1500ms", 1500000000},
      {"5.s", 5000000000},
      {".5s", 500000000},
      {"1h30m", 5400000000000},
      {"30m1h", 5400000000000},
      {"1h15m15m", 5400000000000},
      {"1.5h", 5400000000000},
      {"-1m30s", -90000000000},
      {"168h", 604800000000000},
      {"1.0000000000000000000000001s", 1000000000},  // fraction digits beyond 64 bits are dropped
      {"0.000000001s", 1},
      {"0.0000000009s", 0},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
  };
  for (const auto& c : cases) {
    auto d = base::ParseDuration(c.text);
    // ASSERT ends the test here on failure, so the dereference below can't touch an empty result.
    // The streamed operands are evaluated only when the check fails, which is when d.error()
    // exists.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
}

// The full message text is compared. A unit runs on up to the next digit, dot or the end of the
// text, so the trailing blank in "10s " becomes part of the unit "s ".
TEST(ParseDuration, Rejects) {
  // Overflow is met at different stages: the digits of "99999999999999999999s" exceed 64 bits
  // before a unit is applied, while 3000000h overflows through its unit, at 1.08e19 ns against a
  // limit near 9.22e18. Quoted input is escaped in messages: quotes and backslashes get a
  // backslash, while control and non-ASCII bytes appear as \x and two hex digits.
  const std::pair<const char*, const char*> cases[] = {
      {"", "time: invalid duration \"\""},
      {"+", "time: invalid duration \"+\""},
      {"-", "time: invalid duration \"-\""},
      {" 10s", "time: invalid duration \" 10s\""},
      {"10s ", "time: unknown unit \"s \" in duration \"10s \""},
      {"ten", "time: invalid duration \"ten\""},
      {".s", "time: invalid duration \".s\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1h10", "time: missing unit in duration \"1h10\""},
      {"5S", "time: unknown unit \"S\" in duration \"5S\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"\"1\\s", "time: invalid duration \"\\\"1\\\\s\""},
      {"1\tms", "time: unknown unit \"\\x09ms\" in duration \"1\\x09ms\""},
      {"1\xc3\xa9s", "time: unknown unit \"\\xc3\\xa9s\" in duration \"1\\xc3\\xa9s\""},
  };
  for (const auto& [text, msg] : cases) {
    auto d = base::ParseDuration(text);
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_EQ(d.error().Message(), msg);
  }
}

// Below one second a single unit with a decimal fraction is used, as in 1234567 ns giving
// "1.234567ms". From one second up the text is built from hours, minutes and seconds, and lower
// units stay even when zero, hence "1h0m0s". The kMin row matters because its magnitude doesn't
// fit in int64_t, so plain negation would overflow.
TEST(FormatDuration, Examples) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\xc2\xb5s"},
      {100000000, "100ms"},
      {1234567, "1.234567ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {90000000000, "1m30s"},
      {3600000000000, "1h0m0s"},
      {2 * 3600000000000 + 45 * 60000000000 + 500000000, "2h45m0.5s"},
      {604800000000000, "168h0m0s"},
      {-90000000000, "-1m30s"},
      {-1, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(base::FormatDuration(Duration(ns)), text) << ns;
}

// Halves move away from zero on both sides: 1.5 s becomes 2 s and -1.5 s becomes -2 s. A zero or
// negative step returns the value unchanged. Rounding kMax to a second would give 9223372037 s,
// which is beyond the range, so the result stays at kMax, and kMin behaves likewise.
TEST(RoundDuration, HalfAwayFromZeroAndClamps) {
  const struct {
    int64_t d, m, want;
  } cases[] = {
      {1500000000, 1000000000, 2000000000},
      {-1500000000, 1000000000, -2000000000},
      {1499999999, 1000000000, 1000000000},
      {400000000, 1000000000, 0},
      {90500000000, 1000000000, 91000000000},
      {12345, 0, 12345},
      {12345, -5, 12345},
      {kMax, 1000000000, kMax},
      {kMin, 1000000000, kMin},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::RoundDuration(Duration(c.d), Duration(c.m)).count(), c.want) << c.d;
  // Rounding before formatting removes the fraction from the text: 90.5 s becomes 91 s and prints
  // as "1m31s".
  EXPECT_EQ(base::FormatDuration(base::RoundDuration(Duration(90500000000), 1s)), "1m31s");
  EXPECT_EQ(base::FormatDuration(base::RoundDuration(Duration(400000000), 1s)), "0s");
}

TEST(ParseInt, Table) {
  // Input is read as decimal, so leading zeros don't switch to octal.
  const std::pair<const char*, int64_t> good[] = {{"0", 0},
                                                  {"+5", 5},
                                                  {"-0", 0},
                                                  {"007", 7},
                                                  {"9223372036854775807", kMax},
                                                  {"-9223372036854775808", kMin}};
  for (const auto& [t, v] : good) {
    auto n = base::ParseInt(t);
    ASSERT_TRUE(n.has_value()) << t;
    EXPECT_EQ(*n, v);
  }
  // Two failures are told apart: text that isn't a plain decimal integer, and well-formed digits
  // whose value doesn't fit. The values one past either end of int64_t pin that border.
  const std::pair<const char*, const char*> bad[] = {
      {"", "invalid syntax"},
      {"1_024", "invalid syntax"},
      {"0x400", "invalid syntax"},
      {" 1", "invalid syntax"},
      {"1 ", "invalid syntax"},
      {"+", "invalid syntax"},
      {"--1", "invalid syntax"},
      {"abc", "invalid syntax"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"99999999999999999999999", "value out of range"},
      {"\xef\xbc\x91\xef\xbc\x92", "invalid syntax"},  // full-width digits
      {"1\t2", "invalid syntax"},
      {"\"7\"", "invalid syntax"},
  };
  for (const auto& [t, suffix] : bad) {
    auto n = base::ParseInt(t);
    ASSERT_FALSE(n.has_value()) << t;
    const std::string& m = n.error().Message();
    // The expected suffix is matched together with the ": " before it, so the reason must stand as
    // its own last part. The start of the message is left open.
    EXPECT_TRUE(m.ends_with(std::string(": ") + suffix)) << m;
    // The text as given, in double quotes: not escaped.
    EXPECT_NE(m.find("parsing \"" + std::string(t) + "\":"), std::string::npos) << m;
  }
}

TEST(JsonWriter, StringsAndNumbersAreByteExact) {
  const std::pair<std::string, std::string> strings[] = {
      {"plain", "\"plain\""},
      {"<>&", "\"\\u003c\\u003e\\u0026\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\x01\x1f\b\f", "\"\\n\\r\\t\\u0001\\u001f\\u0008\\u000c\""},
      {"a\xff"
       "b",
       "\"a\\ufffdb\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a UTF-16 surrogate is not UTF-8
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"h\xc3\xa9\xf0\x9f\x98\x80", "\"h\xc3\xa9\xf0\x9f\x98\x80\""},
  };
  for (const auto& [in, want] : strings) {
    // The writer accumulates its output, so a fresh one is needed for each row.
    base::JsonWriter j;
    j.String(in);
    EXPECT_EQ(j.str(), want);
  }
  // Plain notation covers 1e-06 up to 1e20; 1e-07 and 1e21 switch to an exponent, which has a sign
  // and at least two digits. Negative zero keeps its sign.
  const std::pair<double, const char*> numbers[] = {
      {0.1, "0.1"}, {1e-07, "1e-07"}, {1e-06, "0.000001"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
      {12.0, "12"}, {-0.0, "-0"},     {2.5, "2.5"},        {0, "0"},        {123456789.125, "123456789.125"},
  };
  for (const auto& [v, want] : numbers) {
    base::JsonWriter j;
    j.Double(v);
    EXPECT_EQ(j.str(), want) << v;
  }
}

TEST(JsonWriter, ObjectsKeepOrderAndEmptyListsAreBrackets) {
  base::JsonWriter j;
  // Members come out in call order, not sorted: "z" stays ahead of "a". The caller never writes
  // commas; the writer places them, also after an empty array or object has been closed.
  j.BeginObject().Key("z").Int(1).Key("a").BeginArray().EndArray().Key("m").BeginObject().EndObject();
  j.Key("b").Bool(false).Key("n").Null().EndObject();
  EXPECT_EQ(j.str(), "{\"z\":1,\"a\":[],\"m\":{},\"b\":false,\"n\":null}");
}

// TZ belongs to the whole process, so the fixture pins it to UTC before a test and removes it
// afterwards, to keep a zone chosen in one test from leaking into the next.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { setZone("UTC"); }
  void TearDown() override { setZone(nullptr); }
  // A null tz removes the variable. The tzset call is needed after either change, because
  // localtime_r isn't required to look at TZ again by itself.
  static void setZone(const char* tz) {
    if (tz)
      setenv("TZ", tz, 1);
    else
      unsetenv("TZ");
    tzset();
  }
};

TEST_F(LoggerTest, RecordsAreByteExact) {
  // 2024-01-31T23:59:59.5Z
  base::ManualClock clock(base::SystemTime(std::chrono::seconds(1706745599) + 500ms));
  std::string out;
  // The sink appends to out by reference and the logger is given the address of clock. Both are
  // declared before log and therefore outlive it.
  base::Logger log(
      base::Level::Info, [&](std::string_view l) { out += l; }, &clock);
  // A duration is logged as its integer nanosecond count, so 30s gives 30000000000. Unlike
  // JsonWriter::String, the logger leaves <, > and & unescaped.
  log.Info("message queued",
           {{"id", 42}, {"remote", "<a&b>\n"}, {"ok", true}, {"d", Duration(30s)}, {"f", 0.1}});
  EXPECT_EQ(out,
            "{\"time\":\"2024-01-31T23:59:59.5Z\",\"level\":\"INFO\",\"msg\":\"message queued\",\"id\":42,"
            "\"remote\":\"<a&b>\\n\",\"ok\":true,\"d\":30000000000,\"f\":0.1}\n");
  // The sink only appends, so out is emptied first; otherwise the earlier record would hide
  // whether Debug wrote something. Debug lies below the logger's Info level and must produce no
  // output.
  out.clear();
  log.Debug("dropped");
  EXPECT_EQ(out, "");
  log.Warn("w", {{"error", base::Error("bad \xff")}});
  EXPECT_EQ(
      out,
      "{\"time\":\"2024-01-31T23:59:59.5Z\",\"level\":\"WARN\",\"msg\":\"w\",\"error\":\"bad \\ufffd\"}\n");
}

TEST_F(LoggerTest, LocalZoneTimes) {
  // The same instant is shown in several zones. It is one second before midnight UTC, so adding
  // 5:30 for Kolkata moves the local date to 1 February, while New York is still on 31 January.
  const base::SystemTime t(std::chrono::seconds(1706745599) + 120ms);
  setZone("Asia/Kolkata");
  EXPECT_EQ(base::FormatRFC3339NanoLocal(t), "2024-02-01T05:29:59.12+05:30");
  EXPECT_EQ(base::FormatFatalStamp(t), "2024/02/01 05:29:59");
  EXPECT_EQ(base::FormatLocalDate(t), "2024-02-01");
  setZone("America/New_York");
  EXPECT_EQ(base::FormatRFC3339NanoLocal(t), "2024-01-31T18:59:59.12-05:00");
  // One nanosecond needs all nine fraction digits, while the 120 ms above shrink to ".12".
  EXPECT_EQ(base::FormatRFC3339NanoLocal(base::SystemTime(std::chrono::seconds(1706745599) + 1ns)),
            "2024-01-31T18:59:59.000000001-05:00");
  // The zone is still New York here, which shows that the UTC formatters ignore TZ. They also drop
  // the fraction.
  EXPECT_EQ(base::FormatRFC3339UTC(t), "2024-01-31T23:59:59Z");
  EXPECT_EQ(base::FormatUTCSeconds(t), "2024-01-31 23:59:59");
}

TEST_F(LoggerTest, DebugLevelLetsDebugThrough) {
  std::string out;
  // No clock is passed, so the timestamp isn't known in advance and the test looks just for the
  // level field.
  base::Logger log(base::Level::Debug, [&](std::string_view l) { out += l; });
  log.Debug("d");
  EXPECT_NE(out.find("\"level\":\"DEBUG\""), std::string::npos);
}

// Only ASCII letters fold: bytes that differ from a letter by the case bit ('@' and '`', '['
// and '{') and bytes beyond ASCII stay themselves, and a NUL ends nothing.
TEST(Strings, EqualsIgnoreCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The rows with a NUL give their length explicitly, since a string_view built from a bare
  // literal would stop at the NUL and compare one character.
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"CHUNKED", "chunked", true},
      {"", "", true},
      {"close", "closed", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xc4", "\xe4", false},
      {std::string_view("a\0b", 3), std::string_view("A\0b", 3), true},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// Blanks inside the text stay, and input made of blanks alone gives an empty view. CR and LF don't
// count as blanks, so they also shield what lies inside them.
TEST(Strings, TrimBlanksTakesSpacesAndTabsOnly) {
  EXPECT_EQ(base::TrimBlanks(" \t chunked\t "), "chunked");
  EXPECT_EQ(base::TrimBlanks("a b"), "a b");
  EXPECT_EQ(base::TrimBlanks(" \t "), "");
  EXPECT_EQ(base::TrimBlanks("\r\nx\r\n"), "\r\nx\r\n");
}

TEST(Strings, TokensAndDigits) {
  struct Case {
    std::string_view s;
    bool token, digits;
  };
  // The empty string is neither a token nor a number, so both checks need at least one character.
  // "-1" separates the two: the minus sign is allowed in a token but isn't a digit.
  const Case cases[] = {
      {"GET", true, false},           {"X-Custom_1!#$%&'*+.^`|~", true, false},
      {"0123", true, true},           {"", false, false},
      {"a b", false, false},          {"a:b", false, false},
      {"a\"", false, false},          {"{}", false, false},
      {"\x7f", false, false},         {"\xc3\xa9", false, false},
      {"\xef\xbc\x91", false, false},  // a full-width digit
      {"12 ", false, false},          {"-1", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::IsToken(c.s), c.token) << c.s;
    EXPECT_EQ(base::AllDigits(c.s), c.digits) << c.s;
  }
}

// EXPECT_EQ compares doubles exactly, so the result must be the same double that the literal
// rounds to. Near 9.2e9 neighbouring doubles are about 2 microseconds apart, so the last digits of
// the two extreme literals can't be held in full.
TEST(Seconds, WholeSecondsAndTheRest) {
  EXPECT_EQ(base::Seconds(1500ms), 1.5);
  EXPECT_EQ(base::Seconds(-250ms), -0.25);
  EXPECT_EQ(base::Seconds(Duration(kMax)), 9223372036.854775807);
  EXPECT_EQ(base::Seconds(Duration(kMin)), -9223372036.854775808);
}

// Ages far beyond a duration's span stand at its ends instead of wrapping to the other sign.
TEST(Elapsed, SaturatesAtTheEndsOfADuration) {
  using base::SystemTime;
  const SystemTime now(std::chrono::seconds(1'700'000'000));
  struct Case {
    SystemTime then, now;
    Duration want;
  };
  // The result is now minus then, so a time in the future gives a negative age. The row from
  // SystemTime::max() to now still fits and must be exact: 1.7e9 s minus kMax ns. Starting from
  // SystemTime::min() would exceed the range and stops at Duration::max().
  const Case cases[] = {
      {now - 90s, now, 90s},
      {now + 90s, now, -90s},
      {SystemTime::min(), now, Duration::max()},
      {SystemTime::max(), now, std::chrono::seconds(1'700'000'000) - Duration(kMax)},
      {SystemTime::max(), SystemTime::min(), Duration::min()},
      {SystemTime::min(), SystemTime::max(), Duration::max()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::Elapsed(c.then, c.now), c.want) << c.then.time_since_epoch().count();
}

TEST(FormatRFC3339Local, ReachesBeyondTheYear2262) {
  struct Case {
    const char* tz;
    int64_t secs;
    const char* want;
  };
  // The input counts whole seconds, because 64-bit nanoseconds since 1970 end in 2262 and the
  // second row lies in 2316. Offsets in POSIX TZ strings have the opposite sign to the printed
  // ones: "JST-9" is +09:00 and "EST5" is -05:00. A zero offset prints as Z.
  const Case cases[] = {
      {"UTC0", 1'700'000'000, "2023-11-14T22:13:20Z"},
      {"UTC0", 1'700'000'000 + 9'223'372'036, "2316-02-24T22:00:36Z"},
      {"JST-9", 1'700'000'000, "2023-11-15T07:13:20+09:00"},
      {"EST5", 0, "1969-12-31T19:00:00-05:00"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(base::FormatRFC3339Local(std::chrono::sys_seconds(std::chrono::seconds(c.secs))), c.want);
  }
  // This test doesn't use the LoggerTest fixture, so it has to clear the zone itself.
  unsetenv("TZ");
  tzset();
}

TEST(Context, CancelPropagatesToChildren) {
  auto parent = base::Context::WithCancel(base::Context::Background());
  // The child's own deadline is an hour away, so when it is done below, that can only come from
  // the parent. Its error is the cancellation, not a deadline.
  auto child = base::Context::WithTimeout(parent, 1h);
  EXPECT_FALSE(child.Done());
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  EXPECT_TRUE(child.Err()->IsCanceled());
  // A context derived from a parent that is already cancelled is done from the start.
  auto late = base::Context::WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(Context, DeadlineEndsContextAndRunsCallbacks) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 20ms);
  // The flag is atomic because the callback may run on another thread. It is declared before the
  // guard, so the guard is destroyed first while the captured reference is still valid.
  std::atomic<bool> called{false};
  base::OnDoneGuard g(ctx, [&] { called = true; });
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->IsDeadlineExceeded());
  // WaitFor may return before the callback has run, so the flag is polled, with at least half a
  // second of sleep in total before giving up.
  for (int i = 0; i < 500 && !called; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(called);
  EXPECT_FALSE(base::Context::Background().Done());
}

TEST(Context, RemovedCallbackNeverRuns) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  bool called = false;
  auto id = ctx.OnDone([&] { called = true; });
  // Removal has to come before Cancel, since cancelling is what would run the callback.
  ctx.RemoveOnDone(id);
  ctx.Cancel();
  EXPECT_FALSE(called);
}

TEST(Error, WrapAndJoin) {
  base::Error inner("disk full");
  // Wrap puts its text and ": " in front of the inner message, so nested wraps read from the
  // outermost step to the root cause. Cause() steps back a single level, not to the innermost
  // error.
  auto outer = base::Error::Wrap("create store", base::Error::Wrap("failed to open database", inner));
  EXPECT_EQ(outer.Message(), "create store: failed to open database: disk full");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "failed to open database: disk full");
  // Joined messages are separated by a newline, and a single error gets none.
  auto joined = base::Error::Join({base::Error("a"), base::Error("b")});
  EXPECT_EQ(joined.Message(), "a\nb");
  EXPECT_EQ(base::Error::Join({base::Error("only")}).Message(), "only");
  // The deadline kind survives wrapping, so callers can test the outer error without walking its
  // causes.
  EXPECT_TRUE(base::Error::Wrap("webhook server", base::Context::DeadlineError()).IsDeadlineExceeded());
}

}  // namespace
