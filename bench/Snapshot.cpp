// Snapshot costs. As a Google Benchmark program: the snapshot id over many entries and a capture of a
// small generated tree. `bench_Snapshot --capture <project> <store> <0|1>` captures the project root
// once (materialising with 1) and `bench_Snapshot --fresh <project>` captures without materialising and
// then times one freshness check; both print "<id> seconds=<s>" for bench/snapshot.sh. Links may lead
// anywhere on this machine (the whole file system is an extra root), as in system directories.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "Zarn/Build/Snapshot/Detail.hpp"
#include "Zarn/Build/Snapshot/Snapshot.hpp"
#include "Zarn/System/TempDir.hpp"

namespace {

namespace fs = std::filesystem;
namespace Snapshot = Zarn::Build::Snapshot;

// Times the two halves of working with a snapshot: computing its id, and capturing a tree or
// checking a capture for changes. Both command-line modes go through options_for and end in
// report, so success prints one line on stdout and failure goes to stderr with exit code 1. The
// registered benchmarks build their input before their loop, so only the measured call is timed.
// main picks a mode by argument count and name, and otherwise hands the arguments to Google
// Benchmark.
Snapshot::SnapshotOptions options_for(const fs::path& project, const fs::path& store, bool materialize) {
    Snapshot::SnapshotOptions options;
    options.project_root = project;
    options.store_root = store;
    options.extra_roots = {"/"};
    options.materialize = materialize;
    return options;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int report(const Zarn::Result::Result<Snapshot::InputSnapshot>& captured, double seconds) {
    if (!captured) {
        std::fprintf(stderr, "capture failed: %s\n", captured.error().message.c_str());
        return 1;
    }
    // Only this line goes to stdout, so a script can read it without filtering out errors.
    std::printf("%s seconds=%.6f\n", captured->snapshot_id.c_str(), seconds);
    return 0;
}

int capture_once(const fs::path& project, const fs::path& store, bool materialize) {
    const auto start = std::chrono::steady_clock::now();
    const auto captured = Snapshot::capture_snapshot(options_for(project, store, materialize), {}, {"."}, {});
    return report(captured, seconds_since(start));
}

int check_freshness(const fs::path& project) {
    // The store path can stay empty here because nothing is materialised.
    const auto options = options_for(project, {}, false);
    const auto captured = Snapshot::capture_snapshot(options, {}, {"."}, {});
    if (!captured) return report(captured, 0);
    // The clock starts after the capture, so the printed seconds cover the freshness check alone.
    const auto start = std::chrono::steady_clock::now();
    const auto fresh = Snapshot::is_snapshot_fresh(*captured, options);
    const double seconds = seconds_since(start);
    // Two outcomes are refused: the check itself failed (no value), or it ran and answered false.
    if (!fresh || !*fresh) {
        std::fprintf(stderr, "freshness check failed or found a change\n");
        return 1;
    }
    return report(captured, seconds);
}

void BM_SnapshotId(benchmark::State& state) {
    Snapshot::InputSnapshot snapshot;
    for (int i = 0; i < state.range(0); ++i) {
        Snapshot::SnapshotEntry entry;
        entry.logical_path = "src/file" + std::to_string(i) + ".c";
        // 64 characters is the length of a SHA-256 digest in hex. Every entry has the same one, so
        // entries differ only by path.
        entry.sha256 = std::string(64, 'a');
        snapshot.entries.emplace(entry.logical_path, entry);
    }
    for (auto _ : state) benchmark::DoNotOptimize(Snapshot::Detail::compute_snapshot_id(snapshot));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SnapshotId)->Arg(10000);

void BM_CaptureSmallTree(benchmark::State& state) {
    const Zarn::FileSystem::TempDir temp("zarn_bench_snapshot_");
    for (int i = 0; i < state.range(0); ++i) {
        // The remainder spreads the files over eight directories: file 9 becomes project/1/9, and
        // 256 files make 32 in each. Creating a directory that already exists is no error.
        fs::create_directories(temp / "project" / std::to_string(i % 8));
        // The stream is a temporary, closed at the end of this statement, so the contents are
        // written out before any capture reads them.
        std::ofstream(temp / "project" / std::to_string(i % 8) / std::to_string(i)) << "content " << i << '\n';
    }
    const auto options = options_for(temp / "project", temp / "store", false);
    for (auto _ : state) benchmark::DoNotOptimize(Snapshot::capture_snapshot(options, {}, {"."}, {}));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CaptureSmallTree)->Arg(256);

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    // Any last argument other than exactly "1" means no materialising.
    if (argc == 5 && mode == "--capture") return capture_once(argv[2], argv[3], std::string_view(argv[4]) == "1");
    if (argc == 3 && mode == "--fresh") return check_freshness(argv[2]);
    benchmark::Initialize(&argc, argv);
    // A mode given with the wrong number of arguments falls through to here and ends with exit
    // code 1, as Google Benchmark does not know it.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
