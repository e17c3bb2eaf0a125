// The service's instruments as a scraper sees them: names, help texts, types, labels and buckets,
// which series exist at start and which appear on first use, and each recording operation.
#include "relay/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <sstream>
#include <thread>

#include "prom/exposition.h"
#include "prom/handler.h"
#include "support/temp_dir.h"
#include "unit/prom_testing.h"

namespace {

using namespace std::chrono_literals;

// Goes through the real text encoding and parses it back, so the tests check what a scraper would
// read and not the registry's inner values. A parse error fails the test but still returns what
// was parsed. The result is a snapshot: recordings made after it show only in a new scrape.
promtest::Exposition scrape(prom::Registry& reg) {
  auto e = promtest::ParseText(prom::EncodeText(reg.Gather()));
  EXPECT_EQ(e.error, "");
  return e;
}

// The exact text of the le labels, in rising order. ForwardCountsAndBucketBoundsIncludeTheirValue
// pairs its counts with these by index, so a change here needs the same change there.
const char* const kBuckets[] = {"0.01", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"};

// Builds the key under which the parsed text holds a bucket: bucket("0.5") ends in
// _bucket{le="0.5"}.
std::string bucket(const char* le) {
  return std::string("quillet_forward_duration_seconds_bucket{le=\"") + le + "\"}";
}

TEST(Metrics, NamesHelpTextsAndTypes) {
  prom::Registry reg;
  auto m = relay::NewMetrics(&reg);
  // A labelled counter has no series, and its family does not show, until a label value is used.
  // One recording for each such family brings it into the scrape; the families without a recording
  // here exist from the start.
  m->RecordReceived("accepted");
  m->RecordForward("success", 0.2);
  m->RecordCircuitState(relay::CircuitState::Closed);
  m->RecordCircuitProbe(true);
  m->RecordDeadLetter("max_age");
  m->RecordPauseChange(true);
  m->RecordBackup(true);
  auto e = scrape(reg);

  struct Want {
    const char* name;
    const char* help;
    const char* type;
    const char* series;  // one series, showing the label
  } want[] = {
      {"quillet_received_total", "Total webhooks received", "counter",
       "quillet_received_total{status=\"accepted\"}"},
      {"quillet_queue_pending", "Messages pending in queue", "gauge", "quillet_queue_pending"},
      {"quillet_queue_dead_letters", "Messages in dead letter queue", "gauge", "quillet_queue_dead_letters"},
      {"quillet_queue_bytes", "Total queue size in bytes", "gauge", "quillet_queue_bytes"},
      {"quillet_queue_oldest_age_seconds", "Age of oldest message in queue", "gauge",
       "quillet_queue_oldest_age_seconds"},
      {"quillet_forwards_total", "Total forward attempts", "counter",
       "quillet_forwards_total{status=\"success\"}"},
      {"quillet_forward_duration_seconds", "Forward request latency", "histogram",
       "quillet_forward_duration_seconds_count"},
      {"quillet_circuit_state", "Circuit breaker state (1=active for that state)", "gauge",
       "quillet_circuit_state{state=\"closed\"}"},
      {"quillet_circuit_probes_total", "Total circuit breaker probes", "counter",
       "quillet_circuit_probes_total{result=\"success\"}"},
      {"quillet_dead_letters_created_total", "Dead letters created", "counter",
       "quillet_dead_letters_created_total{reason=\"max_age\"}"},
      {"quillet_dead_letters_replayed_total", "Dead letters replayed via admin API", "counter",
       "quillet_dead_letters_replayed_total"},
      {"quillet_enqueue_failures_total", "Total webhooks that could not be queued", "counter",
       "quillet_enqueue_failures_total"},
      {"quillet_listener_up", "Listener state (1=accepting connections)", "gauge",
       "quillet_listener_up{listener=\"webhook\"}"},
      {"quillet_delivery_paused", "Delivery paused via admin API (1=paused)", "gauge",
       "quillet_delivery_paused"},
      {"quillet_delivery_pause_changes_total", "Delivery paused or resumed via admin API", "counter",
       "quillet_delivery_pause_changes_total{state=\"paused\"}"},
      {"quillet_backups_total", "Database backups via admin API", "counter",
       "quillet_backups_total{result=\"success\"}"},
      {"quillet_drain_leader", "This relay holds the drain of its queue (1=holder)", "gauge",
       "quillet_drain_leader"},
  };
  // The equal count makes the table complete: a new instrument that is not listed above fails
  // here, while a missing one is named in the loop.
  EXPECT_EQ(e.families.size(), std::size(want));
  for (const auto& w : want) {
    // Checked before the lookups by name, so that a missing family stops the test with its name
    // and is not compared as an empty entry.
    ASSERT_TRUE(e.families.contains(w.name)) << w.name;
    EXPECT_EQ(e.families[w.name].help, w.help);
    EXPECT_EQ(e.families[w.name].type, w.type) << w.name;
    EXPECT_TRUE(e.series.contains(w.series)) << w.series;
  }
}

TEST(Metrics, SeriesAtStartAndOnFirstUse) {
  prom::Registry reg;
  auto m = relay::NewMetrics(&reg);
  auto e = scrape(reg);
  // Labelled series appear only once their value is used; the rest exist at 0.
  std::map<std::string, double> atStart = {
      {"quillet_queue_pending", 0},
      {"quillet_queue_dead_letters", 0},
      {"quillet_queue_bytes", 0},
      {"quillet_queue_oldest_age_seconds", 0},
      {"quillet_drain_leader", 0},
      {"quillet_dead_letters_replayed_total", 0},
      {"quillet_enqueue_failures_total", 0},
      {"quillet_delivery_paused", 0},
      // Every listener is down until it accepts: one that never starts shows as 0.
      {"quillet_listener_up{listener=\"webhook\"}", 0},
      {"quillet_listener_up{listener=\"admin\"}", 0},
      {"quillet_listener_up{listener=\"metrics\"}", 0},
      {"quillet_forward_duration_seconds_sum", 0},
      {"quillet_forward_duration_seconds_count", 0},
  };
  // The ten buckets, +Inf among them, exist before the first forward is recorded, because the
  // histogram has no status label.
  for (const char* le : kBuckets) atStart[bucket(le)] = 0;
  // Compares whole maps, so a series too many fails as much as one that is missing or not 0.
  EXPECT_EQ(e.series, atStart);

  // The assembly sets the state at once, which brings all three state series.
  m->RecordCircuitState(relay::CircuitState::Closed);
  e = scrape(reg);
  EXPECT_EQ(e.series["quillet_circuit_state{state=\"closed\"}"], 1);
  EXPECT_EQ(e.series["quillet_circuit_state{state=\"open\"}"], 0);
  EXPECT_EQ(e.series["quillet_circuit_state{state=\"half_open\"}"], 0);

  const char* statuses[] = {"accepted",      "rejected_path",      "rejected_validation",
                            "rejected_size", "rejected_signature", "error"};
  // Each status is recorded once here and "accepted" once more below, which gives 2 for it and 1
  // for each of the others.
  for (const char* s : statuses) m->RecordReceived(s);
  m->RecordReceived("accepted");
  m->RecordDeadLetter("max_bytes");
  e = scrape(reg);
  EXPECT_EQ(e.series["quillet_received_total{status=\"accepted\"}"], 2);
  // Skips the first status, "accepted", whose count of 2 is checked above.
  for (const char* s : std::span(statuses).subspan(1))
    EXPECT_EQ(e.series[std::string("quillet_received_total{status=\"") + s + "\"}"], 1) << s;
  EXPECT_EQ(e.series["quillet_dead_letters_created_total{reason=\"max_bytes\"}"], 1);
  // Absence has to be asked with contains: reading a missing key with [] would add it and give 0.
  EXPECT_FALSE(e.series.contains("quillet_dead_letters_created_total{reason=\"max_age\"}"));
  EXPECT_FALSE(e.families.contains("quillet_forwards_total"));
  EXPECT_FALSE(e.families.contains("quillet_circuit_probes_total"));

  // The gauge and the counter of changes are separate. RecordPauseChange(false) below counts a
  // "resumed" but leaves the gauge at 1, so a caller that resumes delivery has to set the gauge as
  // well.
  m->RecordDeliveryPaused(true);
  m->RecordPauseChange(true);
  m->RecordPauseChange(false);
  m->RecordBackup(false);
  e = scrape(reg);
  EXPECT_EQ(e.series["quillet_delivery_paused"], 1);
  EXPECT_EQ(e.series["quillet_delivery_pause_changes_total{state=\"paused\"}"], 1);
  EXPECT_EQ(e.series["quillet_delivery_pause_changes_total{state=\"resumed\"}"], 1);
  EXPECT_EQ(e.series["quillet_backups_total{result=\"failed\"}"], 1);
  EXPECT_FALSE(e.series.contains("quillet_backups_total{result=\"success\"}"));
}

// A store failure counts under "error" received, as a read error does, and on a counter of its
// own, which read errors leave alone.
TEST(Metrics, EnqueueFailuresApartFromReadErrors) {
  prom::Registry reg;
  auto m = relay::NewMetrics(&reg);
  m->RecordReceived("error");
  m->RecordReceived("error");
  // Moves its own counter alone: "error" stays at the 2 that the calls above made. A store failure
  // therefore takes both calls to show in both series.
  m->RecordEnqueueFailure();
  auto e = scrape(reg);
  EXPECT_EQ(e.series["quillet_received_total{status=\"error\"}"], 2);
  EXPECT_EQ(e.series["quillet_enqueue_failures_total"], 1);
}

TEST(Metrics, ListenerUpFollowsEachListener) {
  prom::Registry reg;
  auto m = relay::NewMetrics(&reg);
  // The webhook listener is left alone and must keep its starting 0, while "metrics" goes up and
  // down again, which shows that the gauge follows the last call and that one listener does not
  // touch another.
  m->RecordListenerUp("admin", true);
  m->RecordListenerUp("metrics", true);
  m->RecordListenerUp("metrics", false);
  auto e = scrape(reg);
  EXPECT_EQ(e.series["quillet_listener_up{listener=\"webhook\"}"], 0);
  EXPECT_EQ(e.series["quillet_listener_up{listener=\"admin\"}"], 1);
  EXPECT_EQ(e.series["quillet_listener_up{listener=\"metrics\"}"], 0);
}

TEST(Metrics, ForwardCountsAndBucketBoundsIncludeTheirValue) {
  prom::Registry reg;
  auto m = relay::NewMetrics(&reg);
  // The values are picked for the edges: 0.01 and 2.5 are bucket bounds themselves, and 12 lies
  // above the highest finite bound, 10.
  m->RecordForward("success", 0.01);
  m->RecordForward("failed", 12);
  m->RecordForward("failed", 2.5);
  auto e = scrape(reg);
  EXPECT_EQ(e.series["quillet_forwards_total{status=\"success\"}"], 1);
  EXPECT_EQ(e.series["quillet_forwards_total{status=\"failed\"}"], 2);
  // Buckets are cumulative, each counting the values up to and including its bound. 0.01 is in all
  // ten; 2.5 joins at the seventh, le="2.5", making 2; 12 is in +Inf alone, making 3.
  double want[] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 3};
  for (size_t i = 0; i < std::size(kBuckets); i++)
    EXPECT_EQ(e.series[bucket(kBuckets[i])], want[i]) << kBuckets[i];
  // 0.01 + 12 + 2.5. Successes and failures share one histogram, so the sum and the count cover
  // both. The comparison allows for rounding in the floating-point additions.
  EXPECT_DOUBLE_EQ(e.series["quillet_forward_duration_seconds_sum"], 14.51);
  EXPECT_EQ(e.series["quillet_forward_duration_seconds_count"], 3);
}

TEST(Metrics, CircuitStateSeries) {
  // One registry serves all steps in turn, so each step also checks that the state before it was
  // cleared. The value 7 is outside the named states: it must set all three series to 0 and add no
  // series of its own, and the last step shows that a known state works again after it.
  struct Step {
    relay::CircuitState state;
    double closed, open, halfOpen;
  } steps[] = {
      {relay::CircuitState::Closed, 1, 0, 0},   {relay::CircuitState::Open, 0, 1, 0},
      {relay::CircuitState::HalfOpen, 0, 0, 1}, {static_cast<relay::CircuitState>(7), 0, 0, 0},
      {relay::CircuitState::Closed, 1, 0, 0},
  };
  prom::Registry reg;
  auto m = relay::NewMetrics(&reg);
  for (const auto& s : steps) {
    m->RecordCircuitState(s.state);
    auto e = scrape(reg);
    EXPECT_EQ(e.series["quillet_circuit_state{state=\"closed\"}"], s.closed) << int(s.state);
    EXPECT_EQ(e.series["quillet_circuit_state{state=\"open\"}"], s.open) << int(s.state);
    EXPECT_EQ(e.series["quillet_circuit_state{state=\"half_open\"}"], s.halfOpen) << int(s.state);
    EXPECT_EQ(e.series.count("quillet_circuit_state{state=\"unknown\"}"), 0u);
  }
}

TEST(Metrics, ProbesAndDeadLetters) {
  prom::Registry reg;
  auto m = relay::NewMetrics(&reg);
  m->RecordCircuitProbe(true);
  m->RecordCircuitProbe(false);
  m->RecordCircuitProbe(false);
  m->RecordDeadLetter("max_age");
  m->RecordDeadLetterReplayed();
  auto e = scrape(reg);
  EXPECT_EQ(e.series["quillet_circuit_probes_total{result=\"success\"}"], 1);
  EXPECT_EQ(e.series["quillet_circuit_probes_total{result=\"failed\"}"], 2);
  EXPECT_EQ(e.series["quillet_dead_letters_created_total{reason=\"max_age\"}"], 1);
  EXPECT_EQ(e.series["quillet_dead_letters_replayed_total"], 1);

  // Adding 0 leaves the counter at 1, adding 5 makes it 6, and a negative amount is ignored, as a
  // counter must not go down.
  m->AddDeadLettersReplayed(0);
  EXPECT_EQ(scrape(reg).series["quillet_dead_letters_replayed_total"], 1);
  m->AddDeadLettersReplayed(5);
  EXPECT_EQ(scrape(reg).series["quillet_dead_letters_replayed_total"], 6);
  m->AddDeadLettersReplayed(-3);
  EXPECT_EQ(scrape(reg).series["quillet_dead_letters_replayed_total"], 6);
}

TEST(Metrics, QueueStats) {
  // The cases run on one registry, and the values fall as well as rise (pending 3, 0, 1, 5), so an
  // update must replace the old values and not add to them. 70000000000 bytes does not fit in 32
  // bits, and 1ns checks that ages below a second are not cut to 0.
  struct Case {
    int64_t pending, dead, bytes;
    base::Duration age;
    double ageSeconds;
  } cases[] = {
      {3, 2, 1024, 2500ms, 2.5},
      {0, 0, 0, 0ns, 0},
      {1, 0, 70000000000, 1ns, 1e-9},
      {5, 1, 10, 90061s + 5ms, 90061.005},
  };
  prom::Registry reg;
  auto m = relay::NewMetrics(&reg);
  for (const auto& c : cases) {
    m->UpdateQueueStats(c.pending, c.dead, c.bytes, c.age);
    auto e = scrape(reg);
    EXPECT_EQ(e.series["quillet_queue_pending"], double(c.pending));
    EXPECT_EQ(e.series["quillet_queue_dead_letters"], double(c.dead));
    EXPECT_EQ(e.series["quillet_queue_bytes"], double(c.bytes));
    // Exact equality on purpose: the age must come through the conversion to seconds and the text
    // form without losing a digit, as 90061s + 5ms giving 90061.005.
    EXPECT_EQ(e.series["quillet_queue_oldest_age_seconds"], c.ageSeconds) << c.age.count();
  }
  // The text form of 2.5 seconds is 2.5.
  m->UpdateQueueStats(0, 0, 0, 2500ms);
  // The line breaks on both sides tie the match to a whole sample line, so that neither a help
  // line nor a longer number such as 2.51 can pass for it.
  EXPECT_NE(prom::EncodeText(reg.Gather()).find("\nquillet_queue_oldest_age_seconds 2.5\n"),
            std::string::npos);
}

TEST(Metrics, ConcurrentRecordingLosesNothing) {
  prom::Registry reg;
  auto m = relay::NewMetrics(&reg);
  constexpr int kThreads = 8, kIters = 5000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kIters; i++) {
        // kIters is even, so each thread records 2500 of each status, and eight threads make 20000
        // of each.
        m->RecordReceived(i % 2 ? "accepted" : "rejected_size");
        // The status depends on the thread and not on the iteration, so several threads raise the
        // same counter at once while others raise the other one.
        m->RecordForward(t % 2 ? "success" : "failed", 0.001 * (i % 100));
        // Gathers while the other threads record, 50 times in each thread, so that reading and
        // writing overlap.
        if (i % 100 == 0) prom::EncodeText(reg.Gather());
      }
    });
  }
  // The totals are exact only after every thread has ended.
  for (auto& t : ts) t.join();
  auto e = scrape(reg);
  EXPECT_EQ(e.series["quillet_received_total{status=\"accepted\"}"], kThreads * kIters / 2);
  EXPECT_EQ(e.series["quillet_received_total{status=\"rejected_size\"}"], kThreads * kIters / 2);
  EXPECT_EQ(e.series["quillet_forwards_total{status=\"success\"}"] +
                e.series["quillet_forwards_total{status=\"failed\"}"],
            kThreads * kIters);
  EXPECT_EQ(e.series["quillet_forward_duration_seconds_count"], kThreads * kIters);
}

TEST(MetricsDeathTest, SecondRegistrationInOneRegistryIsFatal) {
  prom::Registry reg;
  auto m = relay::NewMetrics(&reg);
  // The statement runs in a child process, so its abort does not end the test program. The first
  // set of instruments, made above, has already taken the names in this registry.
  EXPECT_DEATH(relay::NewMetrics(&reg),
               "duplicate metrics collector registration attempted: \"quillet_received_total\"");
}

// The whole /metrics answer of the default registry, as the service serves it, through promtool
// and through protoc.
TEST(Metrics, DefaultRegistryScrapePassesPromtoolAndMatchesProtocolBuffers) {
  testsupport::TempDir dir;
  // With no argument the instruments go to the default registry, which lasts as long as the
  // process. A second such call in this program would end it, as the test above shows for one
  // registry.
  auto m = relay::NewMetrics();
  auto handler = prom::MetricsHandler();
  m->RecordCircuitState(relay::CircuitState::Open);
  m->RecordReceived("accepted");
  m->RecordForward("failed", 0.3);
  m->RecordCircuitProbe(false);
  m->RecordDeadLetter("max_age");
  m->AddDeadLettersReplayed(2);
  m->UpdateQueueStats(4, 1, 4096, 2500ms);

  promtest::RecordingWriter w;
  net::Request r;
  r.method = "GET";
  r.target = r.path = "/metrics";
  // The client prefers OpenMetrics, whose q is 1 by default, over plain text at 0.5. The handler
  // must still answer in the text format, which the Content-Type check below holds it to.
  r.headers.Add("Accept",
                "application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5,*/*;q=0.1");
  handler(w, r);
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), prom::kTextContentType);

  std::string path = dir.file("metrics.txt");
  promtest::WriteFile(path, w.body);
  auto check = promtest::Run("promtool check metrics < " + promtest::Quote(path));
  EXPECT_EQ(check.exitCode, 0) << check.output << "\n" << w.body;
  // An exit code of 0 is not enough: a remark from promtool about a name or a help text must fail
  // the test too.
  EXPECT_EQ(check.output, "");

  auto e = promtest::ParseText(w.body);
  EXPECT_EQ(e.series["quillet_circuit_state{state=\"open\"}"], 1);
  EXPECT_EQ(e.series["quillet_queue_oldest_age_seconds"], 2.5);
  // The default registry also carries series that NewMetrics did not make: those of the process
  // and the handler's own request counter, whose 503 series is there although this request got
  // 200.
  EXPECT_TRUE(e.series.contains("process_start_time_seconds"));
  EXPECT_TRUE(e.series.contains("promhttp_metric_handler_requests_total{code=\"503\"}"));
  // Compares the order in which the parser met the entries with a sorted copy of it, so the answer
  // must come out sorted.
  EXPECT_EQ(e.order, [&] {
    auto sorted = e.order;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }());

  // The same gathering in protocol buffers decodes to the same families.
  auto fams = prom::DefaultRegistry().Gather();
  std::vector<std::string> msgs;
  ASSERT_TRUE(promtest::SplitDelimited(prom::EncodeProtoDelimited(fams), msgs));
  // One message for each family, in the same order. The loop below pairs them by index, so a
  // different count has to stop the test here.
  ASSERT_EQ(msgs.size(), fams.size());
  std::string protoDir = promtest::ProtoDir();
  // protoc decodes a single message from its standard input, so each family gets a file of its
  // own, already without its length prefix.
  for (size_t i = 0; i < msgs.size(); i++) {
    std::string bin = dir.file("f" + std::to_string(i));
    promtest::WriteFile(bin, msgs[i]);
    auto d =
        promtest::Run("protoc --decode=io.prometheus.client.MetricFamily -I " + promtest::Quote(protoDir) +
                      " " + promtest::Quote(protoDir + "/metrics.proto") + " < " + promtest::Quote(bin));
    ASSERT_EQ(d.exitCode, 0) << d.output;
    std::istringstream in(d.output);
    auto node = promtest::ParseProtoText(in);
    EXPECT_EQ(promtest::ProtoString(node.Get("name")), fams[i].name);
    EXPECT_EQ(promtest::ProtoString(node.Get("help")), fams[i].help);
    EXPECT_EQ(node.Children("metric").size(), fams[i].metrics.size()) << fams[i].name;
  }
}

}  // namespace
