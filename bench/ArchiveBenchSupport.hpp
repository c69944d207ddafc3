// Shared pieces of the archive benchmarks: generated data trees and external programs run
// without a shell, so that every measurement stands beside the tool it is judged against.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace ZarnBench {

// Size of the large benchmark inputs; ZARN_BENCH_ARCHIVE_MIB overrides the 1024 MiB default.
inline std::uint64_t archive_mib() {
    const char* value = std::getenv("ZARN_BENCH_ARCHIVE_MIB");
    return value != nullptr ? std::strtoull(value, nullptr, 10) : 1024;
}

// Runs `argv` (PATH lookup), with stdout to /dev/null unless `stdout_path` names a file.
inline void run_program(const std::vector<std::string>& argv, const std::string& stdout_path = "/dev/null",
                        const std::filesystem::path& cwd = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

// This process's own peak resident size in KiB (VmHWM; children are not counted).
inline double peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
    }
    return 0;
}

// Text-like pseudo-random bytes (compressible, but not trivially).
inline void fill_text(std::vector<char>& buffer, std::uint64_t& state) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz      ABCDEFGHIJ0123456789\n.,;";
    for (char& ch : buffer) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        ch = kAlphabet[(state >> 33) % (sizeof kAlphabet - 1)];
    }
}

// `count` files of `bytes_each` bytes under `root`/data, in a few subdirectories.
inline void make_tree(const std::filesystem::path& root, std::uint64_t count, std::uint64_t bytes_each) {
    std::uint64_t state = 42;
    std::vector<char> buffer(std::min<std::uint64_t>(bytes_each, 1 << 20));
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto dir = root / "data" / fmt::format("d{}", i % 16);
        std::filesystem::create_directories(dir);
        std::ofstream out(dir / fmt::format("f{}", i), std::ios::binary);
        for (std::uint64_t left = bytes_each; left > 0;) {
            const std::uint64_t piece = std::min<std::uint64_t>(left, buffer.size());
            fill_text(buffer, state);
            out.write(buffer.data(), static_cast<std::streamsize>(piece));
            left -= piece;
        }
    }
}

}  // namespace ZarnBench
