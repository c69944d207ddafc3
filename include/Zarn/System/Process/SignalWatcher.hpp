// SignalWatcher: blocks a set of signals in the creating thread and hands them out through a descriptor.
//
//   auto watcher = ZARN_TRY(Zarn::Process::SignalWatcher::create({}));   // SIGINT, SIGTERM
//   // ... start the other threads: they inherit the blocked mask ...
//   auto signal = ZARN_TRY(watcher.wait(std::chrono::milliseconds::max()));
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "Zarn/Result/Result.hpp"

namespace Zarn::Process {

class SignalWatcher {
  public:
    // Blocks `signals` (SIGINT and SIGTERM when empty) in the calling thread and opens a signal
    // descriptor for them. SIGKILL, SIGSTOP and numbers below 1 cannot be watched; nothing is
    // blocked unless the whole list is accepted.
    [[nodiscard]] static Result::Result<SignalWatcher> create(std::vector<int> signals);

    SignalWatcher(SignalWatcher&& other) noexcept;
    SignalWatcher& operator=(SignalWatcher&& other) noexcept;
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;
    // Closes the descriptor; on the creating thread it also restores that thread's previous mask.
    ~SignalWatcher();

    // Takes one pending watched signal, waiting at most `timeout`. milliseconds::max() waits without
    // limit, a negative time-out does not wait; empty when nothing arrived in time.
    [[nodiscard]] Result::Result<std::optional<int>> wait(std::chrono::milliseconds timeout);
    // wait() with a time-out of 0.
    [[nodiscard]] Result::Result<std::optional<int>> poll();

  private:
    struct Impl;
    explicit SignalWatcher(std::unique_ptr<Impl> impl) noexcept;
    static void release(std::unique_ptr<Impl> impl) noexcept;

    std::unique_ptr<Impl> impl_;
};

}  // namespace Zarn::Process
