// File-primitive costs, each beside the shell baseline it is judged against:
//   replace_file (Durable and None, 1 KiB and 64 MiB) vs `dd ... conv=fsync` followed by `mv`,
//   read_file_bounded on 256 MiB (as built, and with the string reserved first) vs `cat FILE > /dev/null`,
//   removing a TempDir of 10,000 entries vs `rm -rf`.
// bench/filesystem-ratios.sh runs them together and prints each pair as a ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "Zarn/System/Path.hpp"
#include "Zarn/System/TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using Zarn::FileSystem::ReplaceDurability;
using Zarn::FileSystem::TempDir;

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;
constexpr std::int64_t kReadFileBytes = 256 * kMiB;
// Keep this a multiple of 100: populate_tree divides it by 100 to get the number of directories.
constexpr int kTreeEntries = 10'000;

// Created on first use and shared by the whole run. The benchmarks put files with fixed names into
// it, so a new one needs names that are not yet taken. As staged and target files sit side by side
// here, mv can simply rename.
TempDir& bench_dir() {
    static TempDir dir("zarn_bench_");
    return dir;
}

// Writes blocks of 1 MiB and cuts the last one to size: 1 KiB takes one write of 1024 bytes, 64
// MiB takes 64 full blocks. The counter may drop below zero, which ends the loop just as zero
// does.
void write_file(const fs::path& path, std::int64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string block(kMiB, 'q');
    for (std::int64_t left = size; left > 0; left -= kMiB) {
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, kMiB)));
    }
}

// The measured time includes starting the shell and its tools, which weighs most on the 1 KiB
// case.
void run_shell(benchmark::State& state, const std::string& command) {
    if (std::system(command.c_str()) != 0) state.SkipWithError(("command failed: " + command).c_str());
}

// The first iteration creates the target and the later ones replace the file left by the one
// before. The payload is built once, outside the loop.
void BM_ReplaceFile(benchmark::State& state, ReplaceDurability durability) {
    const std::string data(static_cast<std::size_t>(state.range(0)), 'r');
    const fs::path target = bench_dir() / "replace_target";
    for (auto _ : state) {
        auto done = Zarn::FileSystem::replace_file(target, std::as_bytes(std::span(data)), {durability, 0644, {}});
        if (!done) state.SkipWithError(done.error().error.message.c_str());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The second macro argument becomes part of the name, as in BM_ReplaceFile/durable/1024. Wall time
// is needed because waiting for the disk uses no CPU time.
BENCHMARK_CAPTURE(BM_ReplaceFile, durable, ReplaceDurability::Durable)->Arg(kKiB)->Arg(64 * kMiB)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplaceFile, none, ReplaceDurability::None)->Arg(kKiB)->Arg(64 * kMiB)->UseRealTime();

void BM_ShellDdFsyncMv(benchmark::State& state) {
    // The size is part of the name, so the 1 KiB and 64 MiB runs each have their own source file.
    const fs::path source = bench_dir() / fmt::format("dd_source_{}", state.range(0));
    write_file(source, state.range(0));
    const fs::path staged = bench_dir() / "dd_staged";
    const fs::path target = bench_dir() / "dd_target";
    // dd flushes the staged file before it exits, and the && lets mv replace the target only if dd
    // succeeded. The rename takes the staged file away, so dd creates a new one in every
    // iteration.
    const std::string command = fmt::format("dd if='{}' of='{}' bs=1M conv=fsync status=none && mv -f '{}' '{}'",
                                            source.native(), staged.native(), staged.native(), target.native());
    for (auto _ : state) run_shell(state, command);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ShellDdFsyncMv)->Arg(kKiB)->Arg(64 * kMiB)->UseRealTime();

// The 256 MiB file is written once, on the first call, and then shared by both read benchmarks and
// the cat baseline. Each of them calls this before its loop, so the writing is not timed.
const fs::path& big_file() {
    static const fs::path path = [] {
        fs::path file = bench_dir() / "read_source";
        write_file(file, kReadFileBytes);
        return file;
    }();
    return path;
}

void BM_ReadFileBounded(benchmark::State& state) {
    const fs::path& path = big_file();
    for (auto _ : state) {
        // The limit is exactly the file's size, 268,435,456 bytes. If the file grew without the
        // limit, the content would no longer fit within it.
        auto contents = Zarn::FileSystem::read_file_bounded(path, {static_cast<std::uint64_t>(kReadFileBytes)});
        if (!contents) state.SkipWithError(contents.error().message.c_str());
        benchmark::DoNotOptimize(contents);
    }
    state.SetBytesProcessed(state.iterations() * kReadFileBytes);
}
BENCHMARK(BM_ReadFileBounded)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same loop with the result reserved from fstat's size first: how much the appends cost.
void BM_ReadFileReservedVariant(benchmark::State& state) {
    const fs::path& path = big_file();
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        ::fstat(fd, &st);
        std::string contents;
        // With the full size reserved, none of the appends below has to reallocate. The string is
        // local to the iteration, so the allocation itself is paid for each time.
        contents.reserve(static_cast<std::size_t>(st.st_size));
        std::array<char, 8192> buffer;
        // Stops at end of file, where read returns 0, and also on an error, where it returns -1.
        // With full buffers, 256 MiB takes 32,768 reads plus the last one that returns 0.
        for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
            contents.append(buffer.data(), static_cast<std::size_t>(got));
        }
        ::close(fd);
        benchmark::DoNotOptimize(contents);
    }
    state.SetBytesProcessed(state.iterations() * kReadFileBytes);
}
BENCHMARK(BM_ReadFileReservedVariant)->UseRealTime()->Unit(benchmark::kMillisecond);

// Sets the same byte count as the two read benchmarks, so the three rates can be compared
// directly.
void BM_ShellCat(benchmark::State& state) {
    const std::string command = fmt::format("cat '{}' > /dev/null", big_file().native());
    for (auto _ : state) run_shell(state, command);
    state.SetBytesProcessed(state.iterations() * kReadFileBytes);
}
BENCHMARK(BM_ShellCat)->UseRealTime()->Unit(benchmark::kMillisecond);

// 100 directories of 99 files each: 10,000 entries.
void populate_tree(const fs::path& root) {
    // Each directory counts as an entry along with its 99 files, so 100 directories make 100 * (1
    // + 99) = 10,000. The root itself is not counted.
    for (int dir = 0; dir < kTreeEntries / 100; ++dir) {
        const fs::path sub = root / fmt::format("d{}", dir);
        fs::create_directory(sub);
        // The stream is a temporary that closes at the end of the statement, so only one file is
        // open at a time. Each file holds a single byte.
        for (int file = 0; file < 99; ++file) std::ofstream(sub / fmt::format("f{}", file)) << 'x';
    }
}

// Building the tree happens while the timer is paused, so only the removal is measured. Every
// iteration gets a new, uniquely named directory.
void BM_TempDirRemoveTree(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = TempDir::create_unique_dir(bench_dir().path(), "tree_");
        if (!dir) {
            state.SkipWithError(dir.error().message.c_str());
            // Without a directory there is nothing to populate or remove, so the loop has to end
            // before dir is dereferenced below.
            break;
        }
        populate_tree(dir->path());
        state.ResumeTiming();
        dir->remove_if_owned();
    }
}
// The count is fixed because the library would otherwise choose it from the timed part alone,
// while each iteration also has to create 10,000 entries off the clock.
BENCHMARK(BM_TempDirRemoveTree)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The same name can be reused in every iteration because rm -rf deletes the root as well, and the
// next create_directory starts from nothing. Tree and timer handling match the TempDir benchmark
// above, so the two differ only in how the tree is removed.
void BM_ShellRmRf(benchmark::State& state) {
    const fs::path root = bench_dir() / "rm_tree";
    for (auto _ : state) {
        state.PauseTiming();
        fs::create_directory(root);
        populate_tree(root);
        state.ResumeTiming();
        run_shell(state, fmt::format("rm -rf '{}'", root.native()));
    }
}
BENCHMARK(BM_ShellRmRf)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
