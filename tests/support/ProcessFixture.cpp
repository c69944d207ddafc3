// Helpers for tests that start the process_fixture child program.
#include "support/ProcessFixture.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace ZarnTest {

// Prepares the launch of a child program and reads back what arrives on descriptors. The options
// name the executable and carry the steps as its arguments; starting the child is left to the
// caller, who can then take single lines with read_line and the rest with read_to_end.
std::filesystem::path process_fixture_path() { return std::filesystem::path(ZARN_BIN_DIR) / "process_fixture"; }

Zarn::Process::SpawnOptions fixture_options(std::vector<std::string> steps) {
    Zarn::Process::SpawnOptions options;
    options.executable = process_fixture_path();
    options.args = std::move(steps);
    return options;
}

std::string read_to_end(int fd) {
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the loop just as end of file does, and the bytes gathered so far are
        // returned.
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

std::string read_line(int fd) {
    std::string line;
    for (char c = 0;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line += c;
    }
    return line;
}

std::vector<int> open_descriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    // opendir opens a descriptor that appears in its own listing and is closed before the return.
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

}  // namespace ZarnTest

namespace ZarnTest {

std::string fixture_pattern(std::size_t count) {
    std::string bytes(count, '\0');
    // Byte 250 is 250 and byte 251 is 0 again; 4096 % 251 is 80, so a lost 4096-byte block shifts
    // the pattern visibly.
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

}  // namespace ZarnTest
