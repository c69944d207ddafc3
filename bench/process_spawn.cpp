// spawn plus wait of /bin/true beside glibc's posix_spawn plus waitpid, with 10 and 10,000 open
// descriptors in the parent; the "ratio" counter is our time over glibc's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "Zarn/System/Process/Spawn.hpp"

// Compares the time to start a trivial program and wait for its exit through Zarn's spawn and
// through posix_spawn. OpenDescriptors first fills the parent's descriptor table, to show whether
// the cost grows with it. Each iteration then runs both variants once under that same load, and
// the totals become averages and a ratio.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Opens descriptors until `count` extra ones are held; released with the object.
class OpenDescriptors {
  public:
    explicit OpenDescriptors(long count) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // The extra 64 leave room for descriptors opened elsewhere: 10,000 requires a soft limit
        // of 10,064. It is raised no further than the hard limit.
        if (limit.rlim_cur < static_cast<rlim_t>(count + 64)) {
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(count + 64));
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (long i = 0; i < count; ++i) {
            const int fd = ::open("/dev/null", O_RDONLY);
            // Running out of descriptors ends the filling early without an error, so size() can be
            // below the requested count.
            if (fd < 0) break;
            fds_.push_back(fd);
        }
    }
    ~OpenDescriptors() {
        for (const int fd : fds_) ::close(fd);
    }
    [[nodiscard]] std::size_t size() const { return fds_.size(); }

  private:
    std::vector<int> fds_;
};

double zarn_spawn_once() {
    Zarn::Process::SpawnOptions options;
    options.executable = "/bin/true";
    // No pipes are requested, since posix_spawn_once sets none up either.
    options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = false;
    const auto start = Clock::now();
    auto child = Zarn::Process::spawn(options);
    if (!child) std::abort();
    auto status = child->wait_blocking(std::chrono::milliseconds{0}, {}, std::chrono::milliseconds{-1});
    if (!status || status->exit_code != 0) std::abort();
    // The clock is read after the wait, so the result covers the child's whole life and not just
    // the spawn call.
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double posix_spawn_once() {
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) std::abort();
    int status = 0;
    // The raw status is zero only for a normal exit with code 0, so this also catches death by a
    // signal.
    if (::waitpid(pid, &status, 0) != pid || status != 0) std::abort();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_SpawnBesidePosixSpawn(benchmark::State& state) {
    OpenDescriptors held(state.range(0));
    double zarn_total = 0;
    double posix_total = 0;
    for (auto _ : state) {
        zarn_total += zarn_spawn_once();
        posix_total += posix_spawn_once();
    }
    const auto runs = static_cast<double>(state.iterations());
    // Reports the number really held, which shows when the hard limit kept it under the argument.
    state.counters["open_fds"] = static_cast<double>(held.size());
    state.counters["zarn_us"] = zarn_total / runs;
    state.counters["posix_spawn_us"] = posix_total / runs;
    state.counters["ratio"] = zarn_total / posix_total;
}
BENCHMARK(BM_SpawnBesidePosixSpawn)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
