// Credentials: digests of secrets, the CSRF and Origin rule, and users and tokens made outside requests.
#include <gtest/gtest.h>

#include "Registry/Credentials.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Crypto/FaultInjection.hpp"
#include "support/RegistryFixture.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;

namespace {

using RegistryCredentialOps = RegistryFixture;

}  // namespace

TEST(RegistryCredentialRules, OriginMustNameTheRequestsHost) {
    const struct {
        std::string_view origin;
        std::string_view host;
        bool allowed;
    } cases[] = {
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"http://LocalHost:8080", "localhost:8080", true},
        {"http://registry.example.org", "registry.example.org", true},
        {"http://registry.example.org:80", "registry.example.org", true},
        {"https://registry.example.org", "registry.example.org", true},
        {"https://registry.example.org", "registry.example.org:443", true},
        {"http://[::1]:8080", "[::1]:8080", true},
        {"http://[::1]", "[::1]", true},
        {"https://[::1]", "[::1]:443", true},
        {"http://[::ABCD]:8080", "[::abcd]:8080", true},
        {"https://REGISTRY.example.org", "registry.EXAMPLE.org", true},
        {"https://registry.example.org:443", "registry.example.org:443", true},
        {"https://registry.example.org:8443", "registry.example.org:8443", true},
        {"http://[::1]:8080", "[::2]:8080", false},
        {"http://[::1]", "[::1]:443", false},
        {"http://registry.example.org:443", "registry.example.org", false},
        {"https://registry.example.org:8443", "registry.example.org", false},
        {"HTTPS://registry.example.org", "registry.example.org", false},
        {"http://127.0.0.1:8080/path", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8080?query", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8080#fragment", "127.0.0.1:8080", false},
        {"http://user:secret@127.0.0.1:8080", "127.0.0.1:8080", false},
        {"http://127.0.0.1:", "127.0.0.1:", false},
        {"ws://127.0.0.1:8080", "127.0.0.1:8080", false},
        {"file:///", "127.0.0.1:8080", false},
        {"https://", "", false},
        {"https://evil.example", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
        {"http://127.0.0.1", "127.0.0.1:8080", false},
        {"https://registry.example.org", "registry.example.org:80", false},
        {"http://localhost:8080", "127.0.0.1:8080", false},
        {"http://127.0.0.1.example.org:8080", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8080/", "127.0.0.1:8080", false},
        {"http://user@127.0.0.1:8080", "127.0.0.1:8080", false},
        {"http://127.0.0.1:80a", "127.0.0.1:80a", false},
        {"ftp://127.0.0.1:8080", "127.0.0.1:8080", false},
        {"null", "127.0.0.1:8080", false},
        {"", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8080", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.origin) + " vs " + std::string(c.host));
        EXPECT_EQ(Detail::origin_matches_host(c.origin, c.host), c.allowed);
    }
}

TEST(RegistryCredentialRules, FailingHashFailsThePasswordDerivation) {
    Zarn::Crypto::ScopedFaultGuard guard(
        {Zarn::Crypto::FaultOperation::AnyOperation, Zarn::Crypto::CryptoErrorCode::BackendFailure, 0});
    EXPECT_FALSE(Detail::derive_password_hash("salt", "password").has_value());
}

TEST(RegistryCredentialRules, StandingsAreRefusedInAuthenticationsOrder) {
    // One rule for the handler and the head check, whose clock may read an earlier second.
    constexpr std::int64_t kNow = 1000;
    using Detail::TokenStanding;
    const struct {
        std::optional<TokenStanding> token;
        std::string_view refusal;
    } tokens[] = {
        {std::nullopt, "invalid bearer token"},
        {TokenStanding{.revoked = true, .expires_epoch = 1, .user_active = false}, "token has been revoked"},
        {TokenStanding{.revoked = false, .expires_epoch = kNow - 1, .user_active = false}, "token has expired"},
        {TokenStanding{.revoked = false, .expires_epoch = kNow, .user_active = false}, "token user is inactive"},
        {TokenStanding{.revoked = false, .expires_epoch = kNow, .user_active = true}, ""},
        {TokenStanding{.revoked = false, .expires_epoch = 0, .user_active = true}, ""},
    };
    for (const auto& c : tokens) {
        EXPECT_EQ(Detail::token_refusal(c.token ? &*c.token : nullptr, kNow), c.refusal);
    }
    using Detail::SessionStanding;
    const struct {
        std::optional<SessionStanding> session;
        std::string_view refusal;
    } sessions[] = {
        {std::nullopt, "session expired or invalid"},
        {SessionStanding{.expires_epoch = kNow - 1, .user_active = false}, "session expired or invalid"},
        {SessionStanding{.expires_epoch = kNow, .user_active = false}, "session user is inactive"},
        {SessionStanding{.expires_epoch = kNow, .user_active = true}, ""},
    };
    for (const auto& c : sessions) {
        EXPECT_EQ(Detail::session_refusal(c.session ? &*c.session : nullptr, kNow), c.refusal);
    }
    for (const std::string_view header : {"Bearer", "Basic abc", "Bearerx abc", ""}) {
        EXPECT_FALSE(Detail::bearer_secret(header)) << header;
    }
    EXPECT_EQ(Detail::bearer_secret("bEARER  x "), " x ");
}

TEST(RegistryCredentialRules, RoleScopes) {
    EXPECT_EQ(Detail::role_scopes(Role::Reader), (SortedSet{"read"}));
    EXPECT_EQ(Detail::role_scopes(Role::Publisher), (SortedSet{"publish", "read"}));
    EXPECT_EQ(Detail::role_scopes(Role::Admin), (SortedSet{"admin", "publish", "read"}));
}

TEST(RegistryCredentialRules, CsrfCheck) {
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
        {right, "https://evil.example", false},
        {right, "http://127.0.0.1:9090", false},
        {right, "null", false},
    };
    for (const auto& c : cases) {
        Req request("POST", "/api/v1/tokens");
        if (c.csrf) request.header("x-csrf-token", *c.csrf);
        if (c.origin) request.header("origin", *c.origin);
        request.header("host", "127.0.0.1:8080");
        EXPECT_EQ(Detail::csrf_passes(request, true, right), c.passes);
    }
    // A token caller passes whatever it sends.
    EXPECT_TRUE(Detail::csrf_passes(Req("POST", "/api/v1/tokens").header("origin", "null"), false, ""));
    // Without a Host line no origin can be checked, so none passes.
    Req no_host("POST", "/api/v1/tokens");
    no_host.header("x-csrf-token", right).header("origin", "http://127.0.0.1:8080");
    EXPECT_FALSE(Detail::csrf_passes(no_host, true, right));
}

TEST_F(RegistryCredentialOps, CreateUserChecksAndCommits) {
    auto short_password = service->create_user("carol", "12345", Role::Reader);
    ASSERT_FALSE(short_password.has_value());
    EXPECT_EQ(short_password.error().code, 1);
    EXPECT_EQ(short_password.error().message, "username must be nonempty and password >= 6 chars");
    // Outside requests too, only a name that a request path can carry makes a user.
    for (const std::string& name :
         {std::string(), std::string(257, 'n'), std::string("jo ann"), std::string("jo/ann"), std::string("..")}) {
        auto refused = service->create_user(name, "password1", Role::Reader);
        ASSERT_FALSE(refused.has_value()) << name;
        EXPECT_EQ(refused.error().code, 1);
        EXPECT_EQ(refused.error().message,
                  "username must be 1 to 256 bytes of letters A-Z and a-z, digits 0-9, '.', "
                  "'_' and '-', and not '.' or '..'");
        EXPECT_FALSE(service->users.contains(name));
    }

    const UserRecord admin_before = service->users.at("admin");
    auto existing = service->create_user("admin", "password1", Role::Reader);
    ASSERT_FALSE(existing.has_value());
    EXPECT_EQ(existing.error().code, 4);
    EXPECT_EQ(existing.error().message, "user already exists");
    EXPECT_EQ(service->users.at("admin").password_hash, admin_before.password_hash);

    ASSERT_TRUE(service->create_user("carol", "password1", Role::Publisher).has_value());
    EXPECT_NE(read_text(service->metadata_path).find("\"username\":\"carol\",\"role\":\"publisher\""),
              std::string::npos);
    EXPECT_EQ(service->audits.back().action, "user.create");
    EXPECT_EQ(service->audits.back().detail, "publisher");

    // A user that cannot be committed is not kept.
    break_saves();
    const std::size_t audits_before = service->audits.size();
    EXPECT_FALSE(service->create_user("dave", "password1", Role::Reader).has_value());
    EXPECT_FALSE(service->users.contains("dave"));
    EXPECT_EQ(service->audits.size(), audits_before);

    // Nor is a token.
    const std::size_t tokens_before = service->tokens.size();
    EXPECT_FALSE(service->create_token("carol", "ci", {"read"}, 0).has_value());
    EXPECT_EQ(service->tokens.size(), tokens_before);
    EXPECT_EQ(service->audits.size(), audits_before);
}

// The first administrator is made like any user: a name that no path can carry refuses the start.
TEST(RegistryCredentialRules, TheFirstAdministratorHasANameThatAPathCarries) {
    const ZarnTest::ScratchDir scratch("first_admin");
    for (const bool valid : {false, true}) {
        RegistryConfig config;
        config.data_dir = scratch / (valid ? "valid" : "invalid");
        config.admin_username = valid ? "root.admin" : "jo ann";
        config.admin_password = "admin-secret";
        auto opened = RegistryService::open(std::move(config));
        if (valid) {
            ASSERT_TRUE(opened.has_value()) << Zarn::Result::format_chain(opened.error());
            EXPECT_TRUE((*opened)->users.contains("root.admin"));
            continue;
        }
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().message,
                  "RegistryService::open: cannot make the first administrator 'jo ann': username must be 1 to 256 "
                  "bytes of letters A-Z and a-z, digits 0-9, '.', '_' and '-', and not '.' or '..'");
    }
}

// A label past the bound is refused, as the route refuses it, never cut.
TEST_F(RegistryCredentialOps, CreateTokenStoresOnlyTheDigestAndAWholeLabel) {
    auto unknown = service->create_token("nobody", "x", {"read"}, 0);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().code, 2);
    EXPECT_EQ(unknown.error().message, "user 'nobody' not found");

    std::string label;
    for (int i = 0; i < 128; ++i) label += "\xc3\xa9";  // 256 bytes of two-byte characters
    const std::size_t audits_before = service->audits.size();
    auto too_long = service->create_token("admin", label + "x", {"read"}, 0);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().code, 1);
    EXPECT_EQ(too_long.error().message, "label must be at most 256 bytes");
    EXPECT_TRUE(service->tokens.empty());
    EXPECT_EQ(service->audits.size(), audits_before);

    auto token = service->create_token("admin", label, {"read"}, 0);
    ASSERT_TRUE(token.has_value());
    EXPECT_TRUE(token->starts_with(Detail::kTokenPrefix));
    EXPECT_EQ(token->size(), 56u);
    ASSERT_EQ(service->tokens.size(), 1u);
    const ApiTokenRecord& record = service->tokens.begin()->second;
    EXPECT_EQ(record.label, label);
    EXPECT_EQ(record.token_sha256, Zarn::Build::Util::sha256_hex_checked(*token).value());
    EXPECT_EQ(read_text(service->metadata_path).find(*token), std::string::npos);
    EXPECT_EQ(service->audits.back().detail, "scoped token created");
}

TEST_F(RegistryCredentialOps, BearerSchemeIgnoresLetterCase) {
    const std::string token = mint("admin", {"read"});
    for (const std::string_view scheme : {"Bearer ", "bearer ", "BEARER ", "bEaReR "}) {
        const HttpResponse answer =
            call(Req("GET", "/api/v1/auth/me").header("authorization", std::string(scheme) + token));
        EXPECT_EQ(answer.status, 200) << scheme;
    }
    for (const std::string_view refused : {"Bearer", "Bearer  ", "Bearer\t", "Basic YWJj", "bearertoken"}) {
        const HttpResponse answer =
            call(Req("GET", "/api/v1/auth/me").header("authorization", std::string(refused) + token));
        EXPECT_EQ(answer.status, 401) << refused;
    }
}
