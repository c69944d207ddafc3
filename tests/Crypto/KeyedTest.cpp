// HMAC, PBKDF2 and HKDF: published vectors on both backends, argument checks, wiping, edge cases.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "Zarn/Crypto/FaultInjection.hpp"
#include "Zarn/Crypto/Hash.hpp"
#include "Zarn/Crypto/Hmac.hpp"
#include "Zarn/Crypto/KeyDerivation.hpp"
#include "support/Bytes.hpp"

namespace {

using namespace Zarn::Crypto;
using ZarnTest::bytes_of;
using ZarnTest::ByteVector;
using ZarnTest::from_hex;
using ZarnTest::to_hex;

// The second member, use_builtin, selects the engine. Most tests run the same checks on both
// through kBackends; the constants are named directly where the engines are compared or expected
// to differ.
const ProviderOptions kBuiltin{"", true};
const ProviderOptions kOpenssl{};
const ProviderOptions* const kBackends[] = {&kOpenssl, &kBuiltin};

ByteVector repeated(std::uint8_t byte, std::size_t count) { return ByteVector(count, std::byte{byte}); }

// Consecutive byte values, as the RFC test cases use them. The cast reduces modulo 256; the
// largest use here, 80 bytes from 0xb0, ends exactly at 0xff.
ByteVector counting(std::uint8_t first, std::size_t count) {
    ByteVector out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = std::byte{static_cast<std::uint8_t>(first + i)};
    return out;
}

const char* backend_name(const ProviderOptions* options) { return options->use_builtin ? "built-in" : "OpenSSL"; }

// Compares the full message, so the texts in the tables below are part of what is fixed. Where
// OpenSSL may append a reason, the tests compare a prefix instead.
void expect_error(const Zarn::Result::Error& error, std::int32_t code, std::string_view message) {
    EXPECT_EQ(error.domain, 18);
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.message, message);
}

struct HmacCase {
    const char* label;
    ByteVector key;
    ByteVector message;
    std::string_view expected;  // compared on its length: RFC 4231 case 5 lists a 128-bit prefix
};

// HMAC-SHA1 works on 64-byte blocks. The 80-byte keys in cases 6 and 7 are therefore hashed before
// use, and the message of case 7 is longer than one block as well.
TEST(CryptoKeyed, Rfc2202HmacSha1) {
    const HmacCase cases[] = {
        {"1", repeated(0x0b, 20), bytes_of("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"2", bytes_of("Jefe"), bytes_of("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"3", repeated(0xaa, 20), repeated(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"4", counting(0x01, 25), repeated(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {"5", repeated(0x0c, 20), bytes_of("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {"6", repeated(0xaa, 80), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"7", repeated(0xaa, 80), bytes_of("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto* options : kBackends) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "case " << c.label << ", " << backend_name(options));
            const auto tag = hmac_sha1(c.key, c.message, *options);
            // Stops before the dereference below if the call failed, and prints the library's own
            // message.
            ASSERT_TRUE(tag) << tag.error().message;
            EXPECT_EQ(to_hex(*tag), c.expected);
        }
    }
}

// The long keys have 131 bytes here, again past the 64-byte block, so cases 6 and 7 take the path
// that hashes the key first.
TEST(CryptoKeyed, Rfc4231HmacSha256) {
    const HmacCase cases[] = {
        {"1", repeated(0x0b, 20), bytes_of("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", repeated(0xaa, 20), repeated(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", counting(0x01, 25), repeated(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"5", repeated(0x0c, 20), bytes_of("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {"6", repeated(0xaa, 131), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", repeated(0xaa, 131),
         bytes_of("This is a test using a larger than block-size key and a larger than block-size data. The key "
                  "needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto* options : kBackends) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "case " << c.label << ", " << backend_name(options));
            const auto tag = hmac_sha256(c.key, c.message, *options);
            ASSERT_TRUE(tag) << tag.error().message;
            // Cuts the tag to the length of the expected text. Case 5 lists 32 hex digits, so 16
            // of the 32 bytes are compared; the other rows list 64 digits and are compared in
            // full.
            EXPECT_EQ(to_hex(*tag).substr(0, c.expected.size()), c.expected);
        }
    }
}

// The output lengths are not multiples of the 32-byte hash. Case 2 asks for 82 bytes, two full
// blocks and 18 bytes of a third, so both the chaining of blocks and the cut of the last one are
// covered.
TEST(CryptoKeyed, Rfc5869HkdfSha256) {
    struct Case {
        const char* label;
        ByteVector ikm;
        ByteVector salt;
        ByteVector info;
        std::string_view okm;
    };
    const Case cases[] = {
        {"1", repeated(0x0b, 22), counting(0x00, 13), counting(0xf0, 10),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"2", counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80),
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
         "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"3 (empty salt and info)",
         repeated(0x0b, 22),
         {},
         {},
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto* options : kBackends) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "case " << c.label << ", " << backend_name(options));
            // HKDF fills the whole buffer it is given, so the buffer's size is the requested
            // length: 84 hex digits make 42 bytes.
            ByteVector okm(c.okm.size() / 2);
            const auto derived = hkdf_sha256(c.ikm, c.salt, c.info, okm, *options);
            ASSERT_TRUE(derived) << derived.error().message;
            EXPECT_EQ(to_hex(okm), c.okm);
        }
    }
}

// One iteration gives the first HMAC output alone; two also need the second one XORed in. Together
// they catch a loop that is off by one.
TEST(CryptoKeyed, Pbkdf2MatchesTheOpensslCommandLine) {
    // openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:password -kdfopt salt:salt -kdfopt iter:1 PBKDF2
    for (const auto* options : kBackends) {
        SCOPED_TRACE(backend_name(options));
        const auto key = pbkdf2_hmac_sha256(bytes_of("password"), bytes_of("salt"), 1, 32, *options);
        ASSERT_TRUE(key) << key.error().message;
        EXPECT_EQ(to_hex(*key), "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
        const auto two = pbkdf2_hmac_sha256(bytes_of("password"), bytes_of("salt"), 2, 32, *options);
        ASSERT_TRUE(two);
        EXPECT_EQ(to_hex(*two), "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
    }
}

// A wrong size, limit or overlap is refused before the output is touched.
TEST(CryptoKeyed, ArgumentErrorsLeaveTheOutputUntouched) {
    // Larger than any output taken from it below, and filled with 0xAA so that both writing and
    // wiping would show.
    ByteVector buffer(2048, std::byte{0xAA});
    const std::span<std::byte> all(buffer);
    const ByteVector key = bytes_of("key");
    const ByteVector message = bytes_of("message");
    // One byte past the salt cap of 65536.
    const ByteVector big_salt(65537, std::byte{1});
    struct Case {
        const char* label;
        std::function<Zarn::Result::Result<void>()> call;
        std::int32_t code;
        std::string_view message;
    };
    // Rows that break several rules at once fix the order of the PBKDF2 checks. Zero iterations
    // win over the oversized salt and the empty output, and the oversized salt wins over the empty
    // output. The overlap rows share as little as one byte: a message at bytes 19 to 23 meets a
    // 20-byte output at byte 19 only.
    const Case cases[] = {
        {"HMAC-SHA1 into 19 bytes", [&] { return hmac_sha1_into(key, message, all.first(19)); }, 1,
         "Crypto::hmac_sha1_into: output must be 20 bytes"},
        {"HMAC-SHA1 into 21 bytes", [&] { return hmac_sha1_into(key, message, all.first(21), kBuiltin); }, 1,
         "Crypto::hmac_sha1_into: output must be 20 bytes"},
        {"HMAC-SHA256 into 31 bytes", [&] { return hmac_sha256_into(key, message, all.first(31)); }, 1,
         "Crypto::hmac_sha256_into: output must be 32 bytes"},
        {"HMAC-SHA256 into the key's own buffer",
         [&] { return hmac_sha256_into(std::span<const std::byte>(all.first(32)), message, all.first(32)); }, 6,
         "Crypto::hmac_sha256_into: output buffer overlaps input"},
        {"HMAC-SHA1 over a message sharing one byte",
         [&] { return hmac_sha1_into(key, std::span<const std::byte>(all.subspan(19, 5)), all.first(20)); }, 6,
         "Crypto::hmac_sha1_into: output buffer overlaps input"},
        {"PBKDF2 with 0 iterations, empty output",
         [&] { return pbkdf2_hmac_sha256_into(key, big_salt, 0, all.first(0)); }, 1,
         "Crypto::pbkdf2_hmac_sha256: iterations must be 1..10000000"},
        {"PBKDF2 with 10000001 iterations",
         [&] { return pbkdf2_hmac_sha256_into(key, message, 10000001, all.first(32)); }, 1,
         "Crypto::pbkdf2_hmac_sha256: iterations must be 1..10000000"},
        {"PBKDF2 with 10000001 iterations, empty output",
         [&] { return pbkdf2_hmac_sha256_into(key, message, 10000001, all.first(0)); }, 1,
         "Crypto::pbkdf2_hmac_sha256: iterations must be 1..10000000"},
        {"PBKDF2 with a 65537-byte salt, empty output",
         [&] { return pbkdf2_hmac_sha256_into(key, big_salt, 1, all.first(0)); }, 4,
         "Crypto::pbkdf2_hmac_sha256: salt exceeds 65536 byte cap"},
        {"PBKDF2 with an empty output", [&] { return pbkdf2_hmac_sha256_into(key, message, 1, all.first(0)); }, 1,
         "Crypto::pbkdf2_hmac_sha256: output buffer must be non-empty"},
        {"PBKDF2 into 1025 bytes", [&] { return pbkdf2_hmac_sha256_into(key, message, 1, all.first(1025)); }, 5,
         "Crypto::pbkdf2_hmac_sha256: output size exceeds 1024 byte cap"},
        {"PBKDF2 over the salt's own bytes",
         [&] { return pbkdf2_hmac_sha256_into(key, std::span<const std::byte>(all.subspan(31, 4)), 1, all.first(32)); },
         6, "Crypto::pbkdf2_hmac_sha256: output buffer overlaps input"},
        {"HKDF into 0 bytes", [&] { return hkdf_sha256(key, {}, {}, all.first(0)); }, 1,
         "Crypto::hkdf_sha256: output buffer must be non-empty"},
        {"HKDF into 4097 bytes",
         [&] {
             // 4097 bytes do not fit into the shared 2048-byte buffer, so this row brings its own.
             static ByteVector large(4097, std::byte{0xAA});
             return hkdf_sha256(key, {}, {}, large);
         },
         5, "Crypto::hkdf_sha256: output size exceeds 4096 byte cap"},
        {"HKDF over its info",
         [&] { return hkdf_sha256(key, {}, std::span<const std::byte>(all.subspan(40, 8)), all.first(42)); }, 6,
         "Crypto::hkdf_sha256: output buffer overlaps input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Argument errors win over an armed fault: they come first.
        ScopedFaultGuard guard({FaultOperation::AnyOperation, CryptoErrorCode::BackendFailure, 0});
        // With AnyOperation armed and skip 0, reaching a fault point would give code 10 instead of
        // the argument error listed in the row.
        const auto result = c.call();
        ASSERT_FALSE(result);
        expect_error(result.error(), c.code, c.message);
        // Unlike the failures in LaterFailuresWipeTheOutput, an argument error must not even clear
        // the output: in the overlap rows that would destroy the caller's key, message, salt or
        // info.
        EXPECT_EQ(buffer, ByteVector(2048, std::byte{0xAA}));
    }

    // The form that returns a vector keeps the same cap and reports it with the same text.
    const auto vector_form = pbkdf2_hmac_sha256(key, message, 1, 1025);
    ASSERT_FALSE(vector_form);
    expect_error(vector_form.error(), 5, "Crypto::pbkdf2_hmac_sha256: output size exceeds 1024 byte cap");
    // Iterations and length are both wrong here, and the iterations are reported, as in the buffer
    // form. With valid iterations the empty output is reported next.
    const auto zero_length = pbkdf2_hmac_sha256(key, message, 0, 0);
    expect_error(zero_length.error(), 1, "Crypto::pbkdf2_hmac_sha256: iterations must be 1..10000000");
    const auto empty_vector = pbkdf2_hmac_sha256(key, message, 1, 0);
    expect_error(empty_vector.error(), 1, "Crypto::pbkdf2_hmac_sha256: output buffer must be non-empty");
}

// The counterpart to the refusals above: each value here is the largest one allowed, or the
// closest placement that does not overlap.
TEST(CryptoKeyed, LimitValuesAreAccepted) {
    // An output that directly follows the message in memory only touches it.
    ByteVector buffer(64);
    const std::span<std::byte> all(buffer);
    for (const auto* options : kBackends) {
        SCOPED_TRACE(backend_name(options));
        // The message is bytes 0 to 31 and the output bytes 32 to 63. They share no byte, so the
        // overlap check has to compare half-open ranges.
        ASSERT_TRUE(hmac_sha256_into(bytes_of("k"), std::span<const std::byte>(all.first(32)), all.last(32), *options));

        // Exactly the salt cap; one more byte is refused above.
        const ByteVector salt(65536, std::byte{7});
        ByteVector key(32);
        EXPECT_TRUE(pbkdf2_hmac_sha256_into(bytes_of("pw"), salt, 1, key, *options));
        // Exactly the HKDF cap, 128 blocks of 32 bytes.
        ByteVector full(4096);
        EXPECT_TRUE(hkdf_sha256(bytes_of("ikm"), {}, {}, full, *options));
    }
    // 10000000 iterations pass the argument checks: the injected fault comes back instead.
    ScopedFaultGuard guard({FaultOperation::Pbkdf2Derive, CryptoErrorCode::BackendFailure, 0});
    ByteVector key(32, std::byte{0xAA});
    const auto derived = pbkdf2_hmac_sha256_into(bytes_of("pw"), bytes_of("salt"), 10000000, key);
    expect_error(derived.error(), 10, "Crypto::pbkdf2_hmac_sha256: injected crypto backend fault");
    // The fault comes after the argument checks, so the buffer is now cleared and no longer 0xAA.
    EXPECT_EQ(key, ByteVector(32));
}

// Once the arguments have been accepted, any failure listed here must leave the whole output zero,
// so that a caller who overlooks the error does not go on with old or half-written bytes as a key.
TEST(CryptoKeyed, LaterFailuresWipeTheOutput) {
    const ByteVector key = bytes_of("key");
    struct Case {
        const char* label;
        FaultOperation fault;  // NoFault: the property query on the built-in backend fails instead
        std::size_t output_bytes;
        std::function<Zarn::Result::Result<void>(std::span<std::byte>)> call;
        std::int32_t code;
        std::string_view message;
    };
    // Asks for the built-in engine and sets a property query too. The keyed functions refuse the
    // pair with code 9, as Hasher does, but only after the argument checks, which is why the
    // output is wiped.
    const ProviderOptions builtin_with_query{"provider=default", true};
    const Case cases[] = {
        {"HKDF, built-in with a query", FaultOperation::NoFault, 42,
         [&](auto out) { return hkdf_sha256(key, {}, {}, out, builtin_with_query); }, 9,
         "Crypto::hkdf_sha256: property_query unavailable on built-in backend"},
        {"PBKDF2, built-in with a query", FaultOperation::NoFault, 32,
         [&](auto out) { return pbkdf2_hmac_sha256_into(key, {}, 1, out, builtin_with_query); }, 9,
         "Crypto::pbkdf2_hmac_sha256: property_query unavailable on built-in backend"},
        {"HMAC-SHA1, built-in with a query", FaultOperation::NoFault, 20,
         [&](auto out) { return hmac_sha1_into(key, {}, out, builtin_with_query); }, 9,
         "Crypto::hmac_sha1_into: property_query unavailable on built-in backend"},
        {"HMAC-SHA256 fault", FaultOperation::HmacCompute, 32, [&](auto out) { return hmac_sha256_into(key, {}, out); },
         10, "Crypto::hmac_sha256_into: injected crypto backend fault"},
        {"HMAC-SHA1 fault", FaultOperation::HmacCompute, 20,
         [&](auto out) { return hmac_sha1_into(key, {}, out, kBuiltin); }, 10,
         "Crypto::hmac_sha1_into: injected crypto backend fault"},
        {"HKDF fault", FaultOperation::HkdfDerive, 64, [&](auto out) { return hkdf_sha256(key, {}, {}, out); }, 10,
         "Crypto::hkdf_sha256: injected crypto backend fault"},
        {"PBKDF2 fault", FaultOperation::Pbkdf2Derive, 48,
         [&](auto out) { return pbkdf2_hmac_sha256_into(key, {}, 1, out, kBuiltin); }, 10,
         "Crypto::pbkdf2_hmac_sha256: injected crypto backend fault"},
        {"HMAC-SHA256 with an unsatisfiable query", FaultOperation::NoFault, 32,
         [&](auto out) {
             // Here the query goes to OpenSSL, where no provider satisfies it and the fetch fails.
             return hmac_sha256_into(key, {}, out, {"provider=nonexistent", false});
         },
         9, "Crypto::hmac_sha256_into: EVP_MAC_fetch failed"},
        {"HKDF with an unsatisfiable query", FaultOperation::NoFault, 32,
         [&](auto out) {
             return hkdf_sha256(key, {}, {}, out, {"provider=nonexistent", false});
         },
         9, "Crypto::hkdf_sha256: EVP_KDF_fetch failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A row with NoFault arms nothing that could fire, so its error has to come from the
        // property query.
        ScopedFaultGuard guard({c.fault, CryptoErrorCode::BackendFailure, 0});
        ByteVector output(c.output_bytes, std::byte{0xAA});
        const auto result = c.call(output);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, c.code);
        // Only the start is compared, which leaves room for a reason after the fetch failures.
        EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
        // A vector built from a size alone holds zeros, so this checks each output byte, not just
        // the first block.
        EXPECT_EQ(output, ByteVector(c.output_bytes));
    }

    // The returning form has no caller buffer to wipe. Its error carries the name of the _into
    // function, so code that matches on messages sees one name for both forms.
    const auto vector_form = hmac_sha256(key, {}, builtin_with_query);
    ASSERT_FALSE(vector_form);
    expect_error(vector_form.error(), 9, "Crypto::hmac_sha256_into: property_query unavailable on built-in backend");
}

// HMAC brings a key to one block, 64 bytes for both SHA-1 and SHA-256: shorter keys are padded
// with zeros, longer ones are replaced by their hash and then padded. The equalities below check
// both rules without fixed vectors.
TEST(CryptoKeyed, HmacKeyShapes) {
    const ByteVector message = bytes_of("message");
    for (const auto* options : kBackends) {
        SCOPED_TRACE(backend_name(options));
        // An empty key is a block of zeros.
        EXPECT_EQ(*hmac_sha256({}, message, *options), *hmac_sha256(ByteVector(64), message, *options));
        EXPECT_EQ(*hmac_sha1({}, message, *options), *hmac_sha1(ByteVector(64), message, *options));
        // A 64-byte key is used as it is, a 65-byte key is hashed first.
        const ByteVector key64 = ZarnTest::pattern_bytes(64);
        const ByteVector key65 = ZarnTest::pattern_bytes(65);
        EXPECT_NE(*hmac_sha256(key64, message, *options), *hmac_sha256(key65, message, *options));
        // The 65-byte key must act like its own 32-byte SHA-256 digest; on the next line, like its
        // 20-byte SHA-1 digest.
        EXPECT_EQ(*hmac_sha256(key65, message, *options), *hmac_sha256(*sha256(key65), message, *options));
        EXPECT_EQ(*hmac_sha1(key65, message, *options), *hmac_sha1(*sha1(key65), message, *options));
    }
    // Both backends agree on the corner of both inputs empty, and on the long-key forms.
    EXPECT_EQ(*hmac_sha256({}, {}, kOpenssl), *hmac_sha256({}, {}, kBuiltin));
    EXPECT_EQ(to_hex(*hmac_sha256({}, {}, kBuiltin)),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    EXPECT_EQ(*hmac_sha1({}, {}, kOpenssl), *hmac_sha1({}, {}, kBuiltin));
    EXPECT_EQ(to_hex(*hmac_sha1({}, {}, kBuiltin)), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
    const ByteVector key65 = ZarnTest::pattern_bytes(65);
    EXPECT_EQ(*hmac_sha256(key65, bytes_of("m"), kOpenssl), *hmac_sha256(key65, bytes_of("m"), kBuiltin));
}

// The requested length must only cut the output and never enter the computation, so a shorter
// output is a prefix of a longer one.
TEST(CryptoKeyed, HkdfAndPbkdf2OutputShapes) {
    const ByteVector ikm = bytes_of("input key material");
    const ByteVector info = bytes_of("context");
    for (const auto* options : kBackends) {
        SCOPED_TRACE(backend_name(options));
        // 33 bytes need a second block of which a single byte is used, the smallest step past the
        // 32-byte boundary.
        ByteVector t1(32), t1_and_more(33), zero_salted(33);
        ASSERT_TRUE(hkdf_sha256(ikm, {}, info, t1, *options));
        ASSERT_TRUE(hkdf_sha256(ikm, {}, info, t1_and_more, *options));
        // Without a salt, HKDF uses 32 zero bytes, one hash length, so passing those zeros
        // explicitly must give the same output.
        ASSERT_TRUE(hkdf_sha256(ikm, ByteVector(32), info, zero_salted, *options));
        EXPECT_EQ(ByteVector(t1_and_more.begin(), t1_and_more.begin() + 32), t1);
        EXPECT_EQ(zero_salted, t1_and_more);

        const auto key32 = pbkdf2_hmac_sha256(bytes_of("pw"), bytes_of("salt"), 3, 32, *options);
        const auto key33 = pbkdf2_hmac_sha256(bytes_of("pw"), bytes_of("salt"), 3, 33, *options);
        // A single byte is cut from the front of the first block and so equals the first byte of
        // the 32-byte key.
        const auto key1 = pbkdf2_hmac_sha256(bytes_of("pw"), bytes_of("salt"), 3, 1, *options);
        ASSERT_TRUE(key32 && key33 && key1);
        EXPECT_EQ(ByteVector(key33->begin(), key33->begin() + 32), *key32);
        EXPECT_EQ(key1->front(), key32->front());
        // With one iteration the block is U1 = HMAC(password, salt || INT(1)).
        const auto u1 = hmac_sha256(bytes_of("pw"), bytes_of(std::string_view("salt\0\0\0\1", 8)), *options);
        EXPECT_EQ(*pbkdf2_hmac_sha256(bytes_of("pw"), bytes_of("salt"), 1, 32, *options), *u1);
    }
}

// OpenSSL 3.0 refuses a long HKDF info inside EVP_KDF_derive (3.0.19: over 32768 bytes); the
// built-in backend has no such bound.
TEST(CryptoKeyed, HkdfWithAMebibyteOfInfo) {
    const ByteVector info = ZarnTest::pattern_bytes(1 << 20);
    // Starts as 0xAA, so the zeros expected after the refusal must have been written by the
    // failing call.
    ByteVector output(64, std::byte{0xAA});
    const auto refused = hkdf_sha256(bytes_of("ikm"), bytes_of("salt"), info, output, kOpenssl);
    ASSERT_FALSE(refused);
    // A failure while deriving is code 10; the fetch failures tested above are code 9.
    EXPECT_EQ(refused.error().code, 10);
    EXPECT_TRUE(refused.error().message.starts_with("Crypto::hkdf_sha256: EVP_KDF_derive failed"))
        << refused.error().message;
    EXPECT_EQ(output, ByteVector(64));

    // The same buffer and inputs again, now expected to succeed, so the earlier refusal is shown
    // to be a bound of the OpenSSL backend and not an argument error of hkdf_sha256.
    ASSERT_TRUE(hkdf_sha256(bytes_of("ikm"), bytes_of("salt"), info, output, kBuiltin));
    // Cross-check through the definition: PRK = HMAC(salt, ikm), T(1) = HMAC(PRK, info || 01).
    const auto prk = hmac_sha256(bytes_of("salt"), bytes_of("ikm"));
    // The first block has no predecessor to put in front, so its input is the info and the counter
    // byte 1, 1048577 bytes in all. HMAC takes this length on the default backend, which makes it
    // usable as a cross-check.
    ByteVector block_input = info;
    block_input.push_back(std::byte{1});
    const auto t1 = hmac_sha256(*prk, block_input);
    // T(1) covers the first 32 of the 64 output bytes; the second block is not compared.
    EXPECT_EQ(ByteVector(output.begin(), output.begin() + 32), *t1);
}

// Compares the engines with each other on random input, beyond the lengths the published vectors
// happen to use.
TEST(CryptoKeyed, RandomizedDifferentialAgainstOpenSsl) {
    // The seed is fixed, and mt19937_64 is fully specified by the standard, so each run draws the
    // same cases.
    std::mt19937_64 random(2104);
    auto random_bytes = [&](std::size_t size) {
        ByteVector out(size);
        for (auto& byte : out) byte = std::byte{static_cast<std::uint8_t>(random())};
        return out;
    };
    // Lengths on and next to the 64-byte block and its double, where padding and the hashing of
    // long keys change, plus empty input. The remainder used as index below has to match the eight
    // entries.
    const std::size_t interesting[] = {0, 1, 63, 64, 65, 127, 128, 200};
    for (int round = 0; round < 48; ++round) {
        SCOPED_TRACE(round);
        const ByteVector key = random_bytes(interesting[random() % 8]);
        const ByteVector message = random_bytes(interesting[random() % 8]);
        EXPECT_EQ(*hmac_sha1(key, message, kOpenssl), *hmac_sha1(key, message, kBuiltin));
        EXPECT_EQ(*hmac_sha256(key, message, kOpenssl), *hmac_sha256(key, message, kBuiltin));

        const ByteVector salt = random_bytes(random() % 80);
        // At most 2048 bytes, well below the length at which OpenSSL refuses the info, so that
        // both engines can be expected to succeed.
        const ByteVector info = random_bytes(random() % 2049);
        // From 1 to 4096 bytes, the whole range hkdf_sha256 accepts; the added 1 keeps out the
        // empty output, which would be refused.
        ByteVector from_openssl(1 + random() % 4096);
        ByteVector from_builtin(from_openssl.size());
        ASSERT_TRUE(hkdf_sha256(key, salt, info, from_openssl, kOpenssl));
        ASSERT_TRUE(hkdf_sha256(key, salt, info, from_builtin, kBuiltin));
        EXPECT_EQ(from_openssl, from_builtin);

        // Few iterations keep the 48 rounds quick, and 2 or 3 already include the XOR of later
        // outputs.
        const auto iterations = static_cast<std::uint32_t>(1 + random() % 3);
        // Up to 100 bytes, which is three full 32-byte blocks and 4 bytes of a fourth, so the
        // block number is exercised beyond 1.
        const std::uint64_t length = 1 + random() % 100;
        // The HMAC key serves as the password here and may be empty, which both engines have to
        // accept.
        EXPECT_EQ(*pbkdf2_hmac_sha256(key, salt, iterations, length, kOpenssl),
                  *pbkdf2_hmac_sha256(key, salt, iterations, length, kBuiltin));
    }
}

}  // namespace
