// Every keyed and Ed25519 fault point with skip 0 to 2: the first `skip` calls pass, every later
// call fails with the injected error, and a keyed output is left all zero.
#include <gtest/gtest.h>

#include <functional>

#include "Zarn/Crypto/Ed25519.hpp"
#include "Zarn/Crypto/FaultInjection.hpp"
#include "Zarn/Crypto/Hmac.hpp"
#include "Zarn/Crypto/KeyDerivation.hpp"
#include "support/Bytes.hpp"

namespace {

using namespace Zarn::Crypto;
using ZarnTest::bytes_of;
using ZarnTest::ByteVector;

// Used by the rows marked built-in; the other rows run with default options.
const ProviderOptions kBuiltin{"", true};

// One fault point and a call that reaches it.
struct Point {
    const char* label;
    FaultOperation operation;
    // The name the error message starts with, which need not be that of the function called:
    // pbkdf2_hmac_sha256_into reports without its suffix.
    std::string_view name;
    std::size_t output_bytes;  // 0: the operation returns a value instead of filling a buffer
    std::function<Zarn::Result::Result<void>(std::span<std::byte>)> call;
};

// The inputs are static because the returned lambdas use them after this function has returned.
// They are also made before the test arms a guard: key import and signing are fault points
// themselves and would fail in the setup.
std::vector<Point> fault_points() {
    static const ByteVector seed(32, std::byte{3});
    static const ByteVector message = bytes_of("message");
    static const Ed25519PrivateKey key = *Ed25519PrivateKey::from_raw_seed(seed);
    static const Ed25519Signature signature = *sign_ed25519(message, key);
    static const Ed25519PublicKey public_key = *key.public_key();
    // Brings results of different value types to Result<void>, keeping the error. It is a local,
    // so the lambdas that use it capture it by copy.
    auto discard = [](const auto& result) -> Zarn::Result::Result<void> {
        if (!result) return Zarn::Result::failure(result.error());
        return {};
    };
    return {
        {"HMAC-SHA1", FaultOperation::HmacCompute, "Crypto::hmac_sha1_into", 20,
         [](auto out) { return hmac_sha1_into(seed, message, out); }},
        {"HMAC-SHA256 built-in", FaultOperation::HmacCompute, "Crypto::hmac_sha256_into", 32,
         [](auto out) { return hmac_sha256_into(seed, message, out, kBuiltin); }},
        {"HKDF", FaultOperation::HkdfDerive, "Crypto::hkdf_sha256", 40,
         [](auto out) { return hkdf_sha256(seed, {}, message, out); }},
        {"PBKDF2 built-in", FaultOperation::Pbkdf2Derive, "Crypto::pbkdf2_hmac_sha256", 40,
         [](auto out) { return pbkdf2_hmac_sha256_into(message, seed, 2, out, kBuiltin); }},
        {"Ed25519 generate", FaultOperation::Ed25519Generate, "Crypto::Ed25519PrivateKey::generate", 0,
         [=](auto) { return discard(Ed25519PrivateKey::generate()); }},
        {"Ed25519 from_raw_seed", FaultOperation::Ed25519FromRawSeed, "Crypto::Ed25519PrivateKey::from_raw_seed", 0,
         [=](auto) { return discard(Ed25519PrivateKey::from_raw_seed(seed)); }},
        {"Ed25519 sign", FaultOperation::Ed25519Sign, "Crypto::sign_ed25519", 0,
         [=](auto) { return discard(sign_ed25519(message, key)); }},
        {"Ed25519 verify", FaultOperation::Ed25519Verify, "Crypto::verifyEd25519", 0,
         [=](auto) { return discard(verify_ed25519(message, signature, public_key)); }},
    };
}

TEST(CryptoKeyedFaults, SweepEveryPointWithSkipZeroToTwo) {
    for (const auto& point : fault_points()) {
        for (std::uint64_t skip = 0; skip <= 2; ++skip) {
            // A new guard for each skip, so one round's hits do not count in the next.
            ScopedFaultGuard guard({point.operation, CryptoErrorCode::BackendFailure, skip});
            // Four calls are enough for the largest skip: with skip 2, calls 0 and 1 pass, and 2
            // and 3 both fail, which shows that the fault stays armed after it first fires.
            for (std::uint64_t call = 0; call < 4; ++call) {
                SCOPED_TRACE(testing::Message() << point.label << ", skip " << skip << ", call " << call);
                // Filled with 0xAA on each call, so zeros found later were written by the call.
                ByteVector output(point.output_bytes, std::byte{0xAA});
                const auto result = point.call(output);
                if (call < skip) {
                    EXPECT_TRUE(result) << result.error().message;
                    continue;
                }
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().code, 10);
                EXPECT_EQ(result.error().message, std::string(point.name) + ": injected crypto backend fault");
                // For the Ed25519 rows both vectors are empty and this holds trivially.
                EXPECT_EQ(output, ByteVector(point.output_bytes));
            }
        }
    }
}

}  // namespace
