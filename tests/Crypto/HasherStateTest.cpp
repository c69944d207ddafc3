// The exported hasher state: exact bytes, resuming, the backend rule and the reader's refusals.
#include <gtest/gtest.h>

#include "Zarn/Crypto/Hash.hpp"
#include "Zarn/Crypto/Hasher.hpp"
#include "support/Bytes.hpp"

namespace {

using namespace Zarn::Crypto;
using ZarnTest::bytes_of;
using ZarnTest::ByteVector;
using ZarnTest::from_hex;
using ZarnTest::to_hex;

// State export and import work only on the built-in backend, so the hashers here use it unless a
// test wants the refusal.
const ProviderOptions kBuiltin{"", true};

Hasher builtin_hasher(HashAlgorithm algorithm) {
    auto hasher = Hasher::create(algorithm, kBuiltin);
    EXPECT_TRUE(hasher);
    return std::move(*hasher);
}

ByteVector exported(HashAlgorithm algorithm, std::string_view fed) {
    Hasher hasher = builtin_hasher(algorithm);
    EXPECT_TRUE(hasher.update(fed));
    auto blob = hasher.export_state();
    EXPECT_TRUE(blob);
    return *blob;
}

// Writes the lowest byte at offset + 7 and works back to offset. Writing 64 at offset 25, for
// example, puts 0x40 in byte 32 and zeros in bytes 25 to 31.
void put_be64(ByteVector& blob, std::size_t offset, std::uint64_t value) {
    for (int i = 7; i >= 0; --i, value >>= 8) blob[offset + static_cast<std::size_t>(i)] = std::byte(value & 0xff);
}

std::uint64_t get_be64(const ByteVector& blob, std::size_t offset) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | std::to_integer<std::uint64_t>(blob[offset + i]);
    return value;
}

TEST(CryptoHasherState, FreshSha256ExportsTheInitialWords) {
    const auto blob = builtin_hasher(HashAlgorithm::Sha256).export_state();
    ASSERT_TRUE(blob);
    // The blob is the four magic bytes ZHS1, the algorithm tag 2, eight 4-byte state words, the
    // buffered and total counts of 8 bytes each and a 64-byte block buffer: 4 + 1 + 32 + 16 + 64 =
    // 117. Before any input the words are SHA-256's starting values and the rest is zero.
    const std::string expected =
        "5a48533102"
        "6a09e667bb67ae853c6ef372a54ff53a510e527f9b05688c1f83d9ab5be0cd19" +
        std::string(32, '0') + std::string(128, '0');
    EXPECT_EQ(blob->size(), 117u);
    EXPECT_EQ(to_hex(*blob), expected);
}

TEST(CryptoHasherState, Sha1FedAbcExportsItsBuffer) {
    const ByteVector blob = exported(HashAlgorithm::Sha1, "abc");
    // SHA-1 has five state words, so the counts start at 5 + 20 = 25 and at 33, the buffer starts
    // at 41, and the blob ends at 41 + 64 = 105.
    ASSERT_EQ(blob.size(), 105u);
    EXPECT_EQ(get_be64(blob, 25), 3u);  // buffered
    EXPECT_EQ(get_be64(blob, 33), 3u);  // total
    EXPECT_EQ(to_hex(std::span(blob).subspan(41, 3)), "616263");
}

TEST(CryptoHasherState, LayoutSizes) {
    // The block buffer is written in full however little it holds, so one byte of input gives the
    // full size. SHA-512 takes 5 + 64 + 16 + 128 = 213 bytes. BLAKE2b has two counter words, a
    // buffered count and a digest length, giving 5 + 64 + 32 + 128 = 229 for both digest sizes.
    const std::pair<HashAlgorithm, std::size_t> cases[] = {
        {HashAlgorithm::Sha1, 105},       {HashAlgorithm::Sha256, 117},     {HashAlgorithm::Sha512, 213},
        {HashAlgorithm::Blake2b256, 229}, {HashAlgorithm::Blake2b512, 229},
    };
    for (const auto& [algorithm, size] : cases) EXPECT_EQ(exported(algorithm, "x").size(), size);
}

TEST(CryptoHasherState, ResumedHasherReachesTheSameDigest) {
    const ByteVector tail = ZarnTest::pattern_bytes(300);
    for (auto algorithm : {HashAlgorithm::Sha1, HashAlgorithm::Sha256, HashAlgorithm::Sha512, HashAlgorithm::Blake2b256,
                           HashAlgorithm::Blake2b512}) {
        SCOPED_TRACE(static_cast<int>(algorithm));
        Hasher original = builtin_hasher(algorithm);
        // 200 bytes leave a partly filled buffer with either block size, as 200 = 3 * 64 + 8 = 128
        // + 72. The resumed hasher therefore needs the buffer as well as the state words.
        ASSERT_TRUE(original.update(ZarnTest::pattern_bytes(200)));
        const auto blob = original.export_state();
        ASSERT_TRUE(blob);
        // A second export of the unchanged hasher gives the same bytes: export changes nothing.
        EXPECT_EQ(*original.export_state(), *blob);

        Hasher resumed = builtin_hasher(algorithm);
        ASSERT_TRUE(resumed.import_state(*blob));
        // A successful import replaces the data but not the lifecycle state, so a hasher that was
        // Fresh still reports Fresh.
        EXPECT_EQ(resumed.state(), HasherState::Fresh);
        ASSERT_TRUE(original.update(tail));
        ASSERT_TRUE(resumed.update(tail));
        const auto digest = original.finalize();
        ASSERT_TRUE(digest);
        EXPECT_EQ(*resumed.finalize(), *digest);

        ByteVector whole = ZarnTest::pattern_bytes(200);
        whole.insert(whole.end(), tail.begin(), tail.end());
        EXPECT_EQ(*hash(algorithm, whole, kBuiltin), *digest);
    }
}

TEST(CryptoHasherState, ImportingAnotherAlgorithmSwitchesTheHasher) {
    Hasher sha1 = builtin_hasher(HashAlgorithm::Sha1);
    // The tag in the blob decides the algorithm from here on, not the one given to create. The
    // hasher continues from ab with c and yields the SHA-256 digest of abc.
    ASSERT_TRUE(sha1.import_state(exported(HashAlgorithm::Sha256, "ab")));
    ASSERT_TRUE(sha1.update("c"));
    const auto digest = sha1.finalize();
    ASSERT_TRUE(digest);
    EXPECT_EQ(to_hex(*digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    Hasher b512 = builtin_hasher(HashAlgorithm::Blake2b512);
    // Both BLAKE2b sizes share one layout, and the import also brings the digest length, so this
    // hasher yields 32 bytes instead of 64.
    ASSERT_TRUE(b512.import_state(exported(HashAlgorithm::Blake2b256, "abc")));
    EXPECT_EQ(to_hex(*b512.finalize()), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

TEST(CryptoHasherState, OpensslBackendRefusesExportAndImport) {
    auto hasher = Hasher::create(HashAlgorithm::Sha256);
    ASSERT_TRUE(hasher);
    const auto blob = hasher->export_state();
    ASSERT_FALSE(blob);
    EXPECT_EQ(blob.error().code, 8);
    EXPECT_EQ(blob.error().message, "Crypto::Hasher::export_state: state export requires the built-in backend");
    // The blob is valid, so the refusal is due to the backend alone. Unlike a malformed blob, it
    // leaves the hasher Fresh and not Failed.
    const auto imported = hasher->import_state(exported(HashAlgorithm::Sha256, ""));
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().code, 8);
    EXPECT_EQ(imported.error().message, "Crypto::Hasher::import_state: state import requires the built-in backend");
    EXPECT_EQ(hasher->state(), HasherState::Fresh);
}

TEST(CryptoHasherState, ReaderRefusesMalformedBlobs) {
    const ByteVector sha1 = exported(HashAlgorithm::Sha1, "abc");
    const ByteVector sha256 = exported(HashAlgorithm::Sha256, "abc");
    const ByteVector sha512 = exported(HashAlgorithm::Sha512, "abc");
    const ByteVector blake = exported(HashAlgorithm::Blake2b512, "abc");
    auto with = [](ByteVector blob, auto change) {
        change(blob);
        return blob;
    };
    struct Case {
        const char* label;
        ByteVector blob;
        bool accepted;
    };
    // SHA compresses a block as soon as it is full, so its buffered count stays below the block
    // size: 63 passes and 64 fails, or 127 and 128 for SHA-512. BLAKE2b holds a full block back
    // until it knows whether more input follows, so 128 is valid and 129 is not. Its digest length
    // may be 32 or 64, but not 48.
    const Case cases[] = {
        {"tag 1, 104 bytes", ByteVector(sha1.begin(), sha1.end() - 1), false},
        {"tag 1, 106 bytes", with(sha1, [](ByteVector& b) { b.push_back(std::byte{0}); }), false},
        {"4 bytes", bytes_of("ZHS1"), false},
        {"513 bytes", with(blake, [](ByteVector& b) { b.resize(513); }), false},
        {"wrong magic", with(sha1, [](ByteVector& b) { b[3] = std::byte{'2'}; }), false},
        {"tag 0", with(sha1, [](ByteVector& b) { b[4] = std::byte{0}; }), false},
        {"tag 5", with(sha1, [](ByteVector& b) { b[4] = std::byte{5}; }), false},
        {"SHA-256 blob under tag 1", with(sha256, [](ByteVector& b) { b[4] = std::byte{1}; }), false},
        {"SHA-1 buffered 64", with(sha1, [](ByteVector& b) { put_be64(b, 25, 64); }), false},
        {"SHA-1 buffered 63", with(sha1, [](ByteVector& b) { put_be64(b, 25, 63); }), true},
        {"SHA-256 buffered 64", with(sha256, [](ByteVector& b) { put_be64(b, 37, 64); }), false},
        {"SHA-256 buffered 63", with(sha256, [](ByteVector& b) { put_be64(b, 37, 63); }), true},
        {"SHA-512 buffered 128", with(sha512, [](ByteVector& b) { put_be64(b, 69, 128); }), false},
        {"SHA-512 buffered 127", with(sha512, [](ByteVector& b) { put_be64(b, 69, 127); }), true},
        {"BLAKE2b buffered 129", with(blake, [](ByteVector& b) { put_be64(b, 85, 129); }), false},
        {"BLAKE2b buffered 128", with(blake, [](ByteVector& b) { put_be64(b, 85, 128); }), true},
        {"BLAKE2b digest length 48", with(blake, [](ByteVector& b) { put_be64(b, 93, 48); }), false},
        {"BLAKE2b digest length 32", with(blake, [](ByteVector& b) { put_be64(b, 93, 32); }), true},
        {"BLAKE2b buffered 2^63", with(blake, [](ByteVector& b) { put_be64(b, 85, 1ULL << 63); }), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Hasher hasher = builtin_hasher(HashAlgorithm::Sha256);
        // Feeding first puts the hasher in Updating, which makes both outcomes visible: an
        // accepted import keeps that state, while a refused one moves it to Failed and so stops
        // finalize from returning a digest of the old input.
        ASSERT_TRUE(hasher.update("running"));
        const auto imported = hasher.import_state(c.blob);
        EXPECT_EQ(imported.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(hasher.state(), HasherState::Updating);
            EXPECT_EQ(*hasher.export_state(), c.blob);
            EXPECT_TRUE(hasher.finalize());
            continue;
        }
        EXPECT_EQ(imported.error().code, 1);
        EXPECT_EQ(imported.error().message, "Crypto::Hasher::import_state: malformed or incompatible state");
        EXPECT_EQ(hasher.state(), HasherState::Failed);
        EXPECT_EQ(hasher.finalize().error().message, "Crypto::Hasher::finalize: hasher is finalized or failed");
    }
}

TEST(CryptoHasherState, Blake2bCounterCarriesIntoTheHighWord) {
    ByteVector blob = exported(HashAlgorithm::Blake2b512, "");
    // Sets the counter one block below the wrap of its low word. The update with x compresses the
    // held block and adds 128, so t0 wraps to 0 and carries 1 into t1. The x itself is then the
    // single buffered byte.
    put_be64(blob, 69, ~std::uint64_t{0} - 127);  // t0 = 2^64 - 128
    put_be64(blob, 77, 0);                        // t1
    put_be64(blob, 85, 128);                      // a full block held back
    Hasher hasher = builtin_hasher(HashAlgorithm::Blake2b512);
    ASSERT_TRUE(hasher.import_state(blob));
    ASSERT_TRUE(hasher.update("x"));
    const auto after = hasher.export_state();
    ASSERT_TRUE(after);
    EXPECT_EQ(get_be64(*after, 69), 0u);
    EXPECT_EQ(get_be64(*after, 77), 1u);
    EXPECT_EQ(get_be64(*after, 85), 1u);
}

}  // namespace
