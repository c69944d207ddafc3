// Ping-pong of 64-byte messages with `cat` through a BinarySession, beside a raw pipe pair to a
// `cat` started with glibc's posix_spawn; the "ratio" counter is our time per round over the raw one.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>

#include "Zarn/System/Process/BinarySession.hpp"

// Compares the cost of a message round trip through BinarySession with the same exchange over
// plain pipes. session_rounds and raw_rounds each start a cat, send a message, read back all its
// bytes before sending the next, and return the elapsed microseconds. Starting and ending the
// child stay outside both measurements. The benchmark adds up the two times over its iterations
// and reports them per round and as a ratio.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr std::size_t kMessage = 64;
constexpr int kRoundsPerIteration = 1000;

double session_rounds() {
    Zarn::Process::SpawnOptions options;
    options.executable = "cat";
    auto session = Zarn::Process::BinarySession::spawn(options, {});
    if (!session) std::abort();
    std::array<std::byte, kMessage> message{};
    std::array<std::byte, kMessage> reply{};
    const auto start = Clock::now();
    for (int round = 0; round < kRoundsPerIteration; ++round) {
        if (!session->write_stdin(message, milliseconds{0}, {})) std::abort();
        // A read may deliver only part of the message: after 40 bytes, the next one asks for the
        // remaining 24.
        for (std::size_t got = 0; got < kMessage;) {
            auto read = session->read_stdout(std::span(reply).subspan(got), milliseconds{0}, {});
            // An ended stream here means that cat stopped before echoing everything.
            if (!read || read->ended) std::abort();
            got += read->bytes;
        }
    }
    const auto elapsed = Clock::now() - start;
    (void)session->close_stdin();
    (void)session->wait(milliseconds{0}, {});
    return std::chrono::duration<double, std::micro>(elapsed).count();
}

double raw_rounds() {
    int to_child[2];
    int from_child[2];
    // Close-on-exec keeps the parent's pipe ends out of cat. If cat inherited the write end of its
    // own input, it would never see end of file and waitpid below would hang.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy, so descriptors 0 and 1 survive the exec while the
    // originals close.
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    char program[] = "/bin/cat";
    char* argv[] = {program, nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    char message[kMessage] = {};
    char reply[kMessage];
    const auto start = Clock::now();
    for (int round = 0; round < kRoundsPerIteration; ++round) {
        // A blocking pipe write this small is atomic, so a short count is treated as a failure.
        if (::write(to_child[1], message, kMessage) != static_cast<ssize_t>(kMessage)) std::abort();
        for (std::size_t got = 0; got < kMessage;) {
            const ssize_t n = ::read(from_child[0], reply + got, kMessage - got);
            if (n <= 0) std::abort();
            got += static_cast<std::size_t>(n);
        }
    }
    const auto elapsed = Clock::now() - start;
    ::close(to_child[1]);
    ::close(from_child[0]);
    // Closing the write end above gave cat its end of file, so it exits and can be reaped here.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::chrono::duration<double, std::micro>(elapsed).count();
}

void BM_SessionPingPongBesideRawPipes(benchmark::State& state) {
    double session_total = 0;
    double raw_total = 0;
    for (auto _ : state) {
        session_total += session_rounds();
        raw_total += raw_rounds();
    }
    // Five iterations of 1,000 rounds give 5,000.
    const double rounds = static_cast<double>(state.iterations()) * kRoundsPerIteration;
    state.counters["session_us_per_round"] = session_total / rounds;
    state.counters["raw_us_per_round"] = raw_total / rounds;
    state.counters["ratio"] = session_total / raw_total;
}
BENCHMARK(BM_SessionPingPongBesideRawPipes)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
