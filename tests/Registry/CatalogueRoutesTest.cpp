// Package catalogue routes: search and paging, package detail, the package update, owners and yanking,
// with the scope rule for token callers and the rollback of changes whose save fails.
#include <gtest/gtest.h>

#include "support/RegistryFixture.hpp"
#include "support/RegistrySeed.hpp"
#include "support/ScratchFiles.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;

namespace {

// demo (alice; 1.9.0 and 1.10.0, one unsigned variant on 1.10.0), zlib (public, 1.0.0 sharing
// demo 1.9.0's digest), secret (private, alice); alice publishes, bob reads, carol publishes elsewhere.
class RegistryCatalogue : public RegistryFixture {
  protected:
    // alice owns all three packages. carol's token has the same scopes as alice's but she owns
    // none, so a refusal of carol comes from the ownership rule alone. bob's token lacks "publish"
    // and fails one step earlier.
    RegistryCatalogue() {
        add_user("alice", Role::Publisher);
        add_user("bob", Role::Reader);
        add_user("carol", Role::Publisher);
        PackageMeta& demo = seed_package(*service, "demo", {"alice"}, false, "demo package");
        seed_release(demo, "1.9.0", digest_of("demo-1.9.0"), 100);
        seed_variant(seed_release(demo, "1.10.0", digest_of("demo-1.10.0"), 200), "linux-x86_64", digest_of("demo-bin"),
                     40);
        seed_release(seed_package(*service, "zlib", {"alice"}, false, "compression library"), "1.0.0",
                     digest_of("demo-1.9.0"), 100);
        seed_package(*service, "secret", {"alice"}, true, "hidden");
        // EXPECT and not ASSERT: a fatal assertion returns from the function, which does not
        // compile in a constructor.
        EXPECT_TRUE(service->save_locked().has_value());
        alice = mint("alice", {"publish", "read"});
        bob = mint("bob", {"read"});
        carol = mint("carol", {"publish", "read"});
    }

    // Read from disk on each call, so it shows what was saved, while service->packages shows what
    // is in force in memory. The tests compare the two where a save can fail.
    std::string document() { return read_text(service->metadata_path); }

    // Counts over the whole audit list, so the numbers the tests expect are running totals and not
    // the entries of the last request.
    std::size_t audit_count(std::string_view action) {
        std::size_t count = 0;
        for (const AuditEntry& entry : service->audits) count += entry.action == action ? 1 : 0;
        return count;
    }

    std::string alice;
    std::string bob;
    std::string carol;
};

// The checks are non-fatal and report a place inside this function, so callers that loop over a
// table set SCOPED_TRACE to tell which row failed.
void expect_error(const HttpResponse& answer, int status, std::string_view code, std::string_view message) {
    EXPECT_EQ(answer.status, status) << answer.body;
    EXPECT_EQ(error_code(answer), code);
    EXPECT_EQ(error_message(answer), message);
}

}  // namespace

TEST_F(RegistryCatalogue, ListSearchesAndPages) {
    // Sent without credentials, so the private package is neither listed nor counted.
    EXPECT_EQ(call(Req("GET", "/api/v1/packages").query("q", "zl").query("limit", "1")).body,
              R"({"packages":[{"name":"zlib","description":"compression library","is_private":false,)"
              R"("release_count":1}],"total":1,"limit":1,"offset":0})"
              "\n");
    // "total" counts the matches before paging: limit 0 lists nothing and still reports 2, and an
    // offset past the end gives an empty list, not an error. The search is case-sensitive, so "ZL"
    // does not find zlib, and an empty "q" filters nothing. "001" is read as 1, and without a
    // limit 100 applies.
    const struct {
        std::vector<std::pair<std::string_view, std::string_view>> query;
        std::string_view names;  // the names listed, comma-separated
        std::string_view tail;   // "total", "limit" and "offset" as rendered
    } cases[] = {
        {{}, "demo,zlib", R"("total":2,"limit":100,"offset":0})"},
        {{{"q", "ZL"}}, "", R"("total":0,"limit":100,"offset":0})"},
        {{{"q", "package"}}, "demo", R"("total":1,"limit":100,"offset":0})"},  // found by description
        {{{"q", ""}}, "demo,zlib", R"("total":2,"limit":100,"offset":0})"},
        {{{"limit", "0"}}, "", R"("total":2,"limit":0,"offset":0})"},
        {{{"limit", "500"}, {"offset", "1"}}, "zlib", R"("total":2,"limit":500,"offset":1})"},
        {{{"offset", "1000000"}}, "", R"("total":2,"limit":100,"offset":1000000})"},
        {{{"limit", "001"}}, "demo", R"("total":2,"limit":1,"offset":0})"},
    };
    for (const auto& c : cases) {
        Req request("GET", "/api/v1/packages");
        for (const auto& [name, value] : c.query) request.query(name, value);
        SCOPED_TRACE(request.get().target);
        const HttpResponse answer = call(request);
        ASSERT_EQ(answer.status, 200) << answer.body;
        std::string names;
        // The names are collected in the order of this list, not in the order of the answer, so
        // the result does not show how the answer is sorted. "secret" is probed although no row
        // expects it, which makes a leak fail the comparison.
        for (std::string_view name : {"demo", "zlib", "secret"}) {
            // Searching with the "name" key keeps descriptions out: a bare search for demo would
            // also match "demo package".
            if (answer.body.find(std::string("\"name\":\"").append(name)) == std::string::npos) continue;
            names += names.empty() ? "" : ",";
            names += name;
        }
        EXPECT_EQ(names, c.names);
        // Paging fields and newline have to end the body, so nothing may follow them.
        EXPECT_TRUE(answer.body.ends_with(std::string(c.tail) + "\n")) << answer.body;
    }
}

TEST_F(RegistryCatalogue, ListRefusesBadPagingNumbers) {
    // 500 and 1000000 pass in the test above, while 501 and 1000001 are refused here and not cut
    // down to the bound. A sign or an empty value is refused as well. In the last row both numbers
    // are bad and the limit is the one reported.
    const struct {
        std::vector<std::pair<std::string_view, std::string_view>> query;
        std::string_view code;
    } cases[] = {
        {{{"limit", "501"}}, "invalid_limit"}, {{{"limit", "-1"}}, "invalid_limit"},
        {{{"limit", "+5"}}, "invalid_limit"},  {{{"limit", ""}}, "invalid_limit"},
        {{{"limit", "abc"}}, "invalid_limit"}, {{{"offset", "1000001"}}, "invalid_offset"},
        {{{"offset", ""}}, "invalid_offset"},  {{{"limit", "x"}, {"offset", "-1"}}, "invalid_limit"},
    };
    for (const auto& c : cases) {
        Req request("GET", "/api/v1/packages");
        for (const auto& [name, value] : c.query) request.query(name, value);
        SCOPED_TRACE(request.get().target);
        const HttpResponse answer = call(request);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(error_code(answer), c.code);
        // Each code has a single message, so the message expected follows from the code and needs
        // no column of its own.
        EXPECT_EQ(error_message(answer), c.code == "invalid_limit" ? "limit must be an integer in [0, 500]"
                                                                   : "offset must be a non-negative integer");
    }
}

TEST_F(RegistryCatalogue, PrivatePackagesFollowTheReadRule) {
    // The status is checked first, because an error answer would not contain the name either and
    // would pass as "not listed". The search includes the quotes, so it matches "secret" only as a
    // complete JSON string.
    const auto lists_secret = [&](Req request) {
        const HttpResponse answer = call(request);
        EXPECT_EQ(answer.status, 200);
        return answer.body.find("\"secret\"") != std::string::npos;
    };
    const Session admin = login("admin", kAdminPassword);
    const Session reader = login("bob", "password1");
    // Each of these tokens belongs to a user whose session or other token may read private
    // packages, so a refusal can only come from the scopes.
    const std::string no_scopes = mint("bob", {});
    const std::string admin_read = mint("admin", {"read"});
    const std::string admin_publish = mint("admin", {"admin", "publish"});
    const std::string owner_publish = mint("alice", {"publish"});

    EXPECT_FALSE(lists_secret(Req("GET", "/api/v1/packages")));
    EXPECT_TRUE(lists_secret(Req("GET", "/api/v1/packages").session(admin, false)));
    // bob is neither owner nor administrator: for a session the reader role is enough.
    EXPECT_TRUE(lists_secret(Req("GET", "/api/v1/packages").session(reader, false)));
    EXPECT_TRUE(lists_secret(Req("GET", "/api/v1/packages").bearer(bob)));
    EXPECT_TRUE(lists_secret(Req("GET", "/api/v1/packages").bearer(admin_read)));
    // Tokens read private packages only with "read", whoever holds them.
    EXPECT_FALSE(lists_secret(Req("GET", "/api/v1/packages").bearer(no_scopes)));
    EXPECT_FALSE(lists_secret(Req("GET", "/api/v1/packages").bearer(admin_publish)));
    EXPECT_FALSE(lists_secret(Req("GET", "/api/v1/packages").bearer(owner_publish)));

    // One body serves both refusals. Only the status differs: 401 without credentials, 403 for a
    // known caller whose token lacks "read".
    const std::string refusal = R"({"error":{"code":"forbidden","message":"private package requires authorization"}})"
                                "\n";
    for (const std::string_view path : {"/api/v1/packages/secret", "/api/v1/packages/secret/owners"}) {
        SCOPED_TRACE(path);
        const HttpResponse anonymous = call(Req("GET", path));
        EXPECT_EQ(anonymous.status, 401);
        EXPECT_EQ(anonymous.body, refusal);
        const HttpResponse scopeless = call(Req("GET", path).bearer(no_scopes));
        EXPECT_EQ(scopeless.status, 403);
        EXPECT_EQ(scopeless.body, refusal);
        EXPECT_EQ(call(Req("GET", path).bearer(bob)).status, 200);
        EXPECT_EQ(call(Req("GET", path).session(reader, false)).status, 200);
    }
    // An unknown package answers 404 even without credentials, unlike the private one above with
    // its 401.
    expect_error(call(Req("GET", "/api/v1/packages/nopkg")), 404, "not_found", "package not found");
    expect_error(call(Req("GET", "/api/v1/packages/nopkg/owners")), 404, "not_found", "package not found");
}

TEST_F(RegistryCatalogue, DetailAndOwnerViews) {
    // Changed in memory and not saved, so the answer below has to come from service->packages and
    // not from the document on disk.
    service->packages.at("demo").releases.at("1.9.0").signature = std::string(128, 'a');
    // Differs from the 1700000000 of the other release, so that swapped release data would show.
    service->packages.at("demo").releases.at("1.9.0").published_epoch = 1600000000;
    // An unsigned release has no "signature" member at all, while an unsigned binary carries
    // "signature" and "public_key" as empty strings. The whole body is compared, so a change in
    // member order or a new member fails here.
    EXPECT_EQ(call(Req("GET", "/api/v1/packages/demo")).body,
              R"({"name":"demo","description":"demo package","is_private":false,"owners":["alice"],"releases":[)"
              R"({"version":"1.10.0","sha256":")" +
                  digest_of("demo-1.10.0") +
                  R"(","size_bytes":200,"yanked":false,"publisher":"alice","published_epoch":1700000000,)"
                  R"("binaries":[{"variant_id":"linux-x86_64",)"
                  R"("sha256":")" +
                  digest_of("demo-bin") +
                  R"(","size_bytes":40,"yanked":false,"signature":"","public_key":""}]},)"
                  R"({"version":"1.9.0","sha256":")" +
                  digest_of("demo-1.9.0") +
                  R"(","size_bytes":100,"yanked":false,"publisher":"alice",)"
                  R"("published_epoch":1600000000,"signature":")" +
                  std::string(128, 'a') +
                  R"(","binaries":[]}]})"
                  "\n");
    EXPECT_EQ(call(Req("GET", "/api/v1/packages/demo/owners")).body, R"({"name":"demo","owners":["alice"]})"
                                                                     "\n");
}

TEST_F(RegistryCatalogue, UpdateChecksTheWholeBodyBeforeStoring) {
    const HttpResponse updated =
        call(Req("PATCH", "/api/v1/packages/demo").bearer(alice).body(R"({"description":"x","private":true})"));
    EXPECT_EQ(updated.status, 200);
    EXPECT_EQ(updated.body, R"({"name":"demo","description":"x","is_private":true})"
                            "\n");
    // The saved document must hold both new values, not only the answer and the memory.
    EXPECT_NE(document().find(R"("name":"demo","description":"x","is_private":true)"), std::string::npos);
    EXPECT_EQ(audit_count("package.update"), 1u);

    // Exactly at the limit: 4096 bytes are stored, and the table below refuses 4097.
    const std::string max_description(4096, 'd');
    EXPECT_EQ(
        call(
            Req("PATCH", "/api/v1/packages/demo").bearer(alice).body(R"({"description":")" + max_description + R"("})"))
            .status,
        200);
    // An unknown member is ignored when a known one stands beside it. The description is not in
    // this body and has to stay as it was.
    EXPECT_EQ(call(Req("PATCH", "/api/v1/packages/demo").bearer(alice).body(R"({"private":false,"other":1})")).status,
              200);
    EXPECT_EQ(service->packages.at("demo").description, max_description);
    EXPECT_FALSE(service->packages.at("demo").is_private);

    // The row with the good description "y" and a bad "private" shows that nothing is applied
    // until the whole body has passed. In the last row "private" comes first in the body, yet the
    // description is reported, so the order of the checks does not follow the order of the
    // members.
    const struct {
        std::string body;
        std::string_view code;
        std::string_view message;
    } refused[] = {
        {"{}", "invalid_request", "no updatable fields (description, private)"},
        {"[]", "invalid_request", "PATCH body must be a JSON object"},
        {"{", "invalid_request", "PATCH body must be a JSON object"},
        {"", "invalid_request", "PATCH body must be a JSON object"},
        {R"({"description":")" + std::string(4097, 'd') + R"("})", "invalid_description",
         "description must be a string of at most 4096 bytes"},
        {R"({"description":7})", "invalid_description", "description must be a string of at most 4096 bytes"},
        {R"({"description":"y","private":"yes"})", "invalid_private", "private must be a boolean"},
        {R"({"private":"yes","description":7})", "invalid_description",
         "description must be a string of at most 4096 bytes"},
    };
    // Taken after the three accepted updates, so a difference at the end can only come from a
    // refused one.
    const std::string before = document();
    for (const auto& c : refused) {
        // Cut to 40 characters, since one of the bodies holds a description of 4097 bytes.
        SCOPED_TRACE(c.body.substr(0, 40));
        expect_error(call(Req("PATCH", "/api/v1/packages/demo").bearer(alice).body(c.body)), 400, c.code, c.message);
    }
    EXPECT_EQ(service->packages.at("demo").description, max_description);
    EXPECT_EQ(document(), before);
    // Three accepted updates, three entries: the refusals added none.
    EXPECT_EQ(audit_count("package.update"), 3u);
}

TEST_F(RegistryCatalogue, UpdateNeedsThePublishRuleAndScope) {
    const Session owner = login("alice", "password1");
    // The rows stop at different steps: no credentials, no such package, no "publish" scope, no
    // ownership, and a session without its CSRF token. The rows with alice and the administrator
    // hold the authority but not the scope, and carol the scope but not the ownership.
    const struct {
        Req request;
        int status;
        std::string_view code;
        std::string_view message;
    } cases[] = {
        {Req("PATCH", "/api/v1/packages/demo"), 401, "unauthorized", "authentication required"},
        {Req("PATCH", "/api/v1/packages/nopkg").bearer(alice), 404, "not_found", "package not found"},
        {Req("PATCH", "/api/v1/packages/demo").bearer(bob), 403, "forbidden", "publish scope required"},
        // Without "publish" in the token neither the owner nor an administrator may change it.
        {Req("PATCH", "/api/v1/packages/demo").bearer(mint("alice", {"read"})), 403, "forbidden",
         "publish scope required"},
        {Req("PATCH", "/api/v1/packages/demo").bearer(mint("admin", {"admin", "read"})), 403, "forbidden",
         "publish scope required"},
        {Req("PATCH", "/api/v1/packages/demo").bearer(carol), 403, "forbidden",
         "insufficient publish authority or ownership"},
        {Req("PATCH", "/api/v1/packages/demo").session(owner, false), 403, "csrf_failed",
         "missing or invalid CSRF token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.get().path);
        // Copied because body() changes the request and the table is const.
        Req request = c.request;
        expect_error(call(request.body(R"({"description":"x"})")), c.status, c.code, c.message);
    }
    EXPECT_EQ(service->packages.at("demo").description, "demo package");
    EXPECT_EQ(audit_count("package.update"), 0u);

    // A session has no scopes, so the owner needs only the CSRF token here. The answer also shows
    // that a body with "private" alone keeps the description.
    const HttpResponse by_session =
        call(Req("PATCH", "/api/v1/packages/demo").session(owner).body(R"({"private":true})"));
    EXPECT_EQ(by_session.body, R"({"name":"demo","description":"demo package","is_private":true})"
                               "\n");
    // The administrator does not own demo. With "publish" in the token the role stands in for
    // ownership.
    const std::string admin = mint("admin", {"admin", "publish"});
    EXPECT_EQ(call(Req("PATCH", "/api/v1/packages/demo").bearer(admin).body(R"({"private":false})")).status, 200);
}

// An update that makes a package private stays in force instead (see the save outcomes).
TEST_F(RegistryCatalogue, FailedUpdateCommitChangesNothing) {
    const std::size_t audits_before = service->audits.size();
    break_saves();
    // "private" is false already, so the new description is the only change that has to be undone.
    const HttpResponse answer =
        call(Req("PATCH", "/api/v1/packages/demo").bearer(alice).body(R"({"description":"x","private":false})"));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(error_code(answer), "metadata_commit_failed");
    EXPECT_FALSE(error_message(answer).empty());
    // The change must be gone from memory too. Otherwise readers would see a description that is
    // lost at the next start.
    EXPECT_EQ(service->packages.at("demo").description, "demo package");
    EXPECT_FALSE(service->packages.at("demo").is_private);
    EXPECT_EQ(service->audits.size(), audits_before);
    // The same seen from outside: a reader must not be given the description that was not saved.
    EXPECT_EQ(call(Req("GET", "/api/v1/packages/demo")).body.find(R"("description":"x")"), std::string::npos);
}

// Owners lost to a damaged document are said to be unknown wherever the owners are answered, until an
// administrator names one: an empty list alone reads as a package that every publisher may manage.
TEST_F(RegistryCatalogue, UnknownOwnersAreSaidSo) {
    PackageMeta& demo = service->packages.at("demo");
    // The list and the flag are set together, because an empty list without the flag means
    // something else: a package that has no owner.
    demo.owners.clear();
    demo.owners_unknown = true;
    EXPECT_EQ(call(Req("GET", "/api/v1/packages/demo/owners")).body,
              R"({"name":"demo","owners":[],"owners_unknown":true})"
              "\n");
    // The administrator acts here because alice is no longer on the list.
    const std::string admin = mint("admin", {"admin", "publish", "read"});
    const auto owners = [&](std::string_view method, std::string_view user) {
        return call(Req(method, std::string("/api/v1/packages/demo/owners/").append(user)).bearer(admin)).body;
    };
    // Removing someone who is not listed is no error, but it tells nothing about the real owners,
    // so the flag stays.
    EXPECT_EQ(owners("DELETE", "bob"), R"({"owners":[],"owners_unknown":true})"
                                       "\n");
    // Naming one owner settles the question. The flag is cleared, and its member disappears from
    // the answer instead of turning false.
    EXPECT_EQ(owners("PUT", "alice"), R"({"owners":["alice"]})"
                                      "\n");
}

TEST_F(RegistryCatalogue, OwnerChanges) {
    const auto owners = [&](std::string_view method, std::string_view user) {
        return call(Req(method, std::string("/api/v1/packages/demo/owners/").append(user)).bearer(alice));
    };
    EXPECT_EQ(owners("PUT", "bob").body, R"({"owners":["alice","bob"]})"
                                         "\n");
    // POST works like PUT, and adding the same user twice leaves one entry in the set. The
    // repeated request is audited all the same, hence two additions below.
    EXPECT_EQ(owners("POST", "bob").body, R"({"owners":["alice","bob"]})"
                                          "\n");
    EXPECT_EQ(audit_count("package.owner_add"), 2u);
    EXPECT_NE(document().find(R"("owners":["alice","bob"])"), std::string::npos);
    EXPECT_EQ(owners("DELETE", "bob").body, R"({"owners":["alice"]})"
                                            "\n");
    EXPECT_EQ(owners("DELETE", "admin").body, R"({"owners":["alice"]})"
                                              "\n");  // not an owner: unchanged
    // Two, because removing "admin", who was not an owner, is audited although it changed nothing.
    EXPECT_EQ(audit_count("package.owner_remove"), 2u);
    // alice is the only owner left at this point, and removing her would leave demo without one.
    expect_error(owners("DELETE", "alice"), 409, "last_owner", "cannot remove the last owner");
    // GET is refused only with a user name in the path. On the plain owners path it answers the
    // list.
    expect_error(owners("GET", "bob"), 405, "method_not_allowed", "owners supports GET/PUT/POST/DELETE");
    expect_error(owners("PATCH", "bob"), 405, "method_not_allowed", "owners supports GET/PUT/POST/DELETE");
    // The name must belong to an existing user, so a mistyped one cannot become an owner.
    expect_error(owners("PUT", "nobody"), 404, "not_found", "user 'nobody' not found");
    EXPECT_EQ(audit_count("package.owner_remove"), 2u);
    // Still the removal of "admin": the refusals since then added no entry. The target is written
    // as package, colon, user.
    EXPECT_EQ(service->audits.back().target, "demo:admin");

    // The last row names no user in the path and sends no body, so there is nobody to add.
    const struct {
        Req request;
        int status;
        std::string_view code;
        std::string_view message;
    } refused[] = {
        {Req("PUT", "/api/v1/packages/nopkg/owners/bob"), 404, "not_found", "package not found"},
        {Req("PUT", "/api/v1/packages/demo/owners/bob"), 401, "unauthorized", "authentication required"},
        {Req("PUT", "/api/v1/packages/demo/owners/bob").bearer(bob), 403, "forbidden", "publish scope required"},
        {Req("PUT", "/api/v1/packages/demo/owners/bob").bearer(mint("alice", {"read"})), 403, "forbidden",
         "publish scope required"},
        {Req("PUT", "/api/v1/packages/demo/owners/bob").bearer(carol), 403, "forbidden",
         "insufficient ownership authority"},
        {Req("POST", "/api/v1/packages/demo/owners").bearer(alice), 400, "invalid_request",
         "owner mutations require a user name, in the path or as the body {\"username\": ...}"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.request.get().path);
        expect_error(call(c.request), c.status, c.code, c.message);
    }
    EXPECT_EQ(service->packages.at("demo").owners, (SortedSet{"alice"}));

    // With two owners either may go, and then the other may not.
    ASSERT_EQ(owners("PUT", "bob").status, 200);
    // An owner may remove herself. alice has no authority over demo after this, so the next
    // request uses an administrator's token.
    EXPECT_EQ(owners("DELETE", "alice").body, R"({"owners":["bob"]})"
                                              "\n");
    // The rule holds for an administrator too, so the 409 is not a matter of missing authority.
    expect_error(call(Req("DELETE", "/api/v1/packages/demo/owners/bob").bearer(mint("admin", {"admin", "publish"}))),
                 409, "last_owner", "cannot remove the last owner");
}

// An owner added without being written is no owner; one removed stays removed (in force, unsaved).
TEST_F(RegistryCatalogue, FailedOwnerCommitRestoresAnAddedOwnerOnly) {
    const std::size_t audits_before = service->audits.size();
    break_saves();
    const HttpResponse added = call(Req("PUT", "/api/v1/packages/demo/owners/bob").bearer(alice));
    EXPECT_EQ(added.status, 500);
    EXPECT_EQ(error_code(added), "metadata_commit_failed");
    // An addition that was not saved has to be undone, or bob could manage the package until the
    // next start.
    EXPECT_EQ(service->packages.at("demo").owners, (SortedSet{"alice"}));
    EXPECT_EQ(service->audits.size(), audits_before);

    // Set directly in memory, since no request could add bob while saves fail.
    service->packages.at("demo").owners = {"alice", "bob"};
    const HttpResponse removed = call(Req("DELETE", "/api/v1/packages/demo/owners/alice").bearer(alice));
    EXPECT_EQ(removed.status, 500);
    EXPECT_EQ(error_code(removed), "metadata_commit_failed");
    // The error answer also carries the owners now in force, so the caller learns that the removal
    // took effect despite the 500.
    EXPECT_NE(removed.body.find(R"("owners":["bob"])"), std::string::npos) << removed.body;
    EXPECT_EQ(service->packages.at("demo").owners, (SortedSet{"bob"}));
    // The removal is in force, so it is audited, with an outcome that sets it apart from a saved
    // one. The failed addition above left no entry.
    EXPECT_EQ(service->audits.back().outcome, "in_force_unsaved");
}

TEST_F(RegistryCatalogue, YankAndUnyank) {
    // An administrator's token with every scope used here except "publish", for the refusals
    // further down.
    const std::string admin_without_publish = mint("admin", {"admin", "read"});
    // Only a JSON object with "yanked" set to the boolean false takes the yank back. An empty
    // body, text that is not JSON, an array, the string "no" and an object without the member all
    // yank.
    const struct {
        std::string_view body;
        bool yanked;
    } cases[] = {
        {"", true},
        {"not json", true},
        {"[1]", true},
        {R"({"yanked":"no"})", true},
        {"{}", true},
        {R"({"yanked":false})", false},
        {R"({"yanked":true})", true},
        {R"({"yanked":false})", false},
    };
    // A running count that goes up by one per row. The release is already yanked from the first
    // row on, so the rows after it also show that a repeated yank is audited again.
    std::size_t entries = service->audits.size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const HttpResponse answer = call(Req("POST", "/api/v1/packages/demo/1.10.0/yank").bearer(alice).body(c.body));
        EXPECT_EQ(answer.body, c.yanked ? "{\"yanked\":true}\n" : "{\"yanked\":false}\n");
        EXPECT_EQ(service->packages.at("demo").releases.at("1.10.0").yanked, c.yanked);
        ASSERT_EQ(service->audits.size(), ++entries);
        EXPECT_EQ(service->audits.back().action, c.yanked ? "package.yank" : "package.unyank");
        EXPECT_EQ(service->audits.back().target, "demo@1.10.0");
        EXPECT_EQ(service->audits.back().actor, "alice");
    }

    // An unknown version and an unknown package give the same answer. The requests have no body,
    // which would mean a yank if one of them got through.
    const struct {
        Req request;
        int status;
        std::string_view code;
        std::string_view message;
    } refused[] = {
        {Req("POST", "/api/v1/packages/demo/1.10.0/yank"), 401, "unauthorized", "authentication required"},
        {Req("POST", "/api/v1/packages/demo/9.9.9/yank").bearer(alice), 404, "not_found", "release not found"},
        {Req("POST", "/api/v1/packages/nopkg/1.0.0/yank").bearer(alice), 404, "not_found", "release not found"},
        {Req("POST", "/api/v1/packages/demo/1.10.0/yank").bearer(bob), 403, "forbidden", "publish scope required"},
        {Req("POST", "/api/v1/packages/demo/1.10.0/yank").bearer(admin_without_publish), 403, "forbidden",
         "publish scope required"},
        {Req("POST", "/api/v1/packages/demo/1.10.0/yank").bearer(carol), 403, "forbidden",
         "insufficient yank authority"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.request.get().path);
        expect_error(call(c.request), c.status, c.code, c.message);
    }
    // `entries` still holds the count after the last accepted row, so the refusals were not
    // audited.
    EXPECT_EQ(service->audits.size(), entries);
}

TEST_F(RegistryCatalogue, AFailedYankCommitStaysInForceAndAFailedUnyankIsUndone) {
    // A reference, so each check below reads the release as it stands at that moment. It stays
    // valid because the test adds and removes no releases.
    const bool& yanked = service->packages.at("demo").releases.at("1.9.0").yanked;
    const std::size_t audits_before = service->audits.size();
    break_saves();
    const HttpResponse yank = call(Req("POST", "/api/v1/packages/demo/1.9.0/yank").bearer(alice));
    EXPECT_EQ(yank.status, 500);
    EXPECT_EQ(error_code(yank), "metadata_commit_failed");
    // The opposite of a failed update: the yank holds in memory although it was not saved, so the
    // release stays withdrawn while the service runs.
    EXPECT_TRUE(yanked);
    ASSERT_EQ(service->audits.size(), audits_before + 1);
    EXPECT_EQ(service->audits.back().action, "package.yank");
    EXPECT_EQ(service->audits.back().outcome, "in_force_unsaved");

    // Starts from the yank that was never saved, so undoing this change means going back to the
    // value in memory and not to the one on disk.
    const HttpResponse unyank =
        call(Req("POST", "/api/v1/packages/demo/1.9.0/yank").bearer(alice).body(R"({"yanked":false})"));
    EXPECT_EQ(unyank.status, 500);
    EXPECT_EQ(error_code(unyank), "metadata_commit_failed");
    // Both failures end with the release yanked, the more cautious of the two states.
    EXPECT_TRUE(yanked);
    // Still only the entry of the yank: a change that was undone leaves no trace in the audit
    // list.
    EXPECT_EQ(service->audits.size(), audits_before + 1);
    EXPECT_EQ(service->audits.back().action, "package.yank");
}
