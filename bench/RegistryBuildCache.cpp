// Build-cache costs: CAS PUT and GET of 4 KiB, 1 MiB and 16 MiB objects through the request handler,
// and backup_to of 1,000 releases. bench/registry_build_cache.sh puts these beside sha256sum plus
// dd conv=fsync, and cp -r, on the same bytes.
//
// With "--dump-dir DIR" the program only writes the three objects and a blob store of 1,000 release
// archives there and exits.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/System/TempDir.hpp"

namespace {

using namespace Zarn::Build::Registry;

constexpr std::size_t kReleases = 1000;
constexpr std::size_t kReleaseBytes = 16384;

struct Registry {
    Zarn::FileSystem::TempDir dir{"bench_build_cache_"};
    std::unique_ptr<RegistryService> service;
    std::string token;

    Registry() {
        RegistryConfig config;
        config.data_dir = dir.path() / "data";
        service = std::move(*RegistryService::open(std::move(config)));
        (void)service->create_user("pat", "password1", Role::Publisher);
        token = *service->create_token("pat", "bench", {"read", "publish"}, 0);
    }

    HttpResponse call(std::string_view method, const std::string& key, std::string body = {}) {
        HttpRequest request;
        request.method = method;
        request.path = request.target = "/api/v1/cas/blobs/" + key;
        request.headers.insert_or_assign("authorization", "Bearer " + token);
        request.body = std::move(body);
        return service->handle_request(request);
    }
};

// Object `index` of `size` bytes: a fixed pattern with the index in front, so every one is new.
std::string object_bytes(std::size_t size, std::size_t index) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    std::memcpy(bytes.data(), &index, std::min(sizeof(index), size));
    return bytes;
}

void BM_CasPut(benchmark::State& state) {
    Registry registry;
    const auto size = static_cast<std::size_t>(state.range(0));
    // Each iteration stores a new object; bodies and keys are made before the clock runs.
    std::vector<std::pair<std::string, std::string>> objects;
    for (std::size_t i = 0; i < static_cast<std::size_t>(state.max_iterations); ++i) {
        std::string bytes = object_bytes(size, i);
        std::string key = Zarn::Build::Util::sha256_hex(std::string_view(bytes));
        objects.emplace_back(std::move(key), std::move(bytes));
    }
    std::size_t next = 0;
    for (auto _ : state) {
        auto& [key, bytes] = objects[next++];
        if (registry.call("PUT", key, std::move(bytes)).status != 201) state.SkipWithError("PUT failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_CasPut)->Arg(4096)->Iterations(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CasPut)->Arg(1 << 20)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CasPut)->Arg(16 << 20)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_CasGet(benchmark::State& state) {
    Registry registry;
    const auto size = static_cast<std::size_t>(state.range(0));
    std::string bytes = object_bytes(size, 0);
    const std::string key = Zarn::Build::Util::sha256_hex(std::string_view(bytes));
    (void)registry.call("PUT", key, std::move(bytes));
    for (auto _ : state) {
        const HttpResponse answer = registry.call("GET", key);
        if (answer.body.size() != size) state.SkipWithError("GET failed");
        benchmark::DoNotOptimize(answer.body.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_CasGet)->Arg(4096)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// A registry with 1,000 releases of their own 16 KiB archive each.
void fill_releases(RegistryService& service) {
    for (std::size_t p = 0; p < kReleases; ++p) {
        const std::string bytes = object_bytes(kReleaseBytes, p);
        ReleaseMeta release;
        release.version = "1.0.0";
        release.sha256 = Zarn::Build::Util::sha256_hex(std::string_view(bytes));
        release.size_bytes = bytes.size();
        const auto path = service.blob_path(release.sha256);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        PackageMeta package;
        package.name = "package-" + std::to_string(p);
        package.releases.emplace(release.version, release);
        // The key is taken first: the order in which the arguments are evaluated is not fixed, and a
        // package moved before its name is read would go in under an empty one.
        std::string key = package.name;
        service.packages.emplace(std::move(key), std::move(package));
    }
}

void BM_Backup1000Releases(benchmark::State& state) {
    Registry registry;
    fill_releases(*registry.service);
    std::size_t run = 0;
    for (auto _ : state) {
        const auto destination = registry.dir.path() / ("backup-" + std::to_string(run++));
        if (!registry.service->backup_to(destination)) state.SkipWithError("backup failed");
    }
}
BENCHMARK(BM_Backup1000Releases)->Iterations(3)->Unit(benchmark::kMillisecond);

int dump(const std::filesystem::path& out) {
    for (const std::size_t size : {std::size_t{4096}, std::size_t{1} << 20, std::size_t{16} << 20}) {
        std::ofstream(out / ("object-" + std::to_string(size)), std::ios::binary) << object_bytes(size, 0);
    }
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
