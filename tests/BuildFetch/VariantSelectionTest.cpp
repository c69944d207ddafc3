// Choosing a binary variant: the first compatible one, and its trust check against trusted keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Build/Package/FetchError.hpp"
#include "Zarn/Build/Package/BinaryCompatibility.hpp"
#include "Zarn/Build/Provenance/CanonicalMessage.hpp"
#include "Zarn/Build/Provenance/Signing.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

namespace {

using Zarn::Build::Package::BinaryCompatibilityKey;
using Zarn::Build::Package::BinaryVariantMeta;
using Zarn::Build::Package::select_compatible_binary;
using Zarn::Build::Package::select_compatible_signed_binary;
using Zarn::Result::ErrorKind;
using Zarn::System::SystemErrorCode;
namespace Provenance = Zarn::Build::Provenance;

// RFC 8032, section 7.1, TEST 2.
constexpr std::string_view kSeed = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
// The public half of kSeed, so signatures made from the seed file verify under it.
constexpr std::string_view kPublicKey = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
// A valid-looking key that does not belong to kSeed. Tests use it as a trusted key that signed
// nothing here.
constexpr std::string_view kOtherKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

const BinaryCompatibilityKey kKey = [] {
    BinaryCompatibilityKey key;
    key.os = "linux";
    key.architecture = "x86_64";
    key.compiler = "gcc";
    return key;
}();

// Matches kKey unless another os is passed. The signature and public key stay unset, which the
// signed selection reports as "unsigned".
BinaryVariantMeta variant(std::string id, std::string os = "linux") {
    BinaryVariantMeta meta;
    meta.variant_id = std::move(id);
    meta.os = std::move(os);
    meta.architecture = "x86_64";
    meta.compiler = "gcc";
    meta.sha256 = kDigest;
    meta.download_url = "http://h/a";
    return meta;
}

class BuildFetchSelect : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so no test runs against a backend
        // that cannot sign.
        ASSERT_TRUE(Provenance::signing_available());
        ZarnTest::write_text(seed_path(), std::string(kSeed) + "\n");
    }

    [[nodiscard]] std::filesystem::path seed_path() const { return scratch_ / "seed"; }

    // `meta` signed by the test key over its own id and digest (or over `digest` when given).
    BinaryVariantMeta signed_variant(BinaryVariantMeta meta, std::string_view digest = {}) {
        // The message binds the variant id to a digest. Passing `digest` signs that value while
        // meta.sha256 keeps its own, giving a well-formed signature that does not match the
        // variant.
        const std::string message =
            Provenance::canonical_binary_message(meta.variant_id, digest.empty() ? meta.sha256 : digest);
        auto signature = Provenance::sign_message(ZarnTest::as_bytes(message), seed_path());
        EXPECT_TRUE(signature.has_value());
        // If signing fails, the expectation above has already failed the test; the empty text only
        // lets the helper return.
        meta.signature = signature.value_or("");
        meta.public_key = std::string(kPublicKey);
        return meta;
    }

    ZarnTest::ScratchDir scratch_{"zarn_fetch_select_"};
};

TEST_F(BuildFetchSelect, EmptyListFindsNothing) {
    EXPECT_FALSE(select_compatible_binary(kKey, {}).has_value());
    const auto none = select_compatible_signed_binary(kKey, {}, {std::string(kPublicKey)});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().code, static_cast<int>(SystemErrorCode::NotFound));
    EXPECT_EQ(none.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(none.error().message, "no ABI-compatible binary variant is available");
}

TEST_F(BuildFetchSelect, FirstCompatibleVariantInListOrder) {
    // "mac" comes first but its os differs from kKey, while "v1" and "v2" both fit. Index 1
    // therefore shows that incompatible entries are skipped and that list order settles a tie.
    const std::vector<BinaryVariantMeta> variants = {variant("mac", "macos"), variant("v1"), variant("v2")};
    const auto chosen = select_compatible_binary(kKey, variants);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, variants[1]);
}

TEST_F(BuildFetchSelect, WithoutTrustedKeysTheSignatureIsNotLookedAt) {
    BinaryVariantMeta broken = variant("v1");
    broken.signature = "not hex";
    broken.public_key = "zz";
    // With an empty trusted list, both an absent signature and one that is not even hex must be
    // accepted, and the variant comes back unaltered.
    for (const BinaryVariantMeta& first : {variant("v1"), broken}) {
        const auto chosen = select_compatible_signed_binary(kKey, {first}, {});
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(*chosen, first);
    }
}

TEST_F(BuildFetchSelect, TrustedSignatureIsAccepted) {
    const BinaryVariantMeta good = signed_variant(variant("v1"));
    // The unsigned "mac" entry must be passed over for its os before signatures matter, and the
    // matching key stands second in the trusted list, so the whole list has to be searched.
    const auto chosen = select_compatible_signed_binary(kKey, {variant("mac", "macos"), good},
                                                        {std::string(kOtherKey), std::string(kPublicKey)});
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, good);
}

TEST_F(BuildFetchSelect, OnlyTheFirstCompatibleVariantIsJudged) {
    // Placed behind the refused variant in each case. Where kPublicKey is trusted it would pass by
    // itself, so a refusal there proves that selection does not fall through to a later candidate.
    const BinaryVariantMeta good = signed_variant(variant("v2"));
    // Signed over 64 zeros while its sha256 is still kDigest: the key is trusted, but verification
    // fails.
    const BinaryVariantMeta other_digest = signed_variant(variant("v1"), std::string(64, '0'));
    struct Case {
        BinaryVariantMeta first;
        std::vector<std::string> trusted;
        std::string decision;
    };
    const Case cases[] = {
        {variant("v1"), {std::string(kPublicKey)}, "unsigned"},
        {signed_variant(variant("v1")), {std::string(kOtherKey)}, "untrusted_key"},
        {other_digest, {std::string(kPublicKey)}, "invalid_signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.decision);
        const auto refused = select_compatible_signed_binary(kKey, {c.first, good}, c.trusted);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, static_cast<int>(SystemErrorCode::PermissionDenied));
        EXPECT_EQ(refused.error().kind, ErrorKind::Io);
        EXPECT_EQ(refused.error().message, "binary variant 'v1' is not signed by a trusted key (" + c.decision + ")");
    }
}

TEST_F(BuildFetchSelect, VerificationErrorOfATrustedSignerPassesUnchanged) {
    BinaryVariantMeta malformed = signed_variant(variant("v1"));
    // Leaves 127 of 128 hex characters. The signer is trusted, so the check gets as far as parsing
    // the signature, and the parse error is returned as it is instead of becoming the
    // PermissionDenied refusal used for a signature that merely does not verify.
    malformed.signature->pop_back();
    const auto refused = select_compatible_signed_binary(kKey, {malformed}, {std::string(kPublicKey)});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(refused.error().domain, Zarn::Result::kGenericDomain);
    EXPECT_EQ(refused.error().message, "Ed25519 signature must be exactly 128 hex characters, got 127");
}

TEST(BuildFetchError, SystemDomainRedactedUnderTheSharedCap) {
    using Zarn::Build::Package::Detail::make_fetch_error;
    // The user and password before the @ are replaced as one unit; scheme, host and path stay
    // readable.
    const auto error = make_fetch_error(SystemErrorCode::PermissionDenied, "fetch https://u:p@h/x failed");
    EXPECT_EQ(error.domain, Zarn::Result::kSystemDomain);
    EXPECT_EQ(error.code, static_cast<int>(SystemErrorCode::PermissionDenied));
    EXPECT_EQ(error.kind, ErrorKind::Io);
    EXPECT_EQ(error.system_error.value(), 0);
    EXPECT_EQ(error.cause, nullptr);
    EXPECT_EQ(error.depth, 1u);
    EXPECT_EQ(error.message, "fetch https://<redacted>@h/x failed");
    EXPECT_FALSE(error.truncated);

    // Exactly 1024 bytes is still within the cap, so nothing is cut and the flag stays false.
    const auto whole = make_fetch_error(SystemErrorCode::IoError, std::string(1024, 'a'));
    EXPECT_EQ(whole.message, std::string(1024, 'a'));
    EXPECT_FALSE(whole.truncated);

    const auto cut = make_fetch_error(SystemErrorCode::InvalidArgument, std::string(1025, 'a'));
    // The marker counts toward the cap: 1010 kept bytes plus its 14 make 1024.
    EXPECT_EQ(cut.message, std::string(1010, 'a') + "...[truncated]");
    EXPECT_TRUE(cut.truncated);

    // A cut never splits a UTF-8 character: the two-byte "é" at 1009..1010 goes whole.
    const auto utf8 =
        make_fetch_error(SystemErrorCode::NotFound, std::string(1009, 'x') + "\xC3\xA9" + std::string(100, 'x'));
    // Keeping 1010 bytes would end between the two bytes of the character, so only 1009 are kept
    // and the result is 1023 bytes long.
    EXPECT_EQ(utf8.message, std::string(1009, 'x') + "...[truncated]");
    EXPECT_TRUE(utf8.truncated);

    // The credential is removed before the cut, so a cut can never leave part of it behind.
    const auto long_secret = make_fetch_error(SystemErrorCode::IoError,
                                              std::string(1000, 'a') + " https://user:" + std::string(40, 's') + "@h/");
    // The raw text has 1057 bytes and would exceed the cap. After redaction it has 1000 + 9 + 10 +
    // 3 = 1022, so it fits and carries no marker. Cutting first would drop the @ that marks where
    // the credential ends.
    EXPECT_EQ(long_secret.message, std::string(1000, 'a') + " https://<redacted>@h/");
}

}  // namespace
