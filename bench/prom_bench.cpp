// Cost of metric updates on the request path (alone and contended) and of one scrape of the
// service's registry in each format.
#include <benchmark/benchmark.h>

#include "prom/exposition.h"
#include "prom/handler.h"
#include "prom/metrics.h"
#include "prom/registry.h"
#include "relay/metrics.h"

namespace {

void BM_CounterInc(benchmark::State& state) {
  // The static makes one counter shared by all the threads of a run, so runs with more than one
  // thread measure contention on it.
  static auto c = prom::NewCounter("c_total", "h");
  for (auto _ : state) c->Inc();
}
BENCHMARK(BM_CounterInc)->ThreadRange(1, 8)->UseRealTime();

// Each iteration goes through With again, so the figure covers finding the labelled counter as
// well as the increment.
void BM_CounterVecInc(benchmark::State& state) {
  static auto v = prom::NewCounterVec("v_total", "h", "status");
  for (auto _ : state) v->With("accepted").Inc();
}
BENCHMARK(BM_CounterVecInc)->ThreadRange(1, 8)->UseRealTime();

void BM_HistogramObserve(benchmark::State& state) {
  static auto h = prom::NewHistogram("h_seconds", "h", {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
  double v = 0;
  for (auto _ : state) {
    h->Observe(v);
    // Steps through 0, 0.37, 0.74 and so on up to 12.21, then back to 0: the observations spread
    // over the buckets, and six of the 34 values exceed the last bound, 10.
    v = v < 12 ? v + 0.37 : 0;
  }
}
BENCHMARK(BM_HistogramObserve)->ThreadRange(1, 8)->UseRealTime();

void BM_RecordReceived(benchmark::State& state) {
  // Declared before m, which is given its address, so it is built first and destroyed last.
  static prom::Registry reg;
  static auto m = relay::NewMetrics(&reg);
  for (auto _ : state) m->RecordReceived("accepted");
}
BENCHMARK(BM_RecordReceived)->ThreadRange(1, 8)->UseRealTime();

// The default registry as the service fills it: eleven instruments, the process series and
// the scrape handler's own.
prom::Registry& serviceRegistry() {
  // The static's initializer runs once per process, so repeated calls from BM_Scrape register and
  // record nothing a second time.
  static auto m = [] {
    auto m = relay::NewMetrics();
    prom::MetricsHandler();
    m->RecordCircuitState(relay::CircuitState::Closed);
    for (const char* s :
         {"accepted", "rejected_path", "rejected_validation", "rejected_size", "rejected_signature", "error"})
      m->RecordReceived(s);
    m->RecordForward("success", 0.02);
    m->RecordForward("failed", 3);
    m->RecordCircuitProbe(true);
    m->RecordDeadLetter("max_age");
    return m;
  }();
  (void)m;
  return prom::DefaultRegistry();
}

void BM_Scrape(benchmark::State& state) {
  auto format = state.range(0) ? prom::Format::ProtoDelimited : prom::Format::Text;
  bool gzip = state.range(1) != 0;
  auto& reg = serviceRegistry();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = prom::Encode(reg.Gather(), format);
    if (gzip) body = *prom::Gzip(body);
    // Taken after the optional gzip, so body_bytes is the compressed size in the {0, 1} run.
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = double(bytes);
}
BENCHMARK(BM_Scrape)->ArgNames({"proto", "gzip"})->Args({0, 0})->Args({1, 0})->Args({0, 1});

}  // namespace

BENCHMARK_MAIN();
