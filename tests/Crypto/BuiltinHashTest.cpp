// The built-in engines: standard digests, padding and hold-back boundaries, record reuse and moves.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "Crypto/BuiltinEngines.hpp"
#include "Crypto/BuiltinHasher.hpp"
#include "support/Bytes.hpp"

namespace {

using Zarn::Crypto::HashAlgorithm;
using Zarn::Crypto::Detail::BuiltinHasher;
using Zarn::Crypto::Detail::EngineTag;
using ZarnTest::bytes_of;
using ZarnTest::ByteVector;
using ZarnTest::pattern_bytes;
using ZarnTest::to_hex;

// Feeds the pieces in order into one hasher, so callers can compare different splits of a message.
// The spans just view the caller's bytes, which must live until the call returns. EXPECT is used
// because ASSERT cannot return from a function with a result.
std::string builtin_hex(HashAlgorithm algorithm, std::initializer_list<std::span<const std::byte>> pieces) {
    BuiltinHasher hasher;
    EXPECT_TRUE(hasher.init(algorithm));
    for (auto piece : pieces) hasher.update(piece);
    return to_hex(hasher.finalize());
}

// OpenSSL's one-shot digest, an implementation independent of ours.
std::string openssl_hex(const char* name, std::span<const std::byte> data) {
    // Sized for the largest digest; EVP_Digest sets the real length, and just that part is
    // converted to hex.
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_get_digestbyname(name), nullptr), 1);
    return to_hex(std::as_bytes(std::span(out.data(), size)));
}

TEST(CryptoBuiltinHash, StandardDigestsOfEmptyAndAbc) {
    struct Case {
        HashAlgorithm algorithm;
        std::string_view text;
        std::string_view expected;  // from sha1sum, sha256sum, sha512sum, b2sum -l 256, b2sum
    };
    // BLAKE2b-256 is no shortened BLAKE2b-512: the digest length enters the initial state, so the
    // two rows for the same text share no prefix.
    const Case cases[] = {
        {HashAlgorithm::Sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {HashAlgorithm::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {HashAlgorithm::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {HashAlgorithm::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {HashAlgorithm::Sha512, "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417"
         "a81a538327af927da3e"},
        {HashAlgorithm::Sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce"
         "80e2a9ac94fa54ca49f"},
        {HashAlgorithm::Blake2b256, "", "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
        {HashAlgorithm::Blake2b256, "abc", "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
        {HashAlgorithm::Blake2b512, "",
         "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b"
         "755d56f701afe9be2ce"},
        {HashAlgorithm::Blake2b512, "abc",
         "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf19"
         "25ab92386edd4009923"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "algorithm " << static_cast<int>(c.algorithm) << " '" << c.text << "'");
        // The temporary from bytes_of lives until the end of this full expression, long enough for
        // the span made from it.
        EXPECT_EQ(builtin_hex(c.algorithm, {bytes_of(c.text)}), c.expected);
    }
}

// Messages around the point where the length field no longer fits the final block, fed whole
// and split just before the last byte.
TEST(CryptoBuiltinHash, PaddingBoundariesMatchOpenSsl) {
    struct Case {
        HashAlgorithm algorithm;
        const char* openssl_name;
        // The last size with room for padding, the first without, one byte short of a block, and a
        // full block. With SHA-512, 111 + 1 + 16 = 128 fits, while 112 needs a second block.
        std::size_t sizes[4];
    };
    const Case cases[] = {
        {HashAlgorithm::Sha1, "SHA1", {55, 56, 63, 64}},
        {HashAlgorithm::Sha256, "SHA256", {55, 56, 63, 64}},
        {HashAlgorithm::Sha512, "SHA512", {111, 112, 127, 128}},
    };
    for (const auto& c : cases) {
        for (std::size_t size : c.sizes) {
            SCOPED_TRACE(testing::Message() << c.openssl_name << " of " << size << " bytes");
            const ByteVector data = pattern_bytes(size);
            const std::span<const std::byte> all(data);
            const std::string expected = openssl_hex(c.openssl_name, all);
            EXPECT_EQ(builtin_hex(c.algorithm, {all}), expected);
            // The size must be at least 1 for this split. At 64 bytes the first piece leaves 63
            // buffered, and the single byte completes the block from the buffer.
            EXPECT_EQ(builtin_hex(c.algorithm, {all.first(size - 1), all.last(1)}), expected);
        }
    }
}

// Updates of many blocks are compressed as one run; runs of every length, after a partial block
// and straight from the input, give the standard digests.
TEST(CryptoBuiltinHash, MultiBlockRunsMatchOpenSsl) {
    const std::pair<HashAlgorithm, const char*> algorithms[] = {
        {HashAlgorithm::Sha1, "SHA1"},
        {HashAlgorithm::Sha256, "SHA256"},
        {HashAlgorithm::Sha512, "SHA512"},
        {HashAlgorithm::Blake2b512, "BLAKE2B512"},
    };
    for (const auto& [algorithm, openssl_name] : algorithms) {
        // 256 is a whole number of blocks for both block sizes, 64 and 128. The others end in a
        // partial block: 100000 leaves 32 bytes in either case.
        for (std::size_t size : {256, 1000, 4096 + 77, 100000}) {
            SCOPED_TRACE(testing::Message() << openssl_name << " of " << size << " bytes");
            const ByteVector data = pattern_bytes(size);
            const std::span<const std::byte> all(data);
            const std::string expected = openssl_hex(openssl_name, all);
            EXPECT_EQ(builtin_hex(algorithm, {all}), expected);
            // One buffered byte makes the 130 that follow finish a block from the buffer first.
            // After 131 bytes 3 remain for either block size, so the long run also starts from a
            // partial block. Sizes below 131 would break the last subspan.
            EXPECT_EQ(builtin_hex(algorithm, {all.first(1), all.subspan(1, 130), all.subspan(131)}), expected);
        }
    }
}

// BLAKE2b keeps its last block back until it knows it is the last; expected values from b2sum.
TEST(CryptoBuiltinHash, Blake2bHoldsBackTheLastBlock) {
    // One full BLAKE2b block of 128 bytes and one byte more, the smallest input that shows whether
    // the last block was held back.
    const ByteVector data = pattern_bytes(129);
    const std::span<const std::byte> all(data);
    struct Case {
        const char* label;
        HashAlgorithm algorithm;
        // The list does not own its elements. Brace initialization of the array below keeps them
        // alive as long as cases itself, so the loop may use them by reference.
        std::initializer_list<std::span<const std::byte>> pieces;
        std::string_view expected;
    };
    const std::string_view b256_128 = "c3582f71ebb2be66fa5dd750f80baae97554f3b015663c8be377cfcb2488c1d1";
    const std::string_view b256_129 = "f7f3c46ba2564ff4c4c162da1f5b605f9f1c4aa6a20652a9f9a337c1a2f5b9c9";
    const std::string_view b512_128 =
        "2319e3789c47e2daa5fe807f61bec2a1a6537fa03f19ff32e87eecbfd64b7e0e8ccff439ac333b040f19b0c4ddd11a61e24ac1fe0f10a0"
        "39806c5dcc0da3d115";
    const std::string_view b512_129 =
        "f59711d44a031d5f97a9413c065d1e614c417ede998590325f49bad2fd444d3e4418be19aec4e11449ac1a57207898bc57d76a1bcf3566"
        "292c20c683a5c4648f";
    // 128 bytes must be compressed as the final block, not followed by an empty one. In the
    // four-piece case the buffer is exactly full when the empty update arrives, and that update
    // must not flush it.
    const Case cases[] = {
        {"128 in one update", HashAlgorithm::Blake2b256, {all.first(128)}, b256_128},
        {"129 in one update", HashAlgorithm::Blake2b256, {all}, b256_129},
        {"128 then 1", HashAlgorithm::Blake2b256, {all.first(128), all.last(1)}, b256_129},
        {"1 then 127 then empty then 1",
         HashAlgorithm::Blake2b256,
         {all.first(1), all.subspan(1, 127), all.first(0), all.last(1)},
         b256_129},
        {"128 in one update", HashAlgorithm::Blake2b512, {all.first(128)}, b512_128},
        {"129 in one update", HashAlgorithm::Blake2b512, {all}, b512_129},
        {"128 then 1", HashAlgorithm::Blake2b512, {all.first(128), all.last(1)}, b512_129},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(builtin_hex(c.algorithm, c.pieces), c.expected);
    }

    // 128 bytes alone stay buffered; the 129th byte forces the compression of the held block.
    BuiltinHasher hasher;
    ASSERT_TRUE(hasher.init(HashAlgorithm::Blake2b512));
    hasher.update(all.first(128));
    // A full buffer with t0 still 0: t0 counts the bytes already compressed. Added to buffered it
    // gives the message length, 0 + 128 here and 128 + 1 after the next byte.
    EXPECT_EQ(hasher.record()->blake2b.buffered, 128u);
    EXPECT_EQ(hasher.record()->blake2b.t0, 0u);
    hasher.update(all.last(1));
    EXPECT_EQ(hasher.record()->blake2b.buffered, 1u);
    EXPECT_EQ(hasher.record()->blake2b.t0, 128u);
}

TEST(CryptoBuiltinHash, EmptyUpdateLeavesTotalUnchanged) {
    BuiltinHasher hasher;
    ASSERT_TRUE(hasher.init(HashAlgorithm::Sha256));
    hasher.update(bytes_of("ab"));
    // An empty span with a null data pointer must change neither the byte count nor the buffer.
    hasher.update({});
    EXPECT_EQ(hasher.record()->sha256.total, 2u);
    EXPECT_EQ(hasher.record()->sha256.buffered, 2u);
}

TEST(CryptoBuiltinHash, ReinitReusesTheRecordWithFreshInitialValues) {
    BuiltinHasher hasher;
    ASSERT_TRUE(hasher.init(HashAlgorithm::Sha512));
    // Leaves state to clean up: SHA-512 has compressed 128 of these bytes and buffers the other
    // 72.
    hasher.update(pattern_bytes(200));
    // Kept to compare addresses after the second init, which must reuse the storage even for a
    // different algorithm.
    const auto* record = hasher.record();

    ASSERT_TRUE(hasher.init(HashAlgorithm::Sha1));
    EXPECT_EQ(hasher.record(), record);
    EXPECT_EQ(record->engine, EngineTag::Sha1);
    // The initial chaining values of the SHA-1 standard.
    const std::array<std::uint32_t, 5> sha1_initial = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    EXPECT_EQ(record->sha1.h, sha1_initial);
    EXPECT_EQ(record->sha1.buffered, 0u);
    EXPECT_EQ(record->sha1.total, 0u);
    hasher.update(bytes_of("abc"));
    // The right digest for "abc" shows that none of the 200 earlier bytes leaked into the new
    // computation.
    EXPECT_EQ(to_hex(hasher.finalize()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(CryptoBuiltinHash, UnknownAlgorithmKeepsAnEmptyRecord) {
    BuiltinHasher hasher;
    // A value that init rejects. The failed call still leaves a record behind, tagged Empty,
    // unlike a hasher that was never initialized, whose record is null.
    EXPECT_FALSE(hasher.init(HashAlgorithm{5}));
    ASSERT_NE(hasher.record(), nullptr);
    EXPECT_EQ(hasher.record()->engine, EngineTag::Empty);
    // Without an engine, update drops its input and finalize returns no bytes, so callers can
    // recognize the failure by the empty result.
    hasher.update(bytes_of("abc"));
    EXPECT_TRUE(hasher.finalize().empty());
    // Starts with one byte, so that an empty vector afterwards proves the failed export cleared
    // it.
    std::vector<std::byte> blob{std::byte{1}};
    EXPECT_FALSE(hasher.export_state(blob));
    EXPECT_TRUE(blob.empty());
    // The record is reused by a later init.
    EXPECT_TRUE(hasher.init(HashAlgorithm::Sha1));
}

TEST(CryptoBuiltinHash, FinalizeLeavesASpentStateBehind) {
    BuiltinHasher hasher;
    ASSERT_TRUE(hasher.init(HashAlgorithm::Blake2b256));
    hasher.update(bytes_of("abc"));
    EXPECT_EQ(hasher.finalize().size(), 32u);
    // A reference into the record, valid because finalize keeps the record in place.
    const auto& spent = hasher.record()->blake2b;
    EXPECT_EQ(hasher.record()->engine, EngineTag::Blake2b);
    // The tag and the digest length survive, while the counters and chaining words are zeroed.
    // Further use needs another init.
    EXPECT_EQ(spent.digest_length, 32u);
    EXPECT_EQ(spent.t0, 0u);
    EXPECT_EQ(spent.buffered, 0u);
    for (auto word : spent.h) EXPECT_EQ(word, 0u);
}

TEST(CryptoBuiltinHash, MovedFromHasherHashesNothing) {
    BuiltinHasher source;
    ASSERT_TRUE(source.init(HashAlgorithm::Sha256));
    source.update(bytes_of("a"));
    // Moved in mid-message: the buffered "a" has to travel with the record, since the final digest
    // depends on it.
    BuiltinHasher target(std::move(source));
    // The source has no record any more, so update must tolerate null and finalize must return
    // nothing.
    source.update(bytes_of("ignored"));
    EXPECT_TRUE(source.finalize().empty());
    EXPECT_EQ(source.record(), nullptr);

    // Going through a reference keeps the self-move from being an obvious one that compilers warn
    // about. The assignment must not release the record it is about to take.
    BuiltinHasher& alias = target;
    target = std::move(alias);
    target.update(bytes_of("bc"));
    // The digest of "abc", so "a" survived both the move and the self-move before "bc" was added.
    EXPECT_EQ(to_hex(target.finalize()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    BuiltinHasher empty;
    EXPECT_TRUE(empty.finalize().empty());
    // Destroying a hasher that never had a record is allowed and leaves it null.
    empty.destroy();
    EXPECT_EQ(empty.record(), nullptr);
}

TEST(CryptoBuiltinHash, WipeAndConstantTimeEqualRoutines) {
    using Zarn::Crypto::Detail::builtin_constant_time_equal;
    using Zarn::Crypto::Detail::builtin_secure_wipe;
    ByteVector secret = bytes_of("secret");
    builtin_secure_wipe(secret);
    // Six zero bytes: wiping clears the content but keeps the length.
    EXPECT_EQ(secret, ByteVector(6));
    builtin_secure_wipe({});

    const ByteVector a = bytes_of("abcd");
    // Differs from a in the last byte alone, so a comparison that stopped early would wrongly
    // report equality.
    const ByteVector b = bytes_of("abce");
    EXPECT_TRUE(builtin_constant_time_equal(a, a));
    EXPECT_FALSE(builtin_constant_time_equal(a, b));
    // A matching prefix of another length is unequal, and the shorter input must not be read past
    // its end.
    EXPECT_FALSE(builtin_constant_time_equal(a, std::span(a).first(3)));
    EXPECT_TRUE(builtin_constant_time_equal({}, {}));
}

}  // namespace
