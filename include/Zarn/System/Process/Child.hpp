// Child and ExitStatus: the move-only handle of a started child process and its process group.
//
//   auto child = ZARN_TRY(Zarn::Process::spawn(options));
//   auto status = ZARN_TRY(child.wait_blocking(std::chrono::seconds{5}, stop_token, std::chrono::milliseconds{-1}));
//   // on time-out or stop the child (and its group) was terminated and the error says which
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "Zarn/Result/Result.hpp"
#include "Zarn/System/OwnedFd.hpp"

namespace Zarn::Process {

// How a child ended, decoded from its wait status.
struct ExitStatus {
    bool exited = false;          // ended by exiting
    std::int32_t exit_code = -1;  // 0..255 when `exited`, otherwise -1
    std::int32_t signal = 0;      // the signal that killed it, otherwise 0
    std::int32_t raw_status = 0;  // the wait status exactly as waitpid reported it

    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Decodes a waitpid status.
[[nodiscard]] ExitStatus decode_wait_status(int status) noexcept;

// Owns a child's pid until its exit is collected, the process group it leads (when started in one),
// and the parent's ends of its pipes. Destroying or overwriting a handle terminates a child that
// still runs and an owned group that still has live members. Single owner; not thread-safe.
class Child {
  public:
    static constexpr std::chrono::milliseconds kDefaultKillGrace{2000};

    // An empty handle.
    Child() noexcept;
    // Takes the descriptors over; a negative `kill_grace` becomes 2000 ms; pid <= 0 gives an empty handle.
    Child(long long pid, long long pgid, bool owns_process_group, System::OwnedFd stdin_fd, System::OwnedFd stdout_fd,
          System::OwnedFd stderr_fd, std::chrono::milliseconds kill_grace);
    Child(Child&& other) noexcept;
    // Terminates the target's running child first (as reset_and_reap does).
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    [[nodiscard]] bool valid() const noexcept;
    [[nodiscard]] bool running() const noexcept;
    [[nodiscard]] long long pid() const noexcept;
    [[nodiscard]] long long pgid() const noexcept;
    [[nodiscard]] bool owns_process_group() const noexcept;
    [[nodiscard]] std::chrono::milliseconds kill_grace() const noexcept;

    // The parent's pipe ends (-1 when absent); the handle keeps ownership.
    [[nodiscard]] int stdin_fd() const noexcept;
    [[nodiscard]] int stdout_fd() const noexcept;
    [[nodiscard]] int stderr_fd() const noexcept;
    // Hand a pipe end over and clear it in the handle.
    [[nodiscard]] System::OwnedFd take_stdin_fd() noexcept;
    [[nodiscard]] System::OwnedFd take_stdout_fd() noexcept;
    [[nodiscard]] System::OwnedFd take_stderr_fd() noexcept;
    // Closes the stdin pipe end (the child sees end of file); the outcome of close is not reported.
    void close_stdin() noexcept;

    // With an owned group: whether some member is alive (also after the leader was reaped);
    // otherwise running().
    [[nodiscard]] bool process_group_alive() const;

    // Delivers one signal to the owned group (and the child), or to the child alone.
    [[nodiscard]] Result::Result<void> send_signal(int signal);
    // Collects the exit without blocking; empty while the child runs. Returns the recorded
    // status again once the child was reaped.
    [[nodiscard]] Result::Result<std::optional<ExitStatus>> try_wait();
    // Waits for the exit. A positive `timeout` is a deadline; on the deadline or a stop request the
    // child is terminated with `grace` and the error says TimedOut or Cancelled (the terminated
    // child's status is recorded, so try_wait() returns it).
    [[nodiscard]] Result::Result<ExitStatus> wait_blocking(std::chrono::milliseconds timeout, std::stop_token stop,
                                                           std::chrono::milliseconds grace);
    // SIGTERM, up to `grace` (negative: the handle's kill grace), then SIGKILL; covers every member
    // of the owned group, including members that outlive the child.
    [[nodiscard]] Result::Result<ExitStatus> terminate(std::chrono::milliseconds grace);
    // Closes the pipe ends, terminates what still lives, and empties the handle. Never fails.
    void reset_and_reap() noexcept;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Zarn::Process
