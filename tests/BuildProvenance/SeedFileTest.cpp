// Tests of signing-seed files: creation by replacement, the refusals, and the content rules of reading.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "Build/Provenance/SeedFile.hpp"
#include "ProvenanceFixture.hpp"
#include "Zarn/Build/Provenance/SigningSeed.hpp"
#include "Zarn/Encoding/Hex.hpp"
#include "Zarn/System/SystemError.hpp"
#include "support/Forked.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Build::Provenance;
using namespace ZarnTest::Provenance;
using Zarn::Result::ErrorKind;
using Zarn::System::SystemErrorCode;
using ZarnTest::errno_suffix;
using ZarnTest::mode_of;
using ZarnTest::names_containing;
using ZarnTest::read_text;
using ZarnTest::ScopedUmask;
using ZarnTest::write_text;

// True for 64 lower-case hex digits and one line feed, 65 bytes in all. The size is tested first,
// which keeps back() and the indexing in range. It is stricter than reading, which also takes
// upper case and other trailing whitespace.
bool is_written_seed(const std::string& content) {
    if (content.size() != 65 || content.back() != '\n') return false;
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = content[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string seed_hex(const Zarn::Crypto::Ed25519Seed& seed) { return Zarn::Encoding::Hex::encode(seed.bytes()); }

using BuildProvenanceSeedFile = ProvenanceTest;

// Each case generates a seed, checks the text and mode on disk, then reads it back and compares
// the bytes with the 64 digits in the file.
TEST_F(BuildProvenanceSeedFile, GeneratedSeedIsSixtyFiveBytesModeOwnerOnly) {
    // Starts out as 0644, so the last case shows that a replaced file does not pass its wider mode
    // on to the new one.
    write_text(dir() / "existing", "old text that is not a seed");
    ::chmod((dir() / "existing").c_str(), 0644);
    struct Case {
        const char* name;
        mode_t umask;
    };
    // The masks are the two extremes and a common value. Mask 0 removes nothing from the mode
    // asked for, while 0777 removes everything: 0600 & ~0777 is 0. Getting 0600 in both cases
    // means the result does not depend on the umask.
    for (const Case c : {Case{"fresh-umask-0", 0}, Case{"fresh-umask-0777", 0777}, Case{"existing", 022}}) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir() / c.name;
        {
            // The umask belongs to the whole process, so the block ends its reach before anything
            // else in the test runs.
            const ScopedUmask mask(c.umask);
            ASSERT_TRUE(generate_signing_seed(path).has_value());
        }
        const std::string content = read_text(path);
        EXPECT_TRUE(is_written_seed(content)) << content;
        EXPECT_EQ(mode_of(path), 0600u);
        const auto seed = Detail::read_seed(path);
        ASSERT_TRUE(seed.has_value()) << seed.error().message;
        EXPECT_EQ(seed_hex(*seed), content.substr(0, 64));
    }
    // No file with this piece in its name may stay behind once the calls have returned; the
    // failure tests below check the same.
    EXPECT_TRUE(names_containing(dir(), "zarn_seed_").empty());
}

// A descriptor opened before the call tells the two ways apart: after a replacement it still reads
// the old file, after a rewrite in place it would see the new digits.
TEST_F(BuildProvenanceSeedFile, ReplacesTheFileInsteadOfRewritingIt) {
    const std::string old_content = read_text(seed_path());
    const int old_fd = ::open(seed_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_fd, 0);
    ASSERT_TRUE(generate_signing_seed(seed_path()).has_value());
    EXPECT_NE(read_text(seed_path()), old_content);
    // Larger than the 65 bytes expected, so extra content would show up in the comparison instead
    // of being cut off.
    std::string seen(128, '\0');
    const ssize_t got = ::pread(old_fd, seen.data(), seen.size(), 0);
    ::close(old_fd);
    // Must hold before the resize: a result of -1 cast to size_t would ask for an enormous string.
    ASSERT_GE(got, 0);
    seen.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(seen, old_content);
}

// Neither creating nor reading follows a symbolic link in the last path component; both report
// ELOOP, whether or not the link's target exists.
TEST_F(BuildProvenanceSeedFile, LinkOrDirectoryAtThePathIsRefusedUntouched) {
    write_text(dir() / "target", "target text");
    fs::create_symlink(dir() / "target", dir() / "link");
    fs::create_symlink(dir() / "missing", dir() / "dangling");
    for (const char* name : {"link", "dangling"}) {
        const fs::path path = dir() / name;
        const auto created = generate_signing_seed(path);
        ASSERT_FALSE(created.has_value()) << name;
        EXPECT_EQ(created.error().message, "cannot create signing seed '" + path.native() + "'" + errno_suffix(ELOOP));
        EXPECT_EQ(created.error().code, static_cast<int>(SystemErrorCode::IoError));
        const auto read = Detail::read_seed(path);
        ASSERT_FALSE(read.has_value()) << name;
        EXPECT_EQ(read.error().message, "cannot open signing seed '" + path.native() + "'" + errno_suffix(ELOOP));
    }
    // The links still point where they did, the target keeps its text and the dangling link's
    // target was not created, so nothing was written through either link.
    EXPECT_EQ(fs::read_symlink(dir() / "link"), dir() / "target");
    EXPECT_EQ(fs::read_symlink(dir() / "dangling"), dir() / "missing");
    EXPECT_EQ(read_text(dir() / "target"), "target text");
    EXPECT_FALSE(fs::exists(dir() / "missing"));

    fs::create_directory(dir() / "directory");
    const auto created = generate_signing_seed(dir() / "directory");
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().message,
              "cannot create signing seed '" + (dir() / "directory").native() + "'" + errno_suffix(EISDIR));
    // Still empty, so the refused call did not put a file inside the directory either.
    EXPECT_TRUE(fs::is_empty(dir() / "directory"));

    // Here the parent directory is what is missing, and the call reports ENOENT.
    const fs::path orphan = dir() / "missing" / "seed";
    const auto orphaned = generate_signing_seed(orphan);
    ASSERT_FALSE(orphaned.has_value());
    EXPECT_EQ(orphaned.error().message, "cannot create signing seed '" + orphan.native() + "'" + errno_suffix(ENOENT));
    EXPECT_TRUE(names_containing(dir(), "zarn_seed_").empty());
}

// Runs in a forked child because the file size limit and the signal setting apply to a whole
// process and would otherwise affect later tests.
TEST_F(BuildProvenanceSeedFile, FailedWriteKeepsTheOldSeed) {
    const std::string old_content = read_text(seed_path());
    const auto outcome = ZarnTest::run_forked([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG; the signal's default
        // action would end the child before it could check the error.
        struct rlimit limit {};
        FORKED_CHECK(::getrlimit(RLIMIT_FSIZE, &limit) == 0);
        // 32 bytes is less than the 65 a seed file needs, so the write cannot complete. Only the
        // soft limit is lowered, which needs no privilege.
        limit.rlim_cur = 32;
        FORKED_CHECK(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
        const auto created = generate_signing_seed(seed_path());
        FORKED_CHECK(!created.has_value());
        FORKED_CHECK(created.error().message ==
                     "cannot write signing seed '" + seed_path().native() + "'" + errno_suffix(EFBIG));
        return 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
    // The child worked on the same directory, so the parent can check here that the old seed
    // survived and no partial file was left.
    EXPECT_EQ(read_text(seed_path()), old_content);
    EXPECT_TRUE(names_containing(dir(), "zarn_seed_").empty());
}

TEST_F(BuildProvenanceSeedFile, ContentRules) {
    const std::string digits(kRfcSeed);
    // The digits of kRfcSeed in upper case; read back, they must give the same seed bytes.
    const std::string upper_digits = "4CCD089B28FF96DA9DB6C346EC114E0F5B8A319F35ABA624DA8CF6ED4FB8A6FB";
    const std::string kMustContain = "signing seed must contain exactly 64 hex characters followed only by whitespace";
    const std::string kTrailing = "signing seed has trailing data after the 64 hex characters";
    const std::string kNonHex = "signing seed contains a non-hexadecimal character";
    // The path as passed, not made canonical, must come back in the messages.
    const fs::path path = dir() / "." / "seed";
    struct Case {
        std::string content;
        std::string message;  // empty: accepted
    };
    // The size limit is met exactly by 64 digits + 4032 spaces = 4096 bytes, and one more space
    // gives the refused 4097. Only the first 64 characters are judged as digits: an "x" after them
    // is trailing data, while a leading space falls among them and counts as non-hexadecimal.
    // Trailing whitespace may be mixed, but "#" after a line feed is still refused.
    const std::vector<Case> cases = {
        {upper_digits, ""},
        {digits + "\r\n", ""},
        {digits + "\n\n\n\n", ""},
        {digits + " \t\v\f\r\n", ""},
        {digits + std::string(4096 - 64, ' '), ""},
        {digits.substr(1), kMustContain},
        {"", kMustContain},
        {digits + "0", kTrailing},
        {digits + "x", kTrailing},
        {digits + "\n#", kTrailing},
        {" " + digits, kNonHex},
        {digits + std::string(4097 - 64, ' '), "signing seed '" + path.native() + "' exceeds 4096 bytes"},
    };
    for (const Case& c : cases) {
        // Cut to 80 characters so that the 4 KiB cases do not flood the output; substr(0, ...) is
        // also valid on the empty content.
        SCOPED_TRACE(c.content.substr(0, 80));
        write_text(seed_path(), c.content);
        const auto seed = Detail::read_seed(path);
        if (c.message.empty()) {
            ASSERT_TRUE(seed.has_value()) << seed.error().message;
            EXPECT_EQ(seed_hex(*seed), digits);
        } else {
            ASSERT_FALSE(seed.has_value());
            // Faults in the content carry the generic domain, unlike a failed open, which carries
            // a system error code.
            EXPECT_EQ(seed.error().kind, ErrorKind::InvalidArgument);
            EXPECT_EQ(seed.error().domain, Zarn::Result::kGenericDomain);
            EXPECT_EQ(seed.error().message, c.message);
        }
    }
}

TEST_F(BuildProvenanceSeedFile, SpecialFilesAreNotRegular) {
    fs::create_directory(dir() / "directory");
    // Nobody writes to the FIFO: a blocking open would hang here.
    ASSERT_EQ(::mkfifo((dir() / "fifo").c_str(), 0600), 0);
    // Both exist and are refused for their type, with a message that has no errno text.
    for (const char* name : {"directory", "fifo"}) {
        const fs::path path = dir() / name;
        const auto seed = Detail::read_seed(path);
        ASSERT_FALSE(seed.has_value()) << name;
        EXPECT_EQ(seed.error().kind, ErrorKind::InvalidArgument);
        EXPECT_EQ(seed.error().message, "signing seed '" + path.native() + "' is not a regular file");
    }
    // A path that does not exist fails earlier, at the open, so the errno text and the NotFound
    // code are expected instead.
    const auto missing = Detail::read_seed(dir() / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message,
              "cannot open signing seed '" + (dir() / "missing").native() + "'" + errno_suffix(ENOENT));
    EXPECT_EQ(missing.error().code, static_cast<int>(SystemErrorCode::NotFound));
}

}  // namespace
