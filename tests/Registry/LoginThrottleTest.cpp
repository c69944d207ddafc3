// The failed-login throttle: its window and table, and the login route that consults it.
#include <gtest/gtest.h>

#include "support/RegistryFixture.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;

namespace {

using Limits = LoginThrottleLimits;
constexpr std::int64_t kT0 = 1700000000;

class RegistryLoginThrottle : public RegistryFixture {
  protected:
    RegistryLoginThrottle() { add_user("bob", Role::Reader); }

    HttpResponse attempt(std::string_view name, std::string_view password, std::string_view address) {
        return call(
            Req("POST", "/api/v1/auth/login")
                .peer(address)
                .body(R"({"username":")" + std::string(name) + R"(","password":")" + std::string(password) + "\"}"));
    }
};

}  // namespace

TEST(RegistryLoginThrottleTable, RefusesAKeyForTheRestOfItsWindow) {
    LoginThrottle throttle;
    for (std::uint32_t failure = 1; failure < Limits::kMaxFailures; ++failure) {
        EXPECT_FALSE(throttle.record_failure("bob", "10.0.0.1", kT0 + failure).any());
        EXPECT_EQ(throttle.retry_after("bob", "10.0.0.1", kT0 + failure), 0);
    }
    const ThrottleStart started = throttle.record_failure("bob", "10.0.0.1", kT0 + 10);
    EXPECT_TRUE(started.name);
    EXPECT_TRUE(started.address);
    // The window opened with the first failure, at kT0 + 1.
    EXPECT_EQ(throttle.retry_after("bob", "", kT0 + 10), Limits::kWindowSeconds - 9);
    EXPECT_EQ(throttle.retry_after("alice", "10.0.0.1", kT0 + 100), Limits::kWindowSeconds - 99);
    EXPECT_EQ(throttle.retry_after("alice", "10.0.0.2", kT0 + 100), 0);
    EXPECT_EQ(throttle.retry_after("bob", "10.0.0.1", kT0 + 1 + Limits::kWindowSeconds), 0);

    // A success clears the name only; the address stays refused.
    throttle.clear_name("bob");
    EXPECT_EQ(throttle.retry_after("bob", "", kT0 + 10), 0);
    EXPECT_GT(throttle.retry_after("bob", "10.0.0.1", kT0 + 10), 0);

    // Empty names and addresses are no keys.
    for (std::uint32_t failure = 0; failure < 2 * Limits::kMaxFailures; ++failure) {
        EXPECT_FALSE(throttle.record_failure("", "", kT0).any());
    }
    EXPECT_EQ(throttle.retry_after("", "", kT0), 0);
}

TEST(RegistryLoginThrottleTable, ForgetsPassedWindowsFirstWhenFull) {
    LoginThrottle throttle;
    const auto refuse = [&](std::string_view name, std::int64_t now) {
        for (std::uint32_t failure = 0; failure < Limits::kMaxFailures; ++failure)
            (void)throttle.record_failure(name, "", now);
    };
    refuse("old", kT0);
    refuse("live", kT0 + Limits::kWindowSeconds);
    for (std::size_t key = 2; key < Limits::kMaxTrackedKeys; ++key) {
        (void)throttle.record_failure("name" + std::to_string(key), "", kT0 + Limits::kWindowSeconds + 1);
    }
    // The table is full: a new key makes "old", whose window has passed, go before any open one.
    (void)throttle.record_failure("newer", "", kT0 + Limits::kWindowSeconds + 2);
    EXPECT_GT(throttle.retry_after("live", "", kT0 + Limits::kWindowSeconds + 2), 0);
    // With every window open, the one that opened first goes.
    (void)throttle.record_failure("newest", "", kT0 + Limits::kWindowSeconds + 3);
    EXPECT_EQ(throttle.retry_after("live", "", kT0 + Limits::kWindowSeconds + 3), 0);
}

TEST_F(RegistryLoginThrottle, SixthFailureIsRefusedWithoutErasingTheAuditLog) {
    const std::size_t before = service->audits.size();
    for (std::uint32_t failure = 0; failure < Limits::kMaxFailures; ++failure) {
        EXPECT_EQ(attempt("bob", "wrong", "127.0.0.1").status, 401);
    }
    // One entry per denied login and one when the throttle started.
    ASSERT_EQ(service->audits.size(), before + Limits::kMaxFailures + 1);
    EXPECT_EQ(service->audits.back().action, "auth.throttle");
    EXPECT_EQ(service->audits.back().outcome, "throttled");
    EXPECT_EQ(service->audits.back().detail,
              "5 failed logins within 900 s: this name and address 127.0.0.1 refused for the rest of the window");

    for (const std::string_view password : {"wrong", "password1"}) {
        const HttpResponse refused = attempt("bob", password, "127.0.0.1");
        EXPECT_EQ(refused.status, 429);
        EXPECT_EQ(error_code(refused), "too_many_attempts");
        EXPECT_EQ(error_message(refused), "too many failed logins; try again later");
        ASSERT_TRUE(refused.headers.contains("Retry-After"));
        const std::int64_t wait = std::stoll(refused.headers.at("Retry-After"));
        EXPECT_GT(wait, Limits::kWindowSeconds - 60);
        EXPECT_LE(wait, Limits::kWindowSeconds);
    }
    // The name is refused from any address, the address for any name; neither leaves an entry.
    EXPECT_EQ(attempt("bob", "password1", "10.0.0.9").status, 429);
    EXPECT_EQ(attempt("admin", std::string(kAdminPassword), "127.0.0.1").status, 429);
    EXPECT_EQ(service->audits.size(), before + Limits::kMaxFailures + 1);
    EXPECT_EQ(attempt("admin", std::string(kAdminPassword), "10.0.0.9").status, 200);
}

TEST_F(RegistryLoginThrottle, SuccessClearsTheNamesCount) {
    for (std::uint32_t failure = 1; failure < Limits::kMaxFailures; ++failure) {
        EXPECT_EQ(attempt("bob", "wrong", "10.0.0." + std::to_string(failure)).status, 401);
    }
    EXPECT_EQ(attempt("bob", "password1", "10.0.0.99").status, 200);
    for (std::uint32_t failure = 1; failure < Limits::kMaxFailures; ++failure) {
        EXPECT_EQ(attempt("bob", "wrong", "10.0.1." + std::to_string(failure)).status, 401);
    }
    EXPECT_EQ(attempt("bob", "password1", "10.0.1.99").status, 200);
}
