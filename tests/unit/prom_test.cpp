// The metrics library: instruments, registry checks, and the exact text exposition, including
// updates racing scrapes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "prom/exposition.h"
#include "prom/metrics.h"
#include "prom/registry.h"
#include "unit/prom_testing.h"

namespace {

using prom::Registry;

// Only the valid additions count: 1 + 0.25 + 2 = 3.25. The negative amount and the NaN leave the
// value as it was.
TEST(PromInstruments, CounterIgnoresDecreasesAndKeepsFractions) {
  auto c = prom::NewCounter("c_total", "h");
  c->Inc();
  c->Add(0.25);
  c->Add(2);
  c->Add(-5);
  c->Add(std::numeric_limits<double>::quiet_NaN());
  EXPECT_DOUBLE_EQ(c->Value(), 3.25);
}

TEST(PromInstruments, GaugeMovesBothWays) {
  auto g = prom::NewGauge("g", "h");
  g->Set(10);
  g->Dec();
  g->Add(-2.5);
  g->Inc();
  EXPECT_DOUBLE_EQ(g->Value(), 7.5);
}

// Observes seven values against inclusive upper bounds: 0.01 belongs to the 0.01 bucket, while
// 0.010000001 first counts at 0.5. Buckets are cumulative, so each count includes those before it.
TEST(PromInstruments, HistogramBoundsIncludeTheirValue) {
  auto h = prom::NewHistogram("h_seconds", "h", {0.01, 0.5, 1, std::numeric_limits<double>::infinity()});
  const double inf = std::numeric_limits<double>::infinity();
  for (double v : {0.01, 0.010000001, 1.0, 12.0, -inf, inf, std::nan("")}) h->Observe(v);
  prom::Metric m;
  h->Write(m);
  // A trailing +Inf bound is implied, never listed twice.
  ASSERT_EQ(m.buckets.size(), 3u);
  EXPECT_EQ(m.buckets[0].upperBound, 0.01);
  EXPECT_EQ(m.buckets[0].cumulativeCount, 2u);  // 0.01 and -Inf
  EXPECT_EQ(m.buckets[1].cumulativeCount, 3u);  // + 0.010000001
  EXPECT_EQ(m.buckets[2].cumulativeCount, 4u);  // + 1.0
  EXPECT_EQ(m.sampleCount, 7u);                 // 12, +Inf and NaN only in +Inf
  // Adding -Inf and +Inf already gives NaN, and the observed NaN would do so by itself.
  EXPECT_TRUE(std::isnan(m.sampleSum));
}

TEST(PromInstruments, VecCreatesSeriesOnFirstUseAndKeepsThem) {
  auto v = prom::NewCounterVec("v_total", "h", "status");
  std::vector<prom::MetricFamily> out;
  v->Collect(out);
  ASSERT_EQ(out.size(), 1u);
  // A vec without series still yields its family, with no metrics in it; dropping such families is
  // left to Gather.
  EXPECT_TRUE(out[0].metrics.empty());

  prom::Counter& b = v->With("b");
  b.Inc();
  v->With("a").Add(2);
  // Creating "a" in between must not move or replace the series for "b", since callers may hold on
  // to the reference.
  EXPECT_EQ(&v->With("b"), &b);
  out.clear();
  v->Collect(out);
  ASSERT_EQ(out[0].metrics.size(), 2u);
  // "b" was created first, yet "a" comes out first: series are ordered by label value, not by
  // creation.
  EXPECT_EQ(out[0].metrics[0].labels[0].name, "status");
  EXPECT_EQ(out[0].metrics[0].labels[0].value, "a");
  EXPECT_EQ(out[0].metrics[0].value, 2);
  EXPECT_EQ(out[0].metrics[1].labels[0].value, "b");
  EXPECT_EQ(out[0].metrics[1].value, 1);
}

TEST(PromRegistry, RejectsInvalidAndTakenNames) {
  struct Case {
    const char* what;
    std::shared_ptr<prom::Collector> c;
  };
  const double nan = std::nan("");
  Case cases[] = {
      {"name starting with a digit", prom::NewCounter("1abc", "h")},
      {"name with a dash", prom::NewGauge("a-b", "h")},
      {"empty name", prom::NewGauge("", "h")},
      {"reserved label", prom::NewGaugeVec("g", "h", "__x")},
      {"label with a dash", prom::NewGaugeVec("g", "h", "a-b")},
      {"label starting with a digit", prom::NewGaugeVec("g", "h", "1a")},
      {"histogram label le", prom::NewHistogramVec("h", "h", "le", {1})},
      {"decreasing bounds", prom::NewHistogram("h", "h", {1, 0.5})},
      {"repeated bound", prom::NewHistogram("h", "h", {1, 1})},
      {"NaN bound", prom::NewHistogram("h", "h", {nan})},
      {"same name", prom::NewGauge("taken_total", "other help")},
      {"histogram suffix taken", prom::NewHistogram("hist", "h", {1})},
      {"name of a histogram series", prom::NewCounter("taken_hist_sum", "h")},
  };
  // Each case gets a new registry, so a collector accepted by mistake cannot cause the next case
  // to be rejected.
  for (auto& c : cases) {
    Registry r;
    ASSERT_TRUE(r.Register(prom::NewCounter("taken_total", "h")));
    // A histogram also occupies its derived series names. Here hist_count blocks a later histogram
    // "hist", and below, the histogram taken_hist blocks a later counter taken_hist_sum.
    ASSERT_TRUE(r.Register(prom::NewCounter("hist_count", "h")));
    ASSERT_TRUE(r.Register(prom::NewHistogram("taken_hist", "h", {1})));
    EXPECT_FALSE(r.Register(c.c)) << c.what;
  }

  // The accepted edge cases: a colon in a metric name, a label with a leading underscore and a
  // later digit, and a histogram with no finite bounds.
  Registry r;
  EXPECT_TRUE(r.Register(prom::NewCounter("ns:sub_total", "h")));
  EXPECT_TRUE(r.Register(prom::NewCounterVec("x_total", "h", "_code9")));
  EXPECT_TRUE(r.Register(prom::NewHistogram("no_buckets", "h", {})));
}

TEST(PromRegistry, RegisterOrExistingSharesOnlyIdenticalCollectors) {
  Registry r;
  auto first = prom::NewCounterVec("x_total", "help", "code");
  ASSERT_TRUE(r.Register(first));
  auto again = r.RegisterOrExisting(prom::NewCounterVec("x_total", "help", "code"));
  ASSERT_TRUE(again);
  // The caller gets the collector registered first, not the one just passed in, so both users
  // update the same series.
  EXPECT_EQ(again->get(), first.get());
  // Help text and label name are both part of the identity; a difference in either one is an error
  // and not a reason to share.
  EXPECT_FALSE(r.RegisterOrExisting(prom::NewCounterVec("x_total", "other help", "code")));
  EXPECT_FALSE(r.RegisterOrExisting(prom::NewCounterVec("x_total", "help", "status")));
}

TEST(PromRegistry, GatherSortsByNameAndDropsEmptyFamilies) {
  Registry r;
  auto z = prom::NewGauge("zz", "h");
  auto empty = prom::NewCounterVec("mm_total", "h", "l");
  auto a = prom::NewGauge("aa", "h");
  ASSERT_TRUE(r.Register(z));
  ASSERT_TRUE(r.Register(empty));
  ASSERT_TRUE(r.Register(a));
  auto fams = r.Gather();
  // Three collectors were registered out of order, but mm_total never got a series and is left
  // out. Otherwise the text would carry its header lines with no samples.
  ASSERT_EQ(fams.size(), 2u);
  EXPECT_EQ(fams[0].name, "aa");
  EXPECT_EQ(fams[1].name, "zz");
  EXPECT_EQ(prom::EncodeText(fams).find("mm_total"), std::string::npos);
}

// The dying statement runs in a child process, which already has the first "dup" in its registry;
// the pattern is matched against the child's standard error. The DeathTest suffix makes googletest
// run this suite ahead of the others.
TEST(PromRegistryDeathTest, MustRegisterEndsTheProcessOnADuplicate) {
  Registry r;
  r.MustRegister(prom::NewGauge("dup", "h"));
  EXPECT_DEATH(r.MustRegister(prom::NewGauge("dup", "h")),
               "register metrics: duplicate metrics collector registration attempted: \"dup\"");
}

TEST(PromText, FloatForms) {
  const double inf = std::numeric_limits<double>::infinity();
  // The forms expected are the shortest digits that read back to the same double, with an exponent
  // of at least two digits for very small or very large values: 1e-7 becomes 1e-07, while
  // 123456789 stays plain.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {0.01, "0.01"},
      {1e-7, "1e-07"},
      {1e21, "1e+21"},
      {123456789, "123456789"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
      {1.0 / 3, "0.3333333333333333"},
  };
  for (const auto& c : cases) {
    std::string s;
    prom::AppendFloat(s, c.v);
    EXPECT_EQ(s, c.want) << c.v;
  }
  // Large values read back to the same double.
  std::string s;
  // The conversion rounds UINT64_MAX up to 2^64. The check is on the value read back, so it does
  // not depend on which textual form is chosen.
  prom::AppendFloat(s, double(UINT64_MAX));
  EXPECT_EQ(std::strtod(s.c_str(), nullptr), double(UINT64_MAX)) << s;
}

TEST(PromText, ExactOutputWithEscapingAndHistograms) {
  Registry r;
  auto c = prom::NewCounter("a_total", "Help with \\ backslash\nand newline");
  auto g = prom::NewGaugeVec("b", "Label values.", "path");
  auto h = prom::NewHistogramVec("c_seconds", "Latency.", "op", {0.5, 1});
  // Registered in reverse order, so the a, b, c order of the expected text can come only from the
  // sorting in Gather.
  ASSERT_TRUE(r.Register(h));
  ASSERT_TRUE(r.Register(g));
  ASSERT_TRUE(r.Register(c));
  c->Add(1.5);
  c->Inc();
  g->With("say \"hi\"").Set(4);
  g->With("back\\slash").Set(1);
  g->With("line\nbreak").Set(3);
  // The byte 0xff cannot occur in UTF-8, so it must come out as the replacement character, bytes
  // ef bf bd. The valid two-byte letters in the next label pass through unchanged.
  g->With("bad\xff").Set(2);
  g->With("\xc3\xbcn\xc3\xaf").Set(5);
  // 0.5 lands in the 0.5 bucket because bounds are inclusive, and 2 lies above both bounds, so the
  // buckets read 1, 1, 2 with sum 2.5 and count 2.
  h->With("x").Observe(0.5);
  h->With("x").Observe(2);

  // Help text has backslash and newline escaped; label values have the double quote escaped as
  // well. The "b" lines are sorted by the raw label value, not by the order of the Set calls.
  EXPECT_EQ(prom::EncodeText(r.Gather()),
            "# HELP a_total Help with \\\\ backslash\\nand newline\n"
            "# TYPE a_total counter\n"
            "a_total 2.5\n"
            "# HELP b Label values.\n"
            "# TYPE b gauge\n"
            "b{path=\"back\\\\slash\"} 1\n"
            "b{path=\"bad\xef\xbf\xbd\"} 2\n"
            "b{path=\"line\\nbreak\"} 3\n"
            "b{path=\"say \\\"hi\\\"\"} 4\n"
            "b{path=\"\xc3\xbcn\xc3\xaf\"} 5\n"
            "# HELP c_seconds Latency.\n"
            "# TYPE c_seconds histogram\n"
            "c_seconds_bucket{op=\"x\",le=\"0.5\"} 1\n"
            "c_seconds_bucket{op=\"x\",le=\"1\"} 1\n"
            "c_seconds_bucket{op=\"x\",le=\"+Inf\"} 2\n"
            "c_seconds_sum{op=\"x\"} 2.5\n"
            "c_seconds_count{op=\"x\"} 2\n");
}

// Updates from many threads while scrapes run: no update is lost, and every scrape sees a
// histogram whose buckets rise and whose count equals its +Inf bucket.
TEST(PromConcurrency, UpdatesRacingScrapesLoseNothing) {
  Registry r;
  auto counter = prom::NewCounter("c_total", "h");
  auto vec = prom::NewCounterVec("v_total", "h", "k");
  auto hist = prom::NewHistogram("h_seconds", "h", {0.1, 1, 10});
  auto gauge = prom::NewGauge("g", "h");
  for (auto c : std::vector<std::shared_ptr<prom::Collector>>{counter, vec, hist, gauge})
    ASSERT_TRUE(r.Register(c));

  constexpr int kThreads = 8, kIters = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> badScrapes{0}, scrapes{0};
  std::thread scraper([&] {
    // Scrapes run back to back until the workers have finished, so they meet the instruments in
    // the middle of updates.
    while (!done.load()) {
      auto fams = r.Gather();
      for (const auto& f : fams) {
        if (f.name != "h_seconds") continue;
        const auto& m = f.metrics[0];
        uint64_t prev = 0;
        for (const auto& b : m.buckets) {
          if (b.cumulativeCount < prev) badScrapes++;
          prev = b.cumulativeCount;
        }
        // After the loop prev holds the count of the last finite bucket, which the total may
        // exceed but never fall below.
        if (m.sampleCount < prev) badScrapes++;
      }
      auto text = prom::EncodeText(fams);
      // The parser reports garbled lines and duplicate series, so this also catches a vec series
      // listed twice while it is being created.
      if (!promtest::ParseText(text).error.empty()) badScrapes++;
      scrapes++;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++) {
    workers.emplace_back([&, t] {
      const std::string keys[] = {"a", "b", "c", "d"};
      for (int i = 0; i < kIters; i++) {
        counter->Inc();
        // The offset t starts neighbouring threads on different keys: thread 0 goes a, b, c, d and
        // thread 1 goes b, c, d, a. Creation and updates of several series therefore overlap.
        vec->With(keys[(i + t) % 4]).Inc();
        hist->Observe(double(i % 20));  // 0..19: 1 in le=0.1, 1 more in le=1, 9 more in le=10
        gauge->Add(1);
        gauge->Add(-1);
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set only after all workers are joined, so scraping spans the whole run. The scraper is joined
  // next, before its counters are read.
  done = true;
  scraper.join();

  EXPECT_EQ(badScrapes.load(), 0);
  EXPECT_GT(scrapes.load(), 0);
  EXPECT_EQ(counter->Value(), kThreads * kIters);
  double vecTotal = 0;
  // Each thread uses each key 20000 / 4 = 5000 times, so the four series hold 40000 apiece and
  // must add up to 160000.
  for (const char* k : {"a", "b", "c", "d"}) vecTotal += vec->With(k).Value();
  EXPECT_EQ(vecTotal, kThreads * kIters);
  // Every +1 has a matching -1, and small whole numbers are exact in a double, so anything but
  // zero means a lost update.
  EXPECT_EQ(gauge->Value(), 0);
  prom::Metric m;
  hist->Write(m);
  const uint64_t n = uint64_t(kThreads) * kIters;
  EXPECT_EQ(m.sampleCount, n);
  // n is 160000 and each thread runs 1000 full cycles of 0..19, so every value is observed 8000
  // times. The cumulative counts are 8000 for 0, 16000 for 0 and 1, and 88000 for 0 to 10.
  EXPECT_EQ(m.buckets[0].cumulativeCount, n / 20);
  EXPECT_EQ(m.buckets[1].cumulativeCount, n / 20 * 2);
  EXPECT_EQ(m.buckets[2].cumulativeCount, n / 20 * 11);
  // One cycle sums to 190, so the total is 8000 * 190 = 1520000. All partial sums are whole
  // numbers a double holds exactly, so the order in which threads add cannot change the result.
  EXPECT_EQ(m.sampleSum, double(n / 20) * 190);
}

}  // namespace
