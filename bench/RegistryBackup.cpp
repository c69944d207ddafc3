// Backup and restore of 3,000 release blobs of 2 KiB to 100 KiB (about 150 MB): backup_to into a new
// directory, RegistryService::restore into a new data directory, and restore_from over a data directory
// that holds every blob already. bench/registry_backup.sh puts these beside cp -r and sha256sum of the
// same blobs.
//
// With "--dump-dir DIR" the program only writes the blob store there and exits.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <string>

#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/System/TempDir.hpp"

namespace {

using namespace Zarn::Build::Registry;
namespace fs = std::filesystem;

constexpr std::size_t kBlobs = 3000;
constexpr std::size_t kSmallestBlob = 2048;
constexpr std::size_t kLargestBlob = 102400;

// Blob `index`: a size spread over the range, and a pattern with the index in front, so every one is new.
std::string blob_bytes(std::size_t index) {
    const std::size_t size = kSmallestBlob + (index * 7919) % (kLargestBlob - kSmallestBlob + 1);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + index) % 251);
    std::memcpy(bytes.data(), &index, sizeof(index));
    return bytes;
}

// A release of its own package for each blob, stored in the service's blob store.
void fill_releases(RegistryService& service) {
    for (std::size_t index = 0; index < kBlobs; ++index) {
        const std::string bytes = blob_bytes(index);
        ReleaseMeta release;
        release.version = "1.0.0";
        release.sha256 = Zarn::Build::Util::sha256_hex(std::string_view(bytes));
        release.size_bytes = bytes.size();
        const fs::path path = service.blob_path(release.sha256);
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        fs::permissions(path, fs::perms(0444));
        std::string name = "package-" + std::to_string(index);
        PackageMeta package;
        package.name = name;
        package.releases.emplace(release.version, release);
        service.packages.emplace(std::move(name), std::move(package));
    }
}

// A registry of kBlobs releases with an administrator (a backup without one is not restored), and a
// backup of it.
struct BackedUp {
    Zarn::FileSystem::TempDir dir{"bench_backup_"};
    std::unique_ptr<RegistryService> service;
    fs::path backup = dir.path() / "backup";

    BackedUp() {
        RegistryConfig config;
        config.data_dir = dir.path() / "data";
        config.admin_password = "admin-secret";
        service = std::move(*RegistryService::open(std::move(config)));
        fill_releases(*service);
        (void)service->backup_to(backup);  // checked by the runs that use it
    }
};

void BM_BackupIntoNewDirectory(benchmark::State& state) {
    BackedUp registry;
    std::size_t run = 0;
    for (auto _ : state) {
        const fs::path destination = registry.dir.path() / ("backup-" + std::to_string(run++));
        if (!registry.service->backup_to(destination)) state.SkipWithError("backup failed");
    }
}
BENCHMARK(BM_BackupIntoNewDirectory)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RestoreIntoNewDirectory(benchmark::State& state) {
    BackedUp registry;
    std::size_t run = 0;
    for (auto _ : state) {
        RegistryConfig config;
        config.data_dir = registry.dir.path() / ("restored-" + std::to_string(run++));
        if (!RegistryService::restore(std::move(config), registry.backup)) state.SkipWithError("restore failed");
    }
}
BENCHMARK(BM_RestoreIntoNewDirectory)->Iterations(3)->Unit(benchmark::kMillisecond);

// Every blob of the backup is in the data directory already.
void BM_RestoreOverPresentBlobs(benchmark::State& state) {
    BackedUp registry;
    for (auto _ : state) {
        if (!registry.service->restore_from(registry.backup)) state.SkipWithError("restore failed");
    }
}
BENCHMARK(BM_RestoreOverPresentBlobs)->Iterations(3)->Unit(benchmark::kMillisecond);

int dump(const fs::path& out) {
    RegistryConfig config;
    config.data_dir = out / "data";
    RegistryService service(std::move(config));
    fill_releases(service);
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
