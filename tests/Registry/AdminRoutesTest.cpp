// Administration routes: the audit query, statistics with their entity tag, and the storage measure
// and quota rule over every distinct blob.
#include <gtest/gtest.h>

#include <limits>

#include "support/RegistryFixture.hpp"
#include "support/RegistrySeed.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;

namespace {

// Each test gets a service with two users and one bearer token holding both scopes. The tests seed
// the service directly or send it requests, then check the answers.
class RegistryAdmin : public RegistryFixture {
  protected:
    // Minting leaves an audit entry, so the log is not empty when a test body starts.
    // AuditQueryFiltersAndPages counts this one.
    RegistryAdmin() {
        add_user("bob", Role::Reader);
        admin = mint("admin", {"admin", "read"});
    }

    // Query names and values are views, so the strings behind them must live until the call
    // returns; the literals passed here do.
    HttpResponse admin_get(std::string_view path,
                           std::vector<std::pair<std::string_view, std::string_view>> query = {}) {
        Req request("GET", path);
        for (const auto& [name, value] : query) request.query(name, value);
        return call(request.bearer(admin));
    }

    std::string admin;
};

}  // namespace

TEST_F(RegistryAdmin, RoutesNeedTheAdminPrivilege) {
    const std::string reader = mint("bob", {"read"});
    // The user is an administrator but the token lacks the "admin" scope. The role alone must not
    // open these routes.
    const std::string admin_without_scope = mint("admin", {"read", "publish"});
    for (const std::string_view path : {"/api/v1/audit", "/api/v1/stats", "/api/v1/admin/storage"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(error_message(call(Req("GET", path))), "authentication required");
        EXPECT_EQ(call(Req("GET", path)).status, 401);
        EXPECT_EQ(call(Req("GET", path).bearer(reader)).status, 403);
        EXPECT_EQ(error_message(call(Req("GET", path).bearer(admin_without_scope))), "admin role required");
        // With full rights, a wrong method is answered as an unknown path, with 404 and not 405.
        EXPECT_EQ(call(Req("POST", path).bearer(admin)).status, 404);
        EXPECT_EQ(error_message(call(Req("POST", path).bearer(admin))), "unknown API endpoint");
        // The control case: the same path answers once the token is right, so the refusals above
        // come from the credentials.
        EXPECT_EQ(call(Req("GET", path).bearer(admin)).status, 200);
    }
}

TEST_F(RegistryAdmin, StatisticsCountAndCarryAnEntityTag) {
    PackageMeta& demo = seed_package(*service, "demo", {"admin"});
    // A yanked release still counts among the releases, hence two releases and one yanked in the
    // body below.
    seed_release(demo, "1.0.0", digest_of("a"), 1).yanked = true;
    ReleaseMeta& second = seed_release(demo, "2.0.0", digest_of("b"), 1);
    // Yanking a variant lowers no count: both stay in binary_variants, and yanked_releases remains
    // 1.
    seed_variant(second, "x", digest_of("c"), 1).yanked = true;
    seed_variant(second, "y", digest_of("d"), 1);
    seed_package(*service, "empty", {});
    // Read from the service because minting has already added entries. It is taken before the
    // request, so the comparison also shows that asking for statistics adds no entry.
    const std::string audits = std::to_string(service->audits.size());

    const HttpResponse first = admin_get("/api/v1/stats");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, R"({"packages":2,"releases":2,"yanked_releases":1,"binary_variants":2,"users":2,)"
                          R"("audit_entries":)" +
                              audits + "}\n");
    const std::string tag = first.headers.at("ETag");
    EXPECT_EQ(tag.size(), 34u);
    EXPECT_EQ(first.headers.at("Cache-Control"), "no-cache");

    // If-None-Match uses weak comparison, so the W/ prefix must not stop the tag from matching.
    const HttpResponse unchanged = call(Req("GET", "/api/v1/stats").bearer(admin).header("if-none-match", "W/" + tag));
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_EQ(unchanged.body, "");
    EXPECT_FALSE(unchanged.headers.contains("Content-Type"));

    // The package count goes from 2 to 3, which changes the body and so the tag. The old tag must
    // then bring a full answer instead of 304.
    seed_package(*service, "third", {});
    const HttpResponse changed = call(Req("GET", "/api/v1/stats").bearer(admin).header("if-none-match", tag));
    EXPECT_EQ(changed.status, 200);
    EXPECT_NE(changed.headers.at("ETag"), tag);
}

TEST_F(RegistryAdmin, StorageCountsEachDistinctBlobOnce) {
    // Measures afresh at each call, so every check sees what was seeded just before it.
    const auto used = [&] { return service->total_storage_bytes_locked(); };
    EXPECT_EQ(admin_get("/api/v1/admin/storage").body, R"({"used_bytes":0,"quota_bytes":2147483648,"package_count":0})"
                                                       "\n");

    PackageMeta& demo = seed_package(*service, "demo", {"admin"});
    ReleaseMeta& release = seed_release(demo, "1.0.0", digest_of("archive"), 1000);
    EXPECT_EQ(used(), 1000u);
    seed_release(seed_package(*service, "other", {}), "1.0.0", digest_of("archive"), 1000);  // same blob
    EXPECT_EQ(used(), 1000u);
    // Yanking frees nothing, because the blob is still stored.
    release.yanked = true;
    EXPECT_EQ(used(), 1000u);
    seed_variant(release, "own", digest_of("binary"), 50);  // its own blob
    EXPECT_EQ(used(), 1050u);
    seed_variant(release, "shared", digest_of("archive"), 1000);  // a blob that a release stores already
    EXPECT_EQ(used(), 1050u);
    EXPECT_EQ(admin_get("/api/v1/admin/storage").body,
              R"({"used_bytes":1050,"quota_bytes":2147483648,"package_count":2})"
              "\n");

    // Sizes read from a document may be anything; the measure saturates rather than wraps.
    seed_variant(release, "huge", digest_of("huge"), std::numeric_limits<std::uint64_t>::max());
    // Plain addition would wrap to 1049: 1050 plus the largest 64-bit value, modulo 2^64.
    EXPECT_EQ(used(), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(RegistryAdmin, QuotaRuleAdmitsExactlyTheRemainingBytes) {
    service->config.storage_quota_bytes = 5000;
    seed_release(seed_package(*service, "demo", {"admin"}), "1.0.0", digest_of("archive"), 1200);
    // 1200 bytes are stored, so 3800 more reach the quota of 5000 exactly and are still admitted.
    EXPECT_FALSE(service->quota_refusal_locked(3800));
    EXPECT_FALSE(service->quota_refusal_locked(0));
    // 3801 is one byte too many. The largest value catches a sum that wraps: 1200 plus it would
    // come to 1199 and seem to fit.
    for (const std::uint64_t upload : {std::uint64_t{3801}, std::numeric_limits<std::uint64_t>::max()}) {
        SCOPED_TRACE(upload);
        const auto refused = service->quota_refusal_locked(upload);
        // Must be an ASSERT, since the lines below dereference the optional.
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 413);
        EXPECT_EQ(error_code(*refused), "quota_exceeded");
        EXPECT_EQ(error_message(*refused), "registry storage quota exceeded");
    }
    // Already past the quota (a lowered setting): nothing more fits, not even an empty upload.
    service->config.storage_quota_bytes = 1000;
    EXPECT_TRUE(service->quota_refusal_locked(0));
}

TEST_F(RegistryAdmin, AuditQueryFiltersAndPages) {
    const std::string bob_token = mint("bob", {"read"});
    // These two failed logins, a wrong password and then an unknown user, are the only denied
    // entries. The totals and the page order below rely on that.
    call(Req("POST", "/api/v1/auth/login").body(R"({"username":"bob","password":"wrong-one"})"));
    call(Req("POST", "/api/v1/auth/login").body(R"({"username":"ghost","password":"wrong-one"})"));
    const auto listed = [&](std::vector<std::pair<std::string_view, std::string_view>> query) {
        const HttpResponse answer = admin_get("/api/v1/audit", std::move(query));
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.body;
    };
    const std::string denied = listed({{"outcome", "denied"}});
    EXPECT_EQ(denied.find("\"outcome\":\"ok\""), std::string::npos);
    EXPECT_NE(denied.find(R"("actor":"ghost","action":"auth.login","target":"ghost","outcome":"denied")"),
              std::string::npos);
    EXPECT_TRUE(denied.ends_with(R"("total":2,"limit":100,"offset":0})"
                                 "\n"))
        << denied;

    // An empty actor filters nothing and the action matches as a prefix, so this finds the tokens
    // minted for both admin and bob.
    EXPECT_TRUE(listed({{"action", "token."}, {"actor", ""}})
                    .ends_with(R"("total":2,"limit":100,"offset":0})"
                               "\n"));
    EXPECT_TRUE(listed({{"actor", "bob"}, {"action", "token.cr"}})
                    .ends_with(R"("total":1,"limit":100,"offset":0})"
                               "\n"));
    // Unlike the action, the actor must match whole: "bo" does not find "bob".
    EXPECT_TRUE(listed({{"actor", "bo"}})
                    .ends_with(R"("total":0,"limit":100,"offset":0})"
                               "\n"));
    EXPECT_TRUE(listed({{"action", "TOKEN"}})
                    .ends_with(R"("total":0,"limit":100,"offset":0})"
                               "\n"));
    // The total counts the matches before paging, so it stays 2 even when the offset skips them
    // all.
    EXPECT_EQ(listed({{"outcome", "denied"}, {"offset", "2"}}), R"({"audits":[],"total":2,"limit":100,"offset":2})"
                                                                "\n");
    EXPECT_EQ(listed({{"outcome", "denied"}, {"limit", "0"}}), R"({"audits":[],"total":2,"limit":0,"offset":0})"
                                                               "\n");
    // Entries come oldest first: skipping one passes over bob's attempt and leaves the later one
    // by ghost.
    const std::string second = listed({{"outcome", "denied"}, {"limit", "1"}, {"offset", "1"}});
    EXPECT_NE(second.find(R"("actor":"ghost")"), std::string::npos);
    EXPECT_EQ(second.find(R"("actor":"bob")"), std::string::npos);
    // Empty values count as absent and take the defaults, whereas other malformed text is refused
    // below.
    EXPECT_TRUE(listed({{"limit", ""}, {"offset", ""}})
                    .ends_with(R"("limit":100,"offset":0})"
                               "\n"));
    // Both upper bounds are inclusive; the table below tries one more than each.
    EXPECT_TRUE(listed({{"limit", "2000"}, {"offset", "100000"}})
                    .ends_with(R"("limit":2000,"offset":100000})"
                               "\n"));

    // When both values are bad, the limit is reported first. A leading space is not trimmed away
    // but makes the number invalid.
    const struct {
        std::vector<std::pair<std::string_view, std::string_view>> query;
        std::string_view code;
        std::string_view message;
    } refused[] = {
        {{{"limit", "2001"}}, "invalid_limit", "limit must be an integer in [0, 2000]"},
        {{{"limit", "-1"}}, "invalid_limit", "limit must be an integer in [0, 2000]"},
        {{{"limit", "x"}, {"offset", "x"}}, "invalid_limit", "limit must be an integer in [0, 2000]"},
        {{{"offset", "100001"}}, "invalid_offset", "offset must be a non-negative integer"},
        {{{"offset", " 1"}}, "invalid_offset", "offset must be a non-negative integer"},
    };
    for (const auto& c : refused) {
        const HttpResponse answer = admin_get("/api/v1/audit", c.query);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(error_code(answer), c.code);
        EXPECT_EQ(error_message(answer), c.message);
    }
}
