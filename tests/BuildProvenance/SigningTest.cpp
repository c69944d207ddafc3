// Tests of the canonical messages, signing with a seed file, verification and the provenance errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Build/Provenance/ProvenanceError.hpp"
#include "ProvenanceFixture.hpp"
#include "Zarn/Build/Provenance/CanonicalMessage.hpp"
#include "Zarn/Build/Provenance/Verification.hpp"
#include "Zarn/Crypto/Ed25519.hpp"
#include "Zarn/Encoding/Hex.hpp"

namespace {

using namespace Zarn::Build::Provenance;
using namespace ZarnTest::Provenance;
using Zarn::Result::ErrorKind;
using ZarnTest::as_bytes;

// Has the length of a SHA-256 digest in hex. The message builders do not check this, as the empty
// and one-letter digests below show.
const std::string kDigest(64, 'd');

// These texts are what gets signed, so changing a single byte of the format would make existing
// signatures fail to verify.
TEST(BuildProvenanceMessage, CanonicalTextsAreExact) {
    EXPECT_EQ(canonical_package_message("demo", "1.2.3", kDigest),
              "qel-package-v1\ndemo@1.2.3\nsha256:" + kDigest + "\n");
    // Empty fields leave the "@", the "sha256:" and the line feeds in place.
    EXPECT_EQ(canonical_package_message("", "", ""), "qel-package-v1\n@\nsha256:\n");
    EXPECT_EQ(canonical_binary_message("linux-x86_64", kDigest),
              "qel-binary-v1\nlinux-x86_64\nsha256:" + kDigest + "\n");
    EXPECT_EQ(canonical_binary_message("", ""), "qel-binary-v1\n\nsha256:\n");
    // Inputs go in verbatim, whatever they hold.
    EXPECT_EQ(canonical_package_message("a@b\nc", " 1 ", "D"), "qel-package-v1\na@b\nc@ 1 \nsha256:D\n");
    // The line feed inside the variant is kept beside the format's own, which gives the blank
    // line.
    EXPECT_EQ(canonical_binary_message("v@1\n", "x"), "qel-binary-v1\nv@1\n\nsha256:x\n");
}

using BuildProvenanceSigning = ProvenanceTest;

// Ed25519 signatures are deterministic: a given seed and message have one signature, so the
// results can be compared with the published text.
TEST_F(BuildProvenanceSigning, RfcSeedGivesTheRfcKeyAndSignature) {
    EXPECT_EQ(public_key_from_seed(seed_path()).value(), kRfcPublicKey);
    EXPECT_EQ(sign_message(as_bytes(kRfcMessage), seed_path()).value(), kRfcSignature);
    // With the two calls below, this covers all four pairings of lower and upper case for
    // signature and key.
    for (const std::string& signature : {std::string(kRfcSignature), upper(std::string(kRfcSignature))}) {
        EXPECT_TRUE(verify_message(as_bytes(kRfcMessage), signature, kRfcPublicKey).value());
        EXPECT_TRUE(verify_message(as_bytes(kRfcMessage), signature, upper(std::string(kRfcPublicKey))).value());
    }
    // The empty message, a changed byte and the byte doubled. The signature is well formed but
    // does not fit, so the call succeeds and holds false; has_value() alone does not mean
    // verified.
    for (std::string_view other : {"", "\x73", "\x72\x72"}) {
        auto verified = verify_message(as_bytes(other), kRfcSignature, kRfcPublicKey);
        ASSERT_TRUE(verified.has_value()) << verified.error().message;
        EXPECT_FALSE(*verified);
    }
}

// Signing the canonical text by hand gives the same signature, so sign_package adds nothing of its
// own to what is signed.
TEST_F(BuildProvenanceSigning, PackageSignatureIsTheSignatureOfItsCanonicalMessage) {
    const auto signature = sign_package("demo", "1.2.3", kDigest, seed_path()).value();
    EXPECT_EQ(signature,
              sign_message(as_bytes(canonical_package_message("demo", "1.2.3", kDigest)), seed_path()).value());
    EXPECT_TRUE(verify_package("demo", "1.2.3", kDigest, signature, kRfcPublicKey).value());
    // Only the version differs, which changes the canonical text and gives false, not an error.
    EXPECT_FALSE(verify_package("demo", "1.2.4", kDigest, signature, kRfcPublicKey).value());
}

// Text that cannot be decoded gives an error, so a caller can tell it from a well-formed signature
// that does not match.
TEST_F(BuildProvenanceSigning, MalformedTextsAreErrorsNotFalse) {
    const std::string signature(kRfcSignature);
    const std::string key(kRfcPublicKey);
    struct Case {
        std::string signature;
        std::string key;
        std::string message;
    };
    // Cutting or adding one digit gives the lengths 127, 129 and 63. The "g" and " " cases swap a
    // character and keep the length, so they get past the length check and reach the one for
    // digits. In the last case both texts are too short, and the signature is reported first.
    const std::vector<Case> cases = {
        {signature.substr(1), key, "Ed25519 signature must be exactly 128 hex characters, got 127"},
        {signature + "0", key, "Ed25519 signature must be exactly 128 hex characters, got 129"},
        {"g" + signature.substr(1), key, "Ed25519 signature contains a non-hexadecimal character"},
        {signature, key.substr(1), "Ed25519 public key must be exactly 64 hex characters, got 63"},
        {signature, " " + key.substr(1), "Ed25519 public key contains a non-hexadecimal character"},
        {signature.substr(1), key.substr(1), "Ed25519 signature must be exactly 128 hex characters, got 127"},
    };
    for (const Case& c : cases) {
        auto verified = verify_message(as_bytes(kRfcMessage), c.signature, c.key);
        ASSERT_FALSE(verified.has_value()) << c.message;
        EXPECT_EQ(verified.error().kind, ErrorKind::InvalidArgument);
        EXPECT_EQ(verified.error().message, c.message);
    }
}

TEST_F(BuildProvenanceSigning, MessageLimitIsTheCryptoLayers) {
    // Exactly at the limit, which is still accepted for signing and for verifying.
    std::string message(Zarn::Crypto::kEd25519MessageLimit, 'm');
    const auto signature = sign_message(as_bytes(message), seed_path());
    ASSERT_TRUE(signature.has_value()) << signature.error().message;
    EXPECT_TRUE(verify_message(as_bytes(message), *signature, kRfcPublicKey).value());

    message.push_back('m');
    const auto seed = *Zarn::Encoding::Hex::decode(kRfcSeed);
    const auto key = Zarn::Crypto::Ed25519PrivateKey::from_raw_seed(std::as_bytes(std::span(seed)));
    // The error of the bare crypto call serves as the expected value, so the test shows that
    // sign_message hands it on unchanged.
    const auto crypto_error = Zarn::Crypto::sign_ed25519(as_bytes(message), key.value()).error();
    const auto refused = sign_message(as_bytes(message), seed_path());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, crypto_error.message);
    EXPECT_EQ(refused.error().domain, crypto_error.domain);
    EXPECT_EQ(refused.error().code, crypto_error.code);
    // The signature belongs to the message one byte shorter. Verification must still report the
    // length as an error and not answer false.
    const auto unverified = verify_message(as_bytes(message), *signature, kRfcPublicKey);
    ASSERT_FALSE(unverified.has_value());
    EXPECT_EQ(unverified.error().message, "Crypto::verifyEd25519: message exceeds 16777216 byte one-shot limit");
}

TEST(BuildProvenanceError, GenericDomainUnderTheSharedCap) {
    // 1024 characters fit the cap exactly, so the text stays whole and truncated stays false.
    const auto error = Detail::make_error(ErrorKind::Unsupported, std::string(1024, 'a'));
    EXPECT_EQ(error.kind, ErrorKind::Unsupported);
    EXPECT_EQ(error.domain, Zarn::Result::kGenericDomain);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(error.system_error.value(), 0);
    EXPECT_EQ(error.cause, nullptr);
    EXPECT_EQ(error.depth, 1u);
    EXPECT_EQ(error.message, std::string(1024, 'a'));
    EXPECT_FALSE(error.truncated);

    // One character too many. The marker takes 14 characters and counts towards the cap: 1010 + 14
    // = 1024.
    const auto cut = Detail::make_error(ErrorKind::InvalidArgument, std::string(1025, 'a'));
    EXPECT_EQ(cut.message, std::string(1010, 'a') + "...[truncated]");
    EXPECT_TRUE(cut.truncated);

    // A cut never splits a UTF-8 character: the two-byte "é" at 1009..1010 goes whole.
    const auto utf8 =
        Detail::make_error(ErrorKind::InvalidArgument, std::string(1009, 'x') + "\xC3\xA9" + std::string(100, 'x'));
    // Keeping 1010 bytes would leave the lead byte 0xC3 alone at the end, so 1009 are kept and the
    // result is 1009 + 14 = 1023, one below the cap.
    EXPECT_EQ(utf8.message, std::string(1009, 'x') + "...[truncated]");
    EXPECT_TRUE(utf8.truncated);
}

}  // namespace
