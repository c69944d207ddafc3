// process_fixture: a child program for the process tests, driven by its arguments.
// Each argument is one step, run in order; the program exits 0 after the last one.
//   out:TEXT / err:TEXT      write TEXT to stdout / stderr
//   out-bytes:N / err-bytes:N write N bytes of the pattern (byte i is i % 251)
//   echo-stdin               copy stdin to stdout until end of file
//   sleep:MS                 sleep MS milliseconds
//   ignore-term              ignore SIGTERM
//   catch-term:CODE          exit with CODE on SIGTERM
//   grandchild:MS            fork a member of this process group that closes 0-2 and sleeps MS;
//                            prints its pid and a newline to stdout
//   list-fds                 print the open descriptors, ascending, blank-separated, and a newline
//   sigblk                   print the SigBlk value of /proc/self/status and a newline
//   env                      print every environment entry followed by a NUL byte
//   cwd                      print the working directory and a newline
//   spew                     write the pattern to stdout without pause, until killed or refused
//   close-stdin              close stdin (a writer then meets a closed pipe)
//   close-outputs            close stdout and stderr (the parent sees end of file; the child lives on)
//   exit:CODE                exit with CODE
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

extern char** environ;

namespace {

int g_term_exit_code = 0;

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            std::_Exit(120);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_pattern(int fd, unsigned long long count) {
    char block[251 * 32];
    for (std::size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<char>(i % 251);
    while (count > 0) {
        const auto chunk = count < sizeof block ? count : sizeof block;
        write_all(fd, std::string_view(block, chunk));
        count -= chunk;
    }
}

void sleep_ms(long ms) {
    timespec remaining{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {}
}

void on_term(int) { std::_Exit(g_term_exit_code); }

void list_fds() {
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) std::_Exit(121);
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.insert(fd);
    }
    ::closedir(dir);
    std::string line;
    for (const int fd : fds) line += (line.empty() ? "" : " ") + std::to_string(fd);
    write_all(1, line + "\n");
}

void print_sigblk() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0) {
            const auto value = line.substr(line.find_first_not_of(" \t", 7));
            write_all(1, value + "\n");
            return;
        }
    }
    std::_Exit(122);
}

void print_environment() {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        write_all(1, std::string_view(*entry, std::strlen(*entry) + 1));
    }
}

void fork_grandchild(long ms) {
    const pid_t pid = ::fork();
    if (pid < 0) std::_Exit(123);
    if (pid == 0) {
        ::close(0);
        ::close(1);
        ::close(2);
        sleep_ms(ms);
        std::_Exit(0);
    }
    write_all(1, std::to_string(pid) + "\n");
}

void run_step(std::string_view step) {
    const auto colon = step.find(':');
    const std::string_view name = step.substr(0, colon);
    const std::string value = colon == std::string_view::npos ? std::string() : std::string(step.substr(colon + 1));
    if (name == "out") {
        write_all(1, value);
    } else if (name == "err") {
        write_all(2, value);
    } else if (name == "out-bytes") {
        write_pattern(1, std::strtoull(value.c_str(), nullptr, 10));
    } else if (name == "err-bytes") {
        write_pattern(2, std::strtoull(value.c_str(), nullptr, 10));
    } else if (name == "echo-stdin") {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            write_all(1, std::string_view(buffer, static_cast<std::size_t>(n)));
        }
    } else if (name == "sleep") {
        sleep_ms(std::atol(value.c_str()));
    } else if (name == "ignore-term") {
        ::signal(SIGTERM, SIG_IGN);
    } else if (name == "catch-term") {
        g_term_exit_code = std::atoi(value.c_str());
        ::signal(SIGTERM, on_term);
    } else if (name == "grandchild") {
        fork_grandchild(std::atol(value.c_str()));
    } else if (name == "list-fds") {
        list_fds();
    } else if (name == "sigblk") {
        print_sigblk();
    } else if (name == "env") {
        print_environment();
    } else if (name == "cwd") {
        char buffer[4096];
        if (::getcwd(buffer, sizeof buffer) == nullptr) std::_Exit(124);
        write_all(1, std::string(buffer) + "\n");
    } else if (name == "spew") {
        for (;;) write_pattern(1, 1 << 20);
    } else if (name == "close-stdin") {
        ::close(0);
    } else if (name == "close-outputs") {
        ::close(1);
        ::close(2);
    } else if (name == "exit") {
        std::_Exit(std::atoi(value.c_str()));
    } else {
        write_all(2, "process_fixture: unknown step '" + std::string(step) + "'\n");
        std::_Exit(125);
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) run_step(argv[i]);
    return 0;
}
