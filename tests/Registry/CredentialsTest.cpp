// Credentials: digests of secrets, the CSRF and Origin rule, and users and tokens made outside requests.
#include <gtest/gtest.h>

#include "Registry/Credentials.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Crypto/FaultInjection.hpp"
#include "support/RegistryFixture.hpp"
#include "support/ScratchFiles.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;

namespace {

using RegistryCredentialOps = RegistryFixture;

}  // namespace

TEST(RegistryCredentialRules, OriginRule) {
    const std::pair<std::string_view, bool> cases[] = {
        {"http://127.0.0.1", true},           {"http://localhost", true},
        {"http://localhost:8080", true},      {"http://127.0.0.1:1", true},
        {"https://example.org", true},        {"https://", true},
        {"http://localhost.example.org", false}, {"http://127.0.0.1.example.org", false},
        {"http://localhost:", false},         {"http://localhost:80a", false},
        {"http://localhost:8080/", false},    {"http://[::1]:8080", false},
        {"null", false},                      {"", false},
        {"HTTP://localhost", false},          {"http://localhos", false},
    };
    for (const auto& [origin, allowed] : cases) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(Detail::origin_allowed(origin), allowed);
    }
}

TEST(RegistryCredentialRules, FailingHashFailsThePasswordDerivation) {
    Zarn::Crypto::ScopedFaultGuard guard({Zarn::Crypto::FaultOperation::AnyOperation,
                                          Zarn::Crypto::CryptoErrorCode::BackendFailure, 0});
    EXPECT_FALSE(Detail::derive_password_hash("salt", "password").has_value());
}

TEST(RegistryCredentialRules, RoleScopes) {
    EXPECT_EQ(Detail::role_scopes(Role::Reader), (SortedSet{"read"}));
    EXPECT_EQ(Detail::role_scopes(Role::Publisher), (SortedSet{"publish", "read"}));
    EXPECT_EQ(Detail::role_scopes(Role::Admin), (SortedSet{"admin", "publish", "read"}));
}

TEST_F(RegistryCredentialOps, CsrfCheck) {
    const RegistryService::Principal session{.username = "admin", .role = Role::Admin, .scopes = {"read"},
                                              .via_session = true, .csrf_token = std::string(48, 'c')};
    const std::string right(48, 'c');
    const std::string wrong(48, 'd');
    const struct {
        std::optional<std::string_view> csrf;
        std::optional<std::string_view> origin;
        bool passes;
    } cases[] = {
        {std::nullopt, std::nullopt, false},
        {right, std::nullopt, true},
        {wrong, std::nullopt, false},
        {"", std::nullopt, false},
        {right, "http://127.0.0.1:8080", true},
        {right, "https://registry.example.org", true},
        {right, "http://[::1]:8080", false},
        {right, "null", false},
    };
    std::lock_guard hold(service->mutex);
    for (const auto& c : cases) {
        Req request("POST", "/api/v1/tokens");
        if (c.csrf) request.header("x-csrf-token", *c.csrf);
        if (c.origin) request.header("origin", *c.origin);
        EXPECT_EQ(service->check_csrf_locked(request, session), c.passes);
    }
    RegistryService::Principal token = session;
    token.via_session = false;
    token.csrf_token.clear();
    EXPECT_TRUE(service->check_csrf_locked(Req("POST", "/api/v1/tokens").header("origin", "null"), token));
}

TEST_F(RegistryCredentialOps, CreateUserChecksAndCommits) {
    auto short_password = service->create_user("carol", "12345", Role::Reader);
    ASSERT_FALSE(short_password.has_value());
    EXPECT_EQ(short_password.error().code, 1);
    EXPECT_EQ(short_password.error().message, "username must be nonempty and password >= 6 chars");
    auto long_name = service->create_user(std::string(257, 'n'), "password1", Role::Reader);
    ASSERT_FALSE(long_name.has_value());
    EXPECT_EQ(long_name.error().message, "username must be nonempty and password >= 6 chars");

    const UserRecord admin_before = service->users.at("admin");
    auto existing = service->create_user("admin", "password1", Role::Reader);
    ASSERT_FALSE(existing.has_value());
    EXPECT_EQ(existing.error().code, 4);
    EXPECT_EQ(existing.error().message, "user already exists");
    EXPECT_EQ(service->users.at("admin").password_hash, admin_before.password_hash);

    ASSERT_TRUE(service->create_user("carol", "password1", Role::Publisher).has_value());
    EXPECT_NE(read_text(service->metadata_path).find("\"username\":\"carol\",\"role\":\"publisher\""), std::string::npos);
    EXPECT_EQ(service->audits.back().action, "user.create");
    EXPECT_EQ(service->audits.back().detail, "publisher");

    // A user that cannot be committed is not kept.
    break_saves();
    const std::size_t audits_before = service->audits.size();
    EXPECT_FALSE(service->create_user("dave", "password1", Role::Reader).has_value());
    EXPECT_FALSE(service->users.contains("dave"));
    EXPECT_EQ(service->audits.size(), audits_before);
}

TEST_F(RegistryCredentialOps, CreateTokenStoresOnlyTheDigestAndABoundedLabel) {
    auto unknown = service->create_token("nobody", "x", {"read"}, 0);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().code, 2);
    EXPECT_EQ(unknown.error().message, "user not found");

    std::string label;
    for (int i = 0; i < 200; ++i) label += "\xc3\xa9";  // 400 bytes of two-byte characters
    label += "\xff";
    auto token = service->create_token("admin", label, {"read"}, 0);
    ASSERT_TRUE(token.has_value());
    EXPECT_TRUE(token->starts_with(Detail::kTokenPrefix));
    EXPECT_EQ(token->size(), 56u);
    ASSERT_EQ(service->tokens.size(), 1u);
    const ApiTokenRecord& record = service->tokens.begin()->second;
    EXPECT_EQ(record.label.size(), 256u);
    EXPECT_TRUE(Zarn::Build::Util::is_valid_utf8(record.label));
    EXPECT_EQ(record.token_sha256, Zarn::Build::Util::sha256_hex_checked(*token).value());
    EXPECT_EQ(read_text(service->metadata_path).find(*token), std::string::npos);
    EXPECT_EQ(service->audits.back().detail, "scoped token created");
}
