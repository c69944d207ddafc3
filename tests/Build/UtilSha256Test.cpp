// Tests of the SHA-256 helpers, their fallbacks under crypto faults, and the digest comparison.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Crypto/FaultInjection.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Build::Util;
using Zarn::Crypto::CryptoErrorCode;
using Zarn::Crypto::FaultOperation;
using Zarn::Crypto::ScopedFaultGuard;

// The SHA-256 of empty input, used as a fixed reference that does not come from the helpers under
// test.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Parentheses are needed here: they repeat '0' 64 times, while braces would build a string of two
// characters.
const std::string kZeroHex(64, '0');

// The result is a view and copies nothing, so the text must outlive its use. A temporary string
// lasts until the end of the full expression, which is enough for the calls below.
std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(BuildUtilSha256, FramingMatchesRawBytes) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*feed)(Sha256Hasher&);
        std::string raw;
    };
    using namespace std::string_literals;
    // A length prefix is eight bytes, most significant first: "abc" gives seven zero bytes, 03,
    // then the text. That literal is split after \x03 because a, b and c are hex digits and would
    // be read as part of the escape.
    const std::vector<Case> cases = {
        {"length-prefixed abc", [](Sha256Hasher& h) { h.update_length_prefixed("abc"); },
         "\0\0\0\0\0\0\0\x03"
         "abc"s},
        {"length-prefixed empty", [](Sha256Hasher& h) { h.update_length_prefixed(""); }, std::string(8, '\0')},
        {"u64 1", [](Sha256Hasher& h) { h.update_u64(1); }, "\0\0\0\0\0\0\0\x01"s},
        {"u64 0", [](Sha256Hasher& h) { h.update_u64(0); }, std::string(8, '\0')},
        {"u64 big-endian", [](Sha256Hasher& h) { h.update_u64(0x0102030405060708ULL); },
         "\x01\x02\x03\x04\x05\x06\x07\x08"s},
        {"empty updates change nothing",
         [](Sha256Hasher& h) {
             // Default-made views have a null data pointer and size zero. They must be accepted
             // and leave the state as it was, so the digest is that of "x" alone.
             h.update(std::string_view());
             h.update(std::span<const std::uint8_t>());
             h.update(std::span<const std::byte>());
             h.update("x");
         },
         "x"},
        {"three update forms",
         [](Sha256Hasher& h) {
             const std::array<std::uint8_t, 2> u8 = {'b', 'c'};
             h.update(std::string_view("a"));
             h.update(std::span<const std::uint8_t>(u8));
             h.update(bytes_of("d"));
         },
         "abcd"},
    };
    for (const auto& c : cases) {
        Sha256Hasher hasher;
        c.feed(hasher);
        EXPECT_EQ(hasher.finalize_hex(), sha256_hex(bytes_of(c.raw))) << c.what;
    }
    Sha256Hasher abc;
    abc.update_length_prefixed("abc");
    // A fixed digest checks the framing without relying on the one-shot helper that the table
    // compares against.
    EXPECT_EQ(abc.finalize_hex(), "c3494ca1a2cf8eeb8a11ded316fb55b83c3bbbedb6313cd50415251e5d09e12f");
}

TEST(BuildUtilSha256, FinalizeIsFinal) {
    Sha256Hasher hasher;
    hasher.update("abc");
    const Sha256Digest first = hasher.finalize();
    // Updates after finalize are ignored. The hasher keeps its first digest, and both later
    // finalize calls give it again.
    hasher.update("more");
    hasher.update_u64(5);
    hasher.update_length_prefixed("x");
    EXPECT_EQ(hasher.finalize(), first);
    EXPECT_EQ(hasher.finalize_hex(), to_hex(first));
    EXPECT_EQ(to_hex(first), sha256_hex(std::string_view("abc")));

    Sha256Hasher moved_from;
    // Only the target is used after the move. It takes over the fresh state, so it hashes empty
    // input.
    Sha256Hasher target = std::move(moved_from);
    EXPECT_EQ(target.finalize_hex(), kEmptyDigest);
}

TEST(BuildUtilSha256, OneShots) {
    EXPECT_EQ(sha256_hex(std::string_view("")), kEmptyDigest);
    EXPECT_EQ(sha256_hex(bytes_of("")), kEmptyDigest);
    EXPECT_EQ(sha256_hex(bytes_of("abc")), sha256_hex(std::string_view("abc")));
    EXPECT_EQ(to_hex(sha256_bytes(bytes_of(""))), kEmptyDigest);
    EXPECT_EQ(sha256_hex_checked(std::string_view("")).value(), kEmptyDigest);
    EXPECT_EQ(sha256_hex_checked(bytes_of("")).value(), kEmptyDigest);

    // Setting the first and last bytes shows order and padding: AB gives "ab", the 30 zero bytes
    // between give 60 zeros, and 0F keeps its leading zero.
    Sha256Digest digest{};
    digest[0] = 0xAB;
    digest[31] = 0x0F;
    EXPECT_EQ(to_hex(digest), "ab" + std::string(60, '0') + "0f");
}

TEST(BuildUtilSha256, FileDigestMatchesSha256sum) {
    ZarnTest::ScratchDir scratch("zarn_build_sha_");
    const fs::path file = scratch / "data.bin";
    std::string content(300000, '\0');
    // The cast keeps the low byte of i * 31 + 3, so the content starts 3, 34, 65. As 31 is odd,
    // all 256 byte values occur before the pattern repeats.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 3);
    ZarnTest::write_text(file, content);
    auto ours = sha256_file_hex(file);
    ASSERT_TRUE(ours) << ours.error().message;

    // An independent program supplies the expected value, so sha256sum must be on the PATH. The
    // single quotes keep the path one shell word.
    const std::string command = "sha256sum '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    ::pclose(pipe);
    // sha256sum prints the digest first and the file name after it, so the first 64 characters are
    // the digest.
    EXPECT_EQ(*ours, std::string(line, 64));

    const fs::path missing = scratch / "missing";
    auto failed = sha256_file_hex(missing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().domain, Zarn::Result::kCryptoDomain);
    // rfind with position 0 can match only at the start, which makes this a prefix test. What
    // follows the path in the message is left open.
    EXPECT_EQ(failed.error().message.rfind("Crypto::hash_file: cannot open '" + missing.string() + "'", 0), 0U)
        << failed.error().message;
}

TEST(BuildUtilSha256, FallbacksUnderCryptoFaults) {
    for (const FaultOperation operation :
         {FaultOperation::HasherCreate, FaultOperation::HasherFinalize, FaultOperation::HasherUpdate}) {
        SCOPED_TRACE(static_cast<int>(operation));
        // The guard lives for one pass of the loop, so each fault is withdrawn before the next
        // operation is tried.
        ScopedFaultGuard guard({operation, CryptoErrorCode::BackendFailure, 0});
        Sha256Hasher hasher;
        hasher.update("abc");
        hasher.update_u64(7);
        // A failing hasher does not throw. Its updates have no visible effect and finalize returns
        // the all-zero digest.
        EXPECT_EQ(hasher.finalize(), Sha256Digest{});
        EXPECT_EQ(hasher.finalize_hex(), kZeroHex);

        EXPECT_EQ(sha256_hex(bytes_of("abc")), kZeroHex);
        EXPECT_EQ(sha256_bytes(bytes_of("abc")), Sha256Digest{});
        // The text form falls back to an empty string, while the byte form above gives 64 zeros.
        // Code that looks for a failure must know both, or use the checked forms, which return an
        // error.
        EXPECT_EQ(sha256_hex(std::string_view("abc")), "");

        auto checked_text = sha256_hex_checked(std::string_view("abc"));
        auto checked_bytes = sha256_hex_checked(bytes_of("abc"));
        ASSERT_FALSE(checked_text);
        ASSERT_FALSE(checked_bytes);
        EXPECT_EQ(checked_text.error().domain, Zarn::Result::kCryptoDomain);
        EXPECT_EQ(checked_bytes.error().domain, Zarn::Result::kCryptoDomain);

        // Two failed digests never match, whichever fallback they carry.
        EXPECT_FALSE(digest_equal(sha256_hex(bytes_of("a")), sha256_hex(bytes_of("b"))));
        EXPECT_FALSE(digest_equal(sha256_hex(std::string_view("a")), sha256_hex(std::string_view("b"))));
    }
}

TEST(BuildUtilSha256, DigestEqual) {
    const std::string a = sha256_hex(std::string_view("a"));
    struct Case {
        std::string left, right;
        bool equal;
    };
    // Equal text is not enough for a match. Two empty strings and two all-zero digests are the
    // fallbacks of failed hashing, so they compare unequal. A digest cut to 63 digits does not
    // match its full form either.
    const std::vector<Case> cases = {
        {a, a, true},    {a, sha256_hex(std::string_view("b")), false},
        {"", "", false}, {kZeroHex, kZeroHex, false},
        {a, "", false},  {a.substr(0, 63), a, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(digest_equal(c.left, c.right), c.equal) << c.left << " vs " << c.right;
    }
}

}  // namespace
