// Per-archive cost of isolation: extract_staged_isolated (worker spawn, inventory parse, verify
// walk, flush) beside in-process extract_staged, both followed by publish, for a 10-file and a
// 10,000-file archive on tmpfs (/dev/shm) and on disk; then the worker program alone with
// "--max-rss 0" beside its default cap, which prices the sampled /proc/self/statm read.
// After the table: isolated / in-process and capped / uncapped time ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "ArchiveBenchSupport.hpp"
#include "Zarn/Archive/IsolatedExtraction.hpp"
#include "Zarn/Archive/StagedExtraction.hpp"
#include "Zarn/System/Process/Run.hpp"
#include "Zarn/System/TempDir.hpp"

namespace {

namespace fs = std::filesystem;

// The worker program is built next to this benchmark.
fs::path worker_path() { return fs::read_symlink("/proc/self/exe").parent_path() / "zarn-extraction-worker"; }

struct Inputs {
    Zarn::FileSystem::TempDir dir{"bench_isolated_"};
    std::map<std::int64_t, fs::path> archives;

    Inputs() {
        for (const std::int64_t files : {10, 10000}) {
            const fs::path root = dir / fmt::format("tree{}", files);
            ZarnBench::make_tree(root, static_cast<std::uint64_t>(files), 1024);
            archives[files] = dir / fmt::format("in{}.tar", files);
            ZarnBench::run_program({"tar", "-cf", archives[files].string(), "-C", root.string(), "data"});
            fs::remove_all(root);
        }
    }
};

Inputs& inputs() {
    static Inputs made;
    return made;
}

Zarn::Archive::ReadLimits roomy_limits() {
    Zarn::Archive::ReadLimits limits;
    limits.max_entries = 1 << 20;
    limits.max_metadata_bytes = 64ULL << 20;
    return limits;
}

fs::path target_base(bool on_tmpfs) { return on_tmpfs ? fs::path("/dev/shm") : fs::temp_directory_path(); }

void extract(benchmark::State& state, bool isolated) {
    const std::int64_t files = state.range(0);
    const bool on_tmpfs = state.range(1) != 0;
    const fs::path archive = inputs().archives.at(files);
    Zarn::Archive::StagedExtractionOptions in_process;
    in_process.limits = roomy_limits();
    Zarn::Archive::IsolationOptions isolation;
    isolation.limits = roomy_limits();
    isolation.worker_executable = worker_path();
    for (auto _ : state) {
        state.PauseTiming();
        auto work = Zarn::FileSystem::TempDir::create_unique_dir(target_base(on_tmpfs), "bench_out_").value();
        state.ResumeTiming();
        auto tree = isolated ? Zarn::Archive::extract_staged_isolated(archive, work.path(), isolation)
                             : Zarn::Archive::extract_staged(archive, work.path(), in_process);
        if (!tree) {
            state.SkipWithError(tree.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(tree->publish("dest").value());
        state.PauseTiming();
        work.remove_if_owned();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * files);
    state.SetLabel(on_tmpfs ? "tmpfs" : "disk");
}

// The worker program alone, on tmpfs, with the given "--max-rss".
void worker_alone(benchmark::State& state, const char* max_rss) {
    const fs::path archive = inputs().archives.at(10000);
    for (auto _ : state) {
        state.PauseTiming();
        auto work = Zarn::FileSystem::TempDir::create_unique_dir("/dev/shm", "bench_worker_").value();
        fs::create_directories(work / "stage" / "tree");
        state.ResumeTiming();
        const auto run = Zarn::Process::run(worker_path(),
                                            {"--archive", archive.string(), "--stage", (work / "stage").string(),
                                             "--max-entries", "1000000", "--max-rss", max_rss},
                                            {}, std::chrono::minutes(5));
        if (!run || run->exit_code != 0) {
            state.SkipWithError(run ? run->stderr_data.c_str() : run.error().message.c_str());
            break;
        }
        state.PauseTiming();
        work.remove_if_owned();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}

void BM_Extract_InProcess(benchmark::State& state) { extract(state, false); }
void BM_Extract_Isolated(benchmark::State& state) { extract(state, true); }
void BM_Worker_RssCapOff(benchmark::State& state) { worker_alone(state, "0"); }
void BM_Worker_RssCapDefault(benchmark::State& state) { worker_alone(state, "134217728"); }

#define ZARN_ISOLATION_BENCHMARK(name) \
    BENCHMARK(name)->ArgsProduct({{10, 10000}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime()
ZARN_ISOLATION_BENCHMARK(BM_Extract_InProcess);
ZARN_ISOLATION_BENCHMARK(BM_Extract_Isolated);
BENCHMARK(BM_Worker_RssCapOff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Worker_RssCapDefault)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console table, then the ratios of the paired benchmarks' wall time per iteration.
class PairReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (!run.error_occurred && run.iterations > 0) {
                seconds_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nisolated / in-process time per archive (files/tmpfs=1 or disk=0)\n");
        for (const auto& [name, seconds] : seconds_) {
            const std::string prefix = "BM_Extract_Isolated";
            if (!name.starts_with(prefix)) continue;
            const std::string args = name.substr(prefix.size());
            const auto other = seconds_.find("BM_Extract_InProcess" + args);
            if (other != seconds_.end() && other->second > 0) {
                std::printf("  %-30s %6.2f\n", args.c_str(), seconds / other->second);
            }
        }
        const auto off = seconds_.find("BM_Worker_RssCapOff/real_time");
        const auto on = seconds_.find("BM_Worker_RssCapDefault/real_time");
        if (off != seconds_.end() && on != seconds_.end() && off->second > 0) {
            std::printf("worker with the default RSS cap / without: %6.2f\n", on->second / off->second);
        }
    }

  private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    PairReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
