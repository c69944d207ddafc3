// Session and account routes: login, logout, token minting and revocation, the user list and upserts.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Registry/Credentials.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "support/RegistryFixture.hpp"
#include "support/RegistrySeed.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;

namespace {

class RegistryAccounts : public RegistryFixture {
  protected:
    RegistryAccounts() {
        add_user("bob", Role::Reader);
        add_user("pat", Role::Publisher);
        admin = login("admin", kAdminPassword);
    }

    // The scopes of the token that an answer of the token route minted, as the token list shows them.
    std::string minted_scopes(const HttpResponse& answer) {
        const std::string token_id = body_text(answer, "token_id");
        const ApiTokenRecord& token = service->tokens.at(token_id);
        return Zarn::Build::Util::json_array(token.scopes);
    }

    Session admin;
};

}  // namespace

TEST_F(RegistryAccounts, RefusedLoginsLookAlikeAndAreAudited) {
    service->users.at("pat").active = false;
    const std::size_t audits_before = service->audits.size();
    for (const std::string_view body :
         {R"({"username":"admin","password":"wrong"})", R"({"username":"nobody","password":"password1"})",
          R"({"username":"pat","password":"password1"})"}) {
        const HttpResponse answer = call(Req("POST", "/api/v1/auth/login").body(body));
        EXPECT_EQ(answer.status, 401);
        EXPECT_EQ(answer.body, "{\"error\":{\"code\":\"unauthorized\",\"message\":\"invalid credentials\"}}\n");
        EXPECT_EQ(service->audits.back().outcome, "denied");
    }
    EXPECT_EQ(service->audits.size(), audits_before + 3);
    // A long name reaches the log only through its bound; a body that is no object is not audited.
    const std::string long_name(300, 'x');
    (void)call(Req("POST", "/api/v1/auth/login").body(R"({"username":")" + long_name + R"("})"));
    EXPECT_EQ(service->audits.back().actor, std::string(256, 'x'));
    for (const std::string_view body : {"", "[]", "{", "\"admin\""}) {
        const HttpResponse answer = call(Req("POST", "/api/v1/auth/login").body(body));
        EXPECT_EQ(error_message(answer), "login body must be JSON object");
    }
    EXPECT_EQ(service->audits.size(), audits_before + 4);
}

TEST_F(RegistryAccounts, SessionsLiveUntilLogoutAndExpiredOnesGoAtLogin) {
    const Session second = login("admin", kAdminPassword);
    EXPECT_NE(second.cookie, admin.cookie);
    const HttpResponse out = call(Req("POST", "/api/v1/auth/logout").session(second));
    EXPECT_EQ(out.body, "{\"logged_out\":true}\n");
    ASSERT_EQ(out.set_cookies.size(), 1u);
    EXPECT_EQ(out.set_cookies[0], "qel_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
    EXPECT_EQ(error_message(call(Req("GET", "/api/v1/auth/me").session(second))), "session expired or invalid");
    EXPECT_EQ(call(Req("GET", "/api/v1/auth/me").session(admin)).status, 200);

    std::vector<std::string> keys;
    for (const auto& [key, session] : service->sessions) keys.push_back(key);
    for (const std::string& key : keys) service->sessions.set_expiry(key, now_epoch_seconds() - 1);
    EXPECT_EQ(error_message(call(Req("GET", "/api/v1/auth/me").session(admin))), "session expired or invalid");
    (void)login("bob", "password1");
    EXPECT_EQ(service->sessions.size(), 1u);
}

TEST_F(RegistryAccounts, LogoutByTokenNeedsNoCsrf) {
    const HttpResponse out = call(Req("POST", "/api/v1/auth/logout").bearer(mint("bob", {"read"})));
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.set_cookies.size(), 1u);
    EXPECT_EQ(error_message(call(Req("POST", "/api/v1/auth/logout"))), "authentication required");
    EXPECT_EQ(error_message(call(Req("POST", "/api/v1/auth/logout").session(admin, false))),
              "missing or invalid CSRF token");
}

TEST_F(RegistryAccounts, MintingScopes) {
    const Session bob = login("bob", "password1");
    const Session pat = login("pat", "password1");
    const std::string admin_rp = mint("admin", {"publish", "read"});
    const std::string admin_all = mint("admin", {"admin", "publish", "read"});
    const struct {
        Req request;
        std::string_view body;
        int status;
        std::string_view outcome;  // the error message, or the minted scopes
    } cases[] = {
        {Req("POST", "/api/v1/tokens").session(bob), R"({"scopes":["publish"]})", 403,
         "reader cannot mint publish token"},
        {Req("POST", "/api/v1/tokens").session(bob), R"({"scopes":["admin","publish"]})", 403,
         "cannot mint admin token"},
        {Req("POST", "/api/v1/tokens").session(pat), R"({"scopes":["publish","admin"]})", 403,
         "cannot mint admin token"},
        {Req("POST", "/api/v1/tokens").session(pat), R"({"scopes":[1,"read",true]})", 201, R"(["read"])"},
        {Req("POST", "/api/v1/tokens").session(pat), R"({"scopes":"publish"})", 201, R"(["read"])"},
        {Req("POST", "/api/v1/tokens").session(pat), R"({"scopes":[]})", 201, "[]"},
        // A scope that no route knows would make a token that can never do what it was minted for.
        {Req("POST", "/api/v1/tokens").session(bob), R"({"scopes":["custom"]})", 400,
         "unknown scope 'custom'; allowed scopes: read, publish, admin"},
        {Req("POST", "/api/v1/tokens").session(pat), R"({"scopes":["read","pubish"]})", 400,
         "unknown scope 'pubish'; allowed scopes: read, publish, admin"},
        {Req("POST", "/api/v1/tokens").session(admin), R"({"scopes":["admin"]})", 201, R"(["admin"])"},
        // A token hands on only what it holds.
        {Req("POST", "/api/v1/tokens").bearer(admin_rp), R"({"scopes":["admin"]})", 403,
         "cannot mint scopes the presenting token does not hold"},
        {Req("POST", "/api/v1/tokens").bearer(admin_rp), R"({"scopes":["publish"]})", 201, R"(["publish"])"},
        {Req("POST", "/api/v1/tokens").bearer(admin_all), R"({"scopes":["admin","read"]})", 201, R"(["admin","read"])"},
        {Req("POST", "/api/v1/tokens").bearer(admin_rp), "[1]", 400, "expected JSON object"},
        {Req("POST", "/api/v1/tokens").session(bob, false), "{}", 403, "missing or invalid CSRF token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Req request = c.request;
        const HttpResponse answer = call(request.body(c.body));
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(c.status == 201 ? minted_scopes(answer) : error_message(answer), c.outcome);
    }
}

TEST_F(RegistryAccounts, TokenListAndRevocationFollowTheAdminPrivilege) {
    const std::string bob_token = mint("bob", {"read"});
    const std::string admin_read = mint("admin", {"read"});
    std::string bob_id;
    for (const auto& [id, token] : service->tokens) {
        if (token.username == "bob") bob_id = id;
    }
    auto listed = [&](const Req& request) { return call(request).body; };
    EXPECT_NE(listed(Req("GET", "/api/v1/tokens").session(admin)).find("\"username\":\"bob\""), std::string::npos);
    // Without "admin" in its token, the administrator sees and revokes only its own tokens.
    EXPECT_EQ(listed(Req("GET", "/api/v1/tokens").bearer(admin_read)).find("\"username\":\"bob\""), std::string::npos);
    const HttpResponse refused = call(Req("DELETE", "/api/v1/tokens/" + bob_id).bearer(admin_read));
    EXPECT_EQ(error_message(refused), "cannot revoke another user's token");

    // Its owner may revoke a token (with the token itself), and revoking again answers the same.
    EXPECT_EQ(call(Req("DELETE", "/api/v1/tokens/" + bob_id).bearer(bob_token)).body, "{\"revoked\":true}\n");
    EXPECT_EQ(call(Req("DELETE", "/api/v1/tokens/" + bob_id).session(admin)).body, "{\"revoked\":true}\n");
    EXPECT_EQ(service->audits.back().action, "token.revoke");
    EXPECT_EQ(service->audits.back().actor, "admin");
    EXPECT_EQ(error_message(call(Req("DELETE", "/api/v1/tokens/tok_x").session(admin))), "token not found");
    EXPECT_EQ(error_message(call(Req("DELETE", "/api/v1/tokens/tok_x").session(admin, false))),
              "missing or invalid CSRF token");
}

TEST_F(RegistryAccounts, FailedRevocationCommitStaysInForce) {
    const std::string token = mint("bob", {"read"});
    const std::string token_id = service->tokens.begin()->first;
    break_saves();
    const HttpResponse answer = call(Req("DELETE", "/api/v1/tokens/" + token_id).session(admin));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(error_code(answer), "metadata_commit_failed");
    EXPECT_FALSE(error_message(answer).empty());
    EXPECT_EQ(service->audits.back().outcome, "in_force_unsaved");
    EXPECT_EQ(error_message(call(Req("GET", "/api/v1/auth/me").bearer(token))), "token has been revoked");
}

TEST_F(RegistryAccounts, FailedTokenCommitLeavesNoToken) {
    const std::size_t tokens_before = service->tokens.size();
    const std::size_t audits_before = service->audits.size();
    break_saves();
    const HttpResponse answer =
        call(Req("POST", "/api/v1/tokens").session(admin).body(R"({"label":"ci","scopes":["read"]})"));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(error_code(answer), "metadata_commit_failed");
    EXPECT_EQ(answer.body.find("token_id"), std::string::npos) << answer.body;
    EXPECT_EQ(service->tokens.size(), tokens_before);
    EXPECT_EQ(service->audits.size(), audits_before);
}

TEST_F(RegistryAccounts, UserListPaging) {
    const struct {
        std::vector<std::pair<std::string_view, std::string_view>> query;
        int status;
        std::string_view body_or_message;
    } cases[] = {
        {{},
         200,
         R"({"users":[{"username":"admin","role":"admin","active":true},{"username":"bob","role":"reader","active":true},)"
         R"({"username":"pat","role":"publisher","active":true}],"total":3,"limit":100,"offset":0})"},
        {{{"limit", "0"}}, 200, R"({"users":[],"total":3,"limit":0,"offset":0})"},
        {{{"limit", "1"}, {"offset", "2"}},
         200,
         R"({"users":[{"username":"pat","role":"publisher","active":true}],"total":3,"limit":1,"offset":2})"},
        {{{"offset", "1000000"}}, 200, R"({"users":[],"total":3,"limit":100,"offset":1000000})"},
        {{{"limit", ""}}, 400, "limit must be an integer in [0, 500]"},
        {{{"limit", "501"}}, 400, "limit must be an integer in [0, 500]"},
        {{{"limit", " 1"}}, 400, "limit must be an integer in [0, 500]"},
        {{{"offset", "1000001"}}, 400, "offset must be a non-negative integer"},
        {{{"offset", "+1"}}, 400, "offset must be a non-negative integer"},
    };
    for (const auto& c : cases) {
        Req request("GET", "/api/v1/users");
        for (const auto& [name, value] : c.query) request.query(name, value);
        SCOPED_TRACE(request.get().target);
        const HttpResponse answer = call(request.session(admin));
        EXPECT_EQ(answer.status, c.status);
        const std::string outcome = c.status == 200 ? answer.body : error_message(answer) + "\n";
        EXPECT_EQ(outcome, std::string(c.body_or_message) + "\n");
    }
}

TEST_F(RegistryAccounts, UpsertReplacesUsersAndEndsTheirSessions) {
    const Session bob = login("bob", "password1");
    const std::string bob_token = mint("bob", {"read"});
    const auto upsert = [&](std::string_view body) {
        return call(Req("POST", "/api/v1/users").session(admin).body(body));
    };

    // A role that is none of the three is refused and nothing changes.
    for (const std::string_view role : {R"("Admin")", R"("superuser")", R"("")", "2"}) {
        const HttpResponse refused =
            upsert(R"({"username":"bob","password":"secret2","role":)" + std::string(role) + "}");
        EXPECT_EQ(refused.status, 400) << role;
        EXPECT_EQ(error_code(refused), "invalid_role") << role;
    }
    EXPECT_EQ(error_message(upsert(R"({"username":"bob","password":"secret2","role":"superuser"})")),
              "unknown role 'superuser'; allowed roles: reader, publisher, admin");
    EXPECT_EQ(call(Req("GET", "/api/v1/auth/me").session(bob)).status, 200);
    EXPECT_EQ(service->audits.back().action, "token.create");

    EXPECT_EQ(upsert(R"({"username":"bob","password":"secret2"})").body,
              "{\"username\":\"bob\",\"role\":\"reader\",\"active\":true}\n");
    EXPECT_EQ(error_message(call(Req("GET", "/api/v1/auth/me").session(bob))), "session expired or invalid");
    EXPECT_EQ(call(Req("GET", "/api/v1/auth/me").bearer(bob_token)).status, 200);
    (void)login("bob", "secret2");
    EXPECT_EQ(service->audits.back().action, "auth.login");

    EXPECT_EQ(error_message(upsert(R"({"username":"carol","password":"12345"})")),
              "username required and password >= 6 chars");
    EXPECT_EQ(error_message(upsert("[]")), "expected JSON object");
}

// Every user can be named by a request path as it is sent (segments are never percent-decoded), so
// a name the routes could not carry as one segment is refused when the user would be made; a name
// that a document already holds still loads.
TEST_F(RegistryAccounts, UserNamesAreThoseThatAPathSegmentCarries) {
    const std::string rule =
        "username must be 1 to 256 bytes of letters A-Z and a-z, digits 0-9, '.', '_' and '-', and not '.' or '..'";
    const auto upsert = [&](const std::string& name) {
        return call(Req("POST", "/api/v1/users")
                        .session(admin)
                        .body(Zarn::Build::Util::JsonObject().add("username", name).add("password", "secret2").str()));
    };
    for (const std::string& name :
         {std::string(), std::string(257, 'u'), std::string("jo ann"), std::string("jo/ann"), std::string("jo%20ann"),
          std::string("."), std::string(".."), std::string("jo+ann"), std::string("jo?ann"), std::string("jo#ann"),
          std::string("jos\u00e9"), std::string("jo\0ann", 6), std::string("jo;ann")}) {
        SCOPED_TRACE(name);
        const std::size_t users = service->users.size();
        const HttpResponse refused = upsert(name);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(error_code(refused), "invalid_user");
        EXPECT_EQ(error_message(refused), rule);
        EXPECT_EQ(service->users.size(), users);
    }
    const std::string pat = mint("pat", {"read", "publish"});
    seed_package(*service, "demo", {"pat"});
    for (const std::string& name : {std::string("carol390"), std::string("a"), std::string("A.b_c-9"),
                                    std::string("..."), std::string(".x"), std::string(256, 'u')}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(upsert(name).status, 201);
        const std::string owner = "/api/v1/packages/demo/owners/" + name;
        EXPECT_EQ(call(Req("PUT", owner).bearer(pat)).status, 200);
        EXPECT_EQ(call(Req("DELETE", owner).bearer(pat)).body, R"({"owners":["pat"]})"
                                                               "\n");
    }
    // A user from before the rule stays as the document holds it, and still logs in.
    auto earlier = Zarn::Build::Registry::Detail::make_user("jo ann", "password1", Role::Reader);
    ASSERT_TRUE(earlier.has_value());
    service->users.insert_or_assign("jo ann", std::move(*earlier));
    ASSERT_TRUE(service->save_locked().has_value());
    ASSERT_TRUE(service->load_locked().has_value());
    EXPECT_TRUE(service->users.contains("jo ann"));
    (void)login("jo ann", "password1");
}

TEST_F(RegistryAccounts, FailedUpsertCommitChangesNothing) {
    const Session bob = login("bob", "password1");
    const UserRecord bob_before = service->users.at("bob");
    const std::size_t audits_before = service->audits.size();
    break_saves();
    for (const std::string_view body :
         {R"({"username":"bob","password":"secret2","role":"admin"})", R"({"username":"zoe","password":"secret2"})"}) {
        const HttpResponse answer = call(Req("POST", "/api/v1/users").session(admin).body(body));
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(error_code(answer), "metadata_commit_failed");
    }
    EXPECT_EQ(service->users.at("bob").password_hash, bob_before.password_hash);
    EXPECT_EQ(service->users.at("bob").role, Role::Reader);
    EXPECT_FALSE(service->users.contains("zoe"));
    EXPECT_EQ(service->audits.size(), audits_before);
    EXPECT_EQ(call(Req("GET", "/api/v1/auth/me").session(bob)).status, 200);

    // Switching a user off takes access away only, so it stays in force like a revocation.
    const HttpResponse off =
        call(Req("POST", "/api/v1/users")
                 .session(admin)
                 .body(R"({"username":"bob","password":"secret2","role":"admin","active":false})"));
    EXPECT_EQ(error_code(off), "metadata_commit_failed");
    EXPECT_FALSE(service->users.at("bob").active);
    EXPECT_EQ(error_message(call(Req("GET", "/api/v1/auth/me").session(bob))), "session expired or invalid");
}

TEST_F(RegistryAccounts, ALoginDerivesItsPasswordWithoutTheMutexAndChecksWhatChangedMeanwhile) {
    const std::string replaced = R"({"username":"pat","password":"password2","role":"publisher"})";
    const struct {
        const char* name;
        std::string_view password;
        std::function<void()> meanwhile;  // done while the password is derived
        int status;
    } cases[] = {
        {"nothing changes", "password1", [] {}, 200},
        {"a wrong password", "password2", [] {}, 401},
        {"the user's password replaced", "password1",
         [&] { EXPECT_EQ(call(Req("POST", "/api/v1/users").session(admin).body(replaced)).status, 201); }, 401},
        {"the user deactivated", "password2",
         [&] {
             std::lock_guard hold(service->mutex);
             service->users.at("pat").active = false;
         },
         401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool derived = false;
        service->login_derivation = [&](std::string_view salt, std::string_view password) {
            derived = true;
            std::unique_lock probe(service->mutex, std::try_to_lock);
            EXPECT_TRUE(probe.owns_lock()) << "the mutex is held while the password is derived";
            if (!probe.owns_lock()) return Zarn::Build::Registry::Detail::derive_password_hash(salt, password);
            probe.unlock();
            // Requests that take the mutex run in full meanwhile, on this very thread.
            EXPECT_EQ(call(Req("GET", "/api/v1/auth/me").session(admin)).status, 200);
            c.meanwhile();
            return Zarn::Build::Registry::Detail::derive_password_hash(salt, password);
        };
        const std::size_t audits_before = service->audits.size();
        const std::string body = R"({"username":"pat","password":")" + std::string(c.password) + "\"}";
        const HttpResponse answer = call(Req("POST", "/api/v1/auth/login").body(body));
        EXPECT_TRUE(derived);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        // The attempt's own entry comes last, after whatever happened meanwhile.
        ASSERT_GT(service->audits.size(), audits_before);
        EXPECT_EQ(service->audits.back().action, "auth.login");
        EXPECT_EQ(service->audits.back().outcome, c.status == 200 ? "ok" : "denied");
        if (c.status == 401) {
            EXPECT_EQ(error_message(answer), "invalid credentials");
        }
    }
}

// Users that a document holds under names that no request path carries (from before the name rule)
// log in as any user does, so an administrator replaces, lowers and switches them off by the user
// route, and removes them as owners by naming them in a body.
TEST_F(RegistryAccounts, UsersThatNoPathNamesCanLoseTheirAccess) {
    const std::string names[] = {"a b", "a/b", "", ".", "..", "\xc3\xa4", std::string(300, 'n'), "a%2Fb", "a\u2028b"};
    seed_package(*service, "demo", {"pat"});
    // One derivation serves every name: the records differ in their names only.
    auto earlier = Zarn::Build::Registry::Detail::make_user("", "password1", Role::Publisher);
    ASSERT_TRUE(earlier.has_value());
    for (const std::string& name : names) {
        UserRecord user = *earlier;
        user.username = name;
        service->users.insert_or_assign(name, std::move(user));
        service->packages.at("demo").owners.insert(name);
    }
    ASSERT_TRUE(service->save_locked().has_value());
    ASSERT_TRUE(service->load_locked().has_value());

    const auto user_body = [](const std::string& name, std::string_view role) {
        return Zarn::Build::Util::JsonObject().add("username", name).add("password", "secret2").add("role", role);
    };
    const auto upsert = [&](const Zarn::Build::Util::JsonObject& body) {
        return call(Req("POST", "/api/v1/users").session(admin).body(body.str()));
    };
    const auto owners = [&](std::string_view method, const std::string& name) {
        return call(Req(std::string(method), "/api/v1/packages/demo/owners")
                        .session(admin)
                        .body(Zarn::Build::Util::JsonObject().add("username", name).str()));
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size() > 20 ? name.substr(0, 20) + "..." : name);
        const Session session = login(name, "password1");
        const std::string token = mint(name, {"read", "publish"});
        const auto patch = [&] {
            return call(Req("PATCH", "/api/v1/packages/demo").bearer(token).body(R"({"description":"d"})")).status;
        };
        EXPECT_EQ(patch(), 200);

        // A client that means to create a user is told that this one exists.
        const HttpResponse kept = upsert(user_body(name, "reader").add("replace", false));
        EXPECT_EQ(kept.status, 409);
        EXPECT_EQ(error_code(kept), "user_exists");
        EXPECT_EQ(call(Req("GET", "/api/v1/auth/me").session(session)).status, 200);

        // Lowered to reader with a new password: the session ends, the token no longer publishes.
        EXPECT_EQ(upsert(user_body(name, "reader")).status, 201);
        EXPECT_EQ(error_message(call(Req("GET", "/api/v1/auth/me").session(session))), "session expired or invalid");
        EXPECT_EQ(patch(), 403);
        (void)login(name, "secret2");

        // Switched off: no login, no token.
        const HttpResponse off = upsert(user_body(name, "reader").add("active", false));
        EXPECT_EQ(off.status, 201);
        EXPECT_EQ(body_text(off, "username"), name);
        EXPECT_FALSE(service->users.at(name).active);
        EXPECT_EQ(service->audits.back().detail, "reader inactive");
        EXPECT_EQ(
            call(Req("POST", "/api/v1/auth/login")
                     .body(Zarn::Build::Util::JsonObject().add("username", name).add("password", "secret2").str()))
                .status,
            401);
        EXPECT_EQ(error_message(call(Req("GET", "/api/v1/auth/me").bearer(token))), "token user is inactive");

        // The owner entry goes by a body naming the user, and comes back the same way.
        EXPECT_EQ(owners("DELETE", name).status, 200);
        EXPECT_FALSE(service->packages.at("demo").owners.contains(name));
        EXPECT_EQ(owners("PUT", name).status, 200);
        EXPECT_EQ(owners("DELETE", name).status, 200);
    }
    EXPECT_EQ(service->packages.at("demo").owners, SortedSet{"pat"});

    // The path form still takes no decoded names, and a body must name a user.
    EXPECT_EQ(call(Req("DELETE", "/api/v1/packages/demo/owners/a%20b").session(admin)).status, 404);
    for (const std::string_view body : {"", "{}", R"({"username":7})", "[]"}) {
        const HttpResponse refused = call(Req("DELETE", "/api/v1/packages/demo/owners").session(admin).body(body));
        EXPECT_EQ(refused.status, 400) << body;
        EXPECT_EQ(error_code(refused), "invalid_request") << body;
    }
    // A body without a name never replaces the user whose name is empty.
    const HttpResponse nameless = upsert(Zarn::Build::Util::JsonObject().add("password", "secret3"));
    EXPECT_EQ(error_code(nameless), "invalid_user");
    EXPECT_EQ(error_code(upsert(user_body("carol", "reader").add("active", "no"))), "invalid_user");
}

// A session's change that a foreign page sends is refused for its origin, whatever its token; a
// request with the page's CSRF token but no session cookie comes from a page whose session is gone.
TEST_F(RegistryAccounts, RefusalsSayWhatWasRefused) {
    const auto mint_from = [&](std::string_view origin, bool with_csrf) {
        Req request("POST", "/api/v1/tokens");
        request.session(admin, with_csrf).header("host", "127.0.0.1:8080").body("{}");
        if (!origin.empty()) request.header("origin", origin);
        return call(request);
    };
    for (const bool with_csrf : {true, false}) {
        const HttpResponse foreign = mint_from("https://evil.example", with_csrf);
        EXPECT_EQ(foreign.status, 403);
        EXPECT_EQ(error_code(foreign), "csrf_failed");
        EXPECT_EQ(error_message(foreign), "change from another origin refused");
    }
    EXPECT_EQ(error_message(mint_from("http://127.0.0.1:8080", false)), "missing or invalid CSRF token");
    EXPECT_EQ(mint_from("http://127.0.0.1:8080", true).status, 201);

    for (const std::string_view method : {"GET", "POST"}) {
        const HttpResponse gone = call(Req(method, "/api/v1/packages").header("x-csrf-token", admin.csrf));
        EXPECT_EQ(gone.status, 401) << method;
        EXPECT_EQ(error_message(gone), "session expired or invalid") << method;
    }
    EXPECT_EQ(call(Req("GET", "/api/v1/packages")).status, 200);
    EXPECT_EQ(call(Req("GET", "/api/v1/packages").session(admin).header("x-csrf-token", admin.csrf)).status, 200);
}

// A page whose session another tab replaced (logged out, then logged in as bob) still sends its own
// CSRF token beside the browser's new cookie: its reads are refused rather than answered as bob's,
// its changes as before; a read without any token is the cookie's session's.
TEST_F(RegistryAccounts, AReadWithAnotherSessionsCsrfTokenIsRefused) {
    const Session bob = login("bob", "password1");
    const std::string bob_token = mint("bob", {"read"});
    const struct {
        std::string_view method;
        std::string_view path;
        std::optional<std::string_view> csrf;  // beside bob's cookie; nothing: no header
        int status;
        std::string_view code;     // of the error; empty for a success
        std::string_view outcome;  // the error message, or the user named by the answer
    } cases[] = {
        {"GET", "/api/v1/auth/me", admin.csrf, 401, "unauthorized", "CSRF token is not this session's"},
        {"GET", "/api/v1/tokens", admin.csrf, 401, "unauthorized", "CSRF token is not this session's"},
        // The path's own refusal would tell the page nothing about its session.
        {"GET", "/api/v1/users", admin.csrf, 401, "unauthorized", "CSRF token is not this session's"},
        {"GET", "/api/v1/nothing", admin.csrf, 401, "unauthorized", "CSRF token is not this session's"},
        {"GET", "/api/v1/auth/me", "", 401, "unauthorized", "CSRF token is not this session's"},
        {"GET", "/api/v1/auth/me", std::nullopt, 200, "", "bob"},
        {"GET", "/api/v1/auth/me", bob.csrf, 200, "", "bob"},
        {"GET", "/api/v1/users", std::nullopt, 403, "forbidden", "admin role required"},
        {"POST", "/api/v1/auth/logout", admin.csrf, 403, "csrf_failed", "missing or invalid CSRF token"},
        {"POST", "/api/v1/tokens", admin.csrf, 403, "csrf_failed", "missing or invalid CSRF token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path) + " " + std::string(c.csrf.value_or("none")));
        Req request(c.method, c.path);
        request.session(bob, false).body("{}");
        if (c.csrf) request.header("x-csrf-token", *c.csrf);
        const HttpResponse answer = call(request);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(error_code(answer), c.code);
        EXPECT_EQ(c.status == 200 ? body_text(answer, "username") : error_message(answer), c.outcome);
    }
    // The session outlives the refusals; a token caller is never asked for a CSRF token.
    EXPECT_EQ(call(Req("GET", "/api/v1/auth/me").session(bob)).status, 200);
    EXPECT_EQ(call(Req("GET", "/api/v1/auth/me").bearer(bob_token).header("x-csrf-token", admin.csrf)).status, 200);
}

// Only an administrator changes users, and the first one's password is read only when a data
// directory is made: a change that would leave no active administrator is refused, whatever form it takes.
TEST_F(RegistryAccounts, TheLastActiveAdministratorIsNeitherLoweredNorSwitchedOff) {
    const auto change = [&](const Session& actor, std::string_view body) {
        return call(Req("POST", "/api/v1/users").session(actor).body(body));
    };
    const std::string_view last_admin =
        "cannot lower or switch off the last active administrator: the registry must keep at least one";
    const UserRecord before = service->users.at("admin");
    const std::size_t audits_before = service->audits.size();
    for (const std::string_view body : {
             R"({"username":"admin","password":"secret2","role":"reader"})",
             R"({"username":"admin","password":"secret2","role":"publisher"})",
             R"({"username":"admin","password":"secret2"})",
             R"({"username":"admin","password":"secret2","role":"admin","active":false})",
             R"({"username":"admin","password":"secret2","role":"reader","active":false})",
         }) {
        SCOPED_TRACE(body);
        const HttpResponse refused = change(admin, body);
        EXPECT_EQ(refused.status, 409);
        EXPECT_EQ(error_code(refused), "last_admin");
        EXPECT_EQ(error_message(refused), last_admin);
    }
    // A client that means to create a user still hears first that the name is taken.
    EXPECT_EQ(error_code(change(admin, R"({"username":"admin","password":"secret2","role":"reader","replace":false})")),
              "user_exists");
    EXPECT_EQ(service->users.at("admin").password_hash, before.password_hash);
    EXPECT_EQ(service->audits.size(), audits_before);
    EXPECT_EQ(call(Req("GET", "/api/v1/auth/me").session(admin)).status, 200);

    // With a second administrator, either may be lowered or switched off, by the other or itself;
    // one switched off counts for nothing.
    add_user("ada", Role::Admin);
    EXPECT_EQ(change(admin, R"({"username":"ada","password":"password1","role":"reader"})").status, 201);
    EXPECT_EQ(error_code(change(admin, R"({"username":"admin","password":"secret2","role":"reader"})")), "last_admin");
    EXPECT_EQ(change(admin, R"({"username":"ada","password":"password1","role":"admin"})").status, 201);
    const Session ada = login("ada", "password1");
    EXPECT_EQ(change(ada, R"({"username":"admin","password":"secret2","role":"admin","active":false})").status, 201);
    EXPECT_EQ(error_code(change(ada, R"({"username":"ada","password":"password1","role":"publisher"})")), "last_admin");
    EXPECT_EQ(error_code(change(ada, R"({"username":"ada","password":"password1","active":false})")), "last_admin");
    EXPECT_EQ(change(ada, R"({"username":"admin","password":"secret2","role":"admin"})").status, 201);
    EXPECT_EQ(change(ada, R"({"username":"ada","password":"password1","role":"reader"})").status, 201);
    EXPECT_EQ(service->users.at("ada").role, Role::Reader);
    EXPECT_TRUE(service->users.at("admin").active);
}

TEST_F(RegistryAccounts, ALabelPastItsBoundIsRefusedNotCut) {
    std::string accented;
    for (int index = 0; index < 128; ++index) accented += "\xc3\xa9";
    const struct {
        std::string label;
        int status;
    } cases[] = {
        {std::string(256, 'l'), 201},
        {accented, 201},
        {std::string(257, 'l'), 400},
        {accented + accented.substr(0, 144), 400},  // 400 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label.size());
        const std::size_t tokens_before = service->tokens.size();
        const HttpResponse answer = call(Req("POST", "/api/v1/tokens")
                                             .session(admin)
                                             .body(Zarn::Build::Util::JsonObject().add("label", c.label).str()));
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (c.status == 201) {
            EXPECT_EQ(service->tokens.at(body_text(answer, "token_id")).label, c.label);
        } else {
            EXPECT_EQ(error_code(answer), "invalid_label");
            EXPECT_EQ(error_message(answer), "label must be at most 256 bytes");
            EXPECT_EQ(service->tokens.size(), tokens_before);
        }
    }
}

// One account logging in again and again keeps its newest sessions only; others keep theirs.
TEST_F(RegistryAccounts, AnAccountsOldestSessionEndsFirst) {
    // One derivation serves every login: the password check is not what this is about.
    const std::string bob_hash = service->users.at("bob").password_hash;
    service->login_derivation = [bob_hash](std::string_view,
                                           std::string_view password) -> Zarn::Result::Result<std::string> {
        return password == "password1" ? bob_hash : std::string("wrong");
    };
    const auto refusal = [&](const Session& session) {
        const HttpResponse answer = call(Req("GET", "/api/v1/auth/me").session(session));
        return answer.status == 200 ? std::string() : error_message(answer);
    };
    std::vector<Session> bobs;
    for (std::size_t index = 0; index < SessionTable::kMaxSessionsPerAccount; ++index)
        bobs.push_back(login("bob", "password1"));
    EXPECT_EQ(refusal(bobs.front()), "");
    bobs.push_back(login("bob", "password1"));
    EXPECT_EQ(refusal(bobs[0]), "session expired or invalid");
    // The head check knows it too, before any body is read.
    const HeadVerdict verdict = service->head_verdict(Req("POST", "/api/v1/tokens").session(bobs[0]));
    ASSERT_TRUE(verdict.answer.has_value());
    EXPECT_EQ(verdict.answer->status, 401);
    for (const Session& kept : {bobs[1], bobs.back(), admin}) EXPECT_EQ(refusal(kept), "");
    EXPECT_EQ(service->sessions.size(), SessionTable::kMaxSessionsPerAccount + 1);
}
