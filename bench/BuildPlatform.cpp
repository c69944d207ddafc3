// Build-layer file costs, each timed beside the system tool it is judged against in the same run;
// the "ratio" counter is ours divided by the tool's (below 1 means faster):
//   copy_isolated of 1 GiB vs cp,
//   durable atomic_write_file of 4 KiB vs dd conv=fsync,
//   sha256_file_hex of 1 GiB vs sha256sum.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/System/TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// Byte i is (i * 131 + 7) modulo 256, so the block starts 7, 138, 13 and repeats after 256 bytes.
// The content is the same on every run. The last write is cut to what is left: 4096 bytes take one
// short write, 1 GiB takes 1024 full blocks.
void write_pattern_file(const fs::path& path, std::int64_t bytes) {
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    std::ofstream out(path, std::ios::binary);
    for (std::int64_t written = 0; written < bytes; written += static_cast<std::int64_t>(block.size())) {
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(block.size(), bytes - written)));
    }
}

// Measures elapsed time on a monotonic clock, so waiting for the disk or for a child process
// counts and a change of the system time does not disturb it.
template <typename Run>
double seconds_of(Run&& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The baseline's time includes starting a shell and the tool itself. That hardly matters for 1 GiB
// but weighs more in the 4 KiB write.
void run_shell(const std::string& command, benchmark::State& state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError(("command failed: " + command).c_str());
}

// Times `ours` and `baseline` alternately; reports ours as the iteration time.
template <typename Ours, typename Baseline>
void pair(benchmark::State& state, Ours&& ours, Baseline&& baseline) {
    double ours_total = 0;
    double baseline_total = 0;
    for (auto _ : state) {
        // The two sides take turns within each iteration, so a slow phase of the machine tends to
        // hit both rather than shift the ratio.
        const double ours_seconds = seconds_of(ours);
        baseline_total += seconds_of(baseline);
        ours_total += ours_seconds;
        // Only our time is handed to the library, which uses it because the benchmarks are
        // registered with UseManualTime(). The baseline shows up in the counters alone.
        state.SetIterationTime(ours_seconds);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = 1000 * ours_total / iterations;
    state.counters["baseline_ms"] = 1000 * baseline_total / iterations;
    // The ratio is taken from the totals, not averaged over iterations: 2 s of ours against 4 s of
    // the tool gives 0.5. A baseline total of zero reports 0 instead of dividing by it.
    state.counters["ratio"] = baseline_total > 0 ? ours_total / baseline_total : 0;
}

// Both sides copy the same source but write to their own destination, so neither touches the
// other's output.
void BM_CopyIsolatedVsCp(benchmark::State& state) {
    Zarn::FileSystem::TempDir dir("zarn_bench_copy_");
    const fs::path source = dir / "source";
    write_pattern_file(source, state.range(0));
    const std::string cp = "cp '" + source.string() + "' '" + (dir / "by_cp").string() + "'";
    pair(
        state,
        [&] {
            if (!Zarn::Build::Platform::copy_isolated(source, dir / "by_zarn"))
                state.SkipWithError("copy_isolated failed");
        },
        [&] { run_shell(cp, state); });
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyIsolatedVsCp)->Arg(kGiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Both sides write state.range(0) bytes. Ours comes from memory, while dd reads a prepared file of
// the same size.
void BM_DurableWriteVsDd(benchmark::State& state) {
    Zarn::FileSystem::TempDir dir("zarn_bench_write_");
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
    const fs::path input = dir / "input";
    write_pattern_file(input, state.range(0));
    // With bs equal to the file size and count=1, dd moves everything in one block. conv=fsync
    // makes it flush the output to disk before it exits, the counterpart of the durable flag
    // passed to atomic_write_file.
    const std::string dd = "dd if='" + input.string() + "' of='" + (dir / "by_dd").string() +
                           "' bs=" + std::to_string(state.range(0)) + " count=1 conv=fsync status=none";
    pair(
        state,
        [&] {
            if (!Zarn::Build::Platform::atomic_write_file(dir / "by_zarn", payload, true, 0644)) {
                state.SkipWithError("atomic_write_file failed");
            }
        },
        [&] { run_shell(dd, state); });
}
BENCHMARK(BM_DurableWriteVsDd)->Arg(4096)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Both sides hash the same file, ours first in each iteration. Only the success of each side is
// checked; the two digests are not compared.
void BM_Sha256FileVsSha256sum(benchmark::State& state) {
    Zarn::FileSystem::TempDir dir("zarn_bench_sha_");
    const fs::path file = dir / "data";
    write_pattern_file(file, state.range(0));
    const std::string sha256sum = "sha256sum '" + file.string() + "' >/dev/null";
    pair(
        state,
        [&] {
            auto digest = Zarn::Build::Util::sha256_file_hex(file);
            if (!digest) state.SkipWithError("sha256_file_hex failed");
            benchmark::DoNotOptimize(digest);
        },
        [&] { run_shell(sha256sum, state); });
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Three iterations mean that each side reads 3 GiB in total.
BENCHMARK(BM_Sha256FileVsSha256sum)->Arg(kGiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
