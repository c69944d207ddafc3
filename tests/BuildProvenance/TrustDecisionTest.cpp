// Tests of trust decisions against trusted keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProvenanceFixture.hpp"
#include "Zarn/Build/Provenance/CanonicalMessage.hpp"
#include "Zarn/Build/Provenance/TrustDecision.hpp"

namespace {

using namespace Zarn::Build::Provenance;
using namespace ZarnTest::Provenance;
using ZarnTest::as_bytes;

const std::string kDigest(64, 'a');
const std::string kOtherDigest(64, 'b');
// The public key of the fixture's seed, so signatures made with seed_path() verify under it.
const std::string kKey(kRfcPublicKey);
// Has the form of a key, 64 hex digits, but made none of the signatures here.
const std::string kOtherKey(64, '1');

using BuildProvenanceTrust = ProvenanceTest;

// The cases fix the order of the decision: first whether there is anything to check, then whether
// the key is trusted, and only then whether the signature holds.
TEST_F(BuildProvenanceTrust, BinaryDecisions) {
    const std::string signature = sign_message(as_bytes(canonical_binary_message("v1", kDigest)), seed_path()).value();
    // Valid in itself but made for the other digest; paired with kDigest below, it has to come out
    // as invalid.
    const std::string other_signature =
        sign_message(as_bytes(canonical_binary_message("v1", kOtherDigest)), seed_path()).value();
    const BinarySignature signed_record{"v1", kDigest, signature, kKey};
    struct Case {
        const char* what;
        std::vector<std::string> trusted;
        BinarySignature record;
        TrustDecision decision;
    };
    // An empty trust list gives Unsigned even for a good signature. Keys are compared without
    // regard to case but are not trimmed, so a trusted key with a line feed matches nothing. The
    // 127-digit signature under an untrusted key still gives UntrustedKey, which shows that the
    // signature is not parsed before the key is accepted.
    const std::vector<Case> cases = {
        {"no trusted keys", {}, signed_record, TrustDecision::Unsigned},
        {"no signature", {kKey}, {"v1", kDigest, "", kKey}, TrustDecision::Unsigned},
        {"no key", {kKey}, {"v1", kDigest, signature, ""}, TrustDecision::Unsigned},
        {"trusted", {kOtherKey, kKey}, signed_record, TrustDecision::Verified},
        {"key in upper case", {kKey}, {"v1", kDigest, signature, upper(kKey)}, TrustDecision::Verified},
        {"trusted key in upper case", {upper(kKey)}, signed_record, TrustDecision::Verified},
        {"trusted key with a line feed", {kKey + "\n"}, signed_record, TrustDecision::UntrustedKey},
        {"untrusted malformed", {kOtherKey}, {"v1", kDigest, signature.substr(1), kKey}, TrustDecision::UntrustedKey},
        {"another digest", {kKey}, {"v1", kDigest, other_signature, kKey}, TrustDecision::InvalidSignature},
        {"another variant", {kKey}, {"v2", kDigest, signature, kKey}, TrustDecision::InvalidSignature},
    };
    for (const Case& c : cases) {
        const auto decision = verify_trusted_binary_signature(c.record, c.trusted);
        ASSERT_TRUE(decision.has_value()) << c.what << ": " << decision.error().message;
        EXPECT_EQ(*decision, c.decision) << c.what;
    }

    // The same shortened signature, now with its key trusted: it gets parsed, and the result is an
    // error instead of a decision.
    const auto malformed = verify_trusted_binary_signature({"v1", kDigest, signature.substr(1), kKey}, {kKey});
    ASSERT_FALSE(malformed.has_value());
    EXPECT_EQ(malformed.error().kind, Zarn::Result::ErrorKind::InvalidArgument);
    EXPECT_EQ(malformed.error().message, "Ed25519 signature must be exactly 128 hex characters, got 127");
}

// The record holds digest, signature and key, while name and version come from the caller. A
// record made for 1.2.3 therefore gives InvalidSignature when presented as 1.2.4.
TEST_F(BuildProvenanceTrust, PackageDecisions) {
    const PackageSignature record{kDigest, sign_package("demo", "1.2.3", kDigest, seed_path()).value(), kKey};
    EXPECT_EQ(verify_trusted_package_signature("demo", "1.2.3", record, {kKey}).value(), TrustDecision::Verified);
    EXPECT_EQ(verify_trusted_package_signature("demo", "1.2.4", record, {kKey}).value(),
              TrustDecision::InvalidSignature);
    EXPECT_EQ(verify_trusted_package_signature("demo", "1.2.3", record, {}).value(), TrustDecision::Unsigned);
    // The signature is good, but its key is not in the list, so the answer is UntrustedKey.
    EXPECT_EQ(verify_trusted_package_signature("demo", "1.2.3", record, {kOtherKey}).value(),
              TrustDecision::UntrustedKey);
}

TEST(BuildProvenanceTrustName, NamesAndUnknown) {
    EXPECT_EQ(trust_decision_name(TrustDecision::Verified), "verified");
    EXPECT_EQ(trust_decision_name(TrustDecision::Unsigned), "unsigned");
    EXPECT_EQ(trust_decision_name(TrustDecision::UntrustedKey), "untrusted_key");
    EXPECT_EQ(trust_decision_name(TrustDecision::InvalidSignature), "invalid_signature");
    // An enum class has a fixed underlying type, so casting 7 is well defined, and the function
    // must have an answer for values without a name.
    EXPECT_EQ(trust_decision_name(static_cast<TrustDecision>(7)), "unknown");
}

}  // namespace
