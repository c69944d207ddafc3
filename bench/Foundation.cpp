// Foundation costs, each beside the baseline it is judged against:
//   a filtered-out log call vs a relaxed atomic load,
//   ThreadPool submit+get vs std::async,
//   a 16-link with_context chain built and destroyed vs a std::runtime_error.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "Zarn/Async/ThreadPool.hpp"
#include "Zarn/Log/Log.hpp"
#include "Zarn/Result/Result.hpp"

namespace {

std::atomic<bool> g_flag{false};

void BM_BaselineRelaxedLoad(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(g_flag.load(std::memory_order_relaxed));
}
BENCHMARK(BM_BaselineRelaxedLoad);

void BM_LogFilteredLoggingOff(benchmark::State& state) {
    Zarn::Log::reset_for_testing();
    int value = 42;
    for (auto _ : state) Zarn::Log::log(Zarn::Log::Level::Debug, "FileSystem", "value {}", value);
}
BENCHMARK(BM_LogFilteredLoggingOff);

void BM_LogFilteredWithCategoryLevels(benchmark::State& state) {
    Zarn::Log::reset_for_testing();
    Zarn::Log::set_enabled(true);
    Zarn::Log::set_min_level(Zarn::Log::Level::Warning);
    Zarn::Log::set_category_level("Fetch", Zarn::Log::Level::Debug);
    int value = 42;
    for (auto _ : state) Zarn::Log::log(Zarn::Log::Level::Debug, "FileSystem", "value {}", value);
    Zarn::Log::reset_for_testing();
}
BENCHMARK(BM_LogFilteredWithCategoryLevels);

void BM_ThreadPoolSubmitGet(benchmark::State& state) {
    Zarn::Concurrency::ThreadPool pool(2, 0);
    for (auto _ : state) benchmark::DoNotOptimize(pool.submit([] { return 1; }).get());
}
BENCHMARK(BM_ThreadPoolSubmitGet);

void BM_BaselineStdAsyncGet(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(std::async(std::launch::async, [] { return 1; }).get());
}
BENCHMARK(BM_BaselineStdAsyncGet);

void BM_ErrorSixteenLinkChain(benchmark::State& state) {
    for (auto _ : state) {
        Zarn::Result::Error error = Zarn::Result::fail("Archive::Reader: entry count exceeds limit");
        for (int i = 0; i < 15; ++i) error = error.with_context("Archive::Reader: entry count exceeds limit");
        benchmark::DoNotOptimize(error.depth);
    }
}
BENCHMARK(BM_ErrorSixteenLinkChain);

void BM_BaselineRuntimeError(benchmark::State& state) {
    for (auto _ : state) {
        std::runtime_error error("Archive::Reader: entry count exceeds limit");
        benchmark::DoNotOptimize(error.what());
    }
}
BENCHMARK(BM_BaselineRuntimeError);

}  // namespace

BENCHMARK_MAIN();
