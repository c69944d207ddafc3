// Logging: filtering before formatting, guarded delivery, fallback and sink closing.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Zarn/Log/Log.hpp"

namespace {

// Counts runs of the Counted formatter, which lets a test prove that a filtered message was never
// formatted.
std::atomic<int> g_formatted{0};

struct Counted {};

// Global because the fallback is a plain function without captures. It has no lock, so tests that
// install record_fallback must log from one thread.
std::vector<std::string> g_fallback_texts;
void record_fallback(std::string_view text) { g_fallback_texts.emplace_back(text); }

// Owns copies of the category and message, so a test can inspect them after the sink callback has
// returned.
struct Delivered {
    Zarn::Log::Level level;
    std::string category;
    std::string message;
};

// Logging state is shared by the whole process, so it is reset before each test and again after
// it. The second reset matters because sinks capture locals of the test body by reference, and
// those are gone by then.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Zarn::Log::reset_for_testing();
        g_formatted = 0;
        g_fallback_texts.clear();
    }
    void TearDown() override { Zarn::Log::reset_for_testing(); }

    // The vector must outlive the sink, which holds a reference to it. The returned id is what
    // close_sink takes.
    std::uint64_t capture_into(std::vector<Delivered>& out) {
        return Zarn::Log::register_sink([&out](auto level, auto category, auto message, const auto&) {
            out.push_back({level, std::string(category), std::string(message)});
        });
    }
};

}  // namespace

// The specialisation stands outside the unnamed namespace because it has to be declared in a
// namespace enclosing fmt's own template. Inheriting the string_view formatter supplies the
// parsing of the format spec.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    auto format(const Counted&, fmt::format_context& context) const {
        ++g_formatted;
        return fmt::formatter<std::string_view>::format("counted", context);
    }
};

using Zarn::Log::Level;

// Right after a reset even a Warning with a sink in place is dropped, and the counter staying at 0
// shows that filtering happens before the arguments are formatted.
TEST_F(LogTest, InitialStateFiltersEverythingWithoutFormatting) {
    std::vector<Delivered> seen;
    capture_into(seen);
    EXPECT_FALSE(Zarn::Log::enabled(Level::Debug, "FileSystem"));
    Zarn::Log::log(Level::Warning, "FileSystem", "value {}", Counted{});
    EXPECT_EQ(g_formatted, 0);
    EXPECT_TRUE(seen.empty());
}

// Off works as a threshold, not as a level for messages: it is refused even where the minimum and
// the category are both at Trace. The Debug check shows that the logger was really open.
TEST_F(LogTest, OffNeverPasses) {
    Zarn::Log::set_enabled(true);
    Zarn::Log::set_min_level(Level::Trace);
    Zarn::Log::set_category_level("Fetch", Level::Trace);
    EXPECT_FALSE(Zarn::Log::enabled(Level::Off, "Fetch"));
    EXPECT_FALSE(Zarn::Log::enabled(Level::Off, "Other"));
    EXPECT_TRUE(Zarn::Log::enabled(Level::Debug, "Other"));
}

// A category's level replaces the minimum in both directions. Fetch at Debug lets through what
// Warning would stop, and Process at Off stops even a Warning. Names match by exact case, so
// "fetch" falls back to the minimum and its Debug message is dropped.
TEST_F(LogTest, CategoryLevelsOverrideTheMinimumExactly) {
    std::vector<Delivered> seen;
    capture_into(seen);
    Zarn::Log::set_enabled(true);
    Zarn::Log::set_min_level(Level::Warning);
    Zarn::Log::set_category_level("Fetch", Level::Debug);
    Zarn::Log::set_category_level("Process", Level::Off);
    Zarn::Log::log(Level::Debug, "Fetch", "fetch {}", 1);
    Zarn::Log::log(Level::Info, "Process", "process {}", 2);
    Zarn::Log::log(Level::Warning, "Process", "process {}", 3);
    Zarn::Log::log(Level::Debug, "fetch", "lowercase {}", 4);
    Zarn::Log::log(Level::Warning, "FileSystem", "fs {}", 5);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, "fetch 1");
    EXPECT_EQ(seen[0].category, "Fetch");
    EXPECT_EQ(seen[1].message, "fs 5");

    Zarn::Log::clear_category_levels();
    EXPECT_FALSE(Zarn::Log::enabled(Level::Debug, "Fetch"));
}

// A message logged from inside the sink is formatted and handed to the fallback instead of
// re-entering the same sink, which would recurse without end. It adds one to the diverted count.
TEST_F(LogTest, SinkLoggingFromItsOwnCallbackIsDiverted) {
    Zarn::Log::set_enabled(true);
    Zarn::Log::set_fallback(record_fallback);
    std::vector<std::string> seen;
    Zarn::Log::register_sink([&](auto, auto, auto message, const auto&) {
        seen.emplace_back(message);
        Zarn::Log::log(Level::Info, "Inner", "inner {}", 7);
    });
    const auto before = Zarn::Log::diverted_count();
    Zarn::Log::log(Level::Info, "Outer", "outer");
    EXPECT_EQ(seen, std::vector<std::string>{"outer"});
    EXPECT_EQ(Zarn::Log::diverted_count(), before + 1);
    EXPECT_EQ(g_fallback_texts, std::vector<std::string>{"inner 7"});
}

TEST_F(LogTest, NinthNestedDeliveryIsDiverted) {
    Zarn::Log::set_enabled(true);
    std::vector<Delivered> seen;
    capture_into(seen);
    // Eight other registrations on this thread's active list stand for eight deliveries in
    // progress. None of them is the real sink, so the depth alone causes the diversion.
    auto& active = Zarn::Log::Detail::active_registrations_tls();
    Zarn::Log::Detail::SinkRegistration others[8];
    for (auto& other : others) active.push_back(&other);
    Zarn::Log::log(Level::Info, "Any", "ninth");
    // The list holds pointers to locals and would also keep the next message diverted, so it is
    // emptied before logging again.
    active.clear();
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(Zarn::Log::diverted_count(), 1u);
    Zarn::Log::log(Level::Info, "Any", "free again");
    EXPECT_EQ(seen.size(), 1u);
}

// No sink, an empty callback and a closed sink each lose the message silently. The diverted count
// stays 0 because it covers messages sent to the fallback, not those that had nowhere to go.
TEST_F(LogTest, UndeliverableMessagesAreDroppedUncounted) {
    Zarn::Log::set_enabled(true);
    Zarn::Log::log(Level::Info, "Any", "no sink");
    const auto id = Zarn::Log::register_sink({});
    Zarn::Log::log(Level::Info, "Any", "empty callback");
    Zarn::Log::close_sink(id);
    std::vector<Delivered> seen;
    Zarn::Log::close_sink(capture_into(seen));
    Zarn::Log::log(Level::Info, "Any", "closed");
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(Zarn::Log::diverted_count(), 0u);
}

TEST_F(LogTest, ThrowingSinkRestoresStateAndCanBeClosed) {
    Zarn::Log::set_enabled(true);
    const auto id = Zarn::Log::register_sink([](auto, auto, auto, const auto&) { throw std::runtime_error("sink"); });
    EXPECT_THROW(Zarn::Log::log(Level::Info, "Any", "boom"), std::runtime_error);
    // The exception reaches the caller of log, but the thread's active list and the sink's
    // in_flight count must be unwound on the way. A leftover entry would divert later messages.
    EXPECT_TRUE(Zarn::Log::Detail::active_registrations_tls().empty());
    EXPECT_EQ(Zarn::Log::Detail::state().current->in_flight.load(), 0u);
    EXPECT_NO_THROW(Zarn::Log::log_nothrow(Level::Info, "Any", "swallowed"));
    Zarn::Log::close_sink(id);  // would hang if in_flight had leaked
}

// Sinks come and go, and category levels change, while three threads log. Messages that fall
// between two sinks are dropped, so the number delivered depends on timing and is not checked;
// what must hold is that nothing is diverted and nothing hangs.
TEST_F(LogTest, StressRegisterCloseAndLogAtOnce) {
    Zarn::Log::set_enabled(true);
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t) {
        loggers.emplace_back([&] {
            for (int i = 0; i < 5000 && !stop; ++i) Zarn::Log::log(Level::Info, "Stress", "message {}", i);
        });
    }
    for (int round = 0; round < 200; ++round) {
        const auto id = Zarn::Log::register_sink([&](auto, auto, auto message, const auto&) {
            // Looking at the text makes the callback touch the message memory while other threads
            // are logging.
            if (message.starts_with("message")) delivered.fetch_add(1);
        });
        if (round % 2 == 0)
            Zarn::Log::set_category_level("Stress", Level::Debug);
        else
            Zarn::Log::clear_category_levels();
        Zarn::Log::close_sink(id);
    }
    // Set before joining so that loggers with messages left quit early. The joins must come before
    // the captured locals go out of scope.
    stop = true;
    for (auto& logger : loggers) logger.join();
    EXPECT_EQ(Zarn::Log::diverted_count(), 0u);
}
