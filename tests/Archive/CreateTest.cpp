// Archive creation: the built-in writer's bytes, PAX records, determinism, the libarchive
// writer, validation errors and the durable path form.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "Archive/BuiltinTarWriter.hpp"
#include "Archive/ReaderFactory.hpp"
#include "ArchiveTestUtil.hpp"
#include "Zarn/Archive/Create.hpp"
#include "Zarn/Archive/Listing.hpp"
#include "Zarn/Archive/Reader.hpp"
#include "Zarn/Archive/StagedExtraction.hpp"
#include "Zarn/System/TempDir.hpp"
#include "support/Forked.hpp"
#include "support/TarFixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Archive;
using Code = ArchiveErrorCode;
using ZarnTest::Bytes;
using ZarnTest::fails_with;

// The type is left at its default, which the tests read back as a regular file. Leaving the mode
// unset lets the creation rule choose: 0644, or 0755 once a test sets executable on the returned
// entry.
CreateEntry file_entry(std::string path, std::string_view content, std::optional<std::uint32_t> mode = std::nullopt) {
    CreateEntry entry;
    entry.path = std::move(path);
    entry.bytes = ZarnTest::to_bytes(content);
    entry.mode = mode;
    return entry;
}

// The path may come with or without a trailing slash. The built-in writer puts the slash into the
// header itself, so "d" is stored as "d/".
CreateEntry dir_entry(std::string path, std::optional<std::uint32_t> mode = std::nullopt) {
    CreateEntry entry;
    entry.path = std::move(path);
    entry.type = EntryType::Directory;
    entry.mode = mode;
    return entry;
}

// A default CreationOptions has builtin_writer off and goes to the libarchive writer, so tests
// that pin exact bytes must start from here.
CreationOptions builtin_options() {
    CreationOptions options;
    options.builtin_writer = true;
    return options;
}

// This returns a value, so it can't use ASSERT_TRUE, which needs a void function. After a failed
// create the test is marked as failed but goes on with whatever the sink holds, so callers that
// index into the result should assert its size first.
Bytes create_bytes(const std::vector<CreateEntry>& entries, const CreationOptions& options = builtin_options()) {
    VectorByteSink sink(1ULL << 32);
    const auto created = create(sink, entries, options);
    // The conditional keeps error() from being called on a successful result, as the streamed
    // message is built from both outcomes.
    EXPECT_TRUE(created) << (created ? std::string() : created.error().message);
    return sink.take();
}

// Returns the raw bytes, NULs and padding included. Nothing checks the range: offset plus length
// must lie inside the archive, or the iterators run past its end.
std::string field(const Bytes& archive, std::size_t offset, std::size_t length) {
    return std::string(archive.begin() + static_cast<std::ptrdiff_t>(offset),
                       archive.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// Text up to the first NUL of a header field.
std::string text(const Bytes& archive, std::size_t offset, std::size_t length) {
    const std::string raw = field(archive, offset, length);
    // A field that is filled to its last byte has no NUL. find then returns npos and substr gives
    // back the whole field, so a name of exactly 100 bytes is not lost.
    return raw.substr(0, raw.find('\0'));
}

// One decoded entry in a form that can be compared as a whole. The defaulted equality covers all
// five members, so two decoders or two writers agree only if path, type, size, mode and content
// all match.
struct ListedEntry {
    std::string path;
    EntryType type;
    std::uint64_t size;
    std::uint32_t mode;
    std::string data;
    friend bool operator==(const ListedEntry&, const ListedEntry&) = default;
};

// Drains a reader into a list. ZARN_TRY hands a failure from either reader call straight back to
// the caller, so a damaged archive yields an error and not a shortened list.
Zarn::Result::Result<std::vector<ListedEntry>> read_all(Reader& reader) {
    std::vector<ListedEntry> entries;
    std::vector<std::uint8_t> buffer(4096);
    while (auto entry = ZARN_TRY(reader.next_entry())) {
        ListedEntry listed{entry->path, entry->type, entry->size, entry->mode, {}};
        if (entry->type == EntryType::File) {
            // A count of zero ends the content. The buffer holds 4096 bytes, so the 5000-byte file
            // in the compression test needs more than one pass and its pieces are joined here.
            while (const std::size_t count = ZARN_TRY(reader.read_chunk(buffer))) {
                listed.data.append(reinterpret_cast<const char*>(buffer.data()), count);
            }
        }
        entries.push_back(std::move(listed));
    }
    return entries;
}

std::vector<ListedEntry> read_back(const Bytes& archive) {
    // The source is declared before the reader, so it is destroyed after it; keep that order,
    // because the reader pulls its bytes from the source while read_all runs.
    SpanByteSource source(archive);
    auto reader = Reader::open(source, ReadLimits{}).value();
    return read_all(reader).value();
}

TEST(ArchiveCreate, BuiltinWriterBlocks) {
    // No entries still gives a valid tar: the end marker of two 512-byte zero blocks, 1024 bytes.
    EXPECT_EQ(create_bytes({}), Bytes(1024, 0));

    const Bytes file = create_bytes({file_entry("a", "")});
    ASSERT_EQ(file.size(), 512U + 1024U);
    // The checksum adds up all header bytes, with its own eight bytes counted as spaces. Here that
    // is 3806, or 7336 in octal, stored as six digits, a NUL and a space. Any change to another
    // header field's encoding shows up in this value.
    EXPECT_EQ(field(file, 148, 8), std::string("007336\0 ", 8));
    // The literal is in two pieces because "\0" followed directly by "00" would be read as one
    // octal escape. The explicit length of 8 is needed too, since the text holds a NUL.
    EXPECT_EQ(field(file, 257, 8), std::string("ustar\0"
                                               "00",
                                               8));
    const Bytes dir = create_bytes({dir_entry("d")});
    EXPECT_EQ(text(dir, 0, 100), "d/");
    // Against the file "a", the name "d/" adds 50, mode 0755 adds 3 and type '5' adds 5, so the
    // sum rises from 3806 to 3864, which is 7430 in octal.
    EXPECT_EQ(field(dir, 148, 8), std::string("007430\0 ", 8));

    // Content is padded to the next multiple of 512. Sizes 0 and 512 need nothing, while 513 needs
    // 1024 - 513 = 511 bytes, so an off-by-one in the rounding would show at one of these sizes.
    for (const auto& [size, padding] : {std::pair<std::size_t, std::size_t>{0, 0}, {512, 0}, {513, 511}}) {
        const Bytes archive = create_bytes({file_entry("f", std::string(size, 'x'))});
        EXPECT_EQ(archive.size(), 512 + size + padding + 1024) << size;
    }
}

TEST(ArchiveCreate, HeaderFieldsFollowTheOptions) {
    CreationOptions options = builtin_options();
    // A negative time has no form in the plain octal field. The last check of this test expects it
    // to be stored as zero.
    options.mtime = -5;
    options.uid = 7;
    options.gid = 9;
    const Bytes archive = create_bytes({file_entry("f", "", 04755), dir_entry("d", 0700)}, options);
    // Sorted: "d/" first, then "f".
    EXPECT_EQ(text(archive, 0, 100), "d/");
    // The explicit 0700 wins over the directory default of 0755.
    EXPECT_EQ(text(archive, 100, 8), "0000700");
    // The directory has no content, so the header of "f" starts at byte 512. The requested 04755
    // loses its set-user-ID bit and is stored as 0755.
    EXPECT_EQ(text(archive, 512 + 100, 8), "0000755");
    EXPECT_EQ(text(archive, 512 + 108, 8), "0000007");
    // Numeric fields are octal: the group 9 is written as 11.
    EXPECT_EQ(text(archive, 512 + 116, 8), "0000011");
    EXPECT_EQ(text(archive, 512 + 136, 12), "00000000000");
}

TEST(ArchiveCreate, NamesSplitOrGoToPax) {
    // Exactly 100 bytes fill the name field with no room for a NUL, which ustar allows, so neither
    // a prefix nor a PAX record is needed.
    const std::string file100(100, 'f');
    Bytes archive = create_bytes({file_entry(file100, "")});
    EXPECT_EQ(archive.size(), 512U + 1024U);
    EXPECT_EQ(field(archive, 0, 100), file100);
    EXPECT_EQ(archive[156], '0');

    // The trailing slash makes this 101 bytes, one too many for the name field. The writer cuts at
    // that slash: all 100 letters go to the prefix and the name stays empty.
    const std::string dir100(100, 'd');
    archive = create_bytes({dir_entry(dir100)});
    EXPECT_EQ(archive.size(), 512U + 1024U);
    EXPECT_EQ(text(archive, 0, 100), "");
    EXPECT_EQ(text(archive, 345, 155), dir100);

    // Of the two slashes, the one at 30 would leave 119 bytes for the name field. The one at 60
    // leaves 89, which fits in 100, and its 60-byte prefix fits in 155.
    std::string split(150, 'p');
    split[30] = '/';
    split[60] = '/';
    archive = create_bytes({file_entry(split, "")});
    EXPECT_EQ(archive.size(), 512U + 1024U);
    EXPECT_EQ(text(archive, 345, 155), split.substr(0, 60));
    EXPECT_EQ(text(archive, 0, 100), split.substr(61));
    EXPECT_EQ(split.substr(61).size(), 89U);

    // The only slash, at 30, leaves 119 bytes for a 100-byte field, so no split works and the path
    // must travel in a PAX record.
    std::string unsplittable(150, 'q');
    unsplittable[30] = '/';
    archive = create_bytes({file_entry(unsplittable, "")});
    const std::string record = Detail::make_pax_record("path", unsplittable);
    EXPECT_EQ(record, fmt::format("{} path={}\n", record.size(), unsplittable));
    // Four parts: the PAX header, its record padded to one block, the real header and the end
    // marker. The record is 160 bytes: 3 digits, a space, "path=", 150 bytes of path and a
    // newline.
    ASSERT_EQ(archive.size(), 512U + 512U + 512U + 1024U);
    // The PAX header has a name of its own, cut to fit: the 13 bytes of "PaxHeaders.0/" and the
    // first 87 bytes of the path make 100.
    EXPECT_EQ(text(archive, 0, 100), "PaxHeaders.0/" + unsplittable.substr(0, 87));
    EXPECT_EQ(archive[156], 'x');
    EXPECT_EQ(text(archive, 100, 8), "0000644");
    EXPECT_EQ(text(archive, 108, 8), "0000000");
    EXPECT_EQ(text(archive, 136, 12), "00000000000");
    EXPECT_EQ(field(archive, 512, record.size()), record);
    // The real header still carries the first 100 bytes of the path and an empty prefix. Readers
    // that know PAX replace this shortened name with the one from the record.
    EXPECT_EQ(field(archive, 1024, 100), unsplittable.substr(0, 100));
    EXPECT_EQ(text(archive, 1024 + 345, 155), "");
    // Both decoders read the full name back.
    EXPECT_EQ(read_back(archive).at(0).path, unsplittable);
}

TEST(ArchiveCreate, PaxRecordLengthsCountThemselves) {
    // Without its digits this record has 90 + 4 + 3 = 97 bytes, and two digits make 99. One more
    // byte gives 98, where two digits would make 100, which needs three, so the length jumps to
    // 101. No record of this key is exactly 100 bytes long.
    EXPECT_EQ(Detail::make_pax_record("path", std::string(90, 'v')).size(), 99U);
    EXPECT_EQ(Detail::make_pax_record("path", std::string(91, 'v')).size(), 101U);
    EXPECT_EQ(Detail::make_pax_record("path", std::string(92, 'v')).size(), 102U);
    EXPECT_EQ(Detail::make_pax_record("size", "8589934592"), "19 size=8589934592\n");
    // Every length up to 5000, and the neighbourhood of each power of ten up to 10^6, where
    // the record's own digit count changes.
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 5000; ++n) lengths.push_back(n);
    for (std::size_t power = 10000; power <= 1000000; power *= 10) {
        // The digit count changes a little below each power, since the key, the separators and the
        // digits take up to 11 bytes here. A margin of 64 on both sides takes in that point.
        for (std::size_t n = power - 64; n <= power + 64; ++n) lengths.push_back(n);
    }
    // The value must be longer than the largest length tried, 1000064, because substr would
    // quietly shorten a longer request and the intended length would go untested.
    const std::string value(1000100, 'v');
    for (const std::size_t n : lengths) {
        // A view of the shared value avoids building a new string of up to a megabyte for each
        // length.
        const std::string record = Detail::make_pax_record("k", std::string_view(value).substr(0, n));
        const std::size_t space = record.find(' ');
        ASSERT_EQ(std::stoull(record.substr(0, space)), record.size()) << n;
    }
}

// Counts the bytes and keeps the first blocks; for archives too large to hold.
struct CountingSink final : ByteSink {
    std::uint64_t count = 0;
    Bytes head;
    Zarn::Result::Result<void> write(std::span<const std::uint8_t> data) override {
        // The test looks at the size before adding, so head may end up past 4096 bytes, but it
        // stays below 8192. The checks that use it read no further than byte 1160.
        if (head.size() < 4096)
            head.insert(head.end(), data.begin(),
                        data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(data.size(), 4096)));
        count += data.size();
        return {};
    }
};

TEST(ArchiveCreate, SizesBeyondElevenOctalDigitsGoToPax) {
    Detail::HeaderBlock block;
    // 8589934591 is 8^11 - 1, the largest size that eleven octal digits can hold, so this header
    // still needs no PAX record.
    Detail::build_ustar_header(block, "big", '0', 0644, 0, 0, 8589934591ULL, 0);
    EXPECT_EQ(std::string(block.begin() + 124, block.begin() + 136), std::string("77777777777\0", 12));

    // One byte more: a sparse source streamed into a counting sink. Holes read fastest on tmpfs.
    auto shm = Zarn::FileSystem::TempDir::create_unique_dir("/dev/shm", "archive_create_");
    // Where /dev/shm can't be used, the test falls back to the default temporary directory and
    // still holds.
    Zarn::FileSystem::TempDir dir = shm ? std::move(*shm) : Zarn::FileSystem::TempDir("archive_create_");
    const std::uint64_t size = 8589934592ULL;
    const fs::path sparse = dir / "sparse";
    ZarnTest::write_file(sparse, "");
    // Growing the empty file this way writes no data, so on a file system with sparse files the 8
    // GiB take up almost no space.
    fs::resize_file(sparse, size);
    CreateEntry entry;
    entry.path = "big";
    entry.source_file = sparse;
    CreationOptions options = builtin_options();
    // Both limits go up to 1 TiB so that the 8 GiB source is judged by its encoding and not
    // stopped by a limit. The 8 MiB chunk keeps the number of reads near 1024.
    options.limits.max_file_bytes = 1ULL << 40;
    options.limits.max_total_bytes = 1ULL << 40;
    options.limits.io_chunk_bytes = 8 << 20;
    CountingSink sink;
    ASSERT_TRUE(create(sink, std::vector<CreateEntry>{entry}, options));
    EXPECT_EQ(sink.head[156], 'x');
    EXPECT_EQ(field(sink.head, 512, 19), "19 size=8589934592\n");
    // The real size is in the record, so the field in the real header is written as zero. The
    // value would need a twelfth digit.
    EXPECT_EQ(field(sink.head, 1024 + 124, 12), std::string("00000000000\0", 12));
    // The three leading blocks are the PAX header, its record and the real header. The size is a
    // multiple of 512, so no padding comes between the content and the end marker.
    EXPECT_EQ(sink.count, 512 + 512 + 512 + size + 1024);
}

TEST(ArchiveCreate, OutputIsSortedAndDeterministic) {
    // The names differ in the byte after "a", where '-' (2D) sorts before '/' (2F) and '/' before
    // '0' (30). Directory "a" is compared without its slash; as "a/" it would come after "a-b".
    std::vector<CreateEntry> entries = {file_entry("a0", "4"), dir_entry("a"), file_entry("a/c", "3"),
                                        file_entry("a-b", "2")};
    const Bytes first = create_bytes(entries);
    // The fixed seed makes the shuffles the same on each run, so a failing round can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 5; ++round) {
        std::shuffle(entries.begin(), entries.end(), random);
        EXPECT_EQ(create_bytes(entries), first);
    }
    std::vector<std::string> order;
    for (const auto& entry : read_back(first)) order.push_back(entry.path);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "a-b", "a/c", "a0"}));
}

TEST(ArchiveCreate, GnuTarListsTheBuiltinOutput) {
    Zarn::FileSystem::TempDir dir("archive_create_");
    const fs::path source = dir / "source.sh";
    ZarnTest::write_file(source, "#!/bin/sh\necho hi\n", 0755);
    CreateEntry from_file;
    from_file.path = "pkg/run.sh";
    from_file.executable = true;
    from_file.source_file = source;
    // An entry with a source file takes its content from there. The listing below shows 18 bytes,
    // the length of the script, and not the 22 of this text.
    from_file.bytes = ZarnTest::to_bytes("ignored, the file wins");
    CreationOptions options = builtin_options();
    options.mtime = 1700000000;
    const fs::path archive = dir / "out.tar";
    ASSERT_TRUE(create(
        archive, std::vector<CreateEntry>{from_file, file_entry("pkg/data.txt", "data\n"), dir_entry("pkg")}, options));
    // Numeric owners and UTC keep the listing free of the machine's account names and time zone,
    // so it can be compared as exact text.
    const auto listing = ZarnTest::run_command({"tar", "--numeric-owner", "--utc", "-tvf", archive.string()});
    ASSERT_EQ(listing.exit_code, 0);
    EXPECT_EQ(listing.output,
              "drwxr-xr-x 0/0               0 2023-11-14 22:13 pkg/\n"
              "-rw-r--r-- 0/0               5 2023-11-14 22:13 pkg/data.txt\n"
              "-rwxr-xr-x 0/0              18 2023-11-14 22:13 pkg/run.sh\n");

    // Extraction fills a staging tree under P, and the files appear at P/out only once publish
    // succeeds, so the reads below must come after it.
    auto tree = extract_staged(archive, dir / "P", StagedExtractionOptions{}).value();
    ASSERT_TRUE(tree.publish("out"));
    EXPECT_EQ(ZarnTest::to_string(ZarnTest::read_file(dir / "P" / "out" / "pkg" / "run.sh")), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(ZarnTest::to_string(ZarnTest::read_file(dir / "P" / "out" / "pkg" / "data.txt")), "data\n");
}

TEST(ArchiveCreate, RandomEntrySetsRoundTripThroughBothReadersAndGnuTar) {
    Zarn::FileSystem::TempDir dir("archive_create_");
    std::mt19937 random(20240601);
    for (int round = 0; round < 12; ++round) {
        std::vector<CreateEntry> entries;
        std::set<std::string> used;
        const int count = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < count; ++i) {
            // Distinct top-level names never conflict; long ones exercise the split and PAX.
            std::string name = fmt::format("e{}-{}", i, std::string(random() % 20, 'n'));
            // The first two parts take at most 152 bytes and so fit the 155-byte prefix. What
            // decides between a split and a PAX record is then the last part, which may be longer
            // than the 100-byte name field.
            if (random() % 3 == 0) {
                // 100 to 310 bytes: split into prefix and name, or carried by a PAX record.
                name = fmt::format("d{}/{}/{}", i, std::string(50 + random() % 100, 'm'),
                                   std::string(40 + random() % 150, 'n'));
            } else if (random() % 2 == 0) {
                name = fmt::format("d{}/{}", i, name);
            }
            if (random() % 4 == 0) {
                entries.push_back(dir_entry(name, random() % 2 ? std::optional<std::uint32_t>(0700) : std::nullopt));
            } else {
                // Content of up to 1499 bytes covers empty files, partly filled blocks and files
                // of up to three blocks. The letter depends on the entry, so content that ends up
                // under the wrong name is noticed.
                CreateEntry entry = file_entry(name, std::string(random() % 1500, static_cast<char>('a' + i)));
                entry.executable = random() % 2 == 0;
                entries.push_back(std::move(entry));
            }
        }
        const Bytes builtin = create_bytes(entries);
        CreationOptions libarchive_options;
        const Bytes via_libarchive = create_bytes(entries, libarchive_options);
        const auto expected = read_back(builtin);
        // The two writers are compared by what a reader gets out of them, not by their bytes,
        // because the same entries can be encoded in more than one valid way.
        EXPECT_EQ(read_back(via_libarchive), expected);
        SpanByteSource source(builtin);
        // Opens the built-in reader directly, without the choice that Reader::open makes, so that
        // the same bytes are also decoded by this path.
        auto stream_reader = Detail::ReaderFactory::open_builtin(source, ReadLimits{}).value();
        EXPECT_EQ(read_all(stream_reader).value(), expected);

        const fs::path path = dir / fmt::format("round-{}.tar", round);
        ZarnTest::write_file(path, builtin);
        const auto listing = ZarnTest::run_command({"tar", "-tvf", path.string()});
        ASSERT_EQ(listing.exit_code, 0);
        std::size_t line_count = 0;
        // tar prints one line per entry and the generated names hold no newline, so counting
        // newlines counts entries.
        for (const char ch : listing.output) line_count += ch == '\n';
        EXPECT_EQ(line_count, expected.size());
        for (const auto& entry : expected) {
            // tar shows a directory with its trailing slash, while the path from the reader has
            // none.
            const std::string name = entry.type == EntryType::Directory ? entry.path + "/" : entry.path;
            const std::string perms =
                entry.type == EntryType::Directory ? "drwx" : (entry.mode == 0755 ? "-rwxr-xr-x" : "-rw-r--r--");
            // The newline ties the match to the end of a listing line, so a name that merely
            // begins another name does not count as found.
            EXPECT_NE(listing.output.find(name + "\n"), std::string::npos) << name;
            EXPECT_NE(listing.output.find(perms), std::string::npos);
        }
    }
}

TEST(ArchiveCreate, LibarchiveWriterCompressesDeterministically) {
    Zarn::FileSystem::TempDir dir("archive_create_");
    const std::vector<CreateEntry> entries = {dir_entry("d"), file_entry("d/f", std::string(5000, 'z')),
                                              file_entry("x", "x", 0755)};
    for (const auto& [compression, tool] :
         {std::pair{Compression::Gzip, "gzip"}, std::pair{Compression::Zstd, "zstd"}}) {
        CreationOptions options;
        options.compression = compression;
        options.mtime = 123;
        const Bytes first = create_bytes(entries, options);
        if (compression == Compression::Gzip) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a gzip timestamp would now differ
            EXPECT_EQ(create_bytes(entries, options), first);
        }
        const fs::path path = dir / fmt::format("out.tar.{}", tool);
        ZarnTest::write_file(path, first);
        // Each tool tests its own format's integrity, so the compressed stream is checked
        // independently of the library that wrote it.
        EXPECT_EQ(ZarnTest::run_command({tool, "-t", "-q", path.string()}).exit_code, 0) << tool;
        // No compression is named when reading; the reader has to recognise it from the bytes. The
        // entries come back sorted as "d", "d/f" and "x", which the indexes below depend on.
        const auto entries_read = read_back(first);
        ASSERT_EQ(entries_read.size(), 3U);
        EXPECT_EQ(entries_read[1].data, std::string(5000, 'z'));
        EXPECT_EQ(entries_read[2].mode, 0755U);
    }
}

TEST(ArchiveCreate, SinkFailureIsReturnedAsItself) {
    struct RefusingSink final : ByteSink {
        Zarn::Result::Result<void> write(std::span<const std::uint8_t>) override {
            return Zarn::Result::failure(make_archive_error(Code::NoSpace, "test sink: full"));
        }
    };
    // Both writers must hand back the sink's own code and text. For libarchive the failure has to
    // pass through the library's write callback without turning into a general write error.
    for (const bool builtin : {true, false}) {
        RefusingSink sink;
        CreationOptions options;
        options.builtin_writer = builtin;
        EXPECT_TRUE(fails_with(create(sink, std::vector<CreateEntry>{file_entry("f", "x")}, options), Code::NoSpace,
                               "test sink: full"));
    }
}

TEST(ArchiveCreate, ValidationErrors) {
    Zarn::FileSystem::TempDir dir("archive_create_");
    ZarnTest::write_file(dir / "target", "t");
    fs::create_symlink(dir / "target", dir / "link");
    fs::create_directories(dir / "adir");

    auto with_source = [](const fs::path& source) {
        // The path is valid, so any refusal must come from the source file.
        CreateEntry entry;
        entry.path = "f";
        entry.source_file = source;
        return entry;
    };
    CreateEntry symlink_type = file_entry("s", "");
    symlink_type.type = EntryType::Symlink;
    CreationOptions small_total = builtin_options();
    // Each of the two 600-byte files is below 1000, but together they reach 1200, so it is the
    // running total that fails.
    small_total.limits.max_total_bytes = 1000;

    // Each case has one defect. The symlink source stops at the open, which does not follow links,
    // and so reports an I/O error. The directory and the device are refused as not being regular
    // files, a policy error. "d" and "d/" count as the same path.
    const struct {
        std::string label;
        std::vector<CreateEntry> entries;
        CreationOptions options;
        Code code;
        std::string message;
    } cases[] = {
        {"symlink type",
         {symlink_type},
         builtin_options(),
         Code::PolicyViolation,
         "Archive::create_archive: only regular files and directories are allowed"},
        {"symlink source",
         {with_source(dir / "link")},
         builtin_options(),
         Code::IoError,
         "Archive::create_archive: open source file (links disallowed): Too many levels of symbolic links"},
        {"directory source",
         {with_source(dir / "adir")},
         builtin_options(),
         Code::PolicyViolation,
         "Archive::create_archive: source_file is not a regular file"},
        {"device source",
         {with_source("/dev/null")},
         builtin_options(),
         Code::PolicyViolation,
         "Archive::create_archive: source_file is not a regular file"},
        {"total size",
         {file_entry("a", std::string(600, 'a')), file_entry("b", std::string(600, 'b'))},
         small_total,
         Code::LimitExceeded,
         "Archive::create_archive: content size exceeds limit"},
        {"duplicate directory",
         {dir_entry("d"), dir_entry("d/")},
         builtin_options(),
         Code::PolicyViolation,
         "Archive: duplicate entry path 'd'"},
        {"unsafe path",
         {file_entry("../x", "")},
         builtin_options(),
         Code::PolicyViolation,
         "Archive: unsafe path component in '../x'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        VectorByteSink sink(1 << 20);
        EXPECT_TRUE(fails_with(create(sink, c.entries, c.options), c.code, c.message));
        // An empty sink shows that validation finishes before the first byte goes out, even when
        // the bad entry is not the first.
        EXPECT_TRUE(sink.bytes().empty());
    }

    CreationOptions exact = builtin_options();
    // The limit is inclusive: a file of exactly 600 bytes passes a limit of 600.
    exact.limits.max_file_bytes = 600;
    VectorByteSink sink(1 << 20);
    EXPECT_TRUE(create(sink, std::vector<CreateEntry>{file_entry("a", std::string(600, 'a'))}, exact));
}

TEST(ArchiveCreate, FifoSourceIsRefusedWithoutWaitingForAWriter) {
    Zarn::FileSystem::TempDir dir("archive_create_");
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The child process keeps the alarm away from the test runner. Its checks use FORKED_CHECK
    // because a gtest failure recorded in the child would not reach the parent.
    const auto outcome = ZarnTest::run_forked([&] {
        ::alarm(20);  // a blocking open would end the child by SIGALRM instead of hanging the test
        CreateEntry entry;
        entry.path = "f";
        entry.source_file = fifo;
        VectorByteSink sink(1 << 20);
        const auto created = create(sink, std::vector<CreateEntry>{entry}, builtin_options());
        FORKED_CHECK(!created);
        FORKED_CHECK(created.error().message == "Archive::create_archive: source_file is not a regular file");
        return 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
}

TEST(ArchiveCreate, StopBeforeTheCall) {
    std::stop_source stop;
    stop.request_stop();
    for (const bool builtin : {true, false}) {
        CreationOptions options;
        options.builtin_writer = builtin;
        options.stop = stop.get_token();
        VectorByteSink sink(1 << 20);
        EXPECT_TRUE(fails_with(create(sink, std::vector<CreateEntry>{file_entry("f", "x")}, options), Code::Cancelled,
                               "Archive::create_archive: cancelled"));
        EXPECT_TRUE(sink.bytes().empty());
        // With no entries the call succeeds even though a stop was requested, and the archive is
        // just its end marker.
        EXPECT_TRUE(create(sink, std::vector<CreateEntry>{}, options));
    }
}

// A sink that changes the source file at its first write, after validation sized it.
struct ResizingSink final : ByteSink {
    fs::path source;
    std::uint64_t new_size = 0;
    bool done = false;
    Bytes bytes;
    Zarn::Result::Result<void> write(std::span<const std::uint8_t> data) override {
        if (!done) {
            // The change happens inside the first write, when the size has been fixed but content
            // is still to be copied. The flag keeps later writes from resizing again.
            fs::resize_file(source, new_size);
            done = true;
        }
        bytes.insert(bytes.end(), data.begin(), data.end());
        return {};
    }
};

// The writer gathers its output in a buffer: content smaller and larger than it, from memory and
// from files, lands in the sink exactly as the header, content and padding of each entry.
TEST(ArchiveCreate, BuiltinBytesAcrossTheWriteBuffer) {
    Zarn::FileSystem::TempDir dir("archive_create_");
    // The length is no multiple of 512 (it needs 31 bytes of padding), and every seventh byte
    // varies, so a chunk that is lost, repeated or out of place changes the result.
    std::string large_file(300001, 'f');
    for (std::size_t i = 0; i < large_file.size(); i += 7) large_file[i] = static_cast<char>('a' + i % 26);
    ZarnTest::write_file(dir / "source", large_file);
    std::vector<CreateEntry> entries = {file_entry("a", std::string(100, 'a')),
                                        file_entry("c", std::string(200000, 'c')), file_entry("d", "d"),
                                        file_entry("e", std::string(512, 'e'))};
    CreateEntry from_file;
    from_file.path = "b";
    from_file.source_file = dir / "source";
    // The file goes in as "b", between "a" and "c", so content from disk lies between entries from
    // memory and the list matches the sorted order of the expected bytes.
    entries.insert(entries.begin() + 1, from_file);
    CreationOptions options = builtin_options();
    options.mtime = 1700000000;

    Bytes expected;
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{{"a", std::string(100, 'a')},
                                                                                        {"b", large_file},
                                                                                        {"c", std::string(200000, 'c')},
                                                                                        {"d", "d"},
                                                                                        {"e", std::string(512, 'e')}}) {
        Detail::HeaderBlock block;
        Detail::build_ustar_header(block, name, '0', 0644, 0, 0, content.size(), 1700000000);
        expected.insert(expected.end(), block.begin(), block.end());
        expected.insert(expected.end(), content.begin(), content.end());
        // The buffer held whole blocks before this entry, so rounding up the total pads just this
        // content. For "a", 512 + 100 = 612 becomes 1024; the 512 bytes of "e" get no padding.
        expected.resize((expected.size() + 511) / 512 * 512, 0);
    }
    expected.resize(expected.size() + 1024, 0);
    EXPECT_EQ(create_bytes(entries, options), expected);
}

TEST(ArchiveCreate, SourceChangedAfterValidation) {
    Zarn::FileSystem::TempDir dir("archive_create_");
    const fs::path source = dir / "source";
    // Large enough that libarchive, which buffers its output, reaches the sink mid-copy.
    const std::string original(1 << 20, 's');
    for (const bool builtin : {true, false}) {
        ZarnTest::write_file(source, original);
        CreateEntry entry;
        entry.path = "f";
        entry.source_file = source;
        CreationOptions options;
        options.builtin_writer = builtin;

        ResizingSink shrinking;
        shrinking.source = source;
        // Validation saw 1 MiB, but after the first write 10 bytes are left. The size is already
        // promised in the header, so the writer has to fail and not fill the gap.
        shrinking.new_size = 10;
        EXPECT_TRUE(fails_with(create(shrinking, std::vector<CreateEntry>{entry}, options), Code::IoError,
                               "Archive::create_archive: source file shrunk or read failed"));

        // The shrinking run left a 10-byte file, so the full content must be restored before the
        // next one.
        ZarnTest::write_file(source, original);
        ResizingSink growing;
        growing.source = source;
        // The source doubles while it is copied. The archive must still hold the 1 MiB measured at
        // validation, as more bytes would not match the header.
        growing.new_size = 2 << 20;
        ASSERT_TRUE(create(growing, std::vector<CreateEntry>{entry}, options));
        const auto entries = read_back(growing.bytes);
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_EQ(entries[0].data, original);
    }
}

TEST(ArchiveCreate, TooManySourceFilesFailBeforeWriting) {
    Zarn::FileSystem::TempDir dir("archive_create_");
    std::vector<CreateEntry> entries;
    for (int i = 0; i < 64; ++i) {
        const fs::path source = dir / fmt::format("s{}", i);
        ZarnTest::write_file(source, "s");
        CreateEntry entry;
        entry.path = fmt::format("f{}", i);
        entry.source_file = source;
        entries.push_back(std::move(entry));
    }
    // The limit is lowered in a child because it applies to the whole process, and an unprivileged
    // process can't raise a hard limit again. The 64 sources were created before, in the parent.
    const auto outcome = ZarnTest::run_forked([&] {
        const rlimit limit{32, 32};
        FORKED_CHECK(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
        VectorByteSink sink(1 << 20);
        // With 32 descriptors for 64 sources the call fails on opening, before any output. It can
        // run out like this because the opened sources are held rather than closed one by one.
        const auto created = create(sink, entries, builtin_options());
        FORKED_CHECK(!created);
        FORKED_CHECK(created.error().code == static_cast<int>(Code::IoError));
        FORKED_CHECK(created.error().message ==
                     "Archive::create_archive: open source file (links disallowed): Too many open files");
        FORKED_CHECK(sink.bytes().empty());
        return 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
}

// Sorted, since directory iteration has no defined order. The path-form test uses it to show that
// no temporary file stays beside the output.
std::vector<std::string> directory_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ArchiveCreate, FailedPathFormLeavesTheOldFile) {
    Zarn::FileSystem::TempDir dir("archive_create_");
    const fs::path output = dir / "out.tar";
    ZarnTest::write_file(output, "previous archive");
    CreateEntry symlink_type = file_entry("s", "");
    symlink_type.type = EntryType::Symlink;
    EXPECT_FALSE(create(output, std::vector<CreateEntry>{symlink_type}, builtin_options()));
    EXPECT_EQ(ZarnTest::to_string(ZarnTest::read_file(output)), "previous archive");
    EXPECT_EQ(directory_names(dir.path()), std::vector<std::string>{"out.tar"});

    // Mid-write: the file-size limit stops the temporary file after its first blocks.
    const auto outcome = ZarnTest::run_forked([&] {
        // By default SIGXFSZ ends the process. Once it is ignored, a write past the limit fails
        // with EFBIG instead, which is the "File too large" looked for below.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        FORKED_CHECK(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
        for (const bool builtin : {true, false}) {
            CreationOptions options;
            options.builtin_writer = builtin;
            // 64 KiB of content against a 4096-byte limit makes the write fail with either writer.
            const auto created =
                create(output, std::vector<CreateEntry>{file_entry("big", std::string(64 << 10, 'b'))}, options);
            FORKED_CHECK(!created);
            FORKED_CHECK(created.error().message.find("File too large") != std::string::npos);
        }
        return 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
    // Checked in the parent after the child has ended, so it covers what both failed attempts left
    // on disk.
    EXPECT_EQ(ZarnTest::to_string(ZarnTest::read_file(output)), "previous archive");
    EXPECT_EQ(directory_names(dir.path()), std::vector<std::string>{"out.tar"});

    // The same path without a fault: the new archive takes the place of the old file, and again
    // nothing else is left in the directory.
    ASSERT_TRUE(create(output, std::vector<CreateEntry>{file_entry("f", "new")}, builtin_options()));
    EXPECT_EQ(read_back(ZarnTest::read_file(output)).at(0).data, "new");
    EXPECT_EQ(directory_names(dir.path()), std::vector<std::string>{"out.tar"});
}

}  // namespace
