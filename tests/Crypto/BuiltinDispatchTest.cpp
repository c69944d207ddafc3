// The built-in SHA-256 and SHA-512 on both compression paths (CPU extensions and portable code):
// the same digests, the same exported states and the same PBKDF2 keys, with the portable path
// forced by the test seam.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "Crypto/BuiltinCompress.hpp"
#include "Crypto/BuiltinHasher.hpp"
#include "Crypto/ShaDispatch.hpp"
#include "Zarn/Crypto/KeyDerivation.hpp"
#include "support/Bytes.hpp"

namespace {

using Zarn::Crypto::HashAlgorithm;
using Zarn::Crypto::ProviderOptions;
using Zarn::Crypto::Detail::BuiltinHasher;
using Zarn::Crypto::Detail::ScopedPortableHashing;
using ZarnTest::ByteVector;
using ZarnTest::pattern_bytes;
using ZarnTest::to_hex;

// Runs `check` once on the path the CPU selects and once with the portable code forced.
template <typename Check>
void on_both_paths(Check check) {
    {
        SCOPED_TRACE("dispatched path");
        check();
    }
    {
        SCOPED_TRACE("portable path");
        // Lives until the closing brace, so the forcing covers just this one call of check and the
        // caller gets the previous selection back.
        ScopedPortableHashing portable(true);
        check();
    }
}

// The independent reference for the built-in code. Anything other than Sha256 is treated as
// SHA-512, so it suits just the two algorithms in kDispatched.
std::string openssl_hex(HashAlgorithm algorithm, std::span<const std::byte> data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    const EVP_MD* md = algorithm == HashAlgorithm::Sha256 ? EVP_sha256() : EVP_sha512();
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr), 1);
    // EVP_Digest reports the length it wrote. The buffer has room for the largest digest, and for
    // SHA-256 just 32 of its bytes are valid.
    return to_hex(std::as_bytes(std::span(out.data(), size)));
}

const HashAlgorithm kDispatched[] = {HashAlgorithm::Sha256, HashAlgorithm::Sha512};

TEST(CryptoBuiltinDispatch, SeamSelectsThePortableCodeAndRestores) {
    using namespace Zarn::Crypto::Detail;
    // Repeats the selection rule from the CPU queries, so the expectation fits whatever machine
    // runs the test.
    const Sha256CompressBlocks dispatched256 =
        cpu_has_sha_extensions() ? sha256_compress_blocks_sha_ni : sha256_compress_blocks_portable;
    // AVX2 with BMI2 is asked first: without it the portable code is expected even if AVX-512VL is
    // reported.
    const Sha512CompressBlocks dispatched512 = !cpu_has_avx2_bmi2() ? sha512_compress_blocks_portable
                                               : cpu_has_avx512vl() ? sha512_compress_blocks_avx512
                                                                    : sha512_compress_blocks_avx2;
    // Compares function pointers, which shows the choice itself; equal digests could not tell the
    // paths apart.
    auto expect = [](Sha256CompressBlocks for256, Sha512CompressBlocks for512) {
        EXPECT_EQ(sha256_compression(), for256);
        EXPECT_EQ(sha512_compression(), for512);
    };
    expect(dispatched256, dispatched512);
    {
        ScopedPortableHashing portable(true);
        expect(sha256_compress_blocks_portable, sha512_compress_blocks_portable);
        {
            // An inner false lifts the forcing although the outer object is still alive. When it
            // ends, the outer setting must return, not the default, so each object has to restore
            // the value it found.
            ScopedPortableHashing inner(false);
            expect(dispatched256, dispatched512);
        }
        expect(sha256_compress_blocks_portable, sha512_compress_blocks_portable);
    }
    expect(dispatched256, dispatched512);
}

TEST(CryptoBuiltinDispatch, CompressionPathsAgreeOnBlockRuns) {
    using namespace Zarn::Crypto::Detail;
    // 37 blocks of SHA-512's 128 bytes, 4736 in all. SHA-256 blocks have 64 bytes, so its longest
    // run reads the first 2368.
    const ByteVector data = pattern_bytes(128 * 37);
    for (std::size_t blocks : {1, 2, 3, 37}) {
        SCOPED_TRACE(testing::Message() << blocks << " blocks");
        if (cpu_has_sha_extensions()) {
            // Arbitrary chaining values instead of the standard initial ones, equal for both
            // routines. Each routine updates its array in place, hence the copy.
            std::array<std::uint32_t, 8> portable = {1, 2, 3, 4, 5, 6, 7, 8};
            std::array<std::uint32_t, 8> accelerated = portable;
            sha256_compress_blocks_portable(portable, data.data(), blocks);
            sha256_compress_blocks_sha_ni(accelerated, data.data(), blocks);
            EXPECT_EQ(portable, accelerated);
        }
        // Holds just the routines this CPU can execute, since calling another would raise an
        // illegal instruction. On a CPU with neither, the loop below has nothing to do.
        std::vector<Sha512CompressBlocks> accelerated512;
        if (cpu_has_avx2_bmi2()) accelerated512.push_back(sha512_compress_blocks_avx2);
        if (cpu_has_avx512vl()) accelerated512.push_back(sha512_compress_blocks_avx512);
        for (const auto compress : accelerated512) {
            std::array<std::uint64_t, 8> portable = {1, 2, 3, 4, 5, 6, 7, 8};
            std::array<std::uint64_t, 8> accelerated = portable;
            sha512_compress_blocks_portable(portable, data.data(), blocks);
            compress(accelerated, data.data(), blocks);
            EXPECT_EQ(portable, accelerated);
        }
    }
}

TEST(CryptoBuiltinDispatch, DigestsMatchOpensslAcrossPaddingBoundaries) {
    auto check = [](HashAlgorithm algorithm, std::size_t size) {
        const ByteVector data = pattern_bytes(size);
        const std::string expected = openssl_hex(algorithm, data);
        // Created inside check, so the hasher is set up and finished on whichever path is selected
        // at that moment.
        BuiltinHasher whole;
        ASSERT_TRUE(whole.init(algorithm));
        whole.update(data);
        EXPECT_EQ(to_hex(whole.finalize()), expected) << size << " bytes";

        // Pieces that straddle the block buffer: 1 byte, 100 bytes, then the rest in one run.
        BuiltinHasher pieces;
        ASSERT_TRUE(pieces.init(algorithm));
        const std::span<const std::byte> all(data);
        // The clamps keep subspan within bounds for short inputs: size 0 gives three empty pieces,
        // 55 gives 1, 54 and 0, and 1000 gives 1, 100 and 899.
        const std::size_t first = std::min<std::size_t>(1, size);
        const std::size_t second = std::min<std::size_t>(100, size - first);
        pieces.update(all.subspan(0, first));
        pieces.update(all.subspan(first, second));
        pieces.update(all.subspan(first + second));
        EXPECT_EQ(to_hex(pieces.finalize()), expected) << size << " bytes in pieces";
    };
    on_both_paths([&] {
        for (const HashAlgorithm algorithm : kDispatched) {
            // Padding takes one byte plus the length field. For SHA-256, 55 + 1 + 8 = 64 just fits
            // a block and 56 needs another; 119 and 120 repeat this one block later. For SHA-512,
            // 111 + 1 + 16 = 128 fits and 112 does not.
            for (std::size_t size : {0, 1, 55, 56, 63, 64, 65, 111, 112, 119, 120, 128, 1000, 65536 + 17}) {
                check(algorithm, size);
            }
        }
    });
}

// The exported state does not depend on the path, so a digest can be suspended on one machine
// and resumed on another with or without SHA extensions.
TEST(CryptoBuiltinDispatch, ExportedStateIsTheSameOnBothPathsAndResumesAcrossThem) {
    const ByteVector data = pattern_bytes(1000);
    // 700 bytes leave 60 in the buffer for both block sizes (10 * 64 + 60 and 5 * 128 + 60), so
    // the export has to carry a partial block as well as the chaining values.
    const std::span<const std::byte> head = std::span(data).first(700);
    const std::span<const std::byte> tail = std::span(data).subspan(700);
    for (const HashAlgorithm algorithm : kDispatched) {
        auto export_after_head = [&] {
            BuiltinHasher hasher;
            EXPECT_TRUE(hasher.init(algorithm));
            hasher.update(head);
            std::vector<std::byte> blob;
            EXPECT_TRUE(hasher.export_state(blob));
            return blob;
        };
        // Exported before the forcing object exists, hence on the path the CPU selects.
        const std::vector<std::byte> dispatched = export_after_head();
        std::vector<std::byte> portable;
        {
            ScopedPortableHashing force(true);
            portable = export_after_head();
        }
        // The length depends on the algorithm and not on the path. A change here means a new
        // format that states exported earlier would not match.
        ASSERT_EQ(dispatched.size(), algorithm == HashAlgorithm::Sha256 ? 117U : 213U);
        EXPECT_EQ(dispatched, portable);

        // Declared outside the block so that it outlives the forcing: import and update run on
        // portable code, finalize on the selected path. No init is needed before import_state.
        BuiltinHasher resumed;
        {
            ScopedPortableHashing force(true);
            ASSERT_TRUE(resumed.import_state(dispatched));
            resumed.update(tail);
        }
        // The hasher itself saw just the last 300 bytes, so a match with the digest of all 1000
        // proves the first 700 came through the state.
        EXPECT_EQ(to_hex(resumed.finalize()), openssl_hex(algorithm, data));
    }
}

TEST(CryptoBuiltinDispatch, Pbkdf2MatchesOpensslOnBothPaths) {
    using Zarn::Crypto::pbkdf2_hmac_sha256;
    struct Case {
        std::size_t password;
        std::size_t salt;
        std::uint32_t iterations;
        std::uint64_t length;
    };
    // Passwords around the block size (64 hashed first above it), one and several iterations,
    // outputs of part of a block, one block and several blocks.
    const Case cases[] = {{0, 0, 1, 32}, {8, 16, 2, 1}, {64, 16, 3, 33}, {65, 1, 1000, 32}, {200, 100, 17, 100}};
    on_both_paths([&] {
        for (const auto& c : cases) {
            const ByteVector password = pattern_bytes(c.password);
            const ByteVector salt = pattern_bytes(c.salt);
            const auto openssl = pbkdf2_hmac_sha256(password, salt, c.iterations, c.length, ProviderOptions{});
            // Same function and inputs; the options alone choose the implementation. The reference
            // is derived again on both passes.
            const auto builtin = pbkdf2_hmac_sha256(password, salt, c.iterations, c.length, ProviderOptions{"", true});
            // Both results must hold a key before they are dereferenced below.
            ASSERT_TRUE(openssl && builtin);
            EXPECT_EQ(*builtin, *openssl) << c.password << "-byte password, " << c.iterations << " iterations";
        }
    });
}

}  // namespace
