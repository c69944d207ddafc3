// The system clock instance and the manual clock.
#include <gtest/gtest.h>

#include <thread>

#include "Zarn/Time/MonotonicClock.hpp"

using namespace std::chrono_literals;
using Zarn::Time::ManualClock;
using Zarn::Time::SystemMonotonicClock;

TEST(TimeClock, SystemInstanceIsOneObjectOnEveryThread) {
    const void* here = &SystemMonotonicClock::instance();
    const void* there = nullptr;
    // The join has to come before the comparison: it ends the thread that writes to there, so the
    // read cannot race with it.
    std::thread([&] { there = &SystemMonotonicClock::instance(); }).join();
    EXPECT_EQ(here, there);
    const auto first = SystemMonotonicClock::instance().now();
    // Two readings may be equal, so only going backwards counts as a failure.
    EXPECT_LE(first, SystemMonotonicClock::instance().now());
}

TEST(TimeClock, ManualClockReturnsExactlyTheLastValueSet) {
    ManualClock clock;
    const auto point = std::chrono::steady_clock::time_point(123456789ns);
    clock.set(point);
    EXPECT_EQ(clock.now(), point);
    // Reading twice shows that now() itself does not move the clock.
    EXPECT_EQ(clock.now(), point);
    clock.advance(5ms);
    EXPECT_EQ(clock.now(), point + 5ms);
}
