// File hashing: digests across the 64 KiB read size, both name forms, open and read failures, faults.
#include <gtest/gtest.h>

#include <fstream>

#include "Zarn/Crypto/FaultInjection.hpp"
#include "Zarn/Crypto/Hash.hpp"
#include "Zarn/System/TempDir.hpp"
#include "support/Bytes.hpp"

namespace {

using namespace Zarn::Crypto;
using Zarn::FileSystem::TempDir;
using Zarn::Result::ErrorKind;
using ZarnTest::ByteVector;
using ZarnTest::to_hex;

// Binary mode keeps the bytes as given. The stream's destructor flushes and closes the file on
// return, so a caller can hash the path straight away.
std::filesystem::path write_file(const TempDir& dir, std::string_view name, const ByteVector& contents) {
    const auto path = dir / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
    EXPECT_TRUE(out.good());
    return path;
}

TEST(CryptoHashFile, DigestsMatchSha256sumAroundTheReadSize) {
    const TempDir dir("crypto_hash_file_");
    struct Case {
        std::size_t size;
        std::string_view expected;  // sha256sum of the pattern bytes
    };
    // With 64 KiB reads, 65536 bytes fill one read exactly and 65537 leave a second read of one
    // byte. Size 0 must give the digest of empty input, not an error.
    const Case cases[] = {
        {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {65536, "4b640d85ab3ba30fd02c9fc9db4a8928f416322ad27022ea58a65aaee68a4df2"},
        {65537, "237356e18b503616912abb8ffaed3a72591e397d4ac294c4637917d48a3f529d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const ByteVector contents = ZarnTest::pattern_bytes(c.size);
        const auto path = write_file(dir, "file" + std::to_string(c.size), contents);
        const auto digest = sha256_file(path);
        ASSERT_TRUE(digest);
        EXPECT_EQ(to_hex(*digest), c.expected);
        EXPECT_EQ(*sha256File(path), *digest);
        // The built-in backend has to give the same digest as the default one.
        EXPECT_EQ(*hash_file(HashAlgorithm::Sha256, path, {"", true}), *digest);
    }
}

TEST(CryptoHashFile, EveryNameFormHashesTheFileContents) {
    const TempDir dir("crypto_hash_file_");
    // 70000 bytes take more than one read, 65536 + 4464, so a form that hashed only the first read
    // would not match the in-memory digest.
    const ByteVector contents = ZarnTest::pattern_bytes(70000);
    const auto path = write_file(dir, "data", contents);
    using FileForm = Zarn::Result::Result<Digest> (*)(const std::filesystem::path&);
    // The pointer type selects the overload that takes just a path, so an entry resolves even if
    // its name has other overloads.
    const std::pair<FileForm, HashAlgorithm> forms[] = {
        {&sha1_file, HashAlgorithm::Sha1},
        {&sha1File, HashAlgorithm::Sha1},
        {&sha256_file, HashAlgorithm::Sha256},
        {&sha256File, HashAlgorithm::Sha256},
        {&sha512_file, HashAlgorithm::Sha512},
        {&sha512File, HashAlgorithm::Sha512},
        {&blake2b256_file, HashAlgorithm::Blake2b256},
        {&blake2b512_file, HashAlgorithm::Blake2b512},
    };
    for (const auto& [form, algorithm] : forms) {
        SCOPED_TRACE(static_cast<int>(algorithm));
        const auto expected = hash(algorithm, contents);
        ASSERT_TRUE(expected);
        EXPECT_EQ(*form(path), *expected);
        EXPECT_EQ(*hash_file(algorithm, path), *expected);
        EXPECT_EQ(*hashFile(algorithm, path), *expected);
        EXPECT_EQ(*hashFile(algorithm, path, {}), *expected);
    }
}

// A path that cannot be opened and one that opens but cannot be read give the same code 11 and
// differ in the message. The directory is the second kind: on POSIX systems it can be opened for
// reading, and the read itself then fails.
TEST(CryptoHashFile, OpenAndReadFailures) {
    const TempDir dir("crypto_hash_file_");
    const auto missing = dir / "missing";
    struct Case {
        const char* label;
        std::filesystem::path path;
        HashAlgorithm algorithm;
        std::string message;
    };
    const Case cases[] = {
        {"missing file", missing, HashAlgorithm::Sha256, "Crypto::hash_file: cannot open '" + missing.native() + "'"},
        // The open is checked before the algorithm.
        {"missing file, bad algorithm", missing, HashAlgorithm{5},
         "Crypto::hash_file: cannot open '" + missing.native() + "'"},
        {"directory", dir.path(), HashAlgorithm::Sha256,
         "Crypto::hash_file: I/O error reading '" + dir.path().native() + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto digest = hash_file(c.algorithm, c.path);
        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error().domain, 18);
        EXPECT_EQ(digest.error().code, 11);
        EXPECT_EQ(digest.error().kind, ErrorKind::Io);
        EXPECT_EQ(digest.error().message, c.message);
    }

    // With a file that opens, the later checks show through. The unsupported algorithm is reported
    // in the words of Hasher, not those of hash_file, and the refused options give code 9.
    const auto existing = write_file(dir, "present", ZarnTest::bytes_of("abc"));
    const auto bad_algorithm = hash_file(HashAlgorithm{5}, existing);
    ASSERT_FALSE(bad_algorithm);
    EXPECT_EQ(bad_algorithm.error().message, "Crypto::Hasher: unsupported algorithm");
    const auto bad_options = hash_file(HashAlgorithm::Sha256, existing, {"x", true});
    ASSERT_FALSE(bad_options);
    EXPECT_EQ(bad_options.error().code, 9);
}

TEST(CryptoHashFile, LongPathsAreCappedInTheMessage) {
    // The path is 13 + 1100 = 1113 bytes, over the cap before the rest of the text is added. The
    // message is plain ASCII, so the cut falls exactly at 1010 and the 14-byte marker brings it to
    // 1024.
    const std::filesystem::path missing = "/nonexistent/" + std::string(1100, 'p');
    const auto digest = sha256_file(missing);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().message.size(), 1024u);
    EXPECT_TRUE(digest.error().truncated);
}

TEST(CryptoHashFile, InjectedFinalizeFaultComesBackAfterTheRead) {
    const TempDir dir("crypto_hash_file_");
    const auto path = write_file(dir, "data", ZarnTest::pattern_bytes(100000));
    // Creating the hasher and feeding it the 100000 bytes touch other fault points, so the first
    // failure is at finalize. The caller of sha256_file gets that error unchanged, under the name
    // of Hasher::finalize.
    ScopedFaultGuard guard({FaultOperation::HasherFinalize, CryptoErrorCode::BackendFailure, 0});
    const auto digest = sha256_file(path);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().code, 10);
    EXPECT_EQ(digest.error().message, "Crypto::Hasher::finalize: injected crypto backend fault");
}

}  // namespace
