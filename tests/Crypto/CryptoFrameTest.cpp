// The crypto error frame: code kinds, the message cap, OpenSSL error reports, fault points and guards.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "Crypto/CryptoInternal.hpp"
#include "Zarn/Crypto/CryptoError.hpp"
#include "Zarn/Crypto/FaultInjection.hpp"
#include "Zarn/Crypto/Hasher.hpp"
#include "Zarn/Crypto/ProviderOptions.hpp"
#include "Zarn/Crypto/SecureMemory.hpp"
#include "support/Bytes.hpp"

namespace {

using namespace Zarn::Crypto;
using Zarn::Result::ErrorKind;
using ZarnTest::bytes_of;
using ZarnTest::ByteVector;

// The codes are built from plain numbers, so the table can also reach values outside 1 to 16. The
// inputs 0, 17 and 0xffffffff must come out as Internal and keep their number.
TEST(CryptoFrame, CodesMapToTheirKinds) {
    const std::pair<std::uint32_t, ErrorKind> cases[] = {
        {0, ErrorKind::Internal},          {1, ErrorKind::InvalidArgument}, {2, ErrorKind::InvalidArgument},
        {3, ErrorKind::InvalidArgument},   {4, ErrorKind::InvalidArgument}, {5, ErrorKind::InvalidArgument},
        {6, ErrorKind::InvalidArgument},   {7, ErrorKind::Conflict},        {8, ErrorKind::Unsupported},
        {9, ErrorKind::Internal},          {10, ErrorKind::Internal},       {11, ErrorKind::Io},
        {12, ErrorKind::Cancelled},        {13, ErrorKind::Timeout},        {14, ErrorKind::Unavailable},
        {15, ErrorKind::LimitExceeded},    {16, ErrorKind::Cancelled},      {17, ErrorKind::Internal},
        {0xffffffff, ErrorKind::Internal},
    };
    for (const auto& [code, kind] : cases) {
        SCOPED_TRACE(code);
        const auto error = make_crypto_error(CryptoErrorCode{code}, "Crypto::test: message");
        EXPECT_EQ(error.kind, kind);
        EXPECT_EQ(error.domain, 18);
        EXPECT_EQ(static_cast<std::uint32_t>(error.code), code);
        EXPECT_EQ(error.message, "Crypto::test: message");
        EXPECT_EQ(error.system_error, std::error_code(0, std::system_category()));
        EXPECT_EQ(error.cause, nullptr);
        EXPECT_EQ(error.depth, 1u);
        EXPECT_FALSE(error.truncated);
    }
}

// The cap of 1024 bytes includes the marker. The text ...[truncated] takes 14 bytes, so a longer
// message keeps at most 1024 - 14 = 1010 bytes of its own, while one of exactly 1024 bytes is left
// alone.
TEST(CryptoFrame, LongMessagesAreCappedOnACharacterBoundary) {
    struct Case {
        const char* label;
        std::string message;
        std::string expected;
        bool truncated;
    };
    // The two-byte character sits at offsets 1009 and 1010. The cut therefore moves back to 1009,
    // and the result is 1009 + 14 = 1023 bytes, one short of the cap.
    const std::string cut_inside_character = std::string(1009, 'x') + "\xC3\xA9" + std::string(100, 'x');
    const Case cases[] = {
        {"1024 bytes kept whole", std::string(1024, 'a'), std::string(1024, 'a'), false},
        {"1025 bytes cut at 1010", std::string(1025, 'a'), std::string(1010, 'a') + "...[truncated]", true},
        // A plain byte cut at 1010 would split the two-byte character that starts at 1009.
        {"character across the cut", cut_inside_character, std::string(1009, 'x') + "...[truncated]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto error = make_crypto_error(CryptoErrorCode::BackendFailure, c.message);
        EXPECT_EQ(error.message, c.expected);
        EXPECT_EQ(error.truncated, c.truncated);
    }
}

TEST(CryptoFrame, OpensslErrorReportsTheEarliestQueuedErrorAndClearsTheQueue) {
    using Zarn::Crypto::Detail::make_openssl_error;
    // OpenSSL keeps its error queue per thread, so an entry left by an earlier test would be
    // appended to the message below.
    ERR_clear_error();
    const auto alone = make_openssl_error(CryptoErrorCode::BackendFailure, "Crypto::test: step failed");
    EXPECT_EQ(alone.message, "Crypto::test: step failed");

    // Two failed fetches queue at least two errors; the earliest one is reported.
    EXPECT_EQ(EVP_MD_fetch(nullptr, "NO-SUCH-DIGEST", nullptr), nullptr);
    // Peeking reads the oldest entry without removing it, so it is still queued when
    // make_openssl_error runs.
    const unsigned long earliest = ERR_peek_error();
    ASSERT_NE(earliest, 0u);
    EXPECT_EQ(EVP_MD_fetch(nullptr, "NO-SUCH-DIGEST-EITHER", nullptr), nullptr);
    std::array<char, 256> text{};
    ERR_error_string_n(earliest, text.data(), text.size());

    // The result joins the given message, a colon and a space, and OpenSSL's text for the oldest
    // entry. The later entries are dropped, so they cannot turn up in the next error built on this
    // thread.
    const auto error = make_openssl_error(CryptoErrorCode::ProviderUnavailable, "Crypto::test: fetch failed");
    EXPECT_EQ(error.message, std::string("Crypto::test: fetch failed: ") + text.data());
    EXPECT_EQ(error.code, 9);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CryptoFrame, FaultPointsFailAfterSkipAndKeepFailing) {
    using Zarn::Crypto::Detail::maybe_inject_fault;
    // The third field is the number of matching hits let through before the fault starts, here
    // two. The HkdfDerive call in between belongs to another point and uses up none of them.
    ScopedFaultGuard guard({FaultOperation::HmacCompute, CryptoErrorCode::Reserved16, 2});
    EXPECT_FALSE(maybe_inject_fault(FaultOperation::HmacCompute, "Crypto::first"));
    EXPECT_FALSE(maybe_inject_fault(FaultOperation::HkdfDerive, "Crypto::other point"));
    EXPECT_FALSE(maybe_inject_fault(FaultOperation::HmacCompute, "Crypto::second"));
    // Once the two hits are spent, later calls go on failing. The error carries the configured
    // code 16 and the kind that code maps to, and its message starts with the name the caller
    // passed.
    for (int call = 0; call < 3; ++call) {
        const auto injected = maybe_inject_fault(FaultOperation::HmacCompute, "Crypto::third");
        ASSERT_TRUE(injected);
        EXPECT_EQ(injected->message, "Crypto::third: injected crypto backend fault");
        EXPECT_EQ(injected->code, 16);
        EXPECT_EQ(injected->kind, ErrorKind::Cancelled);
    }
}

TEST(CryptoFrame, NoFaultWithoutAGuard) {
    EXPECT_FALSE(Zarn::Crypto::Detail::maybe_inject_fault(FaultOperation::HasherCreate, "Crypto::Hasher::create"));
}

TEST(CryptoFrame, AnyOperationCountsAllPointsTogether) {
    // AnyOperation counts different fault points in one tally, so create and update use up the two
    // free hits.
    ScopedFaultGuard guard({FaultOperation::AnyOperation, CryptoErrorCode::BackendFailure, 2});
    auto hasher = Hasher::create(HashAlgorithm::Sha256, {"", true});  // hit 1
    ASSERT_TRUE(hasher);
    ASSERT_TRUE(hasher->update("abc"));         // hit 2
    const auto finalized = hasher->finalize();  // hit 3 fails
    ASSERT_FALSE(finalized);
    EXPECT_EQ(finalized.error().message, "Crypto::Hasher::finalize: injected crypto backend fault");
    EXPECT_EQ(hasher->state(), HasherState::Failed);
}

// The inner guard replaces the outer setting, and its destructor puts back both the setting and
// the hit count. After one outer hit the count returns as 1, so b is the second free hit and c
// fails. A count reset to 0 would let c through, and counting the inner update would make b fail.
TEST(CryptoFrame, NestedGuardsRestoreTheOuterConfigurationAndCount) {
    ScopedFaultGuard outer({FaultOperation::HasherUpdate, CryptoErrorCode::BackendFailure, 2});
    auto hasher = Hasher::create(HashAlgorithm::Sha1, {"", true});
    ASSERT_TRUE(hasher);
    ASSERT_TRUE(hasher->update("a"));  // outer hit 1 of 2 allowed
    {
        ScopedFaultGuard inner({FaultOperation::HasherFinalize, CryptoErrorCode::BackendFailure, 0});
        auto other = Hasher::create(HashAlgorithm::Sha1, {"", true});
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->update("inner updates are not counted by the inner guard"));
        EXPECT_FALSE(other->finalize());
    }
    ASSERT_TRUE(hasher->update("b"));  // outer hit 2: still allowed, the count came back as 1
    const auto third = hasher->update("c");
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message, "Crypto::Hasher::update: injected crypto backend fault");
}

TEST(CryptoFrame, ConstantTimeEqualAndSecureWipe) {
    const ByteVector text = bytes_of("constant");
    EXPECT_TRUE(constant_time_equal(text, bytes_of("constant")));
    EXPECT_FALSE(constant_time_equal(text, bytes_of("constanT")));
    EXPECT_FALSE(constant_time_equal(text, std::span(text).first(5)));
    EXPECT_TRUE(constant_time_equal({}, {}));

    ByteVector secret = bytes_of("seed");
    // Wiping zeroes the bytes in place and keeps the length, so the vector equals four zero bytes.
    secure_wipe(secret);
    EXPECT_EQ(secret, ByteVector(4));
    secure_wipe({});
    EXPECT_TRUE(has_openssl_backend());
}

}  // namespace
