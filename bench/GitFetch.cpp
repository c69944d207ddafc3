// Git dependency source costs, for bench/git_fetch.sh:
//   bench_GitFetch --fetch <cache> <location> <commit>          materialises the commit once into the
//                                                                cache and prints "seconds=<s>";
//   bench_GitFetch --hit <cache> <location> <commit> <count>     times <count> calls on the verified
//                                                                checkout and <count> stat(2) calls of its
//                                                                marker, printing "hit_us=<us> stat_us=<us>"
//                                                                per call.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "Zarn/Build/Package/DependencySource.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Build;
using Clock = std::chrono::steady_clock;

DependencyRecord git_dependency(std::string location, std::string commit) {
    DependencyRecord record;
    record.name = "bench";
    record.kind = DependencySourceKind::git;
    record.location = std::move(location);
    record.revision = std::move(commit);
    return record;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool materialize(const DependencyRecord& record, const fs::path& cache, bool expect_reused) {
    const auto source = Package::materialize_dependency_source(record, {.cache_root = cache, .project_root = "."});
    if (!source) {
        std::fprintf(stderr, "materialisation failed: %s\n", source.error().message.c_str());
        return false;
    }
    if (source->reused != expect_reused) {
        std::fprintf(stderr, "expected a %s\n", expect_reused ? "cache hit" : "fresh checkout");
        return false;
    }
    return true;
}

int fetch_once(const fs::path& cache, const DependencyRecord& record) {
    const auto start = Clock::now();
    if (!materialize(record, cache, false)) return 1;
    std::printf("seconds=%.6f\n", seconds_since(start));
    return 0;
}

int time_hits(const fs::path& cache, const DependencyRecord& record, int count) {
    if (count <= 0 || !materialize(record, cache, true)) return 1;
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (!materialize(record, cache, true)) return 1;
    }
    const double hit = seconds_since(start);

    const std::string marker = (cache / "git" / ("bench_" + record.revision) / ".qel_verified_rev").string();
    struct stat status {};
    start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (::stat(marker.c_str(), &status) != 0) return 1;
    }
    const double bare = seconds_since(start);
    std::printf("hit_us=%.3f stat_us=%.3f\n", hit * 1e6 / count, bare * 1e6 / count);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (argc == 5 && mode == "--fetch") return fetch_once(fs::absolute(argv[2]), git_dependency(argv[3], argv[4]));
    if (argc == 6 && mode == "--hit") {
        return time_hits(fs::absolute(argv[2]), git_dependency(argv[3], argv[4]), std::atoi(argv[5]));
    }
    std::fprintf(stderr, "usage: %s --fetch CACHE LOCATION COMMIT | --hit CACHE LOCATION COMMIT COUNT\n", argv[0]);
    return 2;
}
