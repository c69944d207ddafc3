// The strict streaming reader: formats, compression, refusals, limits, stop and deadline.
#include <gtest/gtest.h>

#include "Archive/Libarchive.hpp"
#include "ArchiveTestUtil.hpp"
#include "Zarn/Archive/Reader.hpp"
#include "Zarn/System/TempDir.hpp"
#include "support/TarFixtures.hpp"

namespace {

using namespace Zarn::Archive;
using Code = ArchiveErrorCode;
using ZarnTest::Bytes;
using ZarnTest::fails_with;
using ZarnTest::TarBuilder;

// A reader that has failed and one that was moved from answer with the same text, together with
// InvalidState. The first failure reports its real cause; this message appears on the calls after
// it.
const std::string kPoisoned = "Archive::Reader: reader is moved-from or failed";

struct ReadEntry {
    EntryInfo info;
    std::string data;
};

// Reads every entry and its data through `reader`.
Zarn::Result::Result<std::vector<ReadEntry>> drain(Reader& reader, std::size_t buffer_size = 4096) {
    std::vector<ReadEntry> entries;
    // The buffer must not be empty: read_chunk returns 0 for an empty buffer without finishing the
    // entry, so the next call to next_entry would fail.
    std::vector<std::uint8_t> buffer(buffer_size);
    // ZARN_TRY leaves the function with the error at the first failure, so the entries collected
    // so far are dropped. An empty optional marks the regular end of the archive.
    while (auto entry = ZARN_TRY(reader.next_entry())) {
        ReadEntry read{std::move(*entry), {}};
        if (read.info.type == EntryType::File) {
            // Reads on until a zero count, even when all bytes have already arrived, because it is
            // the zero read that closes the entry. Directories have no data and can be passed
            // without it.
            while (const std::size_t count = ZARN_TRY(reader.read_chunk(buffer))) {
                read.data.append(reinterpret_cast<const char*>(buffer.data()), count);
            }
        }
        entries.push_back(std::move(read));
    }
    return entries;
}

Zarn::Result::Result<std::vector<ReadEntry>> drain_bytes(const Bytes& archive, ReadLimits limits = {}) {
    // Declared before the reader so that it outlives it; the reader goes on pulling bytes from the
    // source after open has returned.
    SpanByteSource source(archive);
    auto reader = ZARN_TRY(Reader::open(source, limits));
    return drain(reader);
}

Bytes gzip_bytes(const Bytes& input) { return ZarnTest::compress_with("gzip", input); }
Bytes zstd_bytes(const Bytes& input) { return ZarnTest::compress_with("zstd", input); }

// The parameters are the tar format and the compression, in that order.
class ArchiveReaderGnuTar : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(ArchiveReaderGnuTar, ReadsEntriesInOrderWithModesAndBytes) {
    const auto& [format, compression] = GetParam();
    Zarn::FileSystem::TempDir dir("archive_reader_");
    const auto archive = ZarnTest::make_gnu_tar(dir.path(), format, compression);
    auto reader = Reader::open_file(archive, ReadLimits{}).value();
    const auto entries = drain(reader).value();

    const struct {
        std::string path;
        EntryType type;
        std::uint32_t mode;
        std::string data;
    } expected[] = {
        {"top", EntryType::Directory, 0755, ""},
        {"top/a.txt", EntryType::File, 0644, "alpha\n"},
        {"top/run.sh", EntryType::File, 0755, "#!/bin/sh\n"},
        {"top/sub", EntryType::Directory, 0755, ""},
        {"top/sub/b.bin", EntryType::File, 0644, ZarnTest::gnu_tree_b_bin()},
    };
    ASSERT_EQ(entries.size(), std::size(expected));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].info.path, expected[i].path);
        EXPECT_EQ(entries[i].info.type, expected[i].type);
        EXPECT_EQ(entries[i].info.mode, expected[i].mode);
        // The executable flag is for files only: directories carry 0755 too but must not have it
        // set.
        EXPECT_EQ(entries[i].info.executable, expected[i].mode == 0755 && expected[i].type == EntryType::File);
        EXPECT_EQ(entries[i].info.size, expected[i].data.size());
        EXPECT_EQ(entries[i].data, expected[i].data);
        EXPECT_TRUE(entries[i].info.accepted);
    }
    // Directories count as entries, so two directories and three files make 5.
    EXPECT_EQ(reader.entries_seen(), 5U);
    EXPECT_EQ(reader.total_decompressed_bytes(), 6U + 10U + 300U);
    // Counts the bytes taken from the file before any unpacking. It equals the file size only
    // because drain ran to the end of the archive and the reader consumed everything behind the
    // last entry as well.
    EXPECT_EQ(reader.total_compressed_bytes(), std::filesystem::file_size(archive));
}

// Crosses three formats with three compression values, so the same expectations are checked nine
// times.
INSTANTIATE_TEST_SUITE_P(Formats, ArchiveReaderGnuTar,
                         ::testing::Combine(::testing::Values("ustar", "pax", "gnu"),
                                            ::testing::Values("", "gzip", "zstd")));

// Data in no known format is refused by open itself, so a caller never gets a reader for it. The
// message is compared by its prefix, as the library words the rest.
TEST(ArchiveReader, InputThatIsNotTarFailsAtOpen) {
    const Bytes garbage = ZarnTest::to_bytes(std::string(2000, 'z'));
    SpanByteSource source(garbage);
    const auto opened = Reader::open(source, ReadLimits{});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, static_cast<int>(Code::UnsupportedFormat));
    EXPECT_TRUE(opened.error().message.starts_with("Archive: open archive: ")) << opened.error().message;
}

// Hands out one byte per read, the least a source may do.
class TrickleSource final : public ByteSource {
  public:
    // Keeps a reference, not a copy, so the bytes must outlive the source.
    explicit TrickleSource(const Bytes& bytes) : bytes_(bytes) {}
    Zarn::Result::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        // Zero means the end of the input, and it is also the answer to an empty buffer, where no
        // byte could be stored.
        if (out.empty() || at_ == bytes_.size()) return 0;
        out[0] = bytes_[at_++];
        return 1;
    }

  private:
    const Bytes& bytes_;
    std::size_t at_ = 0;
};

TEST(ArchiveReader, OneCompressionLayerOnly) {
    const Bytes archive = TarBuilder().file("a.txt", "alpha").finish();
    // The temporaries in the braces live until the loop ends, which keeps the reference inside
    // TrickleSource valid. Reading byte by byte proves that detecting the compression and the
    // format does not depend on a full first read.
    for (const Bytes& layered : {gzip_bytes(archive), zstd_bytes(archive)}) {
        TrickleSource source(layered);
        auto reader = Reader::open(source, ReadLimits{}).value();
        const auto entries = drain(reader).value();
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_EQ(entries[0].data, "alpha");
        // Every byte of the compressed input was consumed, its trailer included, though the data
        // arrived in the smallest possible pieces.
        EXPECT_EQ(reader.total_compressed_bytes(), layered.size());
    }
    // Nested layers would be unpacked one inside the other without bound; they are no tar stream.
    for (const Bytes& nested : {gzip_bytes(gzip_bytes(archive)), zstd_bytes(gzip_bytes(archive)),
                                gzip_bytes(zstd_bytes(archive)), zstd_bytes(zstd_bytes(archive))}) {
        EXPECT_TRUE(fails_with(drain_bytes(nested), Code::UnsupportedFormat,
                               "Archive: open archive: Unrecognized archive format"));
    }
}

TEST(ArchiveReader, AZstdWindowOverTheDecodersLimitIsNamed) {
    const Bytes archive = TarBuilder().file("a", "alpha").finish();
    // 128 MiB, the decoder's limit, passes; 144 MiB and 256 MiB are over it.
    const auto at_limit = drain_bytes(ZarnTest::zstd_raw_frame(archive, 0x88));
    ASSERT_TRUE(at_limit) << at_limit.error().message;
    ASSERT_EQ(at_limit->size(), 1U);
    EXPECT_EQ((*at_limit)[0].data, "alpha");
    // The archive itself is tiny, so it is the window declared in the frame header that is
    // refused, not the amount of data. The code is LimitExceeded and not UnsupportedFormat, which
    // lets a caller tell the two apart.
    for (const std::uint8_t over : {0x89, 0x90}) {
        EXPECT_TRUE(fails_with(drain_bytes(ZarnTest::zstd_raw_frame(archive, over)), Code::LimitExceeded,
                               "Archive::Reader: zstd window exceeds 128 MiB limit"))
            << static_cast<int>(over);
    }
}

TEST(ArchiveReader, ZstdWindowFromTheFrameHeader) {
    using Zarn::Archive::Detail::zstd_window_bytes;
    // Holds the first bytes of a stream and the window they announce. No value is expected when
    // the bytes are not a zstd frame, use the reserved bit or end before the needed field is
    // complete.
    struct Case {
        Bytes head;
        std::optional<std::uint64_t> window;
    };
    // Where the frame is one segment, the window is the content size. The two byte form is stored
    // less 256, so a stored 256 means 512. The window can thus come from either of two fields, and
    // both need their cut-off cases.
    const std::vector<Case> cases = {
        {{0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x00}, 1024},                         // smallest window
        {{0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x93}, (1ULL << 28) * 11 / 8},        // mantissa 3: 2^28 + 3/8 of it
        {{0x28, 0xb5, 0x2f, 0xfd, 0x03, 0x58, 1, 2, 3, 4}, 1ULL << 21},       // after a 4-byte dictionary id
        {{0x28, 0xb5, 0x2f, 0xfd, 0x20, 200}, 200},                           // one segment: its 1-byte content size
        {{0x28, 0xb5, 0x2f, 0xfd, 0x60, 0x00, 0x01}, 256 + 256},              // 2-byte size, stored less 256
        {{0x28, 0xb5, 0x2f, 0xfd, 0xa0, 0, 0, 0, 0x20}, 1ULL << 29},          // 4-byte size
        {{0x28, 0xb5, 0x2f, 0xfd, 0xe0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},  // 8-byte size cut short
        {{0x28, 0xb5, 0x2f, 0xfd, 0x08, 0x00}, std::nullopt},                 // reserved bit
        {{0x28, 0xb5, 0x2f, 0xfd}, std::nullopt},                             // no descriptor yet
        {{0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00}, std::nullopt},                 // gzip
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(zstd_window_bytes(cases[i].head), cases[i].window) << i;
}

// A third of the input puts the cap well inside the stream. The gzip input is much smaller than
// the plain one, so its cap may already be met during open; drain_bytes covers opening and
// reading, and both must give the same message.
TEST(ArchiveReader, CompressedLimitReportsItsOwnMessage) {
    TarBuilder builder;
    for (int i = 0; i < 20; ++i) builder.file("f" + std::to_string(i), std::string(1000, 'd'));
    const Bytes archive = builder.finish();
    for (const Bytes& input : {archive, gzip_bytes(archive)}) {
        ReadLimits limits;
        limits.max_compressed_bytes = input.size() / 3;
        limits.io_chunk_bytes = 512;
        EXPECT_TRUE(fails_with(drain_bytes(input, limits), Code::LimitExceeded,
                               "Archive::Reader: compressed input exceeds limit"));
    }
}

TEST(ArchiveReader, EmptyArchiveAndZeroEntryLimit) {
    const Bytes empty = TarBuilder().finish();
    EXPECT_TRUE(drain_bytes(empty).value().empty());

    // A limit of zero is about entries that are found, so an archive without entries still passes.
    // One directory is enough to break it, even though it carries no data.
    ReadLimits zero;
    zero.max_entries = 0;
    zero.allow_zero_entries = true;
    EXPECT_TRUE(drain_bytes(empty, zero).value().empty());
    EXPECT_TRUE(fails_with(drain_bytes(TarBuilder().directory("d/").finish(), zero), Code::LimitExceeded,
                           "Archive::Reader: entry count exceeds limit"));
}

TEST(ArchiveReader, RefusedEntriesPoisonTheReader) {
    // Each archive starts with a harmless file, so the refusal meets a reader that has already
    // worked and not one that failed to open. For the duplicate and the file as parent, that first
    // entry is also the other half of the conflict.
    const struct {
        std::string label;
        Bytes archive;
        Code code;
        std::string message;
    } cases[] = {
        {"symlink", TarBuilder().file("ok", "x").symlink("l", "/etc").finish(), Code::PolicyViolation,
         "Archive::Reader: links are not allowed ('l')"},
        {"hardlink", TarBuilder().file("ok", "x").hardlink("l", "ok").finish(), Code::PolicyViolation,
         "Archive::Reader: links are not allowed ('l')"},
        {"fifo", TarBuilder().file("ok", "x").fifo("p").finish(), Code::PolicyViolation,
         "Archive::Reader: special files are not allowed ('p')"},
        {"device", TarBuilder().file("ok", "x").char_device("dev").finish(), Code::PolicyViolation,
         "Archive::Reader: special files are not allowed ('dev')"},
        {"traversal", TarBuilder().file("ok", "x").file("../x", "y").finish(), Code::PolicyViolation,
         "Archive: unsafe path component in '../x'"},
        {"absolute", TarBuilder().file("ok", "x").file("/etc/passwd", "y").finish(), Code::PolicyViolation,
         "Archive: absolute or non-normal path '/etc/passwd'"},
        {"line feed", TarBuilder().file("ok", "x").file("x\nF 5 644 y", "y").finish(), Code::PolicyViolation,
         "Archive: unsafe characters in path 'x\\nF 5 644 y'"},
        {"carriage return", TarBuilder().file("ok", "x").file("x\ry", "y").finish(), Code::PolicyViolation,
         "Archive: unsafe characters in path 'x\\ry'"},
        {"duplicate", TarBuilder().file("ok", "x").file("ok", "y").finish(), Code::PolicyViolation,
         "Archive: duplicate entry path 'ok'"},
        {"file as parent", TarBuilder().file("ok", "x").file("ok/inner", "y").finish(), Code::PolicyViolation,
         "Archive: file-as-parent conflict at 'ok'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SpanByteSource source(c.archive);
        auto reader = Reader::open(source, ReadLimits{}).value();
        auto first = reader.next_entry();
        // Two checks in one: the call succeeded, and it returned an entry instead of the end of
        // the archive.
        ASSERT_TRUE(first && *first);
        // The file must be finished first; otherwise the next call would complain about the active
        // entry and the refusal would not be reached.
        ASSERT_TRUE(reader.skip_entry());
        EXPECT_TRUE(fails_with(reader.next_entry(), c.code, c.message));
        std::uint8_t buffer[16];
        // The cause is reported once. From then on all three calls give the same InvalidState
        // error, so a caller cannot step over a refused entry and continue behind it.
        EXPECT_TRUE(fails_with(reader.next_entry(), Code::InvalidState, kPoisoned));
        EXPECT_TRUE(fails_with(reader.read_chunk(buffer), Code::InvalidState, kPoisoned));
        EXPECT_TRUE(fails_with(reader.skip_entry(), Code::InvalidState, kPoisoned));
    }
}

TEST(ArchiveReader, EntryCountAndDeclaredSizeLimits) {
    ReadLimits three;
    three.max_entries = 3;
    const Bytes four = TarBuilder().file("a", "1").file("b", "2").file("c", "3").file("d", "4").finish();
    EXPECT_TRUE(
        fails_with(drain_bytes(four, three), Code::LimitExceeded, "Archive::Reader: entry count exceeds limit"));
    // Exactly as many entries as the limit allows still pass, so asking for the entry after the
    // last one must not count.
    const Bytes exactly = TarBuilder().file("a", "1").file("b", "2").file("c", "3").finish();
    EXPECT_EQ(drain_bytes(exactly, three).value().size(), 3U);

    ReadLimits small;
    small.max_file_bytes = 100;
    const Bytes big = TarBuilder().file("big", std::string(101, 'b')).finish();
    SpanByteSource source(big);
    auto reader = Reader::open(source, small).value();
    // The size in the header is enough for the refusal: 101 is over 100, and the zero total below
    // shows that no data was read.
    EXPECT_TRUE(
        fails_with(reader.next_entry(), Code::LimitExceeded, "Archive::Reader: declared entry size exceeds policy"));
    EXPECT_EQ(reader.total_decompressed_bytes(), 0U);
    EXPECT_TRUE(drain_bytes(TarBuilder().file("fits", std::string(100, 'b')).finish(), small));

    ReadLimits total;
    // The total covers all files together: "b" with 51 bytes is small, but after the 100 of "a" it
    // would bring the sum to 151. It is refused at its header, with the same message as a single
    // file that is too large.
    total.max_total_bytes = 150;
    const Bytes two = TarBuilder().file("a", std::string(100, 'a')).file("b", std::string(51, 'b')).finish();
    EXPECT_TRUE(fails_with(drain_bytes(two, total), Code::LimitExceeded,
                           "Archive::Reader: declared entry size exceeds policy"));
}

TEST(ArchiveReader, CompressionBombsStopAtTheDeclaredSize) {
    const Bytes bomb = TarBuilder().file("zeros", std::string(8 << 20, '\0')).finish();
    ReadLimits limits;
    limits.max_file_bytes = 1 << 20;
    for (const Bytes& input : {gzip_bytes(bomb), zstd_bytes(bomb)}) {
        // Makes sure the input really is a bomb: 8 MiB from less than 64 KiB is a ratio above 128
        // to 1. A cap on the compressed size alone would not catch it.
        ASSERT_LT(input.size(), 64U << 10);
        SpanByteSource source(input);
        auto reader = Reader::open(source, limits).value();
        EXPECT_TRUE(fails_with(reader.next_entry(), Code::LimitExceeded,
                               "Archive::Reader: declared entry size exceeds policy"));
        // Nothing was unpacked into the caller's hands; the declared 8 MiB failed against the 1
        // MiB limit beforehand.
        EXPECT_EQ(reader.total_decompressed_bytes(), 0U);
    }
}

TEST(ArchiveReader, ActiveEntryMustBeDrainedBeforeAdvancing) {
    const Bytes archive = TarBuilder().file("a", "abc").file("b", "de").finish();
    SpanByteSource source(archive);
    auto reader = Reader::open(source, ReadLimits{}).value();
    ASSERT_EQ(reader.next_entry().value()->path, "a");
    // Unlike a refused entry, this misuse does not poison the reader: the same entry can still be
    // read to its end below.
    EXPECT_TRUE(fails_with(reader.next_entry(), Code::InvalidState,
                           "Archive::Reader: active entry must be drained or skipped before advancing"));
    std::uint8_t buffer[2];
    EXPECT_EQ(reader.read_chunk(buffer).value(), 2U);  // the caller's buffer bounds each read
    EXPECT_EQ(reader.read_chunk(buffer).value(), 1U);
    // All 3 bytes were delivered by the two reads before; this zero read is what releases the
    // entry and permits the next one.
    EXPECT_EQ(reader.read_chunk(buffer).value(), 0U);
    ASSERT_EQ(reader.next_entry().value()->path, "b");
    // Skipping returns the number of bytes passed over. They count towards the total as well,
    // which is why it ends at 3 + 2 = 5.
    EXPECT_EQ(reader.skip_entry().value(), 2U);
    EXPECT_FALSE(reader.next_entry().value());
    EXPECT_FALSE(reader.next_entry().value());  // finished stays finished
    EXPECT_EQ(reader.total_decompressed_bytes(), 5U);
}

TEST(ArchiveReader, EmptyFileStaysActiveUntilAZeroRead) {
    const Bytes archive = TarBuilder().file("empty", "").file("next", "n").finish();
    SpanByteSource source(archive);
    auto reader = Reader::open(source, ReadLimits{}).value();
    ASSERT_EQ(reader.next_entry().value()->size, 0U);
    EXPECT_EQ(reader.read_chunk(std::span<std::uint8_t>()).value(), 0U);  // an empty buffer changes nothing
    // An empty file gets no exception: even with nothing to read it must be closed by a zero read
    // into a real buffer, or be skipped, before the reader advances.
    EXPECT_FALSE(reader.next_entry());
    std::uint8_t buffer[8];
    EXPECT_EQ(reader.read_chunk(buffer).value(), 0U);
    EXPECT_EQ(reader.next_entry().value()->path, "next");
}

TEST(ArchiveReader, StopAndDeadline) {
    const Bytes archive = TarBuilder().file("a", "abc").finish();
    SpanByteSource source(archive);
    std::stop_source stop;
    // The stop is requested before open is called, so open itself has to check the token.
    stop.request_stop();
    EXPECT_TRUE(fails_with(Reader::open(source, ReadLimits{}, stop.get_token()), Code::Cancelled,
                           "Archive::Reader: operation cancelled"));

    // Time stands still unless the test moves it. With a deadline equal to the current time open
    // already fails, so a deadline counts as expired at the very moment it is reached.
    Zarn::Time::ManualClock clock(std::chrono::steady_clock::time_point(std::chrono::seconds(100)));
    EXPECT_TRUE(fails_with(Reader::open(source, ReadLimits{}, {}, clock.now(), clock), Code::DeadlineExceeded,
                           "Archive::Reader: deadline expired"));

    // A stop between calls is seen at the next one and poisons the reader.
    SpanByteSource again(archive);
    std::stop_source later;
    // The deadline lies one second ahead on a clock that is never advanced, so only the stop can
    // end this reader.
    auto reader =
        Reader::open(again, ReadLimits{}, later.get_token(), clock.now() + std::chrono::seconds(1), clock).value();
    ASSERT_TRUE(reader.next_entry().value());
    later.request_stop();
    std::uint8_t buffer[8];
    EXPECT_TRUE(fails_with(reader.read_chunk(buffer), Code::Cancelled, "Archive::Reader: operation cancelled"));
    EXPECT_TRUE(fails_with(reader.read_chunk(buffer), Code::InvalidState, kPoisoned));
}

TEST(ArchiveReader, PaxUtf8NamesReadInTheCLocale) {
    // A precondition of the test: in a UTF-8 locale the name could be converted correctly by the
    // process settings, and the result would prove nothing about the C locale.
    ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
    const std::string name = "caf\xC3\xA9/na\xC3\xAFve-\xE2\x82\xAC.txt";
    // The path in the pax record replaces the name in the header that follows, so "placeholder"
    // must not turn up in the result.
    const Bytes archive = TarBuilder().pax(ZarnTest::pax_record("path", name)).file("placeholder", "utf8").finish();
    const auto entries = drain_bytes(archive).value();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].info.path, name);
    EXPECT_EQ(entries[0].data, "utf8");
}

TEST(ArchiveReader, MovedFromReaderReportsZeroAndInvalidState) {
    const Bytes archive = TarBuilder().file("a", "abc").finish();
    SpanByteSource source(archive);
    auto reader = Reader::open(source, ReadLimits{}).value();
    ASSERT_TRUE(reader.next_entry());
    Reader taken = std::move(reader);
    // Using the reader after the move is intended here. The counters cannot return errors, so they
    // answer zero, while next_entry reports InvalidState.
    EXPECT_EQ(reader.entries_seen(), 0U);
    EXPECT_EQ(reader.total_decompressed_bytes(), 0U);
    EXPECT_EQ(reader.total_compressed_bytes(), 0U);
    EXPECT_TRUE(fails_with(reader.next_entry(), Code::InvalidState, kPoisoned));
    // The count moved along with the open archive, so the new owner continues where the old one
    // stood.
    EXPECT_EQ(taken.entries_seen(), 1U);
}

TEST(ArchiveReader, SourceFailureIsReportedAsItself) {
    // Serves one read from head and fails on the next, which places the failure at a known point
    // in the stream.
    struct FailingSource final : ByteSource {
        Bytes head;
        bool served = false;
        Zarn::Result::Result<std::size_t> read(std::span<std::uint8_t> out) override {
            if (!served) {
                served = true;
                const std::size_t n = std::min(out.size(), head.size());
                std::copy_n(head.begin(), n, out.begin());
                return n;
            }
            return Zarn::Result::failure(make_archive_error(Code::IoError, "test source: disk on fire"));
        }
    };
    FailingSource source;
    source.head = TarBuilder().file("a", std::string(4000, 'a')).unterminated();
    // Leaves the 512 byte header and the first 512 of 4000 data bytes. As the chunk size is 1024
    // too, the one good read delivers all of it: open and next_entry succeed, and the skip is the
    // first call that needs more.
    source.head.resize(1024);
    ReadLimits limits;
    limits.io_chunk_bytes = 1024;
    auto reader = Reader::open(source, limits).value();
    ASSERT_TRUE(reader.next_entry().value());
    // The source's own code and text must arrive unchanged, not be replaced by a general archive
    // error, so that a caller can tell failing input from a damaged archive.
    EXPECT_TRUE(fails_with(reader.skip_entry(), Code::IoError, "test source: disk on fire"));
}

}  // namespace
