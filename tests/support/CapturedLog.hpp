// Test fixtures for the logging facility: a sink that records every line, and one that throws.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Log/Log.hpp"

namespace ZarnTest {

// Switches logging on at `min_level` and records what arrives; restores the initial logging
// state when destroyed.
class CapturedLog {
  public:
    explicit CapturedLog(Zarn::Log::Level min_level = Zarn::Log::Level::Debug);
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // The messages logged in `category`, in order.
    [[nodiscard]] std::vector<std::string> messages(std::string_view category) const;
    // The messages logged in `category` at `level`, in order.
    [[nodiscard]] std::vector<std::string> messages(std::string_view category, Zarn::Log::Level level) const;

  private:
    struct Line {
        Zarn::Log::Level level;
        std::string category;
        std::string message;
    };
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// Switches logging on at Debug with a sink that throws std::runtime_error("log sink failure")
// on every line; restores the initial logging state when destroyed.
class ThrowingLogSink {
  public:
    ThrowingLogSink();
    ~ThrowingLogSink();
    ThrowingLogSink(const ThrowingLogSink&) = delete;
    ThrowingLogSink& operator=(const ThrowingLogSink&) = delete;
    [[nodiscard]] int calls() const;

  private:
    mutable std::mutex mutex_;
    int calls_ = 0;
};

}  // namespace ZarnTest
