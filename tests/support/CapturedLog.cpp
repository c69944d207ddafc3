// Recording and throwing log sinks for tests.
#include "support/CapturedLog.hpp"

#include <stdexcept>

namespace ZarnTest {

// Two log fixtures that work through the shared logging state. Each constructor resets that state,
// registers a sink that captures `this`, and only then sets the level and switches logging on;
// each destructor resets it again. The lock covers both the sink's writes and the reading methods,
// so lines may arrive from other threads while a test looks at them.
CapturedLog::CapturedLog(Zarn::Log::Level min_level) {
    Zarn::Log::reset_for_testing();
    Zarn::Log::register_sink([this](Zarn::Log::Level level, std::string_view category, std::string_view message,
                                    const std::source_location&) {
        // The views are copied into strings, since they need not outlive this call.
        std::lock_guard hold(mutex_);
        lines_.push_back(Line{level, std::string(category), std::string(message)});
    });
    Zarn::Log::set_min_level(min_level);
    Zarn::Log::set_enabled(true);
}

// The reset runs before the members are destroyed, while the sink's captured `this` is still
// valid.
CapturedLog::~CapturedLog() { Zarn::Log::reset_for_testing(); }

std::vector<std::string> CapturedLog::messages(std::string_view category) const {
    std::lock_guard hold(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
        if (line.category == category) found.push_back(line.message);
    }
    return found;
}

std::vector<std::string> CapturedLog::messages(std::string_view category, Zarn::Log::Level level) const {
    std::lock_guard hold(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
        if (line.category == category && line.level == level) found.push_back(line.message);
    }
    return found;
}

ThrowingLogSink::ThrowingLogSink() {
    Zarn::Log::reset_for_testing();
    Zarn::Log::register_sink([this](Zarn::Log::Level, std::string_view, std::string_view, const std::source_location&) {
        {
            // Counted before the throw, so calls() includes the calls that failed.
            std::lock_guard hold(mutex_);
            ++calls_;
        }
        throw std::runtime_error("log sink failure");
    });
    Zarn::Log::set_min_level(Zarn::Log::Level::Debug);
    Zarn::Log::set_enabled(true);
}

ThrowingLogSink::~ThrowingLogSink() { Zarn::Log::reset_for_testing(); }

int ThrowingLogSink::calls() const {
    std::lock_guard hold(mutex_);
    return calls_;
}

}  // namespace ZarnTest
