// The package side's archives and supervised runs, each beside the tool it is judged against
// (bench/package-archive-ratios.sh prints the ratios):
//   run_supervised of /bin/true x1000            vs posix_spawn + waitpid x1000,
//   create_deterministic_tar of 10,000 files     vs tar --sort=name --owner=0 --group=0 --mtime=@N --format=posix -cf,
//   create_deterministic_tar of 1 GiB in 64 files vs the same tar command,
//   extract_safe_tar of that archive             vs tar -xf.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ArchiveBenchSupport.hpp"
#include "Zarn/Build/Package/Archive.hpp"
#include "Zarn/Build/Platform/ProcessSupervisor.hpp"
#include "Zarn/System/TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Build;

constexpr int kRuns = 1000;
constexpr std::uint64_t kFiles = 10000;
constexpr std::uint64_t kFileBytes = 1024;
constexpr std::int64_t kMtime = 1700000000;

struct Inputs {
    Zarn::FileSystem::TempDir dir{"bench_package_"};
    fs::path root = dir / "tree";
    std::vector<Package::ArchiveEntrySpec> specs;
    fs::path archive = dir / "ours.tar";

    Inputs() {
        ZarnBench::make_tree(root, kFiles, kFileBytes);
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            specs.push_back({fs::relative(entry.path(), root).generic_string(), entry.path(), 0644});
        }
        if (!Package::create_deterministic_tar(archive, specs, kMtime)) throw std::runtime_error("cannot create input");
    }
};

Inputs& inputs() {
    static Inputs made;
    return made;
}

// Few large files (ZARN_BENCH_ARCHIVE_MIB in all, 1 GiB by default), where the writer's own
// costs per byte show rather than those of opening many files.
struct LargeInputs {
    static constexpr std::uint64_t kCount = 64;
    Zarn::FileSystem::TempDir dir{"bench_package_large_"};
    fs::path root = dir / "tree";
    std::vector<Package::ArchiveEntrySpec> specs;

    LargeInputs() {
        ZarnBench::make_tree(root, kCount, (ZarnBench::archive_mib() << 20) / kCount);
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            specs.push_back({fs::relative(entry.path(), root).generic_string(), entry.path(), 0644});
        }
    }
};

LargeInputs& large_inputs() {
    static LargeInputs made;
    return made;
}

void BM_RunSupervisedTrue(benchmark::State& state) {
    Platform::ProcessRequest request;
    request.executable = "/bin/true";
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            auto result = Platform::run_supervised(request);
            if (!result || !Platform::run_succeeded(*result)) state.SkipWithError("run_supervised failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kRuns);
}

void BM_PosixSpawnTrue(benchmark::State& state) {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            pid_t pid = -1;
            if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0)
                state.SkipWithError("spawn failed");
            int status = 0;
            while (waitpid(pid, &status, 0) < 0) {}
        }
    }
    state.SetItemsProcessed(state.iterations() * kRuns);
}

void BM_DeterministicTar(benchmark::State& state) {
    Inputs& in = inputs();
    for (auto _ : state) {
        auto digest = Package::create_deterministic_tar(in.dir / "bench.tar", in.specs, kMtime);
        if (!digest) state.SkipWithError(digest.error().message.c_str());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFiles));
}

void BM_TarCreate(benchmark::State& state) {
    Inputs& in = inputs();
    for (auto _ : state) {
        ZarnBench::run_program({"tar", "--sort=name", "--owner=0", "--group=0", fmt::format("--mtime=@{}", kMtime),
                                "--format=posix", "-cf", (in.dir / "gnu.tar").string(), "-C", in.root.string(),
                                "data"});
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFiles));
}

void BM_DeterministicTarLarge(benchmark::State& state) {
    LargeInputs& in = large_inputs();
    for (auto _ : state) {
        auto digest = Package::create_deterministic_tar(in.dir / "bench.tar", in.specs, kMtime);
        if (!digest) state.SkipWithError(digest.error().message.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (ZarnBench::archive_mib() << 20)));
}

void BM_TarCreateLarge(benchmark::State& state) {
    LargeInputs& in = large_inputs();
    for (auto _ : state) {
        ZarnBench::run_program({"tar", "--sort=name", "--owner=0", "--group=0", fmt::format("--mtime=@{}", kMtime),
                                "--format=posix", "-cf", (in.dir / "gnu.tar").string(), "-C", in.root.string(),
                                "data"});
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (ZarnBench::archive_mib() << 20)));
}

void BM_ExtractSafeTar(benchmark::State& state) {
    Inputs& in = inputs();
    const Package::ArchiveLimits limits{10000 + 64, 536870912, 2147483648};
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(in.dir / "ours_out");
        state.ResumeTiming();
        auto stats = Package::extract_safe_tar(in.archive, in.dir / "ours_out", limits);
        if (!stats) state.SkipWithError(stats.error().message.c_str());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFiles));
}

void BM_TarExtract(benchmark::State& state) {
    Inputs& in = inputs();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(in.dir / "tar_out");
        fs::create_directories(in.dir / "tar_out");
        state.ResumeTiming();
        ZarnBench::run_program({"tar", "-xf", in.archive.string(), "-C", (in.dir / "tar_out").string()});
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFiles));
}

}  // namespace

BENCHMARK(BM_RunSupervisedTrue)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PosixSpawnTrue)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeterministicTar)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarCreate)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeterministicTarLarge)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarCreateLarge)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtractSafeTar)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarExtract)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
