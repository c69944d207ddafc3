// archive_stub_worker: a misbehaving extraction worker for the isolated-extraction tests. Its
// argument list is the worker's fixed one and its environment is empty, so it picks what to do
// from the name it was started under (argv[0], usually a symlink to this program):
//   no-inventory            exit 0 without extracting
//   exit-<N>                write "stub exit <N>\n" to stderr and exit N
//   sigkill, sigsegv        die by that signal
//   sleep                   sleep until killed
//   print-env               write every environment entry and "env-end\n" to stderr, exit 5
//   huge-stderr             write 200000 bytes to stderr and exit 5
//   two-lines               write "first\n\tsecond\r\n" to stderr and exit 5
//   big-inventory           write a 5000-byte inventory of blank lines and exit 0
//   inventory-fifo          leave a FIFO named inventory.txt and exit 0
// Names below run the real worker first and then tamper with the tree it filled (the tests'
// archive holds a.txt, d/, d/b.txt, e/ and p/q/c.txt):
//   honest, huge-stderr-ok, extra-file, extra-dir, symlink, hardlink, fifo, setuid-file,
//   setgid-file, setuid-dir, setgid-dir, wrong-size, missing-file, missing-dir, missing-prefix,
//   lingering (a forked member of its group adds tree/late.txt 300 ms after the worker's exit),
//   lingering-on-term (a forked member of its group adds tree/late.txt when SIGTERM arrives)
// Every run first writes its pid to "worker.pid" beside the stage (and "lingering" the
// lingerer's pid to "lingerer.pid"), so tests can check that the group is gone.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "Zarn/Archive/ExtractionWorker.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t got = ::write(STDERR_FILENO, text.data(), text.size());
        if (got <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(got));
    }
}

void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

[[nodiscard]] fs::path stage_argument(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--stage") return argv[i + 1];
    }
    return {};
}

// Forks a member of this process group that detaches from the pipes and, after a delay, adds
// a file to the tree. Returns its pid.
pid_t fork_lingerer(const fs::path& tree) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    // The delay counts from the worker's exit, so that a slow exit cannot eat it up.
    const pid_t worker = ::getppid();
    for (int i = 0; i < 6000 && ::getppid() == worker; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    write_text(tree / "late.txt", "late\n");
    ::_exit(0);
}

char g_late_path[4096];

extern "C" void add_late_file(int) {
    const int fd = ::open(g_late_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    ::_exit(0);
}

// Forks a member of this process group that adds a file to the tree when it is told to end.
pid_t fork_term_lingerer(const fs::path& tree) {
    std::snprintf(g_late_path, sizeof g_late_path, "%s", (tree / "late.txt").c_str());
    ::signal(SIGTERM, add_late_file);  // before the fork, so no SIGTERM can find the child without it
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    for (;;) ::pause();
}

[[nodiscard]] int tamper(std::string_view name, const fs::path& stage) {
    const fs::path tree = stage / "tree";
    std::error_code ignored;
    if (name == "honest") return 0;
    if (name == "huge-stderr-ok") {
        write_stderr(std::string(200000, 'e'));
    } else if (name == "extra-file") {
        write_text(tree / "d" / "extra.txt", "x");
    } else if (name == "extra-dir") {
        fs::create_directory(tree / "d" / "extra-dir", ignored);
    } else if (name == "symlink") {
        fs::create_symlink("a.txt", tree / "d" / "link", ignored);
    } else if (name == "hardlink") {
        fs::create_hard_link(tree / "a.txt", stage / "a-again",
                             ignored);  // outside the tree: only the link count shows
    } else if (name == "fifo") {
        ::mkfifo((tree / "d" / "fifo").c_str(), 0644);
    } else if (name == "setuid-file") {
        ::chmod((tree / "a.txt").c_str(), 04644);
    } else if (name == "setgid-file") {
        ::chmod((tree / "a.txt").c_str(), 02644);
    } else if (name == "setuid-dir") {
        ::chmod((tree / "d").c_str(), 04755);
    } else if (name == "setgid-dir") {
        ::chmod((tree / "d").c_str(), 02755);
    } else if (name == "wrong-size") {
        std::ofstream(tree / "a.txt", std::ios::binary | std::ios::app) << "!";
    } else if (name == "missing-file") {
        fs::remove(tree / "a.txt", ignored);
    } else if (name == "missing-dir") {
        fs::remove(tree / "e", ignored);
    } else if (name == "missing-prefix") {
        fs::remove_all(tree / "p", ignored);
    } else if (name == "lingering") {
        write_text(stage.parent_path() / "lingerer.pid", std::to_string(fork_lingerer(tree)));
    } else if (name == "lingering-on-term") {
        write_text(stage.parent_path() / "lingerer.pid", std::to_string(fork_term_lingerer(tree)));
    } else {
        write_stderr("archive_stub_worker: unknown behaviour\n");
        return 99;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string name = fs::path(argv[0]).filename().string();
    const fs::path stage = stage_argument(argc, argv);
    if (!stage.empty()) {
        // Written aside and renamed, so that a reader never sees the file before its number:
        // a worker killed early must not leave an empty pid file behind.
        const fs::path pid_file = stage.parent_path() / "worker.pid";
        write_text(pid_file.string() + ".tmp", std::to_string(::getpid()));
        fs::rename(pid_file.string() + ".tmp", pid_file);
    }

    if (name == "no-inventory") return 0;
    if (name.starts_with("exit-")) {
        write_stderr("stub exit " + name.substr(5) + "\n");
        return std::atoi(name.c_str() + 5);
    }
    if (name == "sigkill") ::raise(SIGKILL);
    if (name == "sigsegv") {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);  // no core file left behind
        ::signal(SIGSEGV, SIG_DFL);          // past any handler a sanitizer installed
        ::raise(SIGSEGV);
    }
    if (name == "sleep") {
        for (;;) ::pause();
    }
    if (name == "print-env") {
        for (char** entry = environ; *entry != nullptr; ++entry) write_stderr(std::string(*entry) + "\n");
        write_stderr("env-end\n");
        return 5;
    }
    if (name == "two-lines") {
        write_stderr("first\n\tsecond\r\n");
        return 5;
    }
    if (name == "huge-stderr") {
        write_stderr(std::string(200000, 'e'));
        return 5;
    }
    if (name == "big-inventory") {
        write_text(stage / "inventory.txt", "ZARN_ARCHIVE_INVENTORY_V1\n" + std::string(5000, '\n'));
        return 0;
    }
    if (name == "inventory-fifo") {
        ::mkfifo((stage / "inventory.txt").c_str(), 0600);
        return 0;
    }
    const int status = Zarn::Archive::run_isolated_worker_main(argc, argv);
    if (status != 0) return status;
    return tamper(name, stage);
}
