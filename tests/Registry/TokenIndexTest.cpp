// The token digest index: bearer authentication finds tokens minted, revoked, changed in place,
// reloaded from the document and restored from a backup, and refuses those no longer stored.
#include <gtest/gtest.h>

#include "Zarn/Build/Registry/TokenTable.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "support/RegistryFixture.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;

namespace {

class RegistryTokenIndex : public RegistryFixture {
  protected:
    // "" when the token authenticates, else the 401 message.
    std::string refusal(std::string_view token) {
        const HttpResponse answer = call(Req("GET", "/api/v1/auth/me").bearer(token));
        return answer.status == 200 ? std::string() : error_message(answer);
    }

    static std::string id_of(const TokenTable& tokens, std::string_view token) {
        const std::string digest = Zarn::Build::Util::sha256_hex(token);
        for (const auto& [id, record] : tokens) {
            if (record.token_sha256 == digest) return id;
        }
        return {};
    }
};

ApiTokenRecord record_with(std::string id, std::string digest, std::string username) {
    return ApiTokenRecord{.token_id = std::move(id),
                          .username = std::move(username),
                          .label = "",
                          .token_sha256 = std::move(digest),
                          .scopes = {"read"},
                          .expires_epoch = 0,
                          .revoked = false};
}

}  // namespace

TEST_F(RegistryTokenIndex, FollowsEveryChangeOfTheTable) {
    const std::string first = mint("admin", {"read"});
    const std::string second = mint("admin", {"read"});
    EXPECT_EQ(refusal(first), "");
    EXPECT_EQ(refusal(second), "");
    EXPECT_EQ(refusal("qel_tok_" + std::string(48, '0')), "invalid bearer token");

    // Revoked through the route: refused as revoked, not as unknown.
    const Session admin = login("admin", kAdminPassword);
    const std::string first_id = id_of(service->tokens, first);
    ASSERT_EQ(call(Req("DELETE", "/api/v1/tokens/" + first_id).session(admin)).status, 200);
    EXPECT_EQ(refusal(first), "token has been revoked");

    // A digest changed in place: the old secret is gone, the new one is found.
    const std::string replacement = "qel_tok_" + std::string(48, 'a');
    service->tokens.at(id_of(service->tokens, second)).token_sha256 = Zarn::Build::Util::sha256_hex(replacement);
    EXPECT_EQ(refusal(second), "invalid bearer token");
    EXPECT_EQ(refusal(replacement), "");

    // Reloaded from the saved document, and restored from a backup into another registry.
    {
        std::lock_guard hold(service->mutex);
        ASSERT_TRUE(service->save_locked().has_value());
        ASSERT_TRUE(service->load_locked().has_value());
    }
    EXPECT_EQ(refusal(first), "token has been revoked");
    EXPECT_EQ(refusal(replacement), "");
    const auto backup = dir.path() / "backup";
    ASSERT_TRUE(service->backup_to(backup).has_value());
    service->tokens.clear();
    EXPECT_EQ(refusal(replacement), "invalid bearer token");
    ASSERT_TRUE(service->restore_from(backup).has_value());
    EXPECT_EQ(refusal(replacement), "");
    EXPECT_EQ(refusal(first), "token has been revoked");
}

TEST(RegistryTokenTable, DigestLookup) {
    TokenTable tokens;
    tokens.insert_or_assign("tok_b", record_with("tok_b", "d1", "bob"));
    tokens.insert_or_assign("tok_c", record_with("tok_c", "d2", "carol"));
    ASSERT_NE(tokens.find_by_digest("d1"), nullptr);
    EXPECT_EQ(tokens.find_by_digest("d1")->username, "bob");
    EXPECT_EQ(tokens.find_by_digest("d3"), nullptr);

    // Two records with one digest: the smaller id wins, as a walk in id order finds it first.
    tokens.insert_or_assign("tok_a", record_with("tok_a", "d1", "alice"));
    EXPECT_EQ(tokens.find_by_digest("d1")->username, "alice");

    // A record replaced under its id takes its old digest with it.
    tokens.insert_or_assign("tok_c", record_with("tok_c", "d4", "carol"));
    EXPECT_EQ(tokens.find_by_digest("d2"), nullptr);
    EXPECT_EQ(tokens.find_by_digest("d4")->username, "carol");

    EXPECT_TRUE(tokens.revoke("tok_c"));
    EXPECT_FALSE(tokens.revoke("tok_z"));
    EXPECT_TRUE(tokens.find_by_digest("d4")->revoked);

    tokens.clear();
    EXPECT_EQ(tokens.find_by_digest("d1"), nullptr);
}

// A load stores each token only when neither its id nor its digest is stored: a clash leaves the table
// and the record as they were, so the refusal can name them.
TEST(RegistryTokenTable, InsertNewRefusesASecondIdOrDigest) {
    TokenTable tokens;
    ASSERT_EQ(tokens.insert_new(record_with("tok_b", "d1", "bob")), TokenTable::Clash::None);
    ASSERT_EQ(tokens.insert_new(record_with("tok_e", "", "erin")), TokenTable::Clash::None);
    const struct {
        const char* id;
        const char* digest;
        TokenTable::Clash clash;
    } cases[] = {
        {"tok_b", "d9", TokenTable::Clash::Id},
        {"tok_a", "d1", TokenTable::Clash::Digest},
        {"tok_e", "", TokenTable::Clash::Id},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.id);
        ApiTokenRecord record = record_with(test.id, test.digest, "mallory");
        EXPECT_EQ(tokens.insert_new(std::move(record)), test.clash);
        EXPECT_EQ(record.token_id, test.id);  // NOLINT(bugprone-use-after-move): a clash moves nothing
        EXPECT_EQ(record.token_sha256, test.digest);
    }
    EXPECT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens.find_by_digest("d1")->username, "bob");
    EXPECT_EQ(tokens.find_by_digest("d9"), nullptr);
    // Records without a digest share the empty one; each is stored.
    EXPECT_EQ(tokens.insert_new(record_with("tok_f", "", "fay")), TokenTable::Clash::None);
    EXPECT_EQ(tokens.size(), 3u);
}
