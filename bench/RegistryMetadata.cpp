// Metadata document costs: save_locked of 1,000, 10,000 and 100,000 packages x 10 releases plus 2,000
// audit entries beside a bare durable atomic replace of the same bytes, and load_locked of a document
// of about 60 MiB and of one of 100,000 tokens. bench/registry_metadata.sh prints the save ratios and puts the load beside jq on the
// same bytes.
//
// With "--dump-dir DIR" the program only writes the four documents there and exits.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/System/TempDir.hpp"

namespace {

using namespace Zarn::Build::Registry;

std::unique_ptr<RegistryService> make_service(const std::filesystem::path& dir, std::size_t packages) {
    RegistryConfig config;
    config.data_dir = dir / "data";
    // Opened as a registry opens its data directory: saving writes through the directory it holds.
    auto opened = RegistryService::open(std::move(config));
    if (!opened) {
        std::cerr << "bench_RegistryMetadata: " << opened.error().message << '\n';
        std::exit(1);
    }
    std::unique_ptr<RegistryService> service = std::move(*opened);
    // 100,000 packages make a document of about 200 MB, above the default limit.
    service->metadata_limit_bytes = std::uint64_t{1} << 31;
    const std::string digest(64, 'a');
    for (std::size_t p = 0; p < packages; ++p) {
        PackageMeta package;
        package.name = "package-" + std::to_string(p);
        package.description = "A package used to measure the metadata document.";
        package.owners = {"alice", "bob"};
        for (int r = 0; r < 10; ++r) {
            ReleaseMeta release;
            release.version = "1." + std::to_string(r) + ".0";
            release.sha256 = digest;
            release.size_bytes = 123456;
            release.publisher = "alice";
            release.published_epoch = 1700000000;
            package.releases.emplace(release.version, release);
        }
        // The key is taken first: the order in which the arguments are evaluated is not fixed.
        std::string key = package.name;
        service->packages.emplace(std::move(key), std::move(package));
    }
    for (int i = 0; i < 2000; ++i) {
        service->audits.push_back({.timestamp = 1700000000 + i,
                                   .actor = "alice",
                                   .action = "package.publish",
                                   .target = "package-1@1.0.0",
                                   .outcome = "ok",
                                   .detail = "sha256=" + digest});
    }
    return service;
}

void BM_SaveLocked(benchmark::State& state) {
    Zarn::FileSystem::TempDir dir("bench_save_");
    auto service = make_service(dir.path(), static_cast<std::size_t>(state.range(0)));
    std::lock_guard hold(service->mutex);
    // A running registry saves after every change: the saves measured follow a first one, as the
    // replace below writes a document rendered beforehand.
    if (!service->save_locked()) state.SkipWithError("save failed");
    for (auto _ : state) {
        if (!service->save_locked()) state.SkipWithError("save failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(std::filesystem::file_size(service->metadata_path)));
}
BENCHMARK(BM_SaveLocked)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The first save of a service, as after a start on the document a previous run saved: its buffer is
// allocated and touched for the first time.
void BM_FirstSaveLocked(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<Zarn::FileSystem::TempDir>("bench_first_save_");
        auto service = make_service(dir->path(), static_cast<std::size_t>(state.range(0)));
        if (!Zarn::Build::Platform::atomic_write_file(service->metadata_path, service->render_metadata_locked(), false,
                                                      0600)) {
            state.SkipWithError("seeding the document failed");
        }
        state.ResumeTiming();
        {
            std::lock_guard hold(service->mutex);
            if (!service->save_locked()) state.SkipWithError("save failed");
        }
        // Tearing the service and its directory down is no part of a save.
        state.PauseTiming();
        service.reset();
        dir.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstSaveLocked)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(2)->Unit(benchmark::kMillisecond);

// The baseline of a save: the same document, rendered beforehand, written durably in its place.
void BM_AtomicReplace(benchmark::State& state) {
    Zarn::FileSystem::TempDir dir("bench_replace_");
    std::string document;
    std::filesystem::path path;
    {
        auto service = make_service(dir.path(), static_cast<std::size_t>(state.range(0)));
        std::lock_guard hold(service->mutex);
        document = service->render_metadata_locked();
        path = service->metadata_path;
    }
    for (auto _ : state) {
        if (!Zarn::Build::Platform::atomic_write_file(path, document, true, 0600))
            state.SkipWithError("replace failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(document.size()));
}
BENCHMARK(BM_AtomicReplace)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Loads, again and again, the document `service` saves once.
void measure_loads(benchmark::State& state, RegistryService& service) {
    std::lock_guard hold(service.mutex);
    if (!service.save_locked()) state.SkipWithError("save failed");
    for (auto _ : state) {
        if (!service.load_locked()) state.SkipWithError("load failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(std::filesystem::file_size(service.metadata_path)));
}

void BM_LoadLocked60MiB(benchmark::State& state) {
    Zarn::FileSystem::TempDir dir("bench_load_");
    measure_loads(state, *make_service(dir.path(), 30000));
}
BENCHMARK(BM_LoadLocked60MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// A document of 100,000 tokens that never expire, owned by one administrator.
std::unique_ptr<RegistryService> make_token_service(const std::filesystem::path& dir) {
    auto service = make_service(dir, 0);
    const std::string owner = "admin";
    service->users.insert_or_assign(owner, UserRecord{.username = owner,
                                                      .role = Role::Admin,
                                                      .salt = std::string(32, 'c'),
                                                      .password_hash = std::string(64, 'd')});
    for (int index = 0; index < 100000; ++index) {
        const std::string id = "tok-" + std::to_string(index);
        const std::string digest = std::string(58, 'b') + fmt::format("{:06x}", index);
        service->tokens.insert_or_assign(id, ApiTokenRecord{.token_id = id,
                                                            .username = owner,
                                                            .label = "ci",
                                                            .token_sha256 = digest,
                                                            .scopes = {"read", "publish"}});
    }
    return service;
}

// A load of 100,000 tokens that never expire: the expiry of each is read again from the document's
// text when one is written negative, which tells a "-0" (no time, so taken as past) from a 0.
void BM_LoadLockedNeverExpiringTokens(benchmark::State& state) {
    Zarn::FileSystem::TempDir dir("bench_load_tokens_");
    measure_loads(state, *make_token_service(dir.path()));
}
BENCHMARK(BM_LoadLockedNeverExpiringTokens)->Unit(benchmark::kMillisecond)->Iterations(5);

int dump(const std::filesystem::path& out) {
    for (auto [name, packages] :
         {std::pair{"save-1000.json", 1000}, {"save-10000.json", 10000}, {"load-60MiB.json", 30000}}) {
        auto service = make_service(out / "state", static_cast<std::size_t>(packages));
        std::ofstream(out / name, std::ios::binary) << service->render_metadata_locked();
    }
    std::ofstream(out / "load-tokens.json", std::ios::binary)
        << make_token_service(out / "state")->render_metadata_locked();
    std::filesystem::remove_all(out / "state");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--dump-dir") == 0) return dump(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
