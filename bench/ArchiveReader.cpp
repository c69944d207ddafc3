// Draining large tars (plain, gzip, zstd) through Archive::Reader, each beside the tool it is
// judged against: `tar -xOf … >/dev/null`, `gzip -dc` and `zstd -dc`. Throughput is reported
// as bytes_per_second of archive content; peak RSS is read with `/usr/bin/time -v` around one
// filtered run for the tools, and as this process's own peak (peak_rss_kib) for the Reader.
#include <benchmark/benchmark.h>

#include <vector>

#include "ArchiveBenchSupport.hpp"
#include "Zarn/Archive/Reader.hpp"
#include "Zarn/System/TempDir.hpp"

namespace {

namespace fs = std::filesystem;

// dir comes first because the three archive paths are initialised from it.
struct Inputs {
    Zarn::FileSystem::TempDir dir{"bench_archive_reader_"};
    fs::path plain = dir / "data.tar";
    fs::path gzip = dir / "data.tar.gz";
    fs::path zstd = dir / "data.tar.zst";
    std::uint64_t content_bytes = 0;

    Inputs() {
        const std::uint64_t files = 64;
        // By default 1024 MiB over 64 files gives 16,777,216 bytes (16 MiB) each. content_bytes is
        // multiplied back from this rounded-down size, so it matches what make_tree writes.
        const std::uint64_t each = (ZarnBench::archive_mib() << 20) / files;
        ZarnBench::make_tree(dir.path(), files, each);
        content_bytes = files * each;
        ZarnBench::run_program({"tar", "-cf", plain.string(), "-C", dir.path().string(), "data"});
        // Both compressed files are made from the same plain tar, so the three archives hold
        // identical content. The tools write to stdout, which run_program sends to the named file.
        ZarnBench::run_program({"gzip", "-1", "-c", plain.string()}, gzip.string());
        ZarnBench::run_program({"zstd", "-q", "-c", plain.string()}, zstd.string());
        // The tree is needed only to build the archives, so its space, 1 GiB by default, is given
        // back before anything is measured.
        fs::remove_all(dir / "data");
    }
};

Inputs& inputs() {
    static Inputs made;
    return made;
}

// Each iteration opens a new reader and reads every entry until read_chunk returns 0. Skipping
// entry data would make the rate below wrong, since it assumes that all of content_bytes was read.
void drain(benchmark::State& state, const fs::path& archive) {
    Zarn::Archive::ReadLimits limits;
    limits.max_total_bytes = 1ULL << 40;
    limits.max_compressed_bytes = 1ULL << 40;
    std::vector<std::uint8_t> buffer(limits.io_chunk_bytes);
    for (auto _ : state) {
        auto reader = Zarn::Archive::Reader::open_file(archive, limits).value();
        while (auto entry = reader.next_entry().value()) {
            while (reader.read_chunk(buffer).value() != 0) {}
        }
        benchmark::DoNotOptimize(reader.total_decompressed_bytes());
    }
    // The rate counts file content, not compressed size or tar headers, so plain, gzip and zstd
    // rows can be compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * inputs().content_bytes));
    state.counters["peak_rss_kib"] = ZarnBench::peak_rss_kib();
}

// Reports no peak memory, because the tool runs as a child process and peak_rss_kib() covers only
// this one.
void external(benchmark::State& state, const std::vector<std::string>& argv) {
    for (auto _ : state) ZarnBench::run_program(argv);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * inputs().content_bytes));
}

// The archive path is an argument, so inputs() has built everything before drain() starts its
// timed loop. The same holds for the benchmarks below.
void BM_ReaderPlain(benchmark::State& state) { drain(state, inputs().plain); }
void BM_TarExtractToStdoutPlain(benchmark::State& state) { external(state, {"tar", "-xOf", inputs().plain.string()}); }
void BM_ReaderGzip(benchmark::State& state) { drain(state, inputs().gzip); }
void BM_GzipDecompress(benchmark::State& state) { external(state, {"gzip", "-dc", inputs().gzip.string()}); }
void BM_ReaderZstd(benchmark::State& state) { drain(state, inputs().zstd); }
void BM_ZstdDecompress(benchmark::State& state) { external(state, {"zstd", "-q", "-dc", inputs().zstd.string()}); }

// Wall time is used throughout, since the external tools spend their CPU time in child processes.
// Each benchmark makes three passes over the same archive.
BENCHMARK(BM_ReaderPlain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TarExtractToStdoutPlain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReaderGzip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_GzipDecompress)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReaderZstd)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ZstdDecompress)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
