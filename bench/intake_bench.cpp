// Costs on the intake path that every request pays: the signature check over bodies of
// typical and maximal size, and building an error notification document.
#include <benchmark/benchmark.h>

#include <string>

#include "relay/error_forward.h"
#include "relay/validation.h"

namespace {

void BM_ValidateHMAC(benchmark::State& state) {
  std::string body(size_t(state.range(0)), 'x');
  std::string sig(64, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(relay::ValidateHMAC(body, sig, "s3cr3t"));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ValidateHMAC)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

void BM_BuildErrorXML(benchmark::State& state) {
  std::string body(size_t(state.range(0)), 'b');
  for (auto _ : state)
    benchmark::DoNotOptimize(relay::buildErrorXML("receive_validation", "body too large",
                                                  "203.0.113.7, <10.0.0.1>", std::string_view(body),
                                                  std::chrono::system_clock::now()));
}
BENCHMARK(BM_BuildErrorXML)->Arg(0)->Arg(1024 * 1024 + 1);

}  // namespace

BENCHMARK_MAIN();
