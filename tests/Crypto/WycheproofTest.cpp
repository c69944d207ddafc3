// Wycheproof conformance of HMAC, PBKDF2 and HKDF on both backends and of Ed25519 on OpenSSL.
// Every "valid" and "invalid" verdict must be reproduced; the files for SHA-512 and PBKDF2 with
// other digests are left out, since this system offers no such functions.
#include <gtest/gtest.h>

#include <set>

#include "Zarn/Crypto/Ed25519.hpp"
#include "Zarn/Crypto/Hmac.hpp"
#include "Zarn/Crypto/KeyDerivation.hpp"
#include "support/TestData.hpp"
#include "support/Wycheproof.hpp"

namespace {

using namespace Zarn::Crypto;
using ZarnTest::ByteVector;
using ZarnTest::WycheproofFile;

// The second member sets use_builtin, the flag backend_name reads. kOpenssl leaves it at its
// default, which has to be false: otherwise both loop passes would exercise the same backend and
// carry the same label.
const ProviderOptions kBuiltin{"", true};
const ProviderOptions kOpenssl{};
const ProviderOptions* const kBackends[] = {&kOpenssl, &kBuiltin};

const char* backend_name(const ProviderOptions* options) { return options->use_builtin ? "built-in" : "OpenSSL"; }

using HmacFunction = Zarn::Result::Result<std::vector<std::byte>> (*)(std::span<const std::byte>,
                                                                      std::span<const std::byte>,
                                                                      const ProviderOptions&);

// The computed tag cut to tagSize bits equals `tag` exactly for the valid cases.
void check_hmac_file(const char* file_name, HmacFunction hmac) {
    // The file is parsed once and its cases are replayed for each backend, so both are judged on
    // identical input.
    const WycheproofFile file(file_name);
    for (const auto* options : kBackends) {
        std::size_t checked = 0;
        for (const auto& c : file.cases()) {
            // Skipping does not let such a case slip by: it is not counted, so the comparison with
            // file.cases().size() after the loop would fail.
            if (c.result == "acceptable") continue;
            SCOPED_TRACE(testing::Message()
                         << file_name << " tcId " << c.id << " (" << c.comment << "), " << backend_name(options));
            const auto tag = hmac(c.bytes("key"), c.bytes("msg"), *options);
            // An ASSERT here returns from this helper only, so a failing call also ends the run
            // for the backends not yet tried.
            ASSERT_TRUE(tag) << tag.error().message;
            // tagSize is in bits, so 128 keeps the first 16 bytes. It may not exceed the digest,
            // 20 bytes for SHA-1 and 32 for SHA-256, because the copy below takes that many bytes
            // from the tag.
            const auto tag_bytes = static_cast<std::size_t>(c.integer("tagSize") / 8);
            const ByteVector truncated(tag->begin(), tag->begin() + static_cast<std::ptrdiff_t>(tag_bytes));
            // Compares two booleans, so a mismatch on a valid case and a match on an invalid one
            // both fail.
            EXPECT_EQ(truncated == c.bytes("tag"), c.result == "valid");
            ++checked;
        }
        EXPECT_EQ(checked, file.cases().size());
    }
}

TEST(CryptoWycheproof, HmacSha1) {
    ZARN_REQUIRE_TESTDATA("wycheproof");
    check_hmac_file("hmac_sha1_test.json", &hmac_sha1);
}

TEST(CryptoWycheproof, HmacSha256) {
    ZARN_REQUIRE_TESTDATA("wycheproof");
    check_hmac_file("hmac_sha256_test.json", &hmac_sha256);
}

TEST(CryptoWycheproof, Pbkdf2HmacSha256) {
    ZARN_REQUIRE_TESTDATA("wycheproof");
    const WycheproofFile file("pbkdf2_hmacsha256_test.json");
    // Pins the number of cases, so a shortened or replaced data file cannot pass by testing less.
    ASSERT_EQ(file.cases().size(), 60u);
    bool saw_empty_password = false;
    for (const auto* options : kBackends) {
        for (const auto& c : file.cases()) {
            SCOPED_TRACE(testing::Message() << "tcId " << c.id << " (" << c.comment << "), " << backend_name(options));
            ASSERT_EQ(c.result, "valid");
            const ByteVector password = c.bytes("password");
            // Once true it stays true. The check after the loops then proves that the empty
            // password, an edge case for a key, was really among the inputs.
            saw_empty_password = saw_empty_password || password.empty();
            const auto key =
                pbkdf2_hmac_sha256(password, c.bytes("salt"), static_cast<std::uint32_t>(c.integer("iterationCount")),
                                   static_cast<std::uint64_t>(c.integer("dkLen")), *options);
            ASSERT_TRUE(key) << key.error().message;
            // Vector equality covers the length too, so a key of other than dkLen bytes fails as
            // well as one with wrong content.
            EXPECT_EQ(*key, c.bytes("dk"));
        }
    }
    EXPECT_TRUE(saw_empty_password);
}

// Three valid cases ask for 8160 bytes, the RFC 5869 maximum, which is above this system's
// 4096-byte cap: they are refused with OutputTooLarge (5) by design. The invalid cases ask for
// 8161 bytes and are refused the same way.
const std::set<std::int64_t> kOverTheHkdfCap = {24, 47, 73};

TEST(CryptoWycheproof, HkdfSha256) {
    ZARN_REQUIRE_TESTDATA("wycheproof");
    const WycheproofFile file("hkdf_sha256_test.json");
    for (const auto* options : kBackends) {
        // Starts empty for each backend, so each must refuse exactly the listed ids by itself; one
        // backend cannot make up for the other.
        std::set<std::int64_t> refused_valid;
        for (const auto& c : file.cases()) {
            SCOPED_TRACE(testing::Message() << "tcId " << c.id << " (" << c.comment << "), " << backend_name(options));
            // The buffer's size is the requested output length. The function writes the key into
            // it, and the returned result is only checked for success or error.
            ByteVector okm(static_cast<std::size_t>(c.integer("size")));
            const auto derived = hkdf_sha256(c.bytes("ikm"), c.bytes("salt"), c.bytes("info"), okm, *options);
            // The comparison is strict: a request for exactly 4096 bytes must still be derived,
            // while 8160 and 8161 take the refusal branch.
            if (okm.size() > kHkdfMaxOutputBytes) {
                ASSERT_FALSE(derived);
                EXPECT_EQ(derived.error().code, 5);
                EXPECT_EQ(derived.error().message, "Crypto::hkdf_sha256: output size exceeds 4096 byte cap");
                if (c.result == "valid") refused_valid.insert(c.id);
                continue;
            }
            // Within the cap the data must hold valid cases only, so an invalid case of small size
            // would stop the test instead of being compared with its okm.
            ASSERT_EQ(c.result, "valid");
            ASSERT_TRUE(derived) << derived.error().message;
            EXPECT_EQ(okm, c.bytes("okm"));
        }
        EXPECT_EQ(refused_valid, kOverTheHkdfCap);
    }
}

TEST(CryptoWycheproof, Ed25519) {
    ZARN_REQUIRE_TESTDATA("wycheproof");
    const WycheproofFile file("ed25519_test.json");
    ASSERT_EQ(file.cases().size(), 151u);
    for (const auto& c : file.cases()) {
        SCOPED_TRACE(testing::Message() << "tcId " << c.id << " (" << c.comment << ")");
        // The public key belongs to the group, not to the case, so all cases of a group share it.
        const auto* public_key = c.group->find("publicKey")->find("pk")->if_string();
        ASSERT_NE(public_key, nullptr);
        const ByteVector key = ZarnTest::from_hex(*public_key);
        const ByteVector message = c.bytes("msg");
        const ByteVector signature = c.bytes("sig");

        // The two functions take their arguments in different orders: message, signature, key
        // here, but key, message, signature in the next call.
        const auto verdict = verifyEd25519(message, signature, key);
        const auto builtin = ed25519_verify(key, message, signature, kBuiltin);
        // A signature of the wrong length is an error with code 3, not a false verdict. The
        // built-in choice reports 3 here too, rather than its usual 8, so the length is judged
        // before the backend.
        if (signature.size() != kEd25519SignatureBytes) {
            ASSERT_EQ(c.result, "invalid");
            ASSERT_FALSE(verdict);
            EXPECT_EQ(verdict.error().code, 3);
            ASSERT_FALSE(builtin);
            EXPECT_EQ(builtin.error().code, 3);
            continue;
        }
        // With the right length the call itself must succeed even for a forged signature; the
        // answer is the boolean inside the result.
        ASSERT_TRUE(verdict) << verdict.error().message;
        EXPECT_EQ(*verdict, c.result == "valid");
        // Ed25519 has no built-in version, so this choice must give error 8 whether the signature
        // is valid or not.
        ASSERT_FALSE(builtin);
        EXPECT_EQ(builtin.error().code, 8);
    }
}

}  // namespace
