// The request frame: the web split, OPTIONS, authentication, the group checks and the fall-through.
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Crypto/FaultInjection.hpp"
#include "support/PublishFixture.hpp"
#include "support/RegistryFixture.hpp"
#include "support/RegistrySeed.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;

namespace {

const std::string kCasKey(64, 'a');
const std::string kMadeUpToken = "qel_tok_" + std::string(48, '7');

// Each value is one way of sending credentials, or none; as() turns it into headers and cookies on
// a request. The fixture makes the sessions and tokens once, so the rows of a table can share them
// as long as no call ends them.
enum class Caller {
    Anonymous,
    Bob,
    Admin,
    AdminReadToken,
    RevokedToken,
    BareBearer,
    OtherScheme,
    UnknownCookie,
    MadeUpToken,
    ExpiredToken,
    ExpiredSession,
    InactiveUserToken,
    InactiveUserSession,
    MadeUpTokenBesideSession,  // the token is the only credential looked at
    TokenBesideUnknownCookie,
    BobWithAdminsCsrfToken,  // a page whose session another tab replaced
    BobWithoutCsrf,
};

class RegistryFrame : public RegistryFixture {
  protected:
    // The credentials are made first, while their users are still active, and spoilt afterwards: a
    // token is revoked, dora is made inactive after both a login and a mint, and a session's
    // expiry is moved into the past.
    RegistryFrame() {
        add_user("bob", Role::Reader);
        bob = login("bob", "password1");
        admin = login("admin", kAdminPassword);
        admin_read_token = mint("admin", {"read"});
        revoked_token = mint("admin", {"read"});
        // Must follow its mint directly, since last_token_id names the latest token; after another
        // mint this would revoke that one instead.
        service->tokens.at(last_token_id()).revoked = true;
        expired_token = mint("admin", {"read"}, 1);
        add_user("dora", Role::Publisher);
        inactive_session = login("dora", "password1");
        inactive_token = mint("dora", {"read", "publish"});
        service->users.at("dora").active = false;
        expired_session = login("bob", "password1");
        // The session is found by the SHA-256 of its cookie, not by the cookie itself. An expiry
        // of 1 is one second into 1970, long past. This is a second session of bob, so the one
        // kept in the member bob stays good.
        service->sessions.set_expiry(Zarn::Build::Util::sha256_hex(expired_session.cookie), 1);
        seed_package(*service, "owned", {"admin"});
        // The tables were changed behind the service's back.
        std::lock_guard hold(service->mutex);
        // The head check judges by a published snapshot, which direct changes to the tables do not
        // renew. Without this call it could still take the revoked token or the inactive user for
        // valid ones. The mutex is held for the call.
        service->publish_head_snapshot_locked();
    }

    // The token minted last is the one whose audit entry came last.
    std::string last_token_id() {
        for (auto entry = service->audits.rbegin(); entry != service->audits.rend(); ++entry) {
            if (entry->action == "token.create") return entry->target;
        }
        return {};
    }

    // Takes the request by value, so the caller's own is not touched. The switch has no default,
    // so a compiler that warns about enums can name a new value that was left out.
    Req as(Caller caller, Req request) {
        switch (caller) {
            case Caller::Anonymous: break;
            case Caller::Bob: request.session(bob); break;
            case Caller::Admin: request.session(admin); break;
            case Caller::AdminReadToken: request.bearer(admin_read_token); break;
            case Caller::RevokedToken: request.bearer(revoked_token); break;
            case Caller::BareBearer: request.header("authorization", "Bearer"); break;
            case Caller::OtherScheme: request.header("authorization", "Basic YWJj"); break;
            case Caller::UnknownCookie: request.cookie("qel_session", std::string(48, '0')); break;
            case Caller::MadeUpToken: request.bearer(kMadeUpToken); break;
            case Caller::ExpiredToken: request.bearer(expired_token); break;
            case Caller::ExpiredSession: request.session(expired_session); break;
            case Caller::InactiveUserToken: request.bearer(inactive_token); break;
            case Caller::InactiveUserSession: request.session(inactive_session); break;
            case Caller::MadeUpTokenBesideSession: request.bearer(kMadeUpToken).session(bob); break;
            case Caller::BobWithoutCsrf: request.session(bob, false); break;
            case Caller::TokenBesideUnknownCookie:
                request.bearer(admin_read_token).cookie("qel_session", std::string(48, '0'));
                break;
            case Caller::BobWithAdminsCsrfToken: request.session(bob, false).header("x-csrf-token", admin.csrf); break;
        }
        return request;
    }

    HttpResponse call_as(Caller caller, Req request) { return call(as(caller, std::move(request))); }

    Session bob;
    Session admin;
    std::string admin_read_token;
    std::string revoked_token;
    std::string expired_token;
    std::string inactive_token;
    Session expired_session;
    Session inactive_session;
};

// The path owns its text because several rows build it from pieces, while the other texts are
// literals and can be views. An empty code and message stand for an answer that is no error.
struct DispatchCase {
    std::string_view method;
    std::string path;
    Caller caller;
    int status;
    std::string_view code;
    std::string_view message;
};

}  // namespace

// Sends each request through the full handler and compares status, code and message. Several rows
// differ in little but the caller or the path, which shows the order of the checks: a revoked
// token gets 200 from health but 401 from packages, so health is answered before authentication.
TEST_F(RegistryFrame, DispatchTable) {
    // For the content store the rows fix an order: a malformed key is 400 even for an anonymous
    // caller, a good key without a caller is 401, and only a known caller learns with 405 that
    // DELETE is not supported. A percent sign in a package name is refused as it stands and not
    // decoded: %41 does not become A.
    const DispatchCase cases[] = {
        // The web split: no lock, no credentials, GET only (the fixture configures no web root).
        {"GET", "/", Caller::UnknownCookie, 404, "not_found", "web UI root not configured"},
        {"GET", "/api", Caller::Anonymous, 404, "not_found", "web UI root not configured"},
        {"POST", "/index.html", Caller::Admin, 405, "method_not_allowed", "GET only for static assets"},
        {"OPTIONS", "/index.html", Caller::Anonymous, 405, "method_not_allowed", "GET only for static assets"},
        // Health and authentication.
        {"GET", "/api/v1/health", Caller::RevokedToken, 200, "", ""},
        {"GET", "/api/v1/packages", Caller::RevokedToken, 401, "unauthorized", "token has been revoked"},
        {"GET", "/api/v1/auth/me", Caller::BareBearer, 401, "unauthorized", "unsupported authorization scheme"},
        {"GET", "/api/v1/auth/me", Caller::OtherScheme, 401, "unauthorized", "unsupported authorization scheme"},
        {"GET", "/api/v1/nothing", Caller::UnknownCookie, 401, "unauthorized", "session expired or invalid"},
        {"GET", "/api/v1/auth/me", Caller::Anonymous, 401, "unauthorized", "not logged in"},
        // Fall-through.
        {"GET", "/api/v1/nothing", Caller::Anonymous, 404, "not_found", "unknown API endpoint"},
        {"GET", "/api/v1/nothing", Caller::Bob, 404, "not_found", "unknown API endpoint"},
        {"GET", "/api/v1/auth/logout", Caller::Admin, 404, "not_found", "unknown API endpoint"},
        {"GET", "/api/v1/actions", Caller::Anonymous, 404, "not_found", "unknown API endpoint"},
        {"GET", "/api/v1/packages/", Caller::Admin, 404, "not_found", "unknown API endpoint"},
        {"POST", "/api/v1/packages", Caller::Admin, 404, "not_found", "unknown API endpoint"},
        {"GET", "/api/v1/cas/other/" + kCasKey, Caller::Anonymous, 404, "not_found", "unknown API endpoint"},
        // A session without its CSRF token reaches no changing route, but unknown shapes stay 404.
        {"PUT", "/api/v1/tokens", Caller::Admin, 404, "not_found", "unknown API endpoint"},
        // Caller groups.
        {"DELETE", "/api/v1/workers", Caller::Anonymous, 401, "unauthorized", "authentication required"},
        {"DELETE", "/api/v1/workers", Caller::Bob, 404, "not_found", "unknown API endpoint"},
        {"GET", "/api/v1/queue/x/y", Caller::Anonymous, 401, "unauthorized", "authentication required"},
        {"POST", "/api/v1/actions/lease", Caller::Anonymous, 401, "unauthorized", "authentication required"},
        {"GET", "/api/v1/tokens/x/y", Caller::Anonymous, 401, "unauthorized", "authentication required"},
        {"GET", "/api/v1/tokens/x/y", Caller::Bob, 404, "not_found", "unknown API endpoint"},
        // Administration paths.
        {"PUT", "/api/v1/audit", Caller::Anonymous, 401, "unauthorized", "authentication required"},
        {"PUT", "/api/v1/audit", Caller::Bob, 403, "forbidden", "admin role required"},
        {"PUT", "/api/v1/audit", Caller::Admin, 404, "not_found", "unknown API endpoint"},
        {"GET", "/api/v1/stats", Caller::AdminReadToken, 403, "forbidden", "admin role required"},
        {"GET", "/api/v1/admin/storage", Caller::Bob, 403, "forbidden", "admin role required"},
        {"PUT", "/api/v1/users", Caller::Bob, 403, "forbidden", "admin role required"},
        {"PUT", "/api/v1/users", Caller::Admin, 404, "not_found", "unknown API endpoint"},
        // The content-addressed store: key, then caller, then method.
        {"GET", "/api/v1/cas/blobs/ABC", Caller::Anonymous, 400, "invalid_key", "CAS key must be a SHA-256 hex digest"},
        {"PUT", "/api/v1/cas/actions/" + std::string(64, 'A'), Caller::Admin, 400, "invalid_key",
         "CAS key must be a SHA-256 hex digest"},
        {"DELETE", "/api/v1/cas/blobs/" + kCasKey, Caller::Anonymous, 401, "unauthorized", "authentication required"},
        {"DELETE", "/api/v1/cas/blobs/" + kCasKey, Caller::Admin, 405, "method_not_allowed",
         "CAS supports GET and PUT"},
        // Package names, whatever the method or shape.
        {"GET", "/api/v1/packages/bad!name", Caller::Anonymous, 400, "invalid_package_name", "invalid package name"},
        {"DELETE", "/api/v1/packages/bad!name/a/b/c/d/e", Caller::Bob, 400, "invalid_package_name",
         "invalid package name"},
        {"GET", "/api/v1/packages/%41", Caller::Anonymous, 400, "invalid_package_name", "invalid package name"},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const HttpResponse answer = call_as(c.caller, Req(c.method, c.path));
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(error_code(answer), c.code);
        EXPECT_EQ(error_message(answer), c.message);
        // Every API answer is JSON ending with a newline.
        if (c.path.starts_with("/api/")) {
            EXPECT_TRUE(answer.body.ends_with("}\n")) << answer.body;
        }
    }
}

namespace {

// What the head check decides: an answer, the request handed on with its body unread (`Unread`), a
// small body read without storage (`Login`: and costly), or body storage: as much as a JSON document
// can be (`Json`), as much as the server takes (`Storage`), or that much kept in its file (`Upload`: a
// spooled body goes to the route as its file).
enum class Verdict { Answer, Unread, Small, Login, Json, Storage, Upload };

// The order of the tests matters, since a verdict can have several fields set: a login has a small
// body limit as well, so costly is asked first, and an answer outranks the rest. A body_limit of 0
// means that the route sets no limit of its own, so the server's applies.
Verdict kind_of(const HeadVerdict& verdict) {
    if (verdict.answer) return Verdict::Answer;
    if (verdict.without_body) return Verdict::Unread;
    if (verdict.costly) return Verdict::Login;
    if (verdict.small_body_limit > 0) return Verdict::Small;
    if (verdict.body_limit == RegistryService::kJsonBodyBytes) return Verdict::Json;
    if (verdict.body_limit != 0) return Verdict::Answer;  // no other limit is expected
    return verdict.body_as_file ? Verdict::Upload : Verdict::Storage;
}

}  // namespace

// Compares two ways to one result: the verdict from the request's head, and the answer the full
// handler gives to the same request with a body. If they differed, a client's answer would depend
// on which of the two replied.
TEST_F(RegistryFrame, AnAnswerFromTheHeadIsTheOneTheHandlerGives) {
    using enum Verdict;
    // The status stays 0 in rows without an answer from the head, and is compared only for the
    // others.
    struct HeadCase {
        std::string_view method;
        std::string path;
        Caller caller;
        Verdict verdict;
        int status = 0;  // of the answer, when answered from the head
    };
    // Some rows are best read in pairs. An upload to a bad package name is 400 for an anonymous
    // caller but 401 with a made-up token, so there failed credentials outrank the path, while
    // missing ones do not. An anonymous owner change is 401 for the package that exists and 404
    // for demo, which does not.
    const HeadCase cases[] = {
        // Uploads and changes that need a caller, from callers without any credentials.
        {"PUT", "/api/v1/packages/demo/1.0.0", Caller::Anonymous, Answer, 401},
        {"PUT", "/api/v1/packages/demo/not-semver", Caller::Anonymous, Answer, 401},
        {"PUT", "/api/v1/packages/demo/1.0.0/binaries/x86", Caller::Anonymous, Answer, 401},
        {"PATCH", "/api/v1/packages/demo", Caller::Anonymous, Answer, 401},
        {"POST", "/api/v1/packages/demo/1.0.0/yank", Caller::Anonymous, Answer, 401},
        {"POST", "/api/v1/packages/demo/1.0.0/binaries/x86/yank", Caller::Anonymous, Answer, 401},
        {"PUT", "/api/v1/cas/blobs/" + kCasKey, Caller::Anonymous, Answer, 401},
        {"DELETE", "/api/v1/cas/actions/" + kCasKey, Caller::Anonymous, Answer, 401},
        {"POST", "/api/v1/workers", Caller::Anonymous, Answer, 401},
        {"POST", "/api/v1/queue", Caller::Anonymous, Answer, 401},
        {"POST", "/api/v1/actions/" + kCasKey + "/result", Caller::Anonymous, Answer, 401},
        {"POST", "/api/v1/tokens", Caller::Anonymous, Answer, 401},
        {"PUT", "/api/v1/tokens/x/y", Caller::Anonymous, Answer, 401},
        {"POST", "/api/v1/users", Caller::Anonymous, Answer, 401},
        {"PUT", "/api/v1/audit", Caller::Anonymous, Answer, 401},
        {"POST", "/api/v1/auth/logout", Caller::Anonymous, Answer, 401},
        // Owner changes: of a package that exists refused for want of a caller, of a missing one 404.
        {"PUT", "/api/v1/packages/owned/owners/bob", Caller::Anonymous, Answer, 401},
        {"POST", "/api/v1/packages/owned/owners/bob", Caller::Anonymous, Answer, 401},
        {"DELETE", "/api/v1/packages/owned/owners/bob", Caller::Anonymous, Answer, 401},
        {"PUT", "/api/v1/packages/owned/owners", Caller::Anonymous, Answer, 401},
        {"PUT", "/api/v1/packages/demo/owners/bob", Caller::Anonymous, Answer, 404},
        {"POST", "/api/v1/packages/demo/owners", Caller::Anonymous, Answer, 404},
        // Whatever the caller, where the path alone decides.
        {"PUT", "/junk", Caller::Anonymous, Answer, 405},
        {"PUT", "/index.html", Caller::UnknownCookie, Answer, 405},
        {"POST", "/api", Caller::Admin, Answer, 405},
        {"OPTIONS", "/api/v1/packages/demo/1.0.0", Caller::Anonymous, Answer, 204},
        {"OPTIONS", "/api/v1/packages/demo/1.0.0", Caller::MadeUpToken, Answer, 204},
        {"OPTIONS", "/api/v1/tokens", Caller::Anonymous, Answer, 404},
        {"GET", "/api/v1/health", Caller::Anonymous, Answer, 200},
        {"GET", "/api/v1/health", Caller::RevokedToken, Answer, 200},
        {"POST", "/api/v1/health", Caller::Anonymous, Answer, 404},
        {"POST", "/api/v1/nothing", Caller::Anonymous, Answer, 404},
        {"POST", "/api/v1/nothing", Caller::Admin, Answer, 404},
        {"POST", "/api/v1/actions", Caller::Anonymous, Answer, 404},
        {"POST", "/api/v1/packages", Caller::Anonymous, Answer, 404},
        {"POST", "/api/v1/packages", Caller::AdminReadToken, Answer, 404},
        {"PUT", "/api/v1/packages/demo/1.0.0/download", Caller::Anonymous, Answer, 404},
        {"PUT", "/api/v1/packages/bad!name/1.0.0", Caller::Anonymous, Answer, 400},
        {"PUT", "/api/v1/packages/bad!name/1.0.0", Caller::Admin, Answer, 400},
        {"PUT", "/api/v1/cas/blobs/ABC", Caller::Anonymous, Answer, 400},
        {"PUT", "/api/v1/cas/blobs/ABC", Caller::AdminReadToken, Answer, 400},
        {"POST", "/api/v1/cas/blobs/" + kCasKey, Caller::AdminReadToken, Answer, 405},
        {"PUT", "/api/v1/audit", Caller::Anonymous, Answer, 401},
        // Credentials that do not authenticate, whatever the path holds.
        {"PUT", "/api/v1/packages/demo/1.0.0", Caller::MadeUpToken, Answer, 401},
        {"PUT", "/api/v1/packages/demo/1.0.0", Caller::RevokedToken, Answer, 401},
        {"PUT", "/api/v1/packages/demo/1.0.0", Caller::ExpiredToken, Answer, 401},
        {"PUT", "/api/v1/packages/demo/1.0.0", Caller::InactiveUserToken, Answer, 401},
        {"PUT", "/api/v1/packages/demo/1.0.0", Caller::BareBearer, Answer, 401},
        {"PUT", "/api/v1/packages/demo/1.0.0", Caller::OtherScheme, Answer, 401},
        {"PUT", "/api/v1/packages/demo/1.0.0", Caller::UnknownCookie, Answer, 401},
        {"PUT", "/api/v1/packages/demo/1.0.0", Caller::ExpiredSession, Answer, 401},
        {"PUT", "/api/v1/packages/demo/1.0.0", Caller::InactiveUserSession, Answer, 401},
        {"PUT", "/api/v1/packages/demo/1.0.0/binaries/x86", Caller::MadeUpTokenBesideSession, Answer, 401},
        {"PUT", "/api/v1/packages/bad!name/1.0.0", Caller::MadeUpToken, Answer, 401},
        {"PUT", "/api/v1/packages/demo/owners/bob", Caller::MadeUpToken, Answer, 401},
        {"PUT", "/api/v1/cas/blobs/ABC", Caller::UnknownCookie, Answer, 401},
        {"POST", "/api/v1/queue", Caller::ExpiredToken, Answer, 401},
        {"POST", "/api/v1/tokens", Caller::InactiveUserSession, Answer, 401},
        {"POST", "/api/v1/users", Caller::MadeUpToken, Answer, 401},
        {"POST", "/api/v1/auth/logout", Caller::ExpiredSession, Answer, 401},
        {"GET", "/api/v1/packages", Caller::MadeUpToken, Answer, 401},
        {"POST", "/api/v1/nothing", Caller::MadeUpToken, Answer, 401},
        {"PUT", "/api/v1/packages/demo/1.0.0/download", Caller::MadeUpToken, Answer, 401},
        // A login reads a small body, at a cost.
        {"POST", "/api/v1/auth/login", Caller::Anonymous, Login},
        {"POST", "/api/v1/auth/login", Caller::MadeUpToken, Login},
        // Known callers on routes that take a body get storage for it: as much as the server takes
        // for uploads (kept in its file), as much as a JSON document can be for the rest.
        {"PUT", "/api/v1/packages/demo/1.0.0", Caller::Admin, Upload},
        {"PUT", "/api/v1/packages/demo/1.0.0/binaries/x86", Caller::Admin, Upload},
        {"PUT", "/api/v1/cas/blobs/" + kCasKey, Caller::Admin, Upload},
        {"PUT", "/api/v1/cas/actions/" + kCasKey, Caller::Admin, Upload},
        {"POST", "/api/v1/tokens", Caller::Bob, Json},
        {"POST", "/api/v1/tokens", Caller::TokenBesideUnknownCookie, Json},
        {"POST", "/api/v1/users", Caller::Admin, Json},
        {"POST", "/api/v1/queue", Caller::Admin, Storage},  // a batch of actions may be long
        {"POST", "/api/v1/queue/lease", Caller::Admin, Json},
        {"POST", "/api/v1/actions/" + kCasKey + "/result", Caller::Admin, Json},
        {"PATCH", "/api/v1/packages/demo", Caller::Admin, Json},
        // Known callers whose role or scopes the route does not allow, by session or by token.
        {"POST", "/api/v1/users", Caller::Bob, Answer, 403},
        {"POST", "/api/v1/users", Caller::AdminReadToken, Answer, 403},
        {"GET", "/api/v1/users", Caller::AdminReadToken, Answer, 403},
        {"GET", "/api/v1/stats", Caller::Bob, Answer, 403},
        {"PUT", "/api/v1/audit", Caller::Bob, Answer, 403},
        {"POST", "/api/v1/queue", Caller::Bob, Answer, 403},
        {"POST", "/api/v1/queue", Caller::AdminReadToken, Answer, 403},
        {"GET", "/api/v1/queue", Caller::AdminReadToken, Answer, 403},
        {"POST", "/api/v1/queue/lease", Caller::Bob, Answer, 403},
        {"POST", "/api/v1/workers", Caller::AdminReadToken, Answer, 403},
        {"POST", "/api/v1/actions/lease", Caller::AdminReadToken, Answer, 403},
        {"POST", "/api/v1/actions/" + kCasKey + "/renew", Caller::Bob, Answer, 403},
        {"POST", "/api/v1/actions/" + kCasKey + "/result", Caller::Bob, Answer, 403},
        // A session's change without its CSRF token, refused before its scopes are looked at.
        {"POST", "/api/v1/queue", Caller::BobWithoutCsrf, Answer, 403},
        {"POST", "/api/v1/tokens", Caller::BobWithoutCsrf, Answer, 403},
        // The rest never reads the body, which is read within a small limit and without storage.
        {"GET", "/index.html", Caller::Anonymous, Small},
        {"GET", "/api/v1/packages", Caller::Anonymous, Small},
        {"GET", "/api/v1/packages/demo/1.0.0", Caller::Anonymous, Small},
        {"GET", "/api/v1/packages/demo/1.0.0", Caller::UnknownCookie, Answer, 401},
        {"GET", "/api/v1/auth/me", Caller::Anonymous, Small},
        {"GET", "/api/v1/auth/me", Caller::Bob, Small},
        // A read naming another session's CSRF token is refused before anything the path would answer.
        {"GET", "/api/v1/nothing", Caller::BobWithAdminsCsrfToken, Answer, 401},
        {"GET", "/api/v1/cas/blobs/ABC", Caller::BobWithAdminsCsrfToken, Answer, 401},
        {"GET", "/api/v1/nothing", Caller::Bob, Answer, 404},
        {"GET", "/api/v1/nothing", Caller::AdminReadToken, Answer, 404},
        {"PUT", "/api/v1/packages/owned/owners/bob", Caller::Admin, Small},
        {"DELETE", "/api/v1/tokens/x", Caller::Bob, Small},
        {"POST", "/api/v1/auth/logout", Caller::Bob, Small},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // Kept const and without a body, which is all the head check gets. Each call below copies
        // it, because body() changes the request it is called on.
        const Req request = as(c.caller, Req(c.method, c.path));
        HeadVerdict verdict = service->head_verdict(request);
        ASSERT_EQ(kind_of(verdict), c.verdict);
        // Both kinds allow the same small body; costly alone marks the login.
        if (c.verdict == Verdict::Small || c.verdict == Verdict::Login) {
            EXPECT_EQ(verdict.small_body_limit, RegistryService::kSmallBodyBytes);
            EXPECT_EQ(verdict.costly, c.verdict == Verdict::Login);
        }
        // Limited to GET because the other small rows change something: a second logout would find
        // its session gone, and the two answers would differ through the order of the calls and
        // not through the body.
        if (c.verdict == Verdict::Small && c.method == "GET") {
            // The answer does not look at the body.
            const HttpResponse without = call(Req(request));
            const HttpResponse with = call(Req(request).body(std::string(100, 'x')));
            EXPECT_EQ(without.status, with.status);
            EXPECT_EQ(without.body, with.body);
        }
        // Rows without an early answer end here, so the uploads and changes that the head lets
        // through are not carried out, and the sessions and the package that other rows use stay
        // as they are.
        if (!verdict.answer) continue;
        // The handler sees the body too, which the head's answer never needed.
        const HttpResponse answer = call(Req(request).body("{}"));
        // The reason, the headers and the cookies are compared as well, so it is not enough for
        // the head to answer with the right status and text.
        const HttpResponse& early = *verdict.answer;
        EXPECT_EQ(early.status, c.status);
        EXPECT_EQ(early.status, answer.status);
        EXPECT_EQ(early.reason, answer.reason);
        EXPECT_EQ(early.headers, answer.headers);
        EXPECT_EQ(early.body, answer.body);
        EXPECT_EQ(early.set_cookies, answer.set_cookies);
    }
}

TEST_F(RegistryFrame, ACallerWithoutThePublishRightHoldsNoBodyOnAnyRoute) {
    using enum Verdict;
    // The yanks reach their refusal only for a release and a variant that exist.
    seed_variant(seed_release(service->packages.at("owned"), "1.0.0", digest_of("a"), 1), "x86", digest_of("b"), 1);
    // The role of pat allows publishing but the token does not; for bob the token does and the
    // role does not. Either half alone must be refused, and only the admin's token below has both.
    add_user("pat", Role::Publisher);
    const std::string read_only = mint("pat", {"read"});
    const std::string reader_role = mint("bob", {"read", "publish"});
    const std::string publisher = mint("admin", {"read", "publish"});
    {
        std::lock_guard hold(service->mutex);
        // The seeded release and variant were put straight into the tables, so the snapshot is
        // renewed under the mutex before a verdict is asked for.
        service->publish_head_snapshot_locked();
    }
    // A plain enum, so that its names serve as indexes into a row's verdicts without a cast.
    // kColumns comes last and is therefore 6, the length of those arrays.
    enum Column : std::size_t { Anonymous, ReadOnly, ReaderRole, ReaderSession, WithoutCsrf, Publisher, kColumns };
    // The anonymous column falls to the default, which sends the request unchanged.
    const auto as_column = [&](std::size_t column, Req request) {
        switch (column) {
            case ReadOnly: return request.bearer(read_only);
            case ReaderRole: return request.bearer(reader_role);
            case ReaderSession: return request.session(bob);
            case WithoutCsrf: return request.session(bob, false);
            case Publisher: return request.bearer(publisher);
            default: return request;
        }
    };
    struct Row {
        std::string_view method;
        std::string path;
        std::string_view body;
        std::array<Verdict, kColumns> verdicts;
        std::string_view recorded;  // the audit entry of a refusal: action, outcome, detail
    };
    // Read a row by caller. In the first one, the anonymous caller and the session without its
    // CSRF token are answered from the head, the three callers without the publish right have
    // their request handed on with its body unread, and the publisher gets storage for an upload.
    const Row rows[] = {
        {"PUT",
         "/api/v1/packages/owned/1.0.1",
         "x",
         {Answer, Unread, Unread, Unread, Answer, Upload},
         "package.publish denied unauthorized publisher"},
        {"PUT", "/api/v1/packages/owned/1.0.0/binaries/arm", "x", {Answer, Unread, Unread, Unread, Answer, Upload}, ""},
        {"PUT",
         "/api/v1/cas/blobs/" + kCasKey,
         "x",
         {Answer, Unread, Unread, Unread, Answer, Upload},
         "cas.put denied missing publish scope"},
        {"PUT",
         "/api/v1/cas/actions/" + kCasKey,
         "{}",
         {Answer, Unread, Unread, Unread, Answer, Upload},
         "cas.put denied missing publish scope"},
        {"POST", "/api/v1/packages/owned/1.0.0/yank", "{}", {Answer, Unread, Unread, Unread, Answer, Json}, ""},
        {"POST",
         "/api/v1/packages/owned/1.0.0/binaries/x86/yank",
         "{}",
         {Answer, Unread, Unread, Unread, Answer, Json},
         ""},
        {"PATCH",
         "/api/v1/packages/owned",
         R"({"description":"x"})",
         {Answer, Unread, Unread, Unread, Answer, Json},
         ""},
        {"POST",
         "/api/v1/packages/owned/owners",
         R"({"username":"bob"})",
         {Answer, Unread, Unread, Unread, Answer, Json},
         ""},
        {"DELETE", "/api/v1/packages/owned/owners/bob", "", {Answer, Unread, Unread, Unread, Answer, Small}, ""},
        // Where no audit entry records the refusal, the frame answers it from the head.
        {"POST", "/api/v1/queue", "{}", {Answer, Answer, Answer, Answer, Answer, Storage}, ""},
    };
    // Takes the number of entries seen before a call and returns what was added since, written in
    // the form of the recorded column. The log must not have been shortened in between.
    const auto entries_since = [&](std::size_t count) {
        std::vector<std::string> entries;
        for (auto entry = service->audits.begin() + static_cast<std::ptrdiff_t>(count); entry != service->audits.end();
             ++entry) {
            entries.push_back(fmt::format("{} {} {}", entry->action, entry->outcome, entry->detail));
        }
        return entries;
    };
    for (const Row& row : rows) {
        for (std::size_t column = 0; column < kColumns; ++column) {
            SCOPED_TRACE(fmt::format("{} {} as caller {}", row.method, row.path, column));
            const Req request = as_column(column, Req(row.method, row.path));
            ASSERT_EQ(kind_of(service->head_verdict(request)), row.verdicts[column]);
            // This also keeps the publisher's requests from running, so the yanks, the new release
            // and the owner changes do not happen, and the package is the same for every row.
            if (row.verdicts[column] != Unread) continue;
            // Its route refuses it without the body as it would with it, and records the refusal alike.
            std::size_t before = service->audits.size();
            // The answer to compare with: the same refusal with the body present. This call may
            // write an audit entry of its own, so the count is taken again before the second call;
            // otherwise the entries of both would be compared with those of one.
            const HttpResponse with_body = call(Req(request).body(row.body));
            const std::vector<std::string> recorded = entries_since(before);
            EXPECT_EQ(recorded, row.recorded.empty() ? std::vector<std::string>{}
                                                     : std::vector<std::string>{std::string(row.recorded)});
            // Stands for what is handed on after an Unread verdict: the same request, with the
            // flag set and no body.
            HttpRequest bodiless = request.get();
            bodiless.without_body = true;
            before = service->audits.size();
            const HttpResponse answer = call(bodiless);
            EXPECT_EQ(answer.status, 403);
            EXPECT_EQ(error_message(answer), "publish scope required");
            EXPECT_EQ(answer.body, with_body.body);
            // Equal entries mean that a refusal is recorded in the same words whether or not the
            // body was read, and that a route which records nothing with a body records nothing
            // without one.
            EXPECT_EQ(entries_since(before), recorded);
        }
    }
}

TEST_F(RegistryFrame, ARequestWithoutItsBodyIsJudgedWithTheRightsOfItsHead) {
    const std::string token = mint("bob", {"read", "publish"});
    const Req upload = Req("PUT", "/api/v1/packages/fresh/1.0.0").bearer(token);
    // Bob's role is still reader, so the publish scope of the token does not help and the body is
    // not to be read.
    ASSERT_EQ(kind_of(service->head_verdict(upload)), Verdict::Unread);
    // Made a publisher after its head was checked: the request still has no body to publish.
    service->users.at("bob").role = Role::Publisher;
    HttpRequest bodiless = upload.get();
    bodiless.without_body = true;
    // The role now allows publishing, yet the refusal stands because the body was left unread
    // after the head check. Going by the new role alone would publish an upload of which nothing
    // was received.
    const HttpResponse refused = call(bodiless);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(error_message(refused), "publish scope required");
    EXPECT_FALSE(service->packages.contains("fresh"));
    // Its next request is judged by the new role.
    {
        std::lock_guard hold(service->mutex);
        // Bob's role was set directly in the users table, so the head check learns of it only from
        // a new snapshot.
        service->publish_head_snapshot_locked();
    }
    ASSERT_EQ(kind_of(service->head_verdict(upload)), Verdict::Upload);
    EXPECT_EQ(call(Req(upload).body(small_tar("hello\n"))).status, 201);
    // A route that reads its body never runs without it.
    HttpRequest token_without_body = Req("POST", "/api/v1/tokens").bearer(token).get();
    token_without_body.without_body = true;
    // This route takes a JSON body from known callers, so a request marked as having none gets a
    // 500 instead of being run as if an empty document had been sent.
    EXPECT_EQ(call(token_without_body).status, 500);
}

TEST_F(RegistryFrame, ALoginFromAnotherOriginIsAnsweredFromItsHead) {
    const Req login = Req("POST", "/api/v1/auth/login")
                          .header("host", "registry.example")
                          .header("origin", "https://elsewhere.example");
    // Host and origin name different sites, and both are in the head, so no body is needed for
    // this answer.
    const HeadVerdict verdict = service->head_verdict(login);
    ASSERT_TRUE(verdict.answer);
    // The body holds a login that would fail anyway, and the answer is still about the origin. The
    // origin is judged before the credentials, which is why the two answers can be equal.
    const HttpResponse answer = call(Req(login).body(R"({"username":"admin","password":"wrong"})"));
    EXPECT_EQ(verdict.answer->status, 403);
    EXPECT_EQ(verdict.answer->body, answer.body);
    EXPECT_EQ(error_message(answer), "login from another origin refused");
    // Same origin: a login like any other.
    EXPECT_EQ(kind_of(service->head_verdict(Req(login).header("origin", "https://registry.example"))), Verdict::Login);
}

// Nothing here renews the snapshot by hand, unlike in the tests above: each change goes through a
// request or through mint, and the next verdict must already show it.
TEST_F(RegistryFrame, TheHeadCheckKnowsEveryChangeBeforeItsAnswerLeaves) {
    // What a client was just handed works on its very next upload; what it gave up no longer does.
    const Req upload("PUT", "/api/v1/packages/fresh/1.0.0");
    // Gives none when the head did not answer the request. That says only that the credentials
    // passed: bob is a reader, and the route itself would still refuse his upload.
    const auto refusal = [&](const Req& request) {
        const HeadVerdict verdict = service->head_verdict(request);
        return verdict.answer ? error_message(*verdict.answer) : std::string("none");
    };
    const HttpResponse minted = call(Req("POST", "/api/v1/tokens").session(bob).body("{}"));
    ASSERT_EQ(minted.status, 201) << minted.body;
    const std::string token = body_text(minted, "token");
    EXPECT_EQ(refusal(Req(upload).bearer(token)), "none");
    ASSERT_EQ(call(Req("DELETE", "/api/v1/tokens/" + body_text(minted, "token_id")).session(bob)).status, 200);
    EXPECT_EQ(refusal(Req(upload).bearer(token)), "token has been revoked");

    const Session fresh = login("bob", "password1");
    EXPECT_EQ(refusal(Req(upload).session(fresh)), "none");
    ASSERT_EQ(call(Req("POST", "/api/v1/auth/logout").session(fresh)).status, 200);
    EXPECT_EQ(refusal(Req(upload).session(fresh)), "session expired or invalid");

    // New credentials end the user's sessions; replacing an inactive user makes it active again.
    const Session replaced = login("bob", "password1");
    // Bob is replaced while active and dora while inactive. Bob's open session ends with the
    // change; dora's token from the constructor, refused until now as that of an inactive user, is
    // accepted again.
    for (const std::string_view user : {R"({"username":"bob","password":"password2","role":"reader"})",
                                        R"({"username":"dora","password":"password2","role":"publisher"})"}) {
        ASSERT_EQ(call(Req("POST", "/api/v1/users").session(admin).body(user)).status, 201);
    }
    EXPECT_EQ(refusal(Req(upload).session(replaced)), "session expired or invalid");
    EXPECT_EQ(refusal(Req(upload).bearer(inactive_token)), "none");

    // A token minted outside any request, and the package that a first release creates.
    const std::string publisher = mint("admin", {"read", "publish"});
    EXPECT_EQ(refusal(Req(upload).bearer(publisher)), "none");
    const Req owner_change("PUT", "/api/v1/packages/fresh/owners/bob");
    // For a missing package the 404 comes before the question of who is asking. Once the first
    // release has created it, the same request without credentials gets a 401, so the snapshot
    // must learn of new packages too.
    EXPECT_EQ(refusal(owner_change), "package not found");
    const HttpResponse published = call(Req(upload).bearer(publisher).body(small_tar("hello\n")));
    ASSERT_EQ(published.status, 201) << published.body;
    EXPECT_EQ(refusal(owner_change), "authentication required");
}

TEST_F(RegistryFrame, OptionsAnswersFromTheAllowTableWithoutCredentials) {
    // An empty second value stands for a 404. Some paths could be read in two ways: in
    // owners/download the last part counts as a user name, so the answer allows owner changes and
    // not a download. A path with bad!name gets its methods like the others, as OPTIONS does not
    // judge the name.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/api/v1/packages", "GET, HEAD, OPTIONS"},
        {"/api/v1/packages/", "GET, HEAD, OPTIONS"},
        {"/api/v1/packages/demo", "GET, HEAD, PATCH, OPTIONS"},
        {"/api/v1/packages/demo/owners", "GET, HEAD, PUT, POST, DELETE, OPTIONS"},
        {"/api/v1/packages/demo/1.0.0", "GET, HEAD, PUT, OPTIONS"},
        {"/api/v1/packages/demo/owners/download", "PUT, POST, DELETE, OPTIONS"},
        {"/api/v1/packages/demo/1.0.0/download", "GET, HEAD, OPTIONS"},
        {"/api/v1/packages/demo/1.0.0/binaries", "GET, HEAD, OPTIONS"},
        {"/api/v1/packages/demo/1.0.0/yank", "POST, OPTIONS"},
        {"/api/v1/packages/bad!name/1.0.0/binaries/x86", "GET, HEAD, PUT, OPTIONS"},
        {"/api/v1/packages/demo/1.0.0/binaries/x86/download", "GET, HEAD, OPTIONS"},
        {"/api/v1/packages/demo/1.0.0/binaries/x86/yank", "POST, OPTIONS"},
        {"/api/v1/tokens", ""},
        {"/api/v1/packages/demo/1.0.0/other", ""},
        {"/api/v1/packages/demo/1.0.0/other/x86", ""},
        {"/api/v1/packages/demo/1.0.0/binaries/x86/other", ""},
        {"/api/v1/packages/demo/1.0.0/binaries/x86/download/more", ""},
        {"/api/v2/packages", ""},
    };
    for (const auto& [path, allow] : cases) {
        SCOPED_TRACE(path);
        // An unknown cookie would be refused by authentication, which OPTIONS never reaches.
        const HttpResponse answer = call(Req("OPTIONS", path).cookie("qel_session", "stale"));
        if (allow.empty()) {
            EXPECT_EQ(answer.status, 404);
            EXPECT_EQ(error_message(answer), "unknown API endpoint");
            continue;
        }
        EXPECT_EQ(answer.status, 204);
        EXPECT_EQ(answer.reason, "No Content");
        EXPECT_EQ(answer.body, "");
        // Allow must be the only header, so a content type on this empty answer would fail here.
        ASSERT_EQ(answer.headers.size(), 1u);
        EXPECT_EQ(answer.headers.at("Allow"), allow);
    }
}

TEST_F(RegistryFrame, TokenWinsOverCookieAndNeedsNoCsrf) {
    const std::string token = mint("admin", {"read", "publish", "admin"});
    // The token belongs to admin, the cookie to bob, and bob's CSRF token is left out. A 201 shows
    // that the CSRF check is tied to sessions and not to changes as such.
    const HttpResponse minted = call(Req("POST", "/api/v1/tokens").bearer(token).session(bob, false).body("{}"));
    EXPECT_EQ(minted.status, 201) << minted.body;
    const HttpResponse me = call(Req("GET", "/api/v1/auth/me").bearer(token).session(bob));
    // The answer names admin and an empty CSRF token, so the session sent beside the token had no
    // part in it.
    EXPECT_EQ(me.body, "{\"username\":\"admin\",\"role\":\"admin\",\"csrf_token\":\"\"}\n");
    // An invalid header is refused even with a valid cookie.
    const HttpResponse refused = call(Req("GET", "/api/v1/auth/me").bearer("nope").session(bob));
    EXPECT_EQ(error_message(refused), "invalid bearer token");
}

// The expiry is the last second in which a token works: equal to the current second it passes, one
// second earlier it is refused.
TEST_F(RegistryFrame, TokenExpiringThisSecondStillAuthenticates) {
    bool checked = false;
    // The second may tick between minting and asking; a few attempts are enough to see one unchanged.
    for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
        const std::int64_t now = now_epoch_seconds();
        const std::string token = mint("admin", {"read"}, now);
        const HttpResponse answer = call(Req("GET", "/api/v1/auth/me").bearer(token));
        // If the second changed during the attempt, the token may already have expired when it was
        // judged, so the result says nothing and is thrown away.
        if (now_epoch_seconds() != now) continue;
        EXPECT_EQ(answer.status, 200) << answer.body;
        checked = true;
    }
    // Without this the test would pass even if no attempt had been counted.
    EXPECT_TRUE(checked);
    const std::string expired = mint("admin", {"read"}, now_epoch_seconds() - 1);
    EXPECT_EQ(error_message(call(Req("GET", "/api/v1/auth/me").bearer(expired))), "token has expired");
}

TEST_F(RegistryFrame, InactiveUsersAreRefusedByTokenAndSession) {
    // Minted while bob is still active; his session comes from the constructor. No new snapshot is
    // published after the change, as the handler goes by the tables themselves.
    const std::string token = mint("bob", {"read"});
    service->users.at("bob").active = false;
    EXPECT_EQ(error_message(call(Req("GET", "/api/v1/auth/me").bearer(token))), "token user is inactive");
    EXPECT_EQ(error_message(call(Req("GET", "/api/v1/auth/me").session(bob))), "session user is inactive");
}

TEST_F(RegistryFrame, FailingHashAnswers500AndNeverMatches) {
    // Minted before the guard, since hashing fails from the first operation on once the guard
    // stands.
    const std::string token = mint("admin", {"read"});
    Zarn::Crypto::ScopedFaultGuard guard(
        {Zarn::Crypto::FaultOperation::AnyOperation, Zarn::Crypto::CryptoErrorCode::BackendFailure, 0});
    // Three ways to authenticate, each of which needs a hash. A failing hash must not be taken for
    // a wrong credential, which would give a 401, nor for a match.
    for (const Req& request :
         {Req("GET", "/api/v1/auth/me").bearer(token), Req("GET", "/api/v1/auth/me").session(admin),
          Req("POST", "/api/v1/auth/login").body(R"({"username":"admin","password":"admin-secret"})")}) {
        const HttpResponse answer = call(request);
        EXPECT_EQ(answer.status, 500) << answer.body;
        EXPECT_EQ(error_code(answer), "internal_error");
    }
    // The head check cannot tell either, and leaves the answer to the handler.
    for (const Req& upload : {Req("PUT", "/api/v1/packages/demo/1.0.0").bearer(kMadeUpToken),
                              Req("PUT", "/api/v1/packages/demo/1.0.0").cookie("qel_session", "x")}) {
        // Small means that the head gives neither a 401 nor storage for the upload, although the
        // path is one that takes a large body from a known caller.
        EXPECT_EQ(kind_of(service->head_verdict(upload)), Verdict::Small);
    }
}

TEST_F(RegistryFrame, MutexIsReleasedWhenARouteThrows) {
    // Text that cannot be written as JSON makes the token list throw; the server answers 500.
    service->tokens.at(last_token_id()).label = "\xff";
    // The exception leaves call() itself, so the stack between the route and the test is unwound,
    // and whatever holds the mutex there must let go of it. The label is that of the last token
    // minted in the constructor, dora's, which the admin's list includes.
    EXPECT_THROW((void)call(Req("GET", "/api/v1/tokens").session(admin)), std::invalid_argument);
    // With try_to_lock a mutex that is still held is reported at once, where a plain lock would
    // hang the test.
    std::unique_lock lock(service->mutex, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
}
