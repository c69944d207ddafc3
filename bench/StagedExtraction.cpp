// Staged extraction (extract_staged + publish, every file and directory durable) beside GNU
// `tar -xf` followed by `sync`, and plain `tar -xf`, for 10,000 small files and for two large
// files, on tmpfs (/dev/shm) and on disk (the temporary directory). Reported as items/s and
// bytes/s of wall time; the ratios to tar are the measure.
#include <benchmark/benchmark.h>

#include "ArchiveBenchSupport.hpp"
#include "Zarn/Archive/StagedExtraction.hpp"
#include "Zarn/System/TempDir.hpp"

namespace {

namespace fs = std::filesystem;

// Compares three ways of unpacking the same tar archives. Inputs generates both archives once, and
// the BM_ functions pass one of them with a Tool to run, which does the timing. Each iteration
// unpacks into a new directory on the file system chosen by the benchmark argument, with creation
// and removal of that directory kept off the clock. Rates are computed from the file count and
// content bytes stored in Archive.
struct Archive {
    fs::path path;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

struct Inputs {
    Zarn::FileSystem::TempDir dir{"bench_staged_"};
    Archive small;
    Archive large;

    Inputs() {
        small = make("small", 10000, 1024);
        // The configured size in MiB is turned into bytes and halved, as two files share it: 100
        // MiB gives 52,428,800 bytes each.
        large = make("large", 2, (ZarnBench::archive_mib() << 20) / 2);
    }

    Archive make(const std::string& name, std::uint64_t files, std::uint64_t each) {
        const fs::path root = dir / name;
        ZarnBench::make_tree(root, files, each);
        // The byte count is that of the file contents, without tar headers or padding: 10,000
        // files of 1,024 bytes count as 10,240,000.
        Archive archive{dir / (name + ".tar"), files, files * each};
        ZarnBench::run_program({"tar", "-cf", archive.path.string(), "-C", root.string(), "data"});
        // Only the archive is needed from here on, so the source tree does not take up space
        // during the runs.
        fs::remove_all(root);
        return archive;
    }
};

Inputs& inputs() {
    // Built on first use and then shared. The callers evaluate inputs() as an argument to run, so
    // generation finishes before the timed loop begins.
    static Inputs made;
    return made;
}

fs::path target_base(bool on_tmpfs) { return on_tmpfs ? fs::path("/dev/shm") : fs::temp_directory_path(); }

enum class Tool { Staged, TarSync, Tar };

void run(benchmark::State& state, const Archive& archive, Tool tool) {
    const bool on_tmpfs = state.range(0) != 0;
    Zarn::Archive::StagedExtractionOptions options;
    // The limits are set far above the inputs, so that none of them stops an extraction: 1 << 20
    // allows 1,048,576 entries where the small archive has 10,000 files.
    options.limits.max_total_bytes = 1ULL << 40;
    options.limits.max_compressed_bytes = 1ULL << 40;
    options.limits.max_file_bytes = 1ULL << 40;
    options.limits.max_entries = 1 << 20;
    options.limits.max_metadata_bytes = 64ULL << 20;
    for (auto _ : state) {
        state.PauseTiming();
        auto work = Zarn::FileSystem::TempDir::create_unique_dir(target_base(on_tmpfs), "bench_out_").value();
        const fs::path dest = work / "dest";
        state.ResumeTiming();
        if (tool == Tool::Staged) {
            auto tree = Zarn::Archive::extract_staged(archive.path, work.path(), options).value();
            // Publishing belongs to the measured work, since the tree gets its final name only
            // here.
            benchmark::DoNotOptimize(tree.publish("dest").value());
        } else {
            // tar -C needs an existing directory, so creating it counts towards tar's time.
            fs::create_directories(dest);
            ZarnBench::run_program({"tar", "-xf", archive.path.string(), "-C", dest.string()});
            // sync without arguments flushes every file system, so other pending writes on the
            // machine add to this time.
            if (tool == Tool::TarSync) ZarnBench::run_program({"sync"});
        }
        state.PauseTiming();
        work.remove_if_owned();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * archive.files));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archive.bytes));
    state.SetLabel(on_tmpfs ? "tmpfs" : "disk");
}

void BM_StagedSmallFiles(benchmark::State& state) { run(state, inputs().small, Tool::Staged); }
void BM_TarSyncSmallFiles(benchmark::State& state) { run(state, inputs().small, Tool::TarSync); }
void BM_TarSmallFiles(benchmark::State& state) { run(state, inputs().small, Tool::Tar); }
void BM_StagedLargeFiles(benchmark::State& state) { run(state, inputs().large, Tool::Staged); }
void BM_TarSyncLargeFiles(benchmark::State& state) { run(state, inputs().large, Tool::TarSync); }
void BM_TarLargeFiles(benchmark::State& state) { run(state, inputs().large, Tool::Tar); }

// Argument 1 selects tmpfs and 0 the disk. Wall time is needed because tar and sync run as child
// processes, whose CPU time is not this process's own.
#define ZARN_EXTRACTION_BENCHMARK(name) \
    BENCHMARK(name)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime()
ZARN_EXTRACTION_BENCHMARK(BM_StagedSmallFiles);
ZARN_EXTRACTION_BENCHMARK(BM_TarSyncSmallFiles);
ZARN_EXTRACTION_BENCHMARK(BM_TarSmallFiles);
ZARN_EXTRACTION_BENCHMARK(BM_StagedLargeFiles);
ZARN_EXTRACTION_BENCHMARK(BM_TarSyncLargeFiles);
ZARN_EXTRACTION_BENCHMARK(BM_TarLargeFiles);

}  // namespace

BENCHMARK_MAIN();
