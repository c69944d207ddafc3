// Strict and forensic listings.
#include <gtest/gtest.h>

#include "ArchiveTestUtil.hpp"
#include "Zarn/Archive/Listing.hpp"
#include "Zarn/System/TempDir.hpp"
#include "support/TarFixtures.hpp"

namespace {

using namespace Zarn::Archive;
using Code = ArchiveErrorCode;
using ZarnTest::Bytes;
using ZarnTest::fails_with;
using ZarnTest::TarBuilder;

// The source lives only for the length of this call. That is enough because list_entries returns a
// finished vector, not a reader that would go on pulling bytes.
Zarn::Result::Result<std::vector<EntryInfo>> list_bytes(const Bytes& archive, bool forensic, ReadLimits limits = {}) {
    SpanByteSource source(archive);
    return list_entries(source, limits, forensic);
}

// Size, mode and executable keep the defaults of EntryInfo. A refused file that is expected to
// report its declared size needs it set afterwards, as the duplicate and the traversal entry below
// do with 5 and 6.
EntryInfo refused(std::string path, EntryType type, std::string note) {
    EntryInfo info;
    info.path = std::move(path);
    info.type = type;
    info.accepted = false;
    info.note = std::move(note);
    return info;
}

// Relies on the defaults of EntryInfo for the accepted flag and the note, since neither is set
// here.
EntryInfo accepted(std::string path, EntryType type, std::uint64_t size, std::uint32_t mode, bool executable) {
    EntryInfo info;
    info.path = std::move(path);
    info.type = type;
    info.size = size;
    info.mode = mode;
    info.executable = executable;
    return info;
}

// Forensic mode must carry on after each refusal, so good entries are placed both before and after
// the bad ones. The expected list is in archive order, because the comparison goes index by index.
TEST(ArchiveListing, ForensicListsEveryEntryWithAVerdict) {
    // A raw header with no name set. Its size is zero, so no data blocks belong to it and the
    // stream stays aligned for the directory that follows.
    ZarnTest::TarHeader nameless;
    nameless.size = 0;
    const Bytes archive = TarBuilder()
                              .file("f", "12345", 0744)
                              .symlink("s", "/etc/passwd")
                              .hardlink("h", "f")
                              .fifo("p")
                              .char_device("c")
                              .file("f", "again", 0640)
                              .file("../x", "escape")
                              .file("a\\b", "")
                              .file("x\nF 5 644 y", "")
                              .raw(nameless)
                              .directory("d/")
                              .file("ok", "", 0640)
                              .finish();
    // Modes come out normalised, not copied: 0744 is listed as 0755 and 0640 as 0644. The
    // directory loses its trailing slash, and a line feed in a path is shown as a backslash and an
    // n, in the path as well as in the note.
    const std::vector<EntryInfo> expected = {
        accepted("f", EntryType::File, 5, 0755, true),
        refused("s", EntryType::Symlink, "symlink disallowed"),
        refused("h", EntryType::Hardlink, "hardlink disallowed"),
        refused("p", EntryType::Special, "special file disallowed"),
        refused("c", EntryType::Special, "special file disallowed"),
        [] {
            // Of two entries with the same path the first stays accepted and the later one is
            // refused, still with its own size (5 for "again").
            EntryInfo info = refused("f", EntryType::File, "Archive: duplicate entry path 'f'");
            info.size = 5;
            return info;
        }(),
        [] {
            EntryInfo info = refused("../x", EntryType::File, "Archive: unsafe path component in '../x'");
            info.size = 6;
            return info;
        }(),
        refused("a\\b", EntryType::File, "Archive: unsafe characters in path 'a\\b'"),
        refused("x\\nF 5 644 y", EntryType::File, "Archive: unsafe characters in path 'x\\nF 5 644 y'"),
        refused("<missing>", EntryType::File, "Archive: entry path is empty"),
        accepted("d", EntryType::Directory, 0, 0755, false),
        accepted("ok", EntryType::File, 0, 0644, false),
    };
    const auto listed = list_bytes(archive, true);
    ASSERT_TRUE(listed) << listed.error().message;
    // Must be an assertion that ends the test, because the loop below indexes both vectors up to
    // expected.size().
    ASSERT_EQ(listed->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*listed)[i], expected[i]) << "entry " << i;

    // Strict mode gives no partial list: the same archive fails as a whole at its first refused
    // entry, the symlink in second place.
    EXPECT_TRUE(
        fails_with(list_bytes(archive, false), Code::PolicyViolation, "Archive::Reader: links are not allowed ('s')"));
}

// When nothing is refused, strict and forensic listings must be equal, and compression must not
// show in the result. The uncompressed strict listing serves as the reference for both.
TEST(ArchiveListing, StrictListsAcceptedArchivesAndMatchesAcrossCompression) {
    Zarn::FileSystem::TempDir dir("archive_list_");
    const auto plain = list_entries(ZarnTest::make_gnu_tar(dir.path(), "pax", ""), ReadLimits{}, false).value();
    ASSERT_EQ(plain.size(), 5U);
    EXPECT_EQ(plain[4], accepted("top/sub/b.bin", EntryType::File, 300, 0644, false));
    for (const char* compression : {"gzip", "zstd"}) {
        const auto archive = ZarnTest::make_gnu_tar(dir.path(), "pax", compression);
        EXPECT_EQ(list_entries(archive, ReadLimits{}, false).value(), plain);
        EXPECT_EQ(list_entries(archive, ReadLimits{}, true).value(), plain);
    }
}

// One gzip layer is unpacked, and what comes out is gzip again instead of a tar header. Both modes
// refuse it while opening; only the message prefix tells which mode was running.
TEST(ArchiveListing, NestedCompressionIsNoTarStream) {
    const Bytes archive = TarBuilder().file("a.txt", "alpha").finish();
    const Bytes nested = ZarnTest::compress_with("gzip", ZarnTest::compress_with("gzip", archive));
    EXPECT_TRUE(fails_with(list_bytes(nested, false), Code::UnsupportedFormat,
                           "Archive: open archive: Unrecognized archive format"));
    EXPECT_TRUE(fails_with(list_bytes(nested, true), Code::UnsupportedFormat,
                           "Archive: forensic open: Unrecognized archive format"));
}

// Policy refusals become notes in a forensic listing, but an exceeded limit turns the whole call
// into an error, and the entries gathered so far are not returned.
TEST(ArchiveListing, ForensicLimitsEndTheListing) {
    ReadLimits two;
    two.max_entries = 2;
    const Bytes three = TarBuilder().file("a", "1").file("b", "2").file("c", "3").finish();
    EXPECT_TRUE(fails_with(list_bytes(three, true, two), Code::LimitExceeded,
                           "Archive::list_entries: entry count exceeds limit"));
    // The entry limit is inclusive: two entries pass with a limit of 2, and reaching the end of
    // the archive does not count as a third.
    EXPECT_EQ(list_bytes(TarBuilder().file("a", "1").file("b", "2").finish(), true, two).value().size(), 2U);

    // The header fits in the limit; the data that is skipped does not.
    const Bytes big = TarBuilder().file("big", std::string(64 << 10, 'b')).file("after", "x").finish();
    ReadLimits compressed;
    compressed.max_compressed_bytes = 16 << 10;
    // With 4096 byte chunks, four reads fill the 16 KiB cap. Getting past the 64 KiB of "big" to
    // reach "after" needs more than that, so the cap is met while data is being skipped.
    compressed.io_chunk_bytes = 4096;
    EXPECT_TRUE(fails_with(list_bytes(big, true, compressed), Code::LimitExceeded,
                           "Archive::list_entries: compressed limit exceeded"));
    // The cap is now smaller than a single chunk, so it can be met as early as opening. The error
    // must still name the limit and not an unrecognised format.
    compressed.max_compressed_bytes = 1024;
    EXPECT_TRUE(fails_with(list_bytes(big, true, compressed), Code::LimitExceeded,
                           "Archive::list_entries: compressed limit exceeded"));

    ReadLimits metadata;
    // Each entry costs 64 plus the length of its path, so this sum pays for exactly "a" and "b"
    // (130). The third entry would raise it to 195.
    metadata.max_metadata_bytes = 64 + 1 + 64 + 1;
    EXPECT_TRUE(fails_with(list_bytes(three, true, metadata), Code::LimitExceeded,
                           "Archive::list_entries: metadata limit exceeded"));
}

TEST(ArchiveListing, UnreadableInputFails) {
    Zarn::FileSystem::TempDir dir("archive_list_");
    const auto missing = dir / "missing.tar";
    EXPECT_TRUE(fails_with(list_entries(missing, ReadLimits{}, true), Code::IoError,
                           "Archive: open '" + missing.string() + "': No such file or directory"));
    // Only the start of the message is compared, since the rest is the archive library's own
    // wording.
    const auto garbage = list_bytes(ZarnTest::to_bytes(std::string(3000, 'g')), true);
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().code, static_cast<int>(Code::UnsupportedFormat));
    EXPECT_TRUE(garbage.error().message.starts_with("Archive: forensic open: ")) << garbage.error().message;
    ReadLimits invalid;
    // The strict reader takes an empty finished archive with default limits, so the chunk size of
    // zero is what makes this call fail.
    invalid.io_chunk_bytes = 0;
    EXPECT_FALSE(list_bytes(TarBuilder().finish(), true, invalid));
}

}  // namespace
