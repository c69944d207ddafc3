// Hashing costs, the built-in engines beside the OpenSSL backend in one run:
//   throughput per algorithm on 1 MiB buffers, printed at the end as built-in/OpenSSL ratios
//   (SHA-256 and SHA-512 also with the portable code forced, "builtin-portable");
//   create + update + finalize of 64 bytes (the OpenSSL side pays an EVP_MD_fetch per create).
// `bench_Crypto --hash-file <algorithm> <path>` hashes one file with the file functions and prints
// the digest, the seconds taken and the peak RSS, for bench/hash_file.sh.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Crypto/ShaDispatch.hpp"
#include "Zarn/Crypto/Hash.hpp"
#include "Zarn/Crypto/Hasher.hpp"
#include "Zarn/Encoding/Hex.hpp"
#include "RatioReporter.hpp"

namespace {

using Zarn::Crypto::HashAlgorithm;
using Zarn::Crypto::ProviderOptions;

const ProviderOptions kBuiltin{"", true};
// The default options stand for the OpenSSL side. Blake2b256 is left out wherever they are used,
// as it would not reach OpenSSL.
const ProviderOptions kOpenssl{};

// The cast keeps the low eight bits, so the bytes run 7, 138, 13 and so on. Every engine gets the
// same input for a given size.
std::vector<std::byte> buffer_of(std::size_t size) {
    std::vector<std::byte> buffer(size);
    for (std::size_t i = 0; i < size; ++i) buffer[i] = std::byte{static_cast<unsigned char>(i * 131 + 7)};
    return buffer;
}

// One call to hash() covers creating, updating and finalising. On 1 MiB the hashing itself
// dominates, while on 64 bytes the fixed cost per call does. The buffer is filled before the loop
// and is not timed.
void run_hash(benchmark::State& state, HashAlgorithm algorithm, const ProviderOptions& options, std::size_t size) {
    const auto buffer = buffer_of(size);
    for (auto _ : state) {
        auto digest = Zarn::Crypto::hash(algorithm, buffer, options);
        if (!digest) {
            state.SkipWithError(digest.error().message.c_str());
            // Returning here leaves both the loop and the byte count behind, so a failed run
            // reports no throughput.
            return;
        }
        benchmark::DoNotOptimize(digest->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

constexpr std::size_t kMiB = 1 << 20;

// Registers 19 benchmarks: for throughput five built-in, two portable and four OpenSSL, then four
// pairs for the 64-byte case. Names have the form group/algorithm/engine, and rows meant to be
// compared differ only in the last part.
void register_benchmarks() {
    const std::pair<const char*, HashAlgorithm> algorithms[] = {
        {"Sha1", HashAlgorithm::Sha1},
        {"Sha256", HashAlgorithm::Sha256},
        {"Sha512", HashAlgorithm::Sha512},
        {"Blake2b256", HashAlgorithm::Blake2b256},
        {"Blake2b512", HashAlgorithm::Blake2b512},
    };
    for (const auto& [name, algorithm] : algorithms) {
        // The algorithm is captured by value because the lambda runs from RunSpecifiedBenchmarks,
        // after this function and its local array are gone.
        benchmark::RegisterBenchmark((std::string("Throughput1MiB/") + name + "/builtin").c_str(),
                                     [algorithm](benchmark::State& s) { run_hash(s, algorithm, kBuiltin, kMiB); });
        if (algorithm == HashAlgorithm::Sha256 || algorithm == HashAlgorithm::Sha512) {
            benchmark::RegisterBenchmark((std::string("Throughput1MiB/") + name + "/builtin-portable").c_str(),
                                         [algorithm](benchmark::State& s) {
                                             // The guard must be a named object that lives through
                                             // the whole of run_hash. An unnamed temporary would
                                             // be destroyed at the end of its own statement,
                                             // before any hashing starts.
                                             Zarn::Crypto::Detail::ScopedPortableHashing portable(true);
                                             run_hash(s, algorithm, kBuiltin, kMiB);
                                         });
        }
        // OpenSSL 3.0 has no BLAKE2b-256; the default options route it to the built-in engine.
        if (algorithm == HashAlgorithm::Blake2b256) continue;
        benchmark::RegisterBenchmark((std::string("Throughput1MiB/") + name + "/openssl").c_str(),
                                     [algorithm](benchmark::State& s) { run_hash(s, algorithm, kOpenssl, kMiB); });
    }
    for (const auto& [name, algorithm] : algorithms) {
        // With no OpenSSL row to set it against, this algorithm is dropped here altogether,
        // whereas the throughput group keeps its built-in row.
        if (algorithm == HashAlgorithm::Blake2b256) continue;
        benchmark::RegisterBenchmark((std::string("CreateUpdateFinalize64/") + name + "/builtin").c_str(),
                                     [algorithm](benchmark::State& s) { run_hash(s, algorithm, kBuiltin, 64); });
        benchmark::RegisterBenchmark((std::string("CreateUpdateFinalize64/") + name + "/openssl").c_str(),
                                     [algorithm](benchmark::State& s) { run_hash(s, algorithm, kOpenssl, 64); });
    }
}

// Returns the exit status: 0 when the digest was printed, 1 when hashing failed, 2 for an unknown
// name. Names must match the table exactly, in lower case.
int hash_one_file(std::string_view algorithm_name, const char* path) {
    const std::map<std::string_view, HashAlgorithm> names = {
        {"sha1", HashAlgorithm::Sha1},
        {"sha256", HashAlgorithm::Sha256},
        {"sha512", HashAlgorithm::Sha512},
        {"blake2b256", HashAlgorithm::Blake2b256},
        {"blake2b512", HashAlgorithm::Blake2b512},
    };
    const auto found = names.find(algorithm_name);
    if (found == names.end()) {
        // A string_view need not end in a null byte, so its length is passed along with the
        // pointer.
        std::fprintf(stderr, "bench_Crypto: unknown algorithm '%.*s'\n", static_cast<int>(algorithm_name.size()),
                     algorithm_name.data());
        return 2;
    }
    // The clock covers only hash_file, reading included; the name lookup and the printing stay
    // outside.
    const auto start = std::chrono::steady_clock::now();
    const auto digest = Zarn::Crypto::hash_file(found->second, path);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!digest) {
        std::fprintf(stderr, "bench_Crypto: %s\n", digest.error().message.c_str());
        return 1;
    }
    rusage usage{};
    // Read after hashing so that the peak includes it. Linux gives ru_maxrss in KiB, which is the
    // unit the printed label states.
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%s seconds=%.3f peak_rss_kib=%ld\n", Zarn::Encoding::Hex::encode(*digest).c_str(), elapsed.count(),
                usage.ru_maxrss);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // This mode is handled before the benchmark library sees the arguments, as the library would
    // report --hash-file as unrecognised and the program would exit with 1. It needs exactly two
    // operands; with any other number the arguments go to the library.
    if (argc == 4 && std::string_view(argv[1]) == "--hash-file") return hash_one_file(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_benchmarks();
    ZarnBench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
