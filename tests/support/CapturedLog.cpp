// Recording and throwing log sinks for tests.
#include "support/CapturedLog.hpp"

#include <stdexcept>

namespace Zarn::Testing {

CapturedLog::CapturedLog(Log::Level min_level) {
    Log::reset_for_testing();
    Log::register_sink([this](Log::Level level, std::string_view category, std::string_view message,
                              const std::source_location&) {
        std::lock_guard hold(mutex_);
        lines_.push_back(Line{level, std::string(category), std::string(message)});
    });
    Log::set_min_level(min_level);
    Log::set_enabled(true);
}

CapturedLog::~CapturedLog() { Log::reset_for_testing(); }

std::vector<std::string> CapturedLog::messages(std::string_view category) const {
    std::lock_guard hold(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
        if (line.category == category) found.push_back(line.message);
    }
    return found;
}

std::vector<std::string> CapturedLog::messages(std::string_view category, Log::Level level) const {
    std::lock_guard hold(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
        if (line.category == category && line.level == level) found.push_back(line.message);
    }
    return found;
}

ThrowingLogSink::ThrowingLogSink() {
    Log::reset_for_testing();
    Log::register_sink([this](Log::Level, std::string_view, std::string_view, const std::source_location&) {
        {
            std::lock_guard hold(mutex_);
            ++calls_;
        }
        throw std::runtime_error("log sink failure");
    });
    Log::set_min_level(Log::Level::Debug);
    Log::set_enabled(true);
}

ThrowingLogSink::~ThrowingLogSink() { Log::reset_for_testing(); }

int ThrowingLogSink::calls() const {
    std::lock_guard hold(mutex_);
    return calls_;
}

}  // namespace Zarn::Testing
