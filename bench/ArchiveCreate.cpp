// Archive creation and the built-in stream, each beside GNU tar doing the same work:
//   the built-in writer on one large data set and on 10,000 small files, against
//   `tar --format=ustar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf`;
//   the libarchive gzip and zstd writers against `tar -czf` and `tar --zstd -cf`;
//   the Reader forwarding to the built-in stream against the libarchive Reader and `tar -tf`.
// Wall time (UseRealTime) gives the ratios; peak_rss_kib is this process's own peak.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "Archive/ReaderFactory.hpp"
#include "ArchiveBenchSupport.hpp"
#include "Zarn/Archive/Create.hpp"
#include "Zarn/Archive/Reader.hpp"
#include "Zarn/System/TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Archive;

struct DataSet {
    fs::path root;  // holds "data"
    std::vector<CreateEntry> entries;
    std::uint64_t bytes = 0;
};

// dir is declared first because the initialiser of plain_tar and the constructor body both build
// paths from it; moving it below them would use it before it exists.
struct Inputs {
    Zarn::FileSystem::TempDir dir{"bench_archive_create_"};
    DataSet large;
    DataSet small;
    fs::path plain_tar = dir / "large.tar";

    Inputs() {
        // With the default of 1024 MiB this gives 16 files of 67,108,864 bytes (64 MiB) each. The
        // division is exact for every MiB count, since 1 MiB is itself a multiple of 16.
        large = make("large", 16, (ZarnBench::archive_mib() << 20) / 16);
        small = make("small", 10000, 1024);
        // The reader benchmarks and the `tar -tf` run all read this one uncompressed archive. The
        // -C option makes its member names start at "data", like the entry paths that make()
        // builds.
        ZarnBench::run_program({"tar", "-cf", plain_tar.string(), "-C", large.root.string(), "data"});
    }

    // Writes the tree first, then lists it from disk, so directories get entries too. The iterator
    // does not yield "data" itself: the small set has 10,000 files plus 16 directories, 10,016
    // entries, and the large one 16 plus 16. Entries keep the iterator's order, which the standard
    // leaves unspecified. bytes counts file content only, so 10,240,000 for the small set.
    DataSet make(const std::string& name, std::uint64_t files, std::uint64_t each) {
        DataSet set{dir / name, {}, files * each};
        ZarnBench::make_tree(set.root, files, each);
        for (const auto& item : fs::recursive_directory_iterator(set.root / "data")) {
            CreateEntry entry;
            // Paths are stored relative to the set's root, for example "data/d3/f3", so the
            // temporary directory's name stays out of the archive.
            entry.path = fs::relative(item.path(), set.root).string();
            if (item.is_directory()) {
                entry.type = EntryType::Directory;
            } else {
                // A file entry carries only the path of its source, not its content, so the list
                // stays small even for the large set.
                entry.source_file = item.path();
            }
            set.entries.push_back(std::move(entry));
        }
        return set;
    }
};

// Built on the first call and kept until exit, so the benchmarks of one run share the same files.
// A run filtered down to one benchmark still generates both data sets and the plain tar.
Inputs& inputs() {
    static Inputs made;
    return made;
}

// The limits have to stay above the generated data. The default sets need 10,016 entries against
// 1,048,576 and 1 GiB against 1 TiB; raise them together with the sizes in Inputs.
CreationOptions options_for(Compression compression, bool builtin) {
    CreationOptions options;
    options.compression = compression;
    options.builtin_writer = builtin;
    options.limits.max_entries = 1 << 20;
    options.limits.max_total_bytes = 1ULL << 40;
    options.limits.max_file_bytes = 1ULL << 40;
    options.limits.max_metadata_bytes = 64ULL << 20;
    return options;
}

// Call this after the timing loop, as it needs the final iteration count. The bytes are
// uncompressed content, also for gzip and zstd, so rates compare across formats. The peak is a
// high-water mark of the whole process: a benchmark that runs later reports at least the peak of
// those before it, so run one alone to get its own figure.
void finish(benchmark::State& state, std::uint64_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["peak_rss_kib"] = ZarnBench::peak_rss_kib();
}

// Each iteration writes to the same output path, so from the second one on the file of the
// previous iteration is already there. The options are built once, outside the timed loop.
void create_with(benchmark::State& state, const DataSet& set, Compression compression, bool builtin) {
    const fs::path out = inputs().dir / "out.tar";
    const auto options = options_for(compression, builtin);
    for (auto _ : state) {
        auto created = create(out, set.entries, options);
        if (!created) state.SkipWithError(created.error().message.c_str());
    }
    finish(state, set.bytes);
}

// The output path goes straight after the flags, so the last flag must be the one that takes the
// archive name. {"--zstd", "-cf"} becomes `tar --zstd -cf OUT -C ROOT data`. A failing tar makes
// run_program throw.
void tar_with(benchmark::State& state, const DataSet& set, std::vector<std::string> flags) {
    const fs::path out = inputs().dir / "out-tar.tar";
    std::vector<std::string> argv{"tar"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {out.string(), "-C", set.root.string(), "data"});
    for (auto _ : state) ZarnBench::run_program(argv);
    finish(state, set.bytes);
}

// Sorted names and fixed times and owners keep tar's headers from varying with directory order,
// clock or user. "-cf" has to stay last, because tar_with appends the archive path right behind
// it.
const std::vector<std::string> kUstarFlags = {"--format=ustar", "--sort=name",     "--mtime=@0", "--owner=0",
                                              "--group=0",      "--numeric-owner", "-cf"};

void BM_BuiltinWriterLarge(benchmark::State& state) { create_with(state, inputs().large, Compression::None, true); }
void BM_TarUstarLarge(benchmark::State& state) { tar_with(state, inputs().large, kUstarFlags); }
void BM_BuiltinWriterSmallFiles(benchmark::State& state) {
    create_with(state, inputs().small, Compression::None, true);
}
void BM_TarUstarSmallFiles(benchmark::State& state) { tar_with(state, inputs().small, kUstarFlags); }
// The compressed benchmarks pass false for the built-in writer, while the uncompressed ones above
// pass true.
void BM_GzipWriterLarge(benchmark::State& state) { create_with(state, inputs().large, Compression::Gzip, false); }
void BM_TarGzipLarge(benchmark::State& state) { tar_with(state, inputs().large, {"-czf"}); }
void BM_ZstdWriterLarge(benchmark::State& state) { create_with(state, inputs().large, Compression::Zstd, false); }
void BM_TarZstdLarge(benchmark::State& state) { tar_with(state, inputs().large, {"--zstd", "-cf"}); }

// Reads every entry to its end, so all the content that finish() counts really passes through the
// buffer. The same loop serves both readers and only the way of opening differs.
void drain(benchmark::State& state, bool builtin) {
    ReadLimits limits;
    limits.max_total_bytes = 1ULL << 40;
    limits.max_compressed_bytes = 1ULL << 40;
    std::vector<std::uint8_t> buffer(limits.io_chunk_bytes);
    for (auto _ : state) {
        // A reader is used up once it reaches the end of the archive, so each iteration opens the
        // file again and the time includes that.
        auto source = FileByteSource::open(inputs().plain_tar).value();
        auto reader = builtin ? Detail::ReaderFactory::open_builtin(source, limits).value()
                              : Reader::open(source, limits).value();
        while (auto entry = reader.next_entry().value()) {
            while (reader.read_chunk(buffer).value() != 0) {}
        }
    }
    finish(state, inputs().large.bytes);
}

void BM_StreamReaderLarge(benchmark::State& state) { drain(state, true); }
void BM_LibarchiveReaderLarge(benchmark::State& state) { drain(state, false); }
// tar prints only the member names here, yet the rate is still computed from the full content
// size, which puts it on the same scale as the two readers.
void BM_TarListLarge(benchmark::State& state) {
    for (auto _ : state) ZarnBench::run_program({"tar", "-tf", inputs().plain_tar.string()});
    finish(state, inputs().large.bytes);
}

// Wall time is needed because tar works in a child process, whose CPU time is not charged to this
// one. The fixed count of two keeps the library from choosing its own number of these long
// iterations.
#define ZARN_CREATE_BENCHMARK(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime()
ZARN_CREATE_BENCHMARK(BM_BuiltinWriterLarge);
ZARN_CREATE_BENCHMARK(BM_TarUstarLarge);
ZARN_CREATE_BENCHMARK(BM_BuiltinWriterSmallFiles);
ZARN_CREATE_BENCHMARK(BM_TarUstarSmallFiles);
ZARN_CREATE_BENCHMARK(BM_GzipWriterLarge);
ZARN_CREATE_BENCHMARK(BM_TarGzipLarge);
ZARN_CREATE_BENCHMARK(BM_ZstdWriterLarge);
ZARN_CREATE_BENCHMARK(BM_TarZstdLarge);
ZARN_CREATE_BENCHMARK(BM_StreamReaderLarge);
ZARN_CREATE_BENCHMARK(BM_LibarchiveReaderLarge);
ZARN_CREATE_BENCHMARK(BM_TarListLarge);

}  // namespace

BENCHMARK_MAIN();
