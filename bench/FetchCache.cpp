// Dependency cache operations for bench/fetch_cache.sh, which times them beside the plain tools.
//   bench_FetchCache archive CACHE LOCATION SHA256        one archive materialisation
//   bench_FetchCache archive-hits CACHE LOCATION SHA256 N N verified hits, then N stat() calls of
//                                                          the marker; prints both times in seconds
//   bench_FetchCache binary CACHE URL SHA256               one binary variant materialisation
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Zarn/Build/Package/BinaryMaterialization.hpp"
#include "Zarn/Build/Package/DependencySource.hpp"

namespace {

using namespace Zarn::Build::Package;
using Clock = std::chrono::steady_clock;

// Returns the failure exit status, so a caller can print the error and leave in one return
// statement.
int report(const Zarn::Result::Error& error) {
    std::fprintf(stderr, "%s\n", error.message.c_str());
    return 1;
}

Zarn::Build::DependencyRecord archive(const char* location, const char* sha256) {
    Zarn::Build::DependencyRecord record;
    record.name = "bench";
    record.kind = Zarn::Build::DependencySourceKind::archive;
    record.location = location;
    record.sha256 = sha256;
    return record;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Expects an entry that an earlier `archive` run with the same cache and digest has already put in
// place. A count of 0, which atol also gives for text that is not a number, runs neither loop and
// still prints two times.
int archive_hits(const FetchOptions& options, const Zarn::Build::DependencyRecord& dependency, long count) {
    const auto hits_start = Clock::now();
    for (long i = 0; i < count; ++i) {
        auto source = materialize_dependency_source(dependency, options);
        if (!source) return report(source.error());
        // A materialisation that did real work would swamp the cost of the hits, so the run stops
        // instead of printing a mixed figure.
        if (!source->reused) {
            std::fprintf(stderr, "not a hit: the entry was not verified yet\n");
            return 1;
        }
    }
    const double hits = seconds_since(hits_start);
    // The path is CACHE/archives/SHA256/.qel_verified. It is built before the second clock starts,
    // so that loop times nothing but the stat calls.
    const std::string marker = (options.cache_root / "archives" / dependency.sha256 / ".qel_verified").string();
    const auto stat_start = Clock::now();
    for (long i = 0; i < count; ++i) {
        struct stat info {};
        if (::stat(marker.c_str(), &info) != 0) return 1;
    }
    // Both loops run the same number of times, so the figures divide directly: with N = 1000,
    // "0.050000 0.001000" means 50 µs per hit and 1 µs per stat.
    std::printf("%.6f %.6f\n", hits, seconds_since(stat_start));
    return 0;
}

// The list holds a single variant, so there are no others to choose from and the time is that of
// one materialisation.
int binary(const char* cache, const char* url, const char* sha256) {
    BinaryVariantMeta variant;
    variant.variant_id = "bench";
    variant.sha256 = sha256;
    variant.download_url = url;
    BinaryFetchOptions options;
    options.cache_root = cache;
    auto chosen = materialize_binary_variant({}, {variant}, options);
    return chosen ? 0 : report(chosen.error());
}

}  // namespace

int main(int argc, char** argv) {
    // Without arguments the mode is empty, matches none of the cases below and ends in the usage
    // message with status 2.
    const std::string_view mode = argc > 1 ? argv[1] : "";
    FetchOptions options;
    if (argc > 2) options.cache_root = argv[2];
    // The count includes the program name and the mode, so 5 means exactly three operands. A known
    // mode with the wrong number of operands also falls through to the usage message.
    if (mode == "archive" && argc == 5) {
        auto source = materialize_dependency_source(archive(argv[3], argv[4]), options);
        return source ? 0 : report(source.error());
    }
    if (mode == "archive-hits" && argc == 6)
        return archive_hits(options, archive(argv[3], argv[4]), std::atol(argv[5]));
    if (mode == "binary" && argc == 5) return binary(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: %s archive|archive-hits|binary ...\n", argv[0]);
    return 2;
}
