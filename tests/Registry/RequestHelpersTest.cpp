// Request helpers: paging numbers, package names and the one privilege rule behind every access check.
#include <gtest/gtest.h>

#include "Registry/RequestHelpers.hpp"
#include "support/RegistryFixture.hpp"

using namespace Zarn::Build::Registry;
using namespace Zarn::Build::Registry::Detail;
using ZarnTest::error_message;

// The limit is inclusive and the whole text must be digits. With a maximum of 500, "500" passes
// and "501" does not; a sign, a blank on either side or a fraction refuses the text instead of
// being trimmed or cut off. Leading zeros are harmless: "00042" reads as 42.
TEST(RegistryHelpers, ParseBoundedU64) {
    const struct {
        std::string_view text;
        bool accepted;
        std::uint64_t value;
    } cases[] = {
        {"0", true, 0},
        {"500", true, 500},
        {"00042", true, 42},
        {"", false, 0},
        {"501", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1.0", false, 0},
        {"18446744073709551616", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // 777 is above the maximum, so no accepted row can yield it. A refused parse that still
        // wrote to out, even a zero, would therefore show; the value column of refused rows is not
        // used.
        std::uint64_t out = 777;
        EXPECT_EQ(parse_bounded_u64(c.text, 500, out), c.accepted);
        EXPECT_EQ(out, c.accepted ? c.value : 777u);
    }
    // The largest 64-bit number must pass when the maximum allows it. The last row of the table is
    // one higher and would wrap round to 0, which lies under 500, so it is refused only if
    // overflow is noticed while the digits are read.
    std::uint64_t out = 0;
    EXPECT_TRUE(parse_bounded_u64("18446744073709551615", UINT64_MAX, out));
    EXPECT_EQ(out, UINT64_MAX);
}

// The rule looks at length and characters only: 1 to 64 of them, so "." and ".." pass. The
// accented letter is two bytes in UTF-8, both outside ASCII, and is refused like the space, the
// plus, the percent sign and the slash.
TEST(RegistryHelpers, ValidPackageName) {
    const std::pair<std::string, bool> cases[] = {
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"zlib-ng_1.2", true},
        {".", true},
        {"..", true},
        {"", false},
        {"a%41", false},
        {"a+b", false},
        {"a b", false},
        {"caf\xc3\xa9", false},
        {"a/b", false},
    };
    for (const auto& [name, valid] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(valid_package_name(name), valid);
    }
}

TEST(RegistryHelpers, ScopeRuleOverRoleTokenScopesAndAction) {
    // The caller below is named "me", which makes the first package owned and the second foreign.
    // All of them are private, so reading depends on the caller's rights alone.
    PackageMeta owned{.name = "owned", .description = {}, .is_private = true, .owners = {"me"}, .releases = {}};
    PackageMeta foreign{.name = "foreign", .description = {}, .is_private = true, .owners = {"other"}, .releases = {}};
    PackageMeta ownerless{.name = "free", .description = {}, .is_private = true, .owners = {}, .releases = {}};
    // Owners lost to a damaged document: only an administrator, never every publisher as without owners.
    PackageMeta unknown_owners = ownerless;
    unknown_owners.owners_unknown = true;
    struct Case {
        Role role;
        SortedSet scopes;
        bool via_session;
        bool admin;          // holds_privilege "admin"
        bool read_private;   // can_read_package of a foreign private package
        bool publish_owned;  // can_publish_package of an owned package
        // Also expected for an existing package without owners, which any holder of the publish
        // right may publish to.
        bool publish_new;    // ... of a package to be created
        // Also expected for the package whose owners are unknown: like a foreign one, it takes the
        // admin privilege on top of the publish right.
        bool publish_foreign;
    };
    // A right counts only when the scope set holds it and the role allows it. The admin scope
    // lifts the ownership rule but replaces no other scope: an administrator's token with "admin"
    // alone passes the admin check, yet reads and publishes nothing.
    const Case cases[] = {
        // Sessions carry their role's scopes.
        {Role::Reader, {"read"}, true, false, true, false, false, false},
        {Role::Publisher, {"publish", "read"}, true, false, true, true, true, false},
        {Role::Admin, {"admin", "publish", "read"}, true, true, true, true, true, true},
        // Tokens hold what they were minted with; the role must grant it too.
        {Role::Reader, {"admin", "publish", "read"}, false, false, true, false, false, false},
        {Role::Publisher, {"publish"}, false, false, false, true, true, false},
        {Role::Publisher, {"read"}, false, false, true, false, false, false},
        {Role::Admin, {"read"}, false, false, true, false, false, false},
        {Role::Admin, {"publish"}, false, false, false, true, true, false},
        {Role::Admin, {"admin", "publish"}, false, true, false, true, true, true},
        {Role::Admin, {"admin"}, false, true, false, false, false, false},
        {Role::Admin, {}, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.role) << " session=" << c.via_session
                                        << " scopes=" << c.scopes.size());
        const std::optional<Principal> caller = Principal{
            .username = "me", .role = c.role, .scopes = c.scopes, .via_session = c.via_session, .csrf_token = {}};
        EXPECT_EQ(holds_privilege(caller, "admin"), c.admin);
        EXPECT_EQ(can_read_package(caller, foreign), c.read_private);
        // Ownership gives no read right to a token without "read".
        EXPECT_EQ(can_read_package(caller, owned), c.read_private);
        EXPECT_EQ(can_publish_package(caller, &owned), c.publish_owned);
        // A null package stands for one that does not exist yet, so there is no ownership to
        // check.
        EXPECT_EQ(can_publish_package(caller, nullptr), c.publish_new);
        EXPECT_EQ(can_publish_package(caller, &ownerless), c.publish_new);
        EXPECT_EQ(can_publish_package(caller, &foreign), c.publish_foreign);
        EXPECT_EQ(can_publish_package(caller, &unknown_owners), c.publish_foreign);
        // Without the publish right the refusal says so; with it, what the route says of ownership.
        const std::optional<HttpResponse> refused = publish_refusal(caller, &foreign, "not an owner");
        // A publisher's token with "publish" may publish its own package but not the foreign one,
        // so it hears "not an owner"; a reader lacks the right altogether and hears "publish scope
        // required". Where no refusal is expected, both sides are empty.
        EXPECT_EQ(refused ? error_message(*refused) : "",
                  c.publish_foreign ? "" : (c.publish_owned ? "not an owner" : "publish scope required"));
    }
    const std::optional<Principal> anonymous;
    EXPECT_FALSE(can_read_package(anonymous, foreign));
    const PackageMeta public_package{
        .name = "public", .description = {}, .is_private = false, .owners = {}, .releases = {}};
    EXPECT_TRUE(can_read_package(anonymous, public_package));
    EXPECT_FALSE(can_publish_package(anonymous, nullptr));
    // A caller without credentials gets 401, the status that asks for authentication.
    EXPECT_EQ(private_package_refusal(anonymous).status, 401);
}
