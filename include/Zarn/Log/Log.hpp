// Zarn::Log: the process-wide logging facility, off by default and filtered before formatting.
//
//   Zarn::Log::set_enabled(true);
//   auto sink = Zarn::Log::register_sink([](auto level, auto category, auto text, auto& where) { ... });
//   Zarn::Log::log(Zarn::Log::Level::Debug, "FileSystem", "TempDir: created '{}'", path.native());
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace Zarn::Log {

enum class Level : std::uint8_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Critical = 5,
    Off = 6,
};

using SinkCallback = std::function<void(Level level, std::string_view category, std::string_view message,
                                        const std::source_location& where)>;
using FallbackWriter = void (*)(std::string_view message);

namespace Detail {

struct SinkRegistration {
    std::uint64_t id = 0;
    SinkCallback callback;
    std::shared_ptr<void> keep_alive;  // released with the registration; delivery never reads it
    std::atomic<bool> closed{false};
    std::atomic<std::uint64_t> in_flight{0};
    std::mutex mutex;
    std::condition_variable drained;
};

struct CategoryHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

struct State {
    std::atomic<bool> enabled{false};
    std::atomic<std::uint8_t> min_level{0};
    std::atomic<bool> has_category_levels{false};
    std::atomic<std::uint64_t> diverted{0};
    std::atomic<FallbackWriter> fallback{nullptr};
    std::shared_ptr<SinkRegistration> current;
    std::uint64_t next_registration_id = 1;
    std::unordered_map<std::uint64_t, std::weak_ptr<SinkRegistration>> registrations;
    std::unordered_map<std::string, Level, CategoryHash, std::equal_to<>> category_levels;
    mutable std::shared_mutex lock;
};

// A format string checked against its argument types at compile time, plus where the call was written.
template <typename... Args>
struct FmtLoc {
    fmt::format_string<Args...> format;
    std::source_location location;

    template <typename Text>
    consteval FmtLoc(const Text& text, std::source_location where = std::source_location::current())
        : format(text), location(where) {}
};

// Mirrors State::enabled so that a call with logging off costs one inline relaxed load.
inline constinit std::atomic<bool> logging_on{false};

[[nodiscard]] State& state();
[[nodiscard]] std::vector<SinkRegistration*>& active_registrations_tls();
void emit(Level level, std::string_view category, std::string_view message, const std::source_location& location);

}  // namespace Detail

// Whether a message of this level and category would pass the filter.
[[nodiscard]] bool enabled(Level level, std::string_view category);

// Formats and delivers a message when it passes the filter; a filtered call formats nothing.
template <typename... Args>
void log(Level level, std::string_view category, Detail::FmtLoc<std::type_identity_t<Args>...> format, Args&&... args) {
    if (!Detail::logging_on.load(std::memory_order_relaxed) || !enabled(level, category)) return;
    std::string text = fmt::format(format.format, std::forward<Args>(args)...);
    Detail::emit(level, category, text, format.location);
}

// The same as log(), for destructors and noexcept paths: an exception from formatting or from
// the sink is dropped rather than allowed to escape.
template <typename... Args>
void log_nothrow(Level level, std::string_view category, Detail::FmtLoc<std::type_identity_t<Args>...> format,
                 Args&&... args) noexcept {
    try {
        if (!Detail::logging_on.load(std::memory_order_relaxed) || !enabled(level, category)) return;
        std::string text = fmt::format(format.format, std::forward<Args>(args)...);
        Detail::emit(level, category, text, format.location);
    } catch (...) {
        // A failing sink must not take down a destructor; the message is lost.
    }
}

// Configuration. The registry never calls these; tools and tests do.
void set_enabled(bool on);
void set_min_level(Level level);
void set_category_level(std::string category, Level level);
void clear_category_levels();
void set_fallback(FallbackWriter writer);
[[nodiscard]] std::uint64_t diverted_count();

// Registers a sink and makes it current. Returns the registration id.
std::uint64_t register_sink(SinkCallback callback);
// Closes a registration: it receives nothing more, and the call returns once no delivery to it
// is running. Must not be called from inside that sink's own callback.
void close_sink(std::uint64_t id);

// Restores the initial state (off, no sink, no levels, no fallback); for tests.
void reset_for_testing();

}  // namespace Zarn::Log
