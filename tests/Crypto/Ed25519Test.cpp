// Ed25519: RFC 8032 vectors, verification outcomes, limits, the built-in refusal and key hygiene.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include "Zarn/Crypto/Ed25519.hpp"
#include "Zarn/Crypto/FaultInjection.hpp"
#include "Zarn/Crypto/Hash.hpp"
#include "support/Bytes.hpp"
#include "support/TestData.hpp"
#include "support/Wycheproof.hpp"

namespace {

using namespace Zarn::Crypto;
using ZarnTest::bytes_of;
using ZarnTest::ByteVector;
using ZarnTest::from_hex;
using ZarnTest::to_hex;

const ProviderOptions kBuiltin{"", true};

void expect_error(const Zarn::Result::Error& error, std::int32_t code, std::string_view message) {
    EXPECT_EQ(error.domain, 18);
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.message, message);
}

// Keys and signatures stay as hex text so they can be compared directly with to_hex output. The
// message is held as bytes because it may be empty, computed or read from a file.
struct RfcVector {
    const char* label;
    std::string_view secret;
    std::string_view public_key;
    ByteVector message;
    std::string_view signature;
};

// RFC 8032 section 7.1. The 1023-byte message of TEST 1024 is read from the Wycheproof file,
// which carries that test (tcId 83) with the same public key and signature.
std::vector<RfcVector> rfc8032_vectors() {
    // In the SHA(abc) entry the signed message is the 64-byte SHA-512 digest of abc, not the text
    // itself.
    std::vector<RfcVector> vectors = {
        {"TEST 1",
         "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
         {},
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
         "e24655141438e7a100b"},
        {"TEST 2", "4cc0bbe6d2fb48242cf0f6ae9e468999c0b87fd57e9eccb90b6ea340e32da108",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", from_hex("72"),
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302"
         "aeeb00d291612bb0c00"},
        {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", from_hex("af82"),
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed"
         "28dc027beceea1ec40a"},
        {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
         "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf", *sha512("abc"),
         "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac"
         "17ad9bef1177331a704"},
    };
    // Opening this file needs the test data, so a caller has to run ZARN_REQUIRE_TESTDATA before
    // calling this function.
    const ZarnTest::WycheproofFile file("ed25519_test.json");
    for (const auto& c : file.cases()) {
        if (c.id != 83) continue;
        vectors.push_back({"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
                           "278b04d64998a850d87650d3e3bef467af618038f934999435e7a3f98cf562e6", c.bytes("msg"),
                           "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c43"
                           "6d94b5e8fcd4f681e30a6ac00a9704a188a03"});
        EXPECT_EQ(vectors.back().message.size(), 1023u);
    }
    // Four entries are written out and one comes from the file. The count fails if tcId 83 is
    // absent or appears twice; without it, a missing case would drop the long message unnoticed.
    EXPECT_EQ(vectors.size(), 5u);
    return vectors;
}

TEST(CryptoEd25519, Rfc8032Vectors) {
    ZARN_REQUIRE_TESTDATA("wycheproof");
    for (const auto& v : rfc8032_vectors()) {
        SCOPED_TRACE(v.label);
        const ByteVector secret = from_hex(v.secret);
        const ByteVector public_bytes = from_hex(v.public_key);
        const ByteVector signature_bytes = from_hex(v.signature);

        auto key = Ed25519PrivateKey::from_raw_seed(secret);
        ASSERT_TRUE(key) << key.error().message;
        const auto public_key = key->public_key();
        ASSERT_TRUE(public_key);
        EXPECT_EQ(to_hex(public_key->bytes), v.public_key);
        const auto seed = key->export_raw_seed();
        ASSERT_TRUE(seed);
        EXPECT_EQ(to_hex(seed->bytes()), v.secret);

        const auto signature = sign_ed25519(v.message, *key);
        ASSERT_TRUE(signature) << signature.error().message;
        // Ed25519 signing is deterministic, so the signature can be compared byte for byte with
        // the published one.
        EXPECT_EQ(to_hex(signature->bytes), v.signature);
        EXPECT_EQ(to_hex(ed25519_sign(secret, v.message)->bytes), v.signature);

        // Comparing the result with true demands a success that holds true, so an error and a
        // false verdict both fail here. The byte forms differ in argument order: verifyEd25519
        // takes message, signature, key, while ed25519_verify takes key, message, signature.
        EXPECT_EQ(verify_ed25519(v.message, *signature, *public_key), true);
        EXPECT_EQ(verifyEd25519(v.message, signature_bytes, public_bytes), true);
        EXPECT_EQ(ed25519_verify(public_bytes, v.message, signature_bytes), true);
    }
}

TEST(CryptoEd25519, KeyPairsAndGeneratedKeys) {
    auto pair = ed25519_keypair();
    ASSERT_TRUE(pair) << pair.error().message;
    EXPECT_TRUE(pair->seed.engaged);
    // Deriving the public key again from the returned seed shows that the two halves of the pair
    // belong together.
    const auto derived = Ed25519PrivateKey::from_raw_seed(pair->seed.bytes());
    ASSERT_TRUE(derived);
    EXPECT_EQ(*derived->public_key(), pair->public_key);

    const auto generated = Ed25519PrivateKey::generate();
    ASSERT_TRUE(generated);
    const auto message = bytes_of("release 1.2.3");
    const auto signature = sign_ed25519(message, *generated);
    ASSERT_TRUE(signature);
    EXPECT_EQ(verify_ed25519(message, *signature, *generated->public_key()), true);
    // Two independent random 32-byte seeds are equal with negligible probability, so a match would
    // mean that the generator repeats itself.
    EXPECT_NE(generated->export_raw_seed()->value, pair->seed.value);
}

// A signature that does not match is a normal answer, a success holding false. Errors are for
// input that cannot be checked at all, such as a wrong size.
TEST(CryptoEd25519, AlteredInputsVerifyFalseWithoutAnError) {
    const ByteVector secret = from_hex("4cc0bbe6d2fb48242cf0f6ae9e468999c0b87fd57e9eccb90b6ea340e32da108");
    const ByteVector message = bytes_of("canonical message");
    const auto key = Ed25519PrivateKey::from_raw_seed(secret);
    ASSERT_TRUE(key);
    const auto public_key = *key->public_key();
    const auto signature = *sign_ed25519(message, *key);

    ByteVector flipped_message = message;
    flipped_message[3] ^= std::byte{0x01};
    Ed25519Signature flipped_signature = signature;
    // Bytes 32 to 63 of an Ed25519 signature hold the scalar S, so this alters S and leaves the
    // point R in the first half intact.
    flipped_signature.bytes[40] ^= std::byte{0x80};
    // A freshly generated key is well formed, so the verdict is false because of the mismatch and
    // not because the key fails to decode.
    Ed25519PublicKey other_key = *Ed25519PrivateKey::generate()->public_key();

    struct Case {
        const char* label;
        ByteVector message;
        Ed25519Signature signature;
        Ed25519PublicKey key;
    };
    const Case cases[] = {
        {"flipped message bit", flipped_message, signature, public_key},
        {"flipped signature bit", message, flipped_signature, public_key},
        {"another key", message, signature, other_key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto verdict = verify_ed25519(c.message, c.signature, c.key);
        ASSERT_TRUE(verdict) << verdict.error().message;
        EXPECT_FALSE(*verdict);
        // A failed verification can queue OpenSSL errors. Left there, they would be reported as
        // the cause of a later, unrelated failure.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST(CryptoEd25519, SizeChecksAndTheirOrder) {
    const ByteVector message = bytes_of("m");
    const ByteVector sig63(63), sig64(64), key31(31), key32(32);
    // With both sizes wrong, the first check decides the error. verifyEd25519 looks at the
    // signature first and gives code 3, while ed25519_verify looks at the key first and gives code
    // 2 for the same bytes. The wording differs too, as ed25519_verify reports the message of the
    // type's from_bytes.
    expect_error(verifyEd25519(message, sig63, key31).error(), 3, "Crypto::verifyEd25519: signature must be 64 bytes");
    expect_error(ed25519_verify(key31, message, sig63).error(), 2, "Ed25519PublicKey requires exactly 32 bytes");
    expect_error(verifyEd25519(message, sig64, key31).error(), 2, "Crypto::verifyEd25519: public key must be 32 bytes");
    expect_error(ed25519_verify(key32, message, sig63).error(), 3, "Ed25519Signature requires exactly 64 bytes");

    expect_error(Ed25519PublicKey::from_bytes(key31).error(), 2, "Ed25519PublicKey requires exactly 32 bytes");
    expect_error(Ed25519Signature::from_bytes(sig63).error(), 3, "Ed25519Signature requires exactly 64 bytes");
    expect_error(Ed25519Seed::from_bytes(ByteVector(33)).error(), 2, "Ed25519Seed requires exactly 32 bytes");
    // One byte short and one byte long, so a check for a minimum or a maximum alone would not
    // pass.
    for (std::size_t size : {31, 33}) {
        expect_error(Ed25519PrivateKey::from_raw_seed(ByteVector(size)).error(), 2,
                     "Crypto::Ed25519PrivateKey::from_raw_seed: seed must be 32 bytes");
    }
    const auto seed = Ed25519Seed::from_bytes(key32);
    ASSERT_TRUE(seed);
    EXPECT_TRUE(seed->engaged);
    EXPECT_EQ(seed->bytes().size(), 32u);
}

TEST(CryptoEd25519, OneShotMessageLimit) {
    const auto key = Ed25519PrivateKey::from_raw_seed(ByteVector(32, std::byte{9}));
    ASSERT_TRUE(key);
    const auto public_key = *key->public_key();
    // The limit is inclusive: 16777216 bytes, or 16 MiB, can be signed and verified, and one more
    // byte gives code 4.
    ByteVector message(kEd25519MessageLimit, std::byte{0x5a});
    const auto signature = sign_ed25519(message, *key);
    ASSERT_TRUE(signature) << signature.error().message;
    EXPECT_EQ(verify_ed25519(message, *signature, public_key), true);

    message.push_back(std::byte{0});
    expect_error(sign_ed25519(message, *key).error(), 4,
                 "Crypto::sign_ed25519: message exceeds 16777216 byte one-shot limit");
    // The signature belongs to the shorter message, yet the answer is an error and not false, so
    // the size check outranks the verdict. The text names verifyEd25519 although verify_ed25519
    // was called.
    expect_error(verify_ed25519(message, *signature, public_key).error(), 4,
                 "Crypto::verifyEd25519: message exceeds 16777216 byte one-shot limit");
}

// The key and signature are made with the default backend first, so each refusal below comes from
// the options and not from a bad input.
TEST(CryptoEd25519, BuiltinBackendIsRefused) {
    const ByteVector seed(32, std::byte{1});
    const auto key = Ed25519PrivateKey::from_raw_seed(seed);
    ASSERT_TRUE(key);
    const ByteVector message = bytes_of("m");
    const auto signature = *sign_ed25519(message, *key);
    expect_error(Ed25519PrivateKey::generate(kBuiltin).error(), 8,
                 "Crypto::Ed25519PrivateKey::generate requires OpenSSL backend");
    expect_error(Ed25519PrivateKey::from_raw_seed(seed, kBuiltin).error(), 8,
                 "Crypto::Ed25519PrivateKey::from_raw_seed requires OpenSSL backend");
    expect_error(sign_ed25519(message, *key, kBuiltin).error(), 8, "Crypto::sign_ed25519 requires OpenSSL backend");
    // The convenience calls pass on the error of the step that stopped them: ed25519_keypair that
    // of generate, ed25519_sign that of from_raw_seed.
    expect_error(ed25519_keypair(kBuiltin).error(), 8, "Crypto::Ed25519PrivateKey::generate requires OpenSSL backend");
    expect_error(ed25519_sign(seed, message, kBuiltin).error(), 8,
                 "Crypto::Ed25519PrivateKey::from_raw_seed requires OpenSSL backend");
    expect_error(verify_ed25519(message, signature, *key->public_key(), kBuiltin).error(), 8,
                 "Crypto::verifyEd25519: Ed25519 requires OpenSSL backend");
    expect_error(ed25519_verify(key->public_key()->bytes, message, signature.bytes, kBuiltin).error(), 8,
                 "Crypto::verifyEd25519: Ed25519 requires OpenSSL backend");
    // Key operations without options are unaffected.
    EXPECT_TRUE(key->public_key());
    EXPECT_TRUE(key->export_raw_seed());
}

TEST(CryptoEd25519, MovedFromSeedsAndKeys) {
    auto seed = *Ed25519Seed::from_bytes(ByteVector(32, std::byte{0x42}));
    // Moving a seed out clears the source. Its value is zeroed, engaged turns false and bytes()
    // becomes empty, so a used-up seed cannot pass as a 32-byte key.
    Ed25519Seed moved(std::move(seed));
    EXPECT_TRUE(seed.bytes().empty());
    EXPECT_FALSE(seed.engaged);
    EXPECT_EQ(seed.value, (std::array<std::byte, 32>{}));
    EXPECT_EQ(moved.bytes().size(), 32u);
    Ed25519Seed assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(moved.bytes().empty());
    EXPECT_EQ(assigned.value[0], std::byte{0x42});

    auto key = *Ed25519PrivateKey::from_raw_seed(assigned.bytes());
    Ed25519PrivateKey holder(std::move(key));
    EXPECT_FALSE(key.valid());
    EXPECT_TRUE(holder.valid());
    // A moved-from key stays callable, but its operations report code 7.
    expect_error(key.public_key().error(), 7, "Crypto::Ed25519PrivateKey::public_key: invalid or moved-from key");
    expect_error(key.export_raw_seed().error(), 7,
                 "Crypto::Ed25519PrivateKey::export_raw_seed: invalid or moved-from key");
    // The key check comes before the size check.
    const ByteVector oversized(kEd25519MessageLimit + 1);
    // If the size were checked first, this would be code 4.
    expect_error(sign_ed25519(oversized, key).error(), 7, "Crypto::sign_ed25519: private key is invalid or moved-from");

    Ed25519PrivateKey& alias = holder;
    // Moving a key onto itself has to keep it usable. An assignment that released its own state
    // before taking the source's would destroy the key here.
    holder = std::move(alias);
    EXPECT_TRUE(holder.valid());
    EXPECT_TRUE(sign_ed25519(bytes_of("still usable"), holder));
}

// A fault with no free hits fires as soon as its point is reached, so the error shows which check
// ran first. In from_raw_seed the size check wins, giving code 2 and not 10. In generate the fault
// point wins over the backend refusal, giving code 10 and not 8. Separate blocks end the first
// guard before the second begins.
TEST(CryptoEd25519, CheckOrderAgainstFaultPoints) {
    {
        ScopedFaultGuard guard({FaultOperation::Ed25519FromRawSeed, CryptoErrorCode::BackendFailure, 0});
        expect_error(Ed25519PrivateKey::from_raw_seed(ByteVector(31)).error(), 2,
                     "Crypto::Ed25519PrivateKey::from_raw_seed: seed must be 32 bytes");
    }
    {
        ScopedFaultGuard guard({FaultOperation::Ed25519Generate, CryptoErrorCode::BackendFailure, 0});
        expect_error(Ed25519PrivateKey::generate(kBuiltin).error(), 10,
                     "Crypto::Ed25519PrivateKey::generate: injected crypto backend fault");
    }
}

}  // namespace
