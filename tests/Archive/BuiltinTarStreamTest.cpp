// The built-in tar stream: framing, numeric fields, extended headers, and the Reader
// forwarding to it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "Archive/BuiltinTarStream.hpp"
#include "Archive/ReaderFactory.hpp"
#include "ArchiveTestUtil.hpp"
#include "Zarn/Archive/Reader.hpp"
#include "Zarn/System/TempDir.hpp"
#include "support/TarFixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Archive;
using Detail::BuiltinTarEntry;
using Detail::BuiltinTarStream;
using Code = ArchiveErrorCode;
using ZarnTest::Bytes;
using ZarnTest::fails_with;
using ZarnTest::TarBuilder;

// Serves its bytes in pieces of the given sizes (then the rest), and fails when read past
// `fail_after` bytes, so tests can see what a decoder pulls.
struct ScriptedSource final : ByteSource {
    Bytes bytes;
    // Upper bounds for successive reads. Each read uses up the front entry, even when the caller's
    // buffer is smaller than it; once the list is empty, reads are bounded only by the buffer and
    // the remaining bytes.
    std::vector<std::size_t> pieces;
    // With the default no offset reaches this value, so the source does not fail.
    std::size_t fail_after = SIZE_MAX;
    std::size_t offset = 0;
    Zarn::Result::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        // Only the offset where a read starts is tested. A read that starts below `fail_after`
        // succeeds even if it runs past it, and a source that has served its last byte reports 0,
        // not an error.
        if (offset >= fail_after && offset < bytes.size()) {
            return Zarn::Result::failure(make_archive_error(Code::IoError, "scripted source: read past the end"));
        }
        std::size_t n = std::min(out.size(), bytes.size() - offset);
        if (!pieces.empty()) {
            n = std::min(n, pieces.front());
            pieces.erase(pieces.begin());
        }
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
        offset += n;
        return n;
    }
};

struct Stream {
    // Has to stay above `stream`: members are initialised in declaration order, and the stream's
    // constructor is given this source.
    SpanByteSource source;
    BuiltinTarStream stream;
    explicit Stream(const Bytes& bytes, ReadLimits limits = {})
        : source(bytes), stream(source, limits, {}, std::nullopt, Zarn::Time::SystemMonotonicClock::instance()) {}
};

// Every entry of `archive` through a stream (data skipped), or the first error.
Zarn::Result::Result<std::vector<BuiltinTarEntry>> entries_of(const Bytes& archive, ReadLimits limits = {}) {
    Stream s(archive, limits);
    ZARN_TRY(s.stream.open());
    std::vector<BuiltinTarEntry> entries;
    // The Result layer carries errors, which ZARN_TRY returns at once, dropping the entries
    // gathered so far; an empty optional inside it is the normal end of the archive.
    while (auto entry = ZARN_TRY(s.stream.next_entry())) {
        // Needed even for empty files: next_entry refuses with InvalidState while an entry is
        // still active.
        ZARN_TRY(s.stream.skip_entry_data());
        entries.push_back(std::move(*entry));
    }
    return entries;
}

TEST(ArchiveBuiltinStream, EmptyInputAndCompressedMagic) {
    Stream empty(Bytes{});
    ASSERT_TRUE(empty.stream.open());
    // No input at all counts as an archive without entries, not as a truncated header.
    EXPECT_FALSE(empty.stream.next_entry().value());
    EXPECT_EQ(empty.stream.compressed_bytes(), 0U);

    const Bytes archive = TarBuilder().file("a", "x").finish();
    // The refusal comes from open() itself, before an entry is asked for.
    EXPECT_TRUE(fails_with(Stream(ZarnTest::compress_with("gzip", archive)).stream.open(), Code::UnsupportedFormat,
                           "Archive::Reader: gzip archives require LibArchive backend"));
    EXPECT_TRUE(fails_with(Stream(ZarnTest::compress_with("zstd", archive)).stream.open(), Code::UnsupportedFormat,
                           "Archive::Reader: zstd archives require LibArchive backend"));

    // A first read of the single byte 0x1f is not taken for gzip.
    TarBuilder builder;
    // The name field is at offset 0 of a tar header, so the first byte of this name is also the
    // first byte of the archive.
    builder.raw(ZarnTest::TarHeader{.name = "\x1f"
                                            "name",
                                    .typeflag = '0',
                                    .mode = 0644,
                                    .size = 0,
                                    .linkname = {},
                                    .prefix = {},
                                    .ustar_magic = true,
                                    .mtime = 0});
    ScriptedSource source;
    source.bytes = builder.finish();
    // One byte for the first read, then as much as is asked for. The gzip magic is two bytes, 0x1f
    // 0x8b, so a decision made on this first read alone would be wrong.
    source.pieces = {1};
    BuiltinTarStream stream(source, ReadLimits{}, {}, std::nullopt, Zarn::Time::SystemMonotonicClock::instance());
    ASSERT_TRUE(stream.open());
    EXPECT_EQ(stream.next_entry().value()->path,
              "\x1f"
              "name");
}

TEST(ArchiveBuiltinStream, TruncationAndChecksums) {
    const Bytes whole = TarBuilder().file("a", "abc").unterminated();
    EXPECT_EQ(entries_of(whole).value().size(), 1U);  // no end blocks is fine
    // Adds only the start of a second header, so the first entry is whole and the input then ends
    // 1, 300 or 511 bytes into a 512 byte block.
    for (const std::size_t extra : {1U, 300U, 511U}) {
        Bytes cut = whole;
        cut.insert(cut.end(), whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(extra));
        EXPECT_TRUE(fails_with(entries_of(cut), Code::Corrupt, "Archive::Reader: truncated tar header block")) << extra;
    }
    Bytes bad = TarBuilder().file("a", "").finish();
    // Bytes 148 to 155 of a header hold its checksum. Changing a digit there leaves the summed
    // bytes as they were but makes the stored sum disagree.
    bad[148] = '1';
    EXPECT_TRUE(fails_with(entries_of(bad), Code::Corrupt, "Archive::Reader: tar header checksum mismatch"));

    // A checksum over signed bytes, as some old writers compute it.
    Bytes signed_sum = TarBuilder().file("caf\xC3\xA9", "").finish();
    std::int64_t sum = 0;
    // The checksum field itself counts as eight spaces. As signed bytes 0xC3 is -61 instead of 195
    // and 0xA9 is -87 instead of 169, so this sum is 512 lower than the unsigned one and the two
    // cannot be confused.
    for (std::size_t i = 0; i < 512; ++i) sum += i >= 148 && i < 156 ? ' ' : static_cast<std::int8_t>(signed_sum[i]);
    // Six octal digits replace the first six bytes of the field; its last two bytes stay as the
    // builder wrote them.
    const std::string field = fmt::format("{:06o}", sum);
    std::copy(field.begin(), field.end(), signed_sum.begin() + 148);
    EXPECT_EQ(entries_of(signed_sum).value().at(0).path, "caf\xC3\xA9");
}

TEST(ArchiveBuiltinStream, OneZeroBlockEndsTheArchive) {
    ScriptedSource source;
    source.bytes = TarBuilder().file("a", "x").unterminated();
    source.bytes.resize(source.bytes.size() + 512, 0);
    // Header, padded data and one zero block make 1536 bytes. A read that starts there hits the
    // scripted error, so the test passes only if nothing is pulled after the first zero block.
    source.fail_after = source.bytes.size();
    source.bytes.resize(source.bytes.size() + 2048, 'g');
    auto reader = Detail::ReaderFactory::open_builtin(source, ReadLimits{}).value();
    ASSERT_TRUE(reader.next_entry().value());
    // Counts the content byte alone, not the 511 bytes of padding behind it.
    EXPECT_EQ(reader.skip_entry().value(), 1U);
    EXPECT_FALSE(reader.next_entry().value());
    EXPECT_EQ(reader.total_compressed_bytes(), 1536U);
}

TEST(ArchiveBuiltinStream, DataComesInBufferSizedPiecesAndConsumesPadding) {
    const Bytes archive = TarBuilder().file("f", std::string(700, 'd')).file("g", "").finish();
    Stream s(archive);
    ASSERT_TRUE(s.stream.open());
    ASSERT_EQ(s.stream.next_entry().value()->size, 700U);
    std::uint8_t buffer[512];
    EXPECT_EQ(s.stream.read_entry_data(buffer).value(), 512U);
    // The refusal does no harm to the active entry: the next read goes on with the bytes that are
    // left.
    EXPECT_TRUE(fails_with(s.stream.next_entry(), Code::InvalidState,
                           "Archive::Reader: active entry must be drained or skipped"));
    // 700 - 512 = 188 bytes remain, followed by 324 bytes of padding up to the block boundary at
    // 1024. With the 512 byte header that gives the 1536 checked next.
    EXPECT_EQ(s.stream.read_entry_data(buffer).value(), 188U);
    EXPECT_EQ(s.stream.compressed_bytes(), 1536U);  // the padding went with the last byte
    EXPECT_EQ(s.stream.read_entry_data(buffer).value(), 0U);
    const auto empty = s.stream.next_entry().value();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size, 0U);
    // This tests the Result, so it expects an error; the last line of the test looks inside the
    // value and expects the end of the archive.
    EXPECT_FALSE(s.stream.next_entry());  // a size-0 file is active until read once
    EXPECT_EQ(s.stream.read_entry_data(buffer).value(), 0U);
    EXPECT_FALSE(s.stream.next_entry().value());
}

// Header for TarBuilder::raw; the fields not set here keep the defaults of TarHeader. Without
// `ustar` the header has no magic, which changes how a type flag of '\0' is read.
ZarnTest::TarHeader header(std::string name, char typeflag, bool ustar = true) {
    ZarnTest::TarHeader h;
    h.name = std::move(name);
    h.typeflag = typeflag;
    h.ustar_magic = ustar;
    return h;
}

TEST(ArchiveBuiltinStream, TypeFlags) {
    TarBuilder builder;
    // A trailing slash turns a '\0' entry into a directory only when the ustar magic is absent,
    // hence old-dir/ is a directory while new-style/ is a file.
    builder.raw(header("old-dir/", '\0', false))
        .raw(header("new-style/", '\0', true))
        .raw(header("plain", '\0', false), "")
        .directory("d/")
        .symlink("s", "target")
        .hardlink("h", "s")
        .raw(header("contig", '7'))
        .raw(header("fifo", '6'));
    // A directory that claims 600 bytes of data. The stream has to pass over the payload and its
    // padding, 1024 bytes, to find the header of "after", yet it reports the directory's size as
    // 0.
    ZarnTest::TarHeader dir_with_payload = header("payload-dir/", '5');
    dir_with_payload.size = 600;
    builder.raw(dir_with_payload, std::string(600, 'p')).file("after", "ok");
    const auto entries = entries_of(builder.finish()).value();
    const std::vector<std::pair<std::string, EntryType>> expected = {
        {"old-dir/", EntryType::Directory}, {"new-style/", EntryType::File}, {"plain", EntryType::File},
        {"d/", EntryType::Directory},       {"s", EntryType::Symlink},       {"h", EntryType::Hardlink},
        {"contig", EntryType::Special},     {"fifo", EntryType::Special},    {"payload-dir/", EntryType::Directory},
        {"after", EntryType::File},
    };
    // Stops the test on a wrong count, since the loop and the fixed indices below would otherwise
    // read out of range.
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].path, expected[i].first);
        EXPECT_EQ(entries[i].type, expected[i].second) << expected[i].first;
    }
    // Index 4 is the symlink "s"; index 8 below is payload-dir/.
    EXPECT_EQ(entries[4].link_target, "target");
    EXPECT_EQ(entries[8].size, 0U);
}

TEST(ArchiveBuiltinStream, NamePrecedenceAndGlobalScope) {
    // The ustar prefix is stored apart from the name and joined to it with a slash, giving
    // "prefix/name" when nothing overrides it.
    ZarnTest::TarHeader prefixed = header("name", '0');
    prefixed.prefix = "prefix";
    // Five entries, each with one name source fewer or repeated. A PAX path for the entry beats a
    // GNU long name, which beats a global PAX path, which beats the header. The fourth entry has
    // no extended header and gets "prefix/name", so a global path does not outlast the entry after
    // it. Of two PAX headers before the fifth, the later path wins.
    const auto entries = entries_of(TarBuilder()
                                        .pax(ZarnTest::pax_record("path", "from-g"), true)
                                        .gnu_long('L', "from-L")
                                        .pax(ZarnTest::pax_record("path", "from-x"))
                                        .raw(prefixed)
                                        .pax(ZarnTest::pax_record("path", "g-only"), true)
                                        .gnu_long('L', "L-only")
                                        .raw(prefixed)
                                        .pax(ZarnTest::pax_record("path", "g-alone"), true)
                                        .raw(prefixed)
                                        .raw(prefixed)
                                        .pax(ZarnTest::pax_record("path", "first") + ZarnTest::pax_record("size", "0"))
                                        .pax(ZarnTest::pax_record("path", "second"))
                                        .raw(prefixed)
                                        .finish())
                             .value();
    std::vector<std::string> paths;
    for (const auto& entry : entries) paths.push_back(entry.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"from-x", "L-only", "g-alone", "prefix/name", "second"}));
}

TEST(ArchiveBuiltinStream, LongNamesAndExtendedHeaderBudget) {
    ReadLimits limits;
    // With the limit at 50, a long name of 51 bytes still gets through the stream and one of 52 is
    // refused; a PAX path of 52 is refused too, with its own message.
    limits.max_path_bytes = 50;
    EXPECT_EQ(
        entries_of(TarBuilder().gnu_long('L', std::string(51, 'l')).file("x", "").finish(), limits).value().at(0).path,
        std::string(51, 'l'));
    EXPECT_TRUE(fails_with(entries_of(TarBuilder().gnu_long('L', std::string(52, 'l')).file("x", "").finish(), limits),
                           Code::LimitExceeded, "Archive::Reader: GNU long name exceeds limit"));
    EXPECT_TRUE(fails_with(
        entries_of(TarBuilder().pax(ZarnTest::pax_record("path", std::string(52, 'p'))).file("x", "").finish(), limits),
        Code::LimitExceeded, "Archive: PAX path exceeds configured limit"));

    ReadLimits budget;
    // One comment record is 72 bytes long, counting its own length digits, so a single payload is
    // far below 1000, while the twenty together come to 1440.
    budget.max_metadata_bytes = 1000;
    TarBuilder many;
    for (int i = 0; i < 20; ++i)
        many.pax(ZarnTest::pax_record("comment", std::string(60, 'c'))).file(fmt::format("f{}", i), "");
    EXPECT_TRUE(fails_with(entries_of(many.finish(), budget), Code::LimitExceeded,
                           "Archive::Reader: tar extended header exceeds metadata limit"));
}

TEST(ArchiveBuiltinStream, PaxRecordErrors) {
    // A record is "<length> <key>=<value>\n", where the decimal length counts the whole record,
    // its own digits and the newline included. "10 path=xy" is exactly 10 bytes, so its length is
    // right and only the last byte is wrong; "99 path=x\n" claims 99 bytes but has 10. The twenty
    // nines exceed 64 bits, both as a length and as a size.
    const struct {
        std::string payload;
        Code code;
        std::string message;
    } cases[] = {
        {"12path=x", Code::Corrupt, "Archive: malformed PAX record length"},
        {" path=x\n", Code::Corrupt, "Archive: invalid PAX extended header record length"},
        {"99 path=x\n", Code::Corrupt, "Archive: invalid PAX extended header record length"},
        {"0 path=x\n", Code::Corrupt, "Archive: invalid PAX extended header record length"},
        {"1x path=x\n", Code::Corrupt, "Archive: invalid PAX extended header record length"},
        {"99999999999999999999 a=b\n", Code::Corrupt, "Archive: invalid PAX extended header record length"},
        {"10 path=xy", Code::Corrupt, "Archive: PAX record missing trailing newline"},
        {"9 pathxy\n", Code::Corrupt, "Archive: PAX record missing '='"},
        {"11 size=1x\n", Code::Corrupt, "Archive: invalid PAX size field"},
        {"8 size=\n", Code::Corrupt, "Archive: invalid PAX size field"},
        {"29 size=99999999999999999999\n", Code::Corrupt, "Archive: invalid PAX size field"},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so that values stored by one payload cannot affect the next.
        Detail::PaxValues values;
        EXPECT_TRUE(fails_with(Detail::parse_pax_records(c.payload, values, 4096), c.code, c.message)) << c.payload;
    }
    Detail::PaxValues values;
    ASSERT_TRUE(Detail::parse_pax_records("", values, 4096));
    // The key ends at the first '=', so the value of the first record keeps its own '=' and is
    // "a=b". The unknown key x is passed over without an error.
    ASSERT_TRUE(Detail::parse_pax_records("12 path=a=b\n6 x=y\n", values, 4096));
    EXPECT_EQ(values.path, "a=b");
    // The same parse error raised inside next_entry reaches the caller with its code and message
    // unchanged.
    EXPECT_TRUE(fails_with(entries_of(TarBuilder().pax("9 pathxy\n").file("x", "").finish()), Code::Corrupt,
                           "Archive: PAX record missing '='"));
}

TEST(ArchiveBuiltinStream, NumericFields) {
    // Builds a field of `width` bytes that starts with `head` and is zero after it.
    auto field_of = [](std::initializer_list<std::uint8_t> head, std::size_t width) {
        Bytes field(width, 0);
        std::copy(head.begin(), head.end(), field.begin());
        return field;
    };
    // The top bit of the first byte marks a base-256 number. Eight 0xff bytes at the end of the 12
    // byte field give the largest value that fits in 64 bits.
    Bytes max_size = field_of({0x80, 0, 0, 0}, 12);
    std::fill(max_size.begin() + 4, max_size.end(), 0xff);
    EXPECT_EQ(Detail::parse_numeric_field(max_size, "size").value(), UINT64_MAX);
    EXPECT_TRUE(fails_with(Detail::parse_numeric_field(field_of({0xff, 0xff}, 12), "size"), Code::Corrupt,
                           "Archive: negative base-256 field 'size'"));
    // The 1 has eight bytes after it, so the value is 2^64, one more than fits.
    EXPECT_TRUE(fails_with(Detail::parse_numeric_field(field_of({0x80, 0, 0, 1}, 12), "size"), Code::Corrupt,
                           "Archive: overflowing field 'size'"));
    // 0x01a4 is 420, which is 0644 in octal.
    EXPECT_EQ(Detail::parse_numeric_field(field_of({0x80, 0, 0, 0, 0, 0, 0x01, 0xa4}, 8), "mode").value(), 0644U);
    EXPECT_EQ(Detail::parse_numeric_field(ZarnTest::to_bytes(std::string("0000644 junk", 8)), "mode").value(), 0644U);
    // The explicit count is needed because the literal contains a NUL. Leading spaces are skipped
    // and the number ends at the NUL.
    EXPECT_EQ(Detail::parse_numeric_field(ZarnTest::to_bytes(std::string("  644\0  ", 8)), "mode").value(), 0644U);
    // A field of zero bytes reads as 0 and is not an error.
    EXPECT_EQ(Detail::parse_numeric_field(Bytes(8, 0), "mode").value(), 0U);
    EXPECT_TRUE(fails_with(Detail::parse_numeric_field(ZarnTest::to_bytes("00006a4"), "mode"), Code::Corrupt,
                           "Archive: invalid octal character in 'mode'"));

    // Through a header: a base-256 size that the input cannot hold ends as a truncation.
    Bytes archive = TarBuilder().file("big", "").finish();
    // The size field covers bytes 124 to 135; it gets the same base-256 maximum as above.
    std::fill(archive.begin() + 124, archive.begin() + 136, 0);
    archive[124] = 0x80;
    std::fill(archive.begin() + 128, archive.begin() + 136, 0xff);
    // Without a new checksum the header would be refused as a mismatch before its size mattered.
    ZarnTest::fix_checksum(archive, 0);
    Stream s(archive);
    ASSERT_TRUE(s.stream.open());
    // The header is accepted as it stands, and the failure comes only when the data runs out. Code
    // that rounds this size up to whole blocks must mind that the sum would wrap in 64 bits.
    EXPECT_EQ(s.stream.next_entry().value()->size, UINT64_MAX);
    EXPECT_TRUE(fails_with(s.stream.skip_entry_data(), Code::Corrupt,
                           "Archive::Reader: unexpected EOF while reading tar entry data"));
}

TEST(ArchiveBuiltinStream, CompressedLimitAndStop) {
    const Bytes archive = TarBuilder().file("a", std::string(1000, 'a')).finish();
    // Header, data and the first zero block: the second zero block is never read.
    ReadLimits exact;
    // 512 for the header, 1024 for the padded data and 512 for one zero block. One byte less makes
    // the read of that zero block fail, although the entry itself fits.
    exact.max_compressed_bytes = 2048;
    EXPECT_TRUE(entries_of(archive, exact));
    exact.max_compressed_bytes = 2047;
    EXPECT_TRUE(
        fails_with(entries_of(archive, exact), Code::LimitExceeded, "Archive::Reader: compressed input exceeds limit"));
    // Less than the first 512 byte block; this case is reported with a different wording.
    exact.max_compressed_bytes = 100;
    EXPECT_TRUE(
        fails_with(entries_of(archive, exact), Code::LimitExceeded, "Archive::Reader: input exceeds compressed limit"));

    Zarn::Time::ManualClock clock(std::chrono::steady_clock::time_point(std::chrono::seconds(5)));
    SpanByteSource source(archive);
    // The deadline equals the clock's present time, so reaching the deadline already counts as
    // expired, and opening fails before a reader exists.
    EXPECT_TRUE(fails_with(Detail::ReaderFactory::open_builtin(source, ReadLimits{}, {}, clock.now(), clock),
                           Code::DeadlineExceeded, "Archive::Reader: deadline expired"));
}

// What a Reader hands out for `archive`, data included.
Zarn::Result::Result<std::vector<std::pair<EntryInfo, std::string>>> reader_view(Reader& reader) {
    std::vector<std::pair<EntryInfo, std::string>> entries;
    // 333 does not divide 512, so chunk ends fall inside blocks and not on their edges.
    std::vector<std::uint8_t> buffer(333);
    while (auto entry = ZARN_TRY(reader.next_entry())) {
        std::string data;
        // Only files are read; for other types the next next_entry call follows directly, without
        // a skip.
        if (entry->type == EntryType::File) {
            // The last call returns 0 and ends the loop. An empty file gets that one call too, and
            // its data stays empty.
            while (const std::size_t count = ZARN_TRY(reader.read_chunk(buffer))) {
                data.append(reinterpret_cast<const char*>(buffer.data()), count);
            }
        }
        entries.emplace_back(std::move(*entry), std::move(data));
    }
    return entries;
}

TEST(ArchiveBuiltinStream, ForwardingReaderMatchesLibarchive) {
    Zarn::FileSystem::TempDir dir("archive_stream_");
    std::vector<Bytes> archives;
    for (const char* format : {"ustar", "pax", "gnu", "v7"})
        archives.push_back(ZarnTest::read_file(ZarnTest::make_gnu_tar(dir.path(), format, "")));
    // Adds cases with known contents: a file one byte longer than two blocks, and a path of 204
    // bytes, too long for the 100 byte name field, which replaces the name "ignored".
    archives.push_back(TarBuilder()
                           .directory("top/")
                           .file("top/x", std::string(1025, 'x'), 0700)
                           .pax(ZarnTest::pax_record("path", "top/" + std::string(200, 'p')))
                           .file("ignored", "pax named")
                           .finish());
    for (std::size_t i = 0; i < archives.size(); ++i) {
        SCOPED_TRACE(i);
        // Each reader gets its own source over the same bytes, as reading moves a source forward.
        SpanByteSource libarchive_source(archives[i]);
        auto libarchive_reader = Reader::open(libarchive_source, ReadLimits{}).value();
        SpanByteSource builtin_source(archives[i]);
        auto builtin_reader = Detail::ReaderFactory::open_builtin(builtin_source, ReadLimits{}).value();
        const auto expected = reader_view(libarchive_reader).value();
        EXPECT_EQ(reader_view(builtin_reader).value(), expected);
        // Guards against both readers agreeing on an empty or shortened list; the hand-built
        // archive has exactly 3 entries.
        EXPECT_GE(expected.size(), 3U);
        // The totals are compared after reader_view has run both readers to the end of the
        // archive.
        EXPECT_EQ(builtin_reader.entries_seen(), libarchive_reader.entries_seen());
        EXPECT_EQ(builtin_reader.total_decompressed_bytes(), libarchive_reader.total_decompressed_bytes());
    }

    // The Reader's own policy applies on top of the stream.
    const Bytes linked = TarBuilder().file("ok", "1").symlink("l", "ok").finish();
    SpanByteSource source(linked);
    auto reader = Detail::ReaderFactory::open_builtin(source, ReadLimits{}).value();
    ASSERT_TRUE(reader.next_entry().value());
    ASSERT_TRUE(reader.skip_entry());
    // The stream itself reports links as entries, as the TypeFlags test shows; this refusal comes
    // from the Reader, under default limits.
    EXPECT_TRUE(fails_with(reader.next_entry(), Code::PolicyViolation, "Archive::Reader: links are not allowed ('l')"));
    // A policy error is final: the reader does not step over the link, and further calls get
    // InvalidState.
    EXPECT_TRUE(fails_with(reader.next_entry(), Code::InvalidState, "Archive::Reader: reader is moved-from or failed"));
}

}  // namespace
