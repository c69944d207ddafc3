// communicate_blocking throughput through `cat`, and the peak RSS while capturing 64 MiB.
// bench/communicate_vs_python.sh runs this beside python3's subprocess.run and prints the ratio.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "Zarn/System/Process/Communicate.hpp"
#include "Zarn/System/Process/Spawn.hpp"

namespace {

using std::chrono::milliseconds;

Zarn::Process::Child start(const char* program, std::vector<std::string> args) {
    Zarn::Process::SpawnOptions options;
    options.executable = program;
    options.args = std::move(args);
    auto child = Zarn::Process::spawn(options);
    if (!child) std::abort();
    return std::move(*child);
}

// Pushes range(0) MiB through cat and captures it all back.
void BM_CommunicateThroughCat(benchmark::State& state) {
    const auto bytes = static_cast<std::uint64_t>(state.range(0)) << 20;
    const std::string payload(bytes, 'x');
    Zarn::Process::CaptureLimits limits{bytes, 1 << 20, 0, bytes, Zarn::Process::OverflowPolicy::Fail};
    for (auto _ : state) {
        auto child = start("cat", {});
        auto result = Zarn::Process::communicate_blocking(child, payload, limits, milliseconds{0}, {}, nullptr);
        if (!result || result->stdout_data.size() != bytes) std::abort();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CommunicateThroughCat)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Captures 64 MiB of stdout; the counter is this process's peak resident set afterwards.
void BM_Capture64MiB(benchmark::State& state) {
    constexpr std::uint64_t kBytes = 64ull << 20;
    Zarn::Process::CaptureLimits limits{kBytes, 1 << 20, 0, 0, Zarn::Process::OverflowPolicy::Fail};
    for (auto _ : state) {
        auto child = start("head", {"-c", std::to_string(kBytes), "/dev/zero"});
        auto result = Zarn::Process::communicate_blocking(child, "", limits, milliseconds{0}, {}, nullptr);
        if (!result || result->stdout_data.size() != kBytes) std::abort();
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_Capture64MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
