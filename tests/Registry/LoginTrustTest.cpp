// Who proved itself for an account: device cookies, the addresses accounts logged in from, the key
// kept in the data directory, and the login route that records them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Registry/Credentials.hpp"
#include "support/RegistryFixture.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;

namespace {

namespace fs = std::filesystem;
using Limits = LoginTrustLimits;
constexpr std::int64_t kT0 = 1700000000;

TEST(RegistryLoginTrust, ADeviceCookieProvesItsAccountUntilItExpires) {
    LoginTrust trust;
    const auto cookie = trust.device_cookie("admin", kT0);
    ASSERT_TRUE(cookie) << cookie.error().message;
    ASSERT_TRUE(cookie->starts_with(fmt::format("{}.", kT0 + Limits::kDeviceSeconds))) << *cookie;
    std::string tampered = *cookie;
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    const std::string signature = cookie->substr(cookie->find('.'));
    LoginTrust other_key;
    struct Case {
        std::string_view what;
        const LoginTrust* trust;
        std::string cookie;
        std::string account;
        std::int64_t now;
        bool proven;
    };
    const std::vector<Case> cases = {
        {"its account, the day after", &trust, *cookie, "admin", kT0 + 86400, true},
        {"its account, its last second", &trust, *cookie, "admin", kT0 + Limits::kDeviceSeconds - 1, true},
        {"expired", &trust, *cookie, "admin", kT0 + Limits::kDeviceSeconds, false},
        {"another account", &trust, *cookie, "bob", kT0, false},
        {"an account that begins like it", &trust, *cookie, "admin2", kT0, false},
        {"a signature changed", &trust, tampered, "admin", kT0, false},
        {"a later expiry with its signature", &trust, fmt::format("{}{}", kT0 + 2 * Limits::kDeviceSeconds, signature),
         "admin", kT0, false},
        {"the expiry written otherwise", &trust, "0" + *cookie, "admin", kT0, false},
        {"signed with another key", &other_key, *cookie, "admin", kT0, false},
        {"no expiry", &trust, signature, "admin", kT0, false},
        {"no signature", &trust, fmt::format("{}", kT0 + 60), "admin", kT0, false},
        {"empty", &trust, "", "admin", kT0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.trust->device_proven(c.cookie, c.account, c.now), c.proven) << c.what;
    }
    // A key set later signs from then on: the cookies of the one before prove nothing.
    LoginTrust kept;
    kept.use_key(LoginTrust::random_key());
    const auto kept_cookie = kept.device_cookie("admin", kT0);
    ASSERT_TRUE(kept_cookie);
    kept.use_key(LoginTrust::random_key());
    EXPECT_FALSE(kept.device_proven(*kept_cookie, "admin", kT0));
}

// Fresh addresses, one for each n.
std::string fresh_address(std::size_t n) { return fmt::format("10.1.{}.{}", n / 256, n % 256); }

TEST(RegistryLoginTrust, AnAddressProvesItselfForItsAccountForAWhile) {
    LoginTrust trust;
    trust.remember("admin", "10.0.0.1", kT0);
    trust.remember("admin", "", kT0);  // no address: nothing to remember
    struct Case {
        std::string_view account;
        std::string_view address;
        std::int64_t now;
        bool proven;
    };
    for (const Case& c : std::vector<Case>{{"admin", "10.0.0.1", kT0 + 86400, true},
                                           {"admin", "10.0.0.1", kT0 + Limits::kAddressSeconds, false},
                                           {"bob", "10.0.0.1", kT0, false},
                                           {"admin", "10.0.0.2", kT0, false},
                                           {"admin", "", kT0, false}}) {
        EXPECT_EQ(trust.address_proven(c.account, c.address, c.now), c.proven) << c.account << " from " << c.address;
    }
    // A login again proves it for as long again; once its age has passed, a pair is forgotten by
    // the next login of any.
    trust.remember("admin", "10.0.0.1", kT0 + 2);
    EXPECT_TRUE(trust.address_proven("admin", "10.0.0.1", kT0 + 1 + Limits::kAddressSeconds));
    trust.remember("late", "10.2.0.1", kT0 + 2 + Limits::kAddressSeconds);
    EXPECT_FALSE(trust.address_proven("admin", "10.0.0.1", kT0 + 2));
    EXPECT_TRUE(trust.address_proven("late", "10.2.0.1", kT0 + 2 + Limits::kAddressSeconds));
}

// One account logging in from ever new addresses fills the table with its own pairs and then
// forgets its oldest, never the pairs of accounts holding fewer.
TEST(RegistryLoginTrust, AFullTableForgetsTheOldestPairOfTheAccountHoldingMost) {
    LoginTrust trust;
    trust.remember("dave", "127.0.0.8", kT0);
    trust.remember("bob", "10.0.0.9", kT0);
    trust.remember("bob", "10.0.0.10", kT0 + 1);
    trust.remember("reader", "10.0.0.1", kT0);
    // The reader also logs in from her own address now and then, which keeps it among her latest.
    constexpr std::size_t kFlood = Limits::kMaxAddresses + 200;
    for (std::size_t n = 0; n < kFlood; ++n) {
        trust.remember("reader", fresh_address(n), kT0 + 1 + static_cast<std::int64_t>(n));
        if (n % 1000 == 0) trust.remember("reader", "10.0.0.1", kT0 + 1 + static_cast<std::int64_t>(n));
    }
    // The table holds dave's pair, bob's two and the reader's own, and her latest fresh ones.
    const std::size_t first_kept = kFlood - (Limits::kMaxAddresses - 4);
    const std::int64_t now = kT0 + static_cast<std::int64_t>(kFlood);
    struct Case {
        std::string account;
        std::string address;
        bool proven;
    };
    const auto expect = [&](const LoginTrust& table, const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            EXPECT_EQ(table.address_proven(c.account, c.address, now), c.proven) << c.account << " from " << c.address;
        }
    };
    expect(trust, {{"dave", "127.0.0.8", true},
                   {"bob", "10.0.0.9", true},
                   {"bob", "10.0.0.10", true},
                   {"reader", "10.0.0.1", true},
                   {"reader", fresh_address(first_kept - 1), false},
                   {"reader", fresh_address(first_kept), true},
                   {"reader", fresh_address(kFlood - 1), true}});
    // A newcomer's pair takes the place of the reader's oldest.
    trust.remember("carol", "10.0.0.3", now);
    expect(trust, {{"carol", "10.0.0.3", true},
                   {"reader", fresh_address(first_kept), false},
                   {"reader", fresh_address(first_kept + 1), true},
                   {"dave", "127.0.0.8", true}});

    // Of two accounts holding as many, the one whose oldest pair is oldest gives, unless the new pair
    // is of the other: counted with it, that one holds most.
    LoginTrust even;
    for (std::size_t n = 0; n < Limits::kMaxAddresses / 2; ++n) {
        even.remember("early", fresh_address(n), kT0 + static_cast<std::int64_t>(n));
        even.remember("later", fresh_address(n), kT0 + 1 + static_cast<std::int64_t>(n));
    }
    even.remember("later", "10.0.0.2", now);
    expect(even, {{"later", "10.0.0.2", true}, {"later", fresh_address(0), false}, {"early", fresh_address(0), true}});
    even.remember("carol", "10.0.0.3", now);
    expect(even, {{"carol", "10.0.0.3", true}, {"early", fresh_address(0), false}, {"later", fresh_address(1), true}});
    even.remember("carol", "10.0.0.4", now);
    expect(even, {{"carol", "10.0.0.4", true}, {"later", fresh_address(1), false}, {"early", fresh_address(1), true}});
}

class RegistryLoginTrustRoute : public RegistryFixture {
  protected:
    RegistryLoginTrustRoute() { add_user("bob", Role::Reader); }

    static Req login_request(std::string_view name, std::string_view password, std::string_view address) {
        Req request("POST", "/api/v1/auth/login");
        request.peer(address).body(fmt::format(R"({{"username":"{}","password":"{}"}})", name, password));
        return request;
    }
    // What the costly queue is told of a login of `name` from `address`, with `device` as its cookie.
    CostlyClaim claim(std::string_view name, std::string_view address, std::string_view device = {}) {
        Req request = login_request(name, "?", address);
        if (!device.empty()) request.cookie(kDeviceCookie, device);
        return Detail::login_claim(request, address, service->login_trust, now_epoch_seconds());
    }
};

TEST_F(RegistryLoginTrustRoute, ASuccessfulLoginProvesItsDeviceAndAddressAndAFailedOneNothing) {
    EXPECT_EQ(call(login_request("bob", "wrong-password", "10.0.0.3")).status, 401);
    EXPECT_FALSE(claim("bob", "10.0.0.3").proven) << "a failed login";

    const HttpResponse answer = call(login_request("bob", "password1", "10.0.0.1"));
    ASSERT_EQ(answer.status, 200) << answer.body;
    ASSERT_EQ(answer.set_cookies.size(), 2u);
    const std::string& set = answer.set_cookies[1];
    const std::string expected_tail =
        fmt::format("; HttpOnly; SameSite=Strict; Path=/api/v1/auth/login; Max-Age={}", Limits::kDeviceSeconds);
    ASSERT_TRUE(set.starts_with("qel_device=") && set.ends_with(expected_tail)) << set;
    const std::string device = set.substr(11, set.size() - 11 - expected_tail.size());

    const CostlyClaim from_address = claim("bob", "10.0.0.1");
    EXPECT_EQ(from_address.account, "bob");
    EXPECT_TRUE(from_address.proven) << "the address it logged in from";
    EXPECT_TRUE(claim("bob", "10.9.9.9", device).proven) << "its device from anywhere";
    EXPECT_FALSE(claim("bob", "10.9.9.9").proven) << "another address without the device";
    EXPECT_FALSE(claim("admin", "10.0.0.1", device).proven) << "another account from its address and device";
}

TEST_F(RegistryLoginTrustRoute, AProvenSenderIsStillCountedByTheThrottle) {
    ASSERT_EQ(call(login_request("bob", "password1", "10.0.0.1")).status, 200);
    for (std::uint32_t failure = 0; failure < LoginThrottleLimits::kMaxFailures; ++failure) {
        EXPECT_EQ(call(login_request("bob", "wrong-password", "10.0.0.1")).status, 401);
    }
    EXPECT_EQ(call(login_request("bob", "password1", "10.0.0.1")).status, 429);
}

// A registry opened to serve on `config`, as the program opens it.
std::unique_ptr<RegistryService> serve_registry(const RegistryConfig& config) {
    auto listener = bind_http_listener("127.0.0.1", 0);
    EXPECT_TRUE(listener) << listener.error().message;
    auto opened = RegistryService::open(config, std::move(*listener));
    EXPECT_TRUE(opened) << opened.error().message;
    return std::move(*opened);
}

// A serving start keeps the key in the data directory, readable by its owner alone: a restart keeps
// the devices proven; a key file of another form is made anew.
TEST(RegistryLoginTrustKey, AServingStartKeepsItsKeyPrivateAcrossRestarts) {
    Zarn::FileSystem::TempDir dir("login_trust_");
    RegistryConfig config;
    config.data_dir = dir.path() / "data";
    const auto serve = [&config] { return serve_registry(config); };
    std::string device;
    {
        const auto service = serve();
        device = service->login_trust.device_cookie("admin", kT0).value();
    }
    struct stat status {};
    ASSERT_EQ(::stat((config.data_dir / "device-cookie.key").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(serve()->login_trust.device_proven(device, "admin", kT0)) << "after a restart";

    std::ofstream(config.data_dir / "device-cookie.key") << "not a key\n";
    {
        const auto service = serve();
        EXPECT_FALSE(service->login_trust.device_proven(device, "admin", kT0)) << "with a key made anew";
        device = service->login_trust.device_cookie("admin", kT0).value();
    }
    EXPECT_TRUE(serve()->login_trust.device_proven(device, "admin", kT0)) << "the key made anew, after a restart";
}

// A key that other local users may read (copied in with the usual umask, say) is kept and used, and
// the start warns of it as of the document and the directory: whoever reads it can prove any device.
TEST(RegistryLoginTrustKey, AStartWarnsOfAKeyOthersMayRead) {
    Zarn::FileSystem::TempDir dir("login_trust_");
    RegistryConfig config;
    config.data_dir = dir.path() / "data";
    const fs::path key = config.data_dir / "device-cookie.key";
    const auto serve = [&config] { return serve_registry(config); };
    std::string device;
    {
        const auto service = serve();
        EXPECT_EQ(service->permission_warnings(), std::vector<std::string>{});
        device = service->login_trust.device_cookie("admin", kT0).value();
    }
    fs::permissions(key, fs::perms(0644));
    const auto service = serve();
    EXPECT_TRUE(service->login_trust.device_proven(device, "admin", kT0)) << "the key is kept";
    EXPECT_EQ(service->permission_warnings(),
              std::vector<std::string>{fmt::format("device cookie key '{}' has mode 0644: other local users may read "
                                                   "the key that signs device cookies; restrict it to its owner "
                                                   "(chmod go-rwx)",
                                                   key.string())});
}

}  // namespace
