// The failed-login throttle: its window and tables, the client that a trusted proxy names, and the
// login route that consults them.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "support/RegistryFixture.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;

namespace {

using Limits = LoginThrottleLimits;
// The table tests pass the time in themselves, so windows can be crossed without waiting. The
// route tests run on the real clock.
constexpr std::int64_t kT0 = 1700000000;

// Drives the login route with a real service, whereas the tests named RegistryLoginThrottleTable
// call the classes directly.
class RegistryLoginThrottle : public RegistryFixture {
  protected:
    RegistryLoginThrottle() { add_user("bob", Role::Reader); }

    // Name and password are pasted into the JSON unescaped, so they must hold no quotes or
    // backslashes. The peer address is what the throttle counts by unless a trusted proxy forwards
    // another.
    static Req login_request(std::string_view name, std::string_view password, std::string_view address) {
        Req request("POST", "/api/v1/auth/login");
        request.peer(address).body(R"({"username":")" + std::string(name) + R"(","password":")" +
                                   std::string(password) + "\"}");
        return request;
    }

    HttpResponse attempt(std::string_view name, std::string_view password, std::string_view address) {
        return call(login_request(name, password, address));
    }
};

}  // namespace

// Follows one pair of name and address through its window: below the limit, refused, expired, and
// cleared by a success.
TEST(RegistryLoginThrottleTable, RefusesAPairForTheRestOfItsWindow) {
    LoginThrottle throttle;
    // Stops one short of the limit: with five allowed, failures one to four at kT0 + 1 to kT0 + 4
    // refuse nothing.
    for (std::uint32_t failure = 1; failure < Limits::kMaxFailures; ++failure) {
        EXPECT_FALSE(throttle.record_failure("bob", "10.0.0.1", kT0 + failure).any());
        EXPECT_EQ(throttle.retry_after("bob", "10.0.0.1", kT0 + failure), 0);
    }
    // The fifth failure starts the refusal of the pair. The address has five failures too, but its
    // own limit is higher, so only the pair flag is set.
    const ThrottleStart started = throttle.record_failure("bob", "10.0.0.1", kT0 + 10);
    EXPECT_TRUE(started.pair);
    EXPECT_FALSE(started.address);
    // The window opened with the first failure, at kT0 + 1.
    EXPECT_EQ(throttle.retry_after("bob", "10.0.0.1", kT0 + 10), Limits::kWindowSeconds - 9);
    // Neither the name from another address nor another name from this address is refused.
    EXPECT_EQ(throttle.retry_after("bob", "10.0.0.2", kT0 + 100), 0);
    EXPECT_EQ(throttle.retry_after("alice", "10.0.0.1", kT0 + 100), 0);
    // The end of the window is exclusive: opened at kT0 + 1, it no longer refuses at exactly kT0 +
    // 1 + kWindowSeconds.
    EXPECT_EQ(throttle.retry_after("bob", "10.0.0.1", kT0 + 1 + Limits::kWindowSeconds), 0);

    // A success clears its pair.
    throttle.record_success("bob", "10.0.0.1");
    // Asked for a moment inside the old window, so the zero comes from the success and not from
    // the passing of time.
    EXPECT_EQ(throttle.retry_after("bob", "10.0.0.1", kT0 + 10), 0);

    // Without an address nothing is counted: a name alone is no key.
    for (std::uint32_t failure = 0; failure < 2 * Limits::kMaxAddressFailures; ++failure) {
        EXPECT_FALSE(throttle.record_failure("carol", "", kT0).any());
    }
    EXPECT_EQ(throttle.retry_after("carol", "", kT0), 0);
    // The failures without an address must not have been stored under the name and then held
    // against it elsewhere.
    EXPECT_EQ(throttle.retry_after("carol", "10.0.0.3", kT0), 0);
}

TEST(RegistryLoginThrottleTable, RefusesAnAddressThatTriesManyNames) {
    LoginThrottle throttle;
    // Every failure uses a new name, so each pair stays at one failure and only the count of the
    // address grows.
    for (std::uint32_t failure = 1; failure < Limits::kMaxAddressFailures; ++failure) {
        EXPECT_FALSE(throttle.record_failure("name" + std::to_string(failure), "10.0.0.1", kT0).any());
    }
    EXPECT_EQ(throttle.retry_after("anyone", "10.0.0.1", kT0), 0);
    // Failure number kMaxAddressFailures starts the refusal of the address, while the pair with
    // "last" has failed only once.
    const ThrottleStart started = throttle.record_failure("last", "10.0.0.1", kT0 + 5);
    EXPECT_FALSE(started.pair);
    EXPECT_TRUE(started.address);
    // "anyone" has never failed, yet is refused. The window opened at kT0 with the first name, so
    // five seconds of it are spent.
    EXPECT_EQ(throttle.retry_after("anyone", "10.0.0.1", kT0 + 5), Limits::kWindowSeconds - 5);
    EXPECT_EQ(throttle.retry_after("anyone", "10.0.0.2", kT0 + 5), 0);
    // A success on one's own account does not buy the address more guesses.
    throttle.record_success("anyone", "10.0.0.1");
    EXPECT_GT(throttle.retry_after("anyone", "10.0.0.1", kT0 + 5), 0);
}

TEST(RegistryLoginThrottleTable, ForgetsPassedWindowsFirstWhenFull) {
    LoginThrottle throttle;
    // Brings one pair to refusal with failures at a single moment. The address stays below its own
    // limit, so what retry_after later reports is the state of the pair.
    const auto refuse = [&](std::string_view address, std::int64_t now) {
        for (std::uint32_t failure = 0; failure < Limits::kMaxFailures; ++failure)
            (void)throttle.record_failure("bob", address, now);
    };
    refuse("old", kT0);
    // Opens at the very second the windows of "old" end, so from here on "old" is stale and "live"
    // is refused.
    refuse("live", kT0 + Limits::kWindowSeconds);
    // Starts at 2 because "old" and "live" already hold two keys. Each new address adds one entry
    // to the table of pairs and one to that of addresses.
    for (std::size_t key = 2; key < Limits::kMaxTrackedKeys; ++key) {
        (void)throttle.record_failure("bob", "address" + std::to_string(key), kT0 + Limits::kWindowSeconds + 1);
    }
    // Both tables are full: a new key makes "old", whose windows have passed, go before any open one.
    (void)throttle.record_failure("bob", "newer", kT0 + Limits::kWindowSeconds + 2);
    // The window of "live" is older than those of the filler keys. Evicting by age alone, without
    // looking for passed windows first, would have freed it.
    EXPECT_GT(throttle.retry_after("bob", "live", kT0 + Limits::kWindowSeconds + 2), 0);
    // With every window open, failures from elsewhere do not set the refused "live" free: a key that
    // refuses nobody goes before it, though its window opened later.
    const std::int64_t later = kT0 + Limits::kWindowSeconds + 3;
    (void)throttle.record_failure("bob", "newest", later);
    EXPECT_GT(throttle.retry_after("bob", "live", later), 0);
}

TEST(RegistryLoginThrottleTable, TrustedProxyNamesTheClientInXForwardedFor) {
    TrustedProxies proxies;
    ASSERT_TRUE(proxies.add("10.0.0.254"));
    ASSERT_TRUE(proxies.add("10.0.0.253"));
    constexpr std::string_view kProxy = "10.0.0.254";
    const struct {
        std::string_view peer;
        std::optional<std::string_view> header;
        std::string_view client;
    } cases[] = {
        {kProxy, "192.0.2.7", "192.0.2.7"},
        // Several hops: the rightmost entry is the one the trusted proxy wrote.
        {kProxy, "198.51.100.1, 203.0.113.9, 192.0.2.7", "192.0.2.7"},
        {kProxy, " 192.0.2.7\t", "192.0.2.7"},
        {kProxy, "198.51.100.1,192.0.2.7", "192.0.2.7"},
        // Chained trusted hops are passed over; entries left of the client's are never read.
        {kProxy, "junk, 192.0.2.7, 10.0.0.253", "192.0.2.7"},
        {kProxy, "::1, 192.0.2.7, 10.0.0.253 ,10.0.0.254", "192.0.2.7"},
        // Nothing but trusted proxies, an empty header, or junk where the walk reads: the peer.
        {kProxy, "10.0.0.253, 10.0.0.254", kProxy},
        {kProxy, "", kProxy},
        {kProxy, " , ", kProxy},
        {kProxy, "192.0.2.7,", kProxy},
        {kProxy, "not-an-address", kProxy},
        {kProxy, "2001:db8::7", kProxy},
        {kProxy, "192.0.2.7, 2001:db8::7", kProxy},
        {kProxy, "192.0.2.7:51234", kProxy},
        {kProxy, "192.0.2.007", kProxy},
        {kProxy, "192.0.2.7, junk, 10.0.0.253", kProxy},
        {kProxy, std::nullopt, kProxy},
        // From a peer that is no trusted proxy the header changes nothing.
        {"192.0.2.50", "192.0.2.7", "192.0.2.50"},
        {"192.0.2.50", "10.0.0.254", "192.0.2.50"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + " / " + std::string(c.header.value_or("(no header)")));
        EXPECT_EQ(proxies.client_address(c.peer, c.header), c.client);
    }
    // Without trusted proxies nobody's header counts.
    EXPECT_EQ(TrustedProxies().client_address(kProxy, "192.0.2.7"), kProxy);
}

// One spelling per address matters because the peer is matched against these entries: leading
// zeros, short forms, ports, prefixes and spaces are all refused.
TEST(RegistryLoginThrottleTable, TrustedProxiesAreDottedQuadIpv4Only) {
    for (const std::string_view accepted : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.1.2.3"}) {
        EXPECT_TRUE(TrustedProxies().add(accepted)) << accepted;
    }
    // The last text is given an explicit length of 10 so that its trailing NUL is part of the
    // view. Built from the literal alone, it would end before the NUL and be a valid address.
    const std::string_view refused_texts[] = {
        "",           "localhost", "::1",       "127.0.0.1:80", " 127.0.0.1",
        "127.0.0.01", "127.1",     "256.0.0.1", "127.0.0.1/8",  std::string_view("127.0.0.1\0", 10)};
    for (const std::string_view refused : refused_texts) {
        TrustedProxies proxies;
        EXPECT_FALSE(proxies.add(refused)) << refused;
        // A refused text must leave nothing behind, or the set would no longer count as empty.
        EXPECT_TRUE(proxies.empty());
    }
}

TEST_F(RegistryLoginThrottle, BehindATrustedProxyEachClientIsCountedAlone) {
    // Changed on the open service, before the first request: the route consults this set when it
    // picks the address to count.
    ASSERT_TRUE(service->config.trusted_proxies.add("10.0.0.254"));
    // The peer is the proxy in every request, so clients can be told apart by the forwarded header
    // only.
    const auto through_proxy = [&](std::string_view forwarded_for, std::string_view password) {
        Req request = login_request("admin", password, "10.0.0.254");
        request.header("x-forwarded-for", forwarded_for);
        return call(request);
    };
    // The first five attempts are answered 401 and the other 25 are refused with 429.
    for (std::uint32_t failure = 0; failure < 30; ++failure) {
        EXPECT_EQ(through_proxy("192.0.2.7", "wrong").status, failure < Limits::kMaxFailures ? 401 : 429);
    }
    // The right password doesn't lift a refusal.
    EXPECT_EQ(through_proxy("192.0.2.7", kAdminPassword).status, 429);
    // Same name and same proxy, another client. Were failures counted against the proxy's address,
    // this login would be refused as well.
    EXPECT_EQ(through_proxy("192.0.2.8", kAdminPassword).status, 200);
    EXPECT_EQ(service->audits.back().action, "auth.login");
    // Finds the first entry with this action by searching on the member. It isn't the last entry,
    // since the successful login came after it.
    const auto throttled = std::ranges::find(service->audits, std::string("auth.throttle"), &AuditEntry::action);
    ASSERT_NE(throttled, service->audits.end());
    EXPECT_EQ(throttled->detail,
              "5 failed logins within 900 s: this name refused from address 192.0.2.7 for the rest of the window");

    // A peer that is no trusted proxy cannot pose as another client, nor escape its own count.
    for (std::uint32_t failure = 0; failure < Limits::kMaxFailures; ++failure) {
        Req request = login_request("admin", "wrong", "10.0.0.9");
        request.header("x-forwarded-for", "192.0.2." + std::to_string(100 + failure));
        EXPECT_EQ(call(request).status, 401);
    }
    // The header differs from all those before and the password is right, yet the login is
    // refused: all five failures were counted against the peer 10.0.0.9.
    Req request = login_request("admin", kAdminPassword, "10.0.0.9");
    request.header("x-forwarded-for", "192.0.2.200");
    EXPECT_EQ(call(request).status, 429);
}

TEST_F(RegistryLoginThrottle, SixthFailureIsRefusedWithoutErasingTheAuditLog) {
    // Entries are counted from here, as the fixture's set-up may already have written some.
    const std::size_t before = service->audits.size();
    for (std::uint32_t failure = 0; failure < Limits::kMaxFailures; ++failure) {
        // The fifth failure starts the throttle but is itself still answered 401. The refusal
        // begins with the next attempt.
        EXPECT_EQ(attempt("bob", "wrong", "127.0.0.1").status, 401);
    }
    // One entry per denied login and one when the throttle started.
    ASSERT_EQ(service->audits.size(), before + Limits::kMaxFailures + 1);
    EXPECT_EQ(service->audits.back().action, "auth.throttle");
    EXPECT_EQ(service->audits.back().outcome, "throttled");
    EXPECT_EQ(service->audits.back().detail,
              "5 failed logins within 900 s: this name refused from address 127.0.0.1 for the rest of the window");

    // A wrong and a right password get the same refusal, so the answer doesn't tell whether a
    // guess was correct.
    for (const std::string_view password : {"wrong", "password1"}) {
        const HttpResponse refused = attempt("bob", password, "127.0.0.1");
        EXPECT_EQ(refused.status, 429);
        EXPECT_EQ(error_code(refused), "too_many_attempts");
        ASSERT_TRUE(refused.headers.contains("Retry-After"));
        const std::int64_t wait = std::stoll(refused.headers.at("Retry-After"));
        // The route uses the real clock, so some of the window has passed by now. The bounds allow
        // up to a minute for the attempts above.
        EXPECT_GT(wait, Limits::kWindowSeconds - 60);
        EXPECT_LE(wait, Limits::kWindowSeconds);
        EXPECT_EQ(error_message(refused), fmt::format("too many failed logins; try again in {} seconds", wait));
    }
    // Refusals leave no entry; the name from another address and another name from this one pass.
    EXPECT_EQ(service->audits.size(), before + Limits::kMaxFailures + 1);
    EXPECT_EQ(attempt("bob", "password1", "10.0.0.9").status, 200);
    // Five failures refuse only bob's pair. The address as a whole is refused at twenty.
    EXPECT_EQ(attempt("admin", std::string(kAdminPassword), "127.0.0.1").status, 200);
}

TEST_F(RegistryLoginThrottle, FailuresFromOtherAddressesNeverLockAUserOut) {
    // Each address uses up its own attempts on the same account. The second still gets its full
    // five 401 answers, which shows that the first address's failures aren't shared.
    for (int address = 1; address <= 2; ++address) {
        for (std::uint32_t failure = 0; failure < Limits::kMaxFailures; ++failure) {
            EXPECT_EQ(attempt("admin", "wrong", "10.0.0." + std::to_string(address)).status, 401);
        }
        EXPECT_EQ(attempt("admin", std::string(kAdminPassword), "10.0.0." + std::to_string(address)).status, 429);
    }
    // The account has ten failures by now, but none from this address.
    EXPECT_EQ(attempt("admin", std::string(kAdminPassword), "127.0.0.1").status, 200);
}

TEST_F(RegistryLoginThrottle, SuccessClearsThePairsCount) {
    // Three rounds of four failures make twelve, well past the five allowed to a pair, so later
    // rounds pass only if each success resets the count. Successes don't reset the address, and
    // twelve stays below its limit of twenty.
    for (int round = 0; round < 3; ++round) {
        for (std::uint32_t failure = 1; failure < Limits::kMaxFailures; ++failure) {
            EXPECT_EQ(attempt("bob", "wrong", "10.0.0.1").status, 401);
        }
        EXPECT_EQ(attempt("bob", "password1", "10.0.0.1").status, 200);
    }
}

TEST_F(RegistryLoginThrottle, AnAddressTryingManyNamesIsRefused) {
    const std::size_t before = service->audits.size();
    // A new name each time keeps every pair at one failure, so the refusal can come only from the
    // count of the address.
    for (std::uint32_t failure = 0; failure < Limits::kMaxAddressFailures; ++failure) {
        EXPECT_EQ(attempt("user" + std::to_string(failure), "wrong", "10.0.0.7").status, 401);
    }
    // Twenty denied logins and one entry for the start of the throttle.
    ASSERT_EQ(service->audits.size(), before + Limits::kMaxAddressFailures + 1);
    // Unlike the text for a pair, this one speaks of the address alone, since every name from it
    // is refused.
    EXPECT_EQ(service->audits.back().detail,
              "20 failed logins within 900 s: address 10.0.0.7 refused for the rest of the window");
    EXPECT_EQ(attempt("admin", std::string(kAdminPassword), "10.0.0.7").status, 429);
    EXPECT_EQ(attempt("admin", std::string(kAdminPassword), "10.0.0.8").status, 200);
}

TEST_F(RegistryLoginThrottle, LoginFromAnotherOriginIsRefusedBeforeItCounts) {
    // A missing Origin passes, with or without a Host. One that is present must agree with the
    // Host, port included, whichever of the two schemes it has. An Origin with no Host to compare
    // it with is refused, and so is the literal "null", which browsers send for opaque origins.
    const struct {
        std::optional<std::string_view> origin;
        std::optional<std::string_view> host;
        int status;
    } cases[] = {
        {std::nullopt, std::nullopt, 200},
        {std::nullopt, "127.0.0.1:8080", 200},
        {"http://127.0.0.1:8080", "127.0.0.1:8080", 200},
        {"https://registry.example.org", "registry.example.org", 200},
        {"https://evil.example", "127.0.0.1:8080", 403},
        {"http://127.0.0.1:9090", "127.0.0.1:8080", 403},
        {"null", "127.0.0.1:8080", 403},
        {"http://127.0.0.1:8080", std::nullopt, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.origin.value_or("(no origin)")) + " / " + std::string(c.host.value_or("(no host)")));
        // The password is right in every case, so a 403 can come only from the check of the
        // origin.
        Req request = login_request("bob", "password1", "10.0.0.1");
        // What a page sends to avoid a preflight.
        request.header("content-type", "text/plain");
        // The header is left out altogether when the case has none, which the route treats
        // differently from one that doesn't match.
        if (c.origin) request.header("origin", *c.origin);
        if (c.host) request.header("host", *c.host);
        const HttpResponse answer = call(request);
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(error_code(answer), "csrf_failed");
            EXPECT_EQ(error_message(answer), "login from another origin refused");
        }
    }
    // A foreign page cannot use up its visitor's attempts: refused logins are neither counted nor audited.
    const std::size_t before = service->audits.size();
    // Twice the address limit, so had these attempts been counted, both the pair and the address
    // would be refused by the end.
    for (std::uint32_t failure = 0; failure < 2 * Limits::kMaxAddressFailures; ++failure) {
        Req request = login_request("bob", "wrong", "10.0.0.1");
        request.header("origin", "https://evil.example").header("host", "127.0.0.1:8080");
        // The password is wrong, yet the answer is 403 and not 401: the origin is checked before
        // the password is judged.
        EXPECT_EQ(call(request).status, 403);
    }
    EXPECT_EQ(service->audits.size(), before);
    // A login from the same address still succeeds, which shows that neither count was touched.
    EXPECT_EQ(attempt("bob", "password1", "10.0.0.1").status, 200);
}
