// What the metrics add to one run: every count a /run request makes on its way (the request,
// the run's outcome, its duration, the in-flight gauge), with 1,000 aliases loaded, on one
// thread and on several at once (the counters are shared atomics, so contention is what could
// cost). A run itself costs milliseconds (starting /bin/sh); this should stay in nanoseconds.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "metrics/metrics.h"

namespace {

tolvan::metrics::Metrics& loaded_metrics() {
  static tolvan::metrics::Metrics* metrics = [] {
    auto* m = new tolvan::metrics::Metrics();
    std::vector<std::string> names;
    for (int i = 0; i < 1000; ++i)
      names.push_back("alias-" + std::to_string(i));
    m->set_aliases(names);
    return m;
  }();
  return *metrics;
}

void BM_CountsOfOneRun(benchmark::State& state) {
  tolvan::metrics::Metrics& metrics = loaded_metrics();
  const std::string alias = "alias-" + std::to_string(state.thread_index() * 7 % 1000);
  for (auto _ : state) {
    metrics.run_started();
    metrics.run_finished();
    metrics.count_run(alias, "OK");
    metrics.observe_run_duration(alias, 0.0031);
    metrics.count_request(tolvan::metrics::Route::Run, 200);
  }
}
BENCHMARK(BM_CountsOfOneRun)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_RenderMetrics(benchmark::State& state) {
  tolvan::metrics::Metrics& metrics = loaded_metrics();
  for (auto _ : state)
    benchmark::DoNotOptimize(metrics.render());
}
BENCHMARK(BM_RenderMetrics);

}  // namespace
