// Tests of stored ZIP archives: exact record bytes, order and modes, the member read bound,
// the format's count and name bounds, and acceptance by unzip and zipinfo.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Zarn/Build/Package/ArchiveZip.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"
#include "support/TarFixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Build::Package;

// Assembles four little-endian bytes, starting at the highest so that each shift makes room for
// the next lower one: C2 41 24 35 becomes 0x352441C2. The cast to unsigned char matters where
// plain char is signed, since a byte such as 0xC2 would otherwise be sign-extended and set every
// higher bit. Nothing checks the range, so offset + 3 must lie inside the string.
std::uint32_t le32(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]);
    return value;
}

// Joins two little-endian bytes, so 1E 03 reads as 0x031E. The result is 32 bits wide, which lets
// the loop below add it to offsets without a 16-bit wrap.
std::uint32_t le16(const std::string& bytes, std::size_t offset) {
    return static_cast<unsigned char>(bytes[offset]) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + 1])) << 8);
}

class BuildPackageZip : public ::testing::Test {
  protected:
    // Puts sources under "in", apart from the archives the tests write. The file name need not
    // match the member name: the first test stores the file "a" as "a.txt".
    fs::path make_file(const std::string& name, std::string_view content) {
        const fs::path path = dir_ / "in" / name;
        fs::create_directories(path.parent_path());
        ZarnTest::write_text(path, content);
        return path;
    }

    std::string read(const fs::path& path) { return ZarnTest::to_string(ZarnTest::read_file(path)); }

    // Must stay declared before dir_, whose initializer calls scratch_.path(); members are
    // initialized in declaration order.
    ZarnTest::ScratchDir scratch_{"package_zip_"};
    fs::path dir_ = fs::canonical(scratch_.path());
};

TEST_F(BuildPackageZip, OneMemberRecordLayout) {
    const fs::path output = dir_ / "out" / "one.zip";
    // Nothing here creates "out", so the call has to make the parent directory itself. The mode
    // carries the regular-file type bits on purpose, and the check on the central header expects
    // them to be gone.
    ASSERT_TRUE(create_stored_zip(output, {{"a.txt", make_file("a", "abc"), 0100644}}).has_value());
    const std::string zip = read(output);
    // The local record takes 30 + 5 (name) + 3 (data) = 38 bytes, the central header 46 + 5 = 51,
    // the end record 22, which makes 111. This is an ASSERT because the reads below index the
    // string by fixed offsets.
    ASSERT_EQ(zip.size(), 111U);
    // Local record.
    EXPECT_EQ(zip.substr(0, 4), "PK\x03\x04");
    EXPECT_EQ(le16(zip, 4), 20U);
    EXPECT_EQ(le16(zip, 10), 0U);
    // A DOS date packs the day in the low five bits and the month above them, so 0x0021 is day 1,
    // month 1, year 0 counted from 1980. The source was written just now, so its own time must not
    // leak into the archive.
    EXPECT_EQ(le16(zip, 12), 0x0021U);
    EXPECT_EQ(le32(zip, 14), 0x352441C2U);
    // Stored members are not compressed, so the packed and the plain size are the same 3 bytes.
    EXPECT_EQ(le32(zip, 18), 3U);
    EXPECT_EQ(le32(zip, 22), 3U);
    EXPECT_EQ(le16(zip, 26), 5U);
    EXPECT_EQ(zip.substr(30, 8), "a.txtabc");
    // Central directory header.
    EXPECT_EQ(zip.substr(38, 4), "PK\x01\x02");
    // The high byte 3 marks a Unix host and the low byte 0x1E is 30, which zipinfo prints below as
    // "3.0 unx". The host decides how readers take the mode in the external attributes.
    EXPECT_EQ(le16(zip, 38 + 4), 0x031EU);
    EXPECT_EQ(le32(zip, 38 + 16), 0x352441C2U);
    EXPECT_EQ(le32(zip, 38 + 24), 3U);
    // A Unix mode sits in the upper 16 bits of the external attributes.
    EXPECT_EQ(le32(zip, 38 + 38), 0644U << 16);
    EXPECT_EQ(le32(zip, 38 + 42), 0U);
    EXPECT_EQ(zip.substr(38 + 46, 5), "a.txt");
    // End record.
    EXPECT_EQ(zip.substr(89, 4), "PK\x05\x06");
    EXPECT_EQ(le16(zip, 89 + 8), 1U);
    EXPECT_EQ(le16(zip, 89 + 10), 1U);
    // Size and start of the central directory: 51 bytes from offset 38, which ends at 89 where the
    // end record begins.
    EXPECT_EQ(le32(zip, 89 + 12), 51U);
    EXPECT_EQ(le32(zip, 89 + 16), 38U);
    EXPECT_EQ(fs::status(output).permissions(), static_cast<fs::perms>(0644));

    // Programs that share no code with the writer must accept the bytes too; -t makes unzip check
    // the member data against its CRC.
    EXPECT_EQ(ZarnTest::run_command({"unzip", "-tq", output.string()}).exit_code, 0);
    const auto info = ZarnTest::run_command({"zipinfo", output.string()});
    EXPECT_EQ(info.exit_code, 0) << info.output;
    // Only permission bits are stored, so the listing shows no file type.
    EXPECT_NE(info.output.find("rw-r--r--  3.0 unx        3 b- stor 80-Jan-01 00:00 a.txt"), std::string::npos)
        << info.output;
}

TEST_F(BuildPackageZip, EmptyListIsTheEndRecordAlone) {
    ASSERT_TRUE(create_stored_zip(dir_ / "empty.zip", {}).has_value());
    // Both strings get explicit lengths, and 4 + 18 gives the 22 bytes of an end record whose
    // counts, size, offset and comment length are zero.
    EXPECT_EQ(read(dir_ / "empty.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST_F(BuildPackageZip, MembersKeepOrderNamesAndModes) {
    const fs::path empty = make_file("empty", "");
    const fs::path tool = make_file("tool", "#!/bin/sh\n");
    const fs::path output = dir_ / "many.zip";
    // "z/tool" comes before "a", so sorting would show, and "a" appears twice, so dropping or
    // refusing duplicates would show too.
    ASSERT_TRUE(
        create_stored_zip(output, {{"z/tool", tool, 0755}, {"a", empty, 0600}, {"a", empty, 0100644}}).has_value());
    const std::string zip = read(output);
    // With no archive comment the end record is exactly the last 22 bytes, and its field at 16
    // holds the start of the central directory.
    const std::uint32_t central = le32(zip, zip.size() - 22 + 16);
    EXPECT_EQ(le16(zip, zip.size() - 22 + 10), 3U);
    // The empty member: CRC 0, sizes 0.
    const std::size_t second_local = 30 + 6 + 10;
    EXPECT_EQ(zip.substr(second_local + 30, 1), "a");
    EXPECT_EQ(le32(zip, second_local + 14), 0U);
    EXPECT_EQ(le32(zip, second_local + 18), 0U);
    std::vector<std::string> names;
    std::vector<std::uint32_t> modes;
    std::vector<std::uint32_t> offsets;
    // Steps from header to header by 46 plus the name length at +28. This holds only while headers
    // carry no extra field or comment.
    for (std::size_t at = central; names.size() < 3; at += 46 + le16(zip, at + 28)) {
        names.push_back(zip.substr(at + 46, le16(zip, at + 28)));
        modes.push_back(le32(zip, at + 38) >> 16);
        offsets.push_back(le32(zip, at + 42));
        EXPECT_EQ(le16(zip, at + 14), 0x0021U);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"z/tool", "a", "a"}));
    EXPECT_EQ(modes, (std::vector<std::uint32_t>{0755, 0600, 0644}));
    // The second record is 30 + 1 + 0 = 31 bytes long, so the third starts at 46 + 31 = 77.
    EXPECT_EQ(offsets, (std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(second_local),
                                                   static_cast<std::uint32_t>(second_local + 31)}));
}

TEST_F(BuildPackageZip, MemberReadBound) {
    const fs::path at_limit = dir_ / "in" / "at_limit";
    const fs::path over = dir_ / "in" / "over";
    make_file("at_limit", std::string(kMaxZipMemberBytes, 'x'));
    make_file("over", std::string(kMaxZipMemberBytes + 1, 'x'));
    ASSERT_TRUE(create_stored_zip(dir_ / "ok.zip", {{"big", at_limit, 0644}}).has_value());
    // The limit itself is still accepted. Around the data stand a 30-byte header and a 46-byte
    // header, each with the 3-byte name "big", and the 22-byte end record: 104 bytes in all.
    EXPECT_EQ(fs::file_size(dir_ / "ok.zip"), kMaxZipMemberBytes + 30 + 3 + 46 + 3 + 22);
    EXPECT_EQ(ZarnTest::run_command({"unzip", "-tq", (dir_ / "ok.zip").string()}).exit_code, 0);

    struct Case {
        const char* label;
        fs::path source;
        int code;
        // Left empty where only domain and code are compared.
        std::string message;
    };
    const Case cases[] = {
        {"one byte over", over, 14,
         fmt::format("FileSystem::read_file: '{}' (16777217 bytes) exceeds limit (16777216)", over.string())},
        {"a directory", dir_ / "in", 1, ""},
        {"missing", dir_ / "in" / "missing", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The first member is valid, so the failure comes from the second one, and even then no
        // archive may remain at the output path.
        auto written = create_stored_zip(dir_ / "refused.zip", {{"first", at_limit, 0644}, {"m", c.source, 0644}});
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().domain, Zarn::Result::kSystemDomain);
        EXPECT_EQ(written.error().code, c.code) << written.error().message;
        if (!c.message.empty()) {
            EXPECT_EQ(written.error().message, c.message);
        }
        EXPECT_FALSE(fs::exists(dir_ / "refused.zip"));
    }
}

TEST_F(BuildPackageZip, FormatBoundsAreRefusedBeforeWriting) {
    const fs::path empty = make_file("empty", "");
    const fs::path output = dir_ / "bounds.zip";
    // Marker content: if a refused call touched the file, the later comparison with "earlier"
    // would fail.
    ZarnTest::write_text(output, "earlier");

    // Every entry shares one name and one empty source, which reaches the count limit without
    // needing 65535 files.
    std::vector<ArchiveEntrySpec> members(kMaxZipMembers, ArchiveEntrySpec{"e", empty, 0644});
    ASSERT_TRUE(create_stored_zip(output, members).has_value());
    EXPECT_EQ(le16(read(output), fs::file_size(output) - 22 + 8), 65535U);
    // The successful call replaced the marker, so it is written again before the refusals.
    ZarnTest::write_text(output, "earlier");

    // One more than a 16-bit count can hold; 65536 would wrap to 0 in the end record.
    members.push_back(ArchiveEntrySpec{"e", empty, 0644});
    const std::vector<ArchiveEntrySpec> long_name{{std::string(kMaxZipNameBytes + 1, 'n'), empty, 0644}};
    struct Case {
        const char* label;
        const std::vector<ArchiveEntrySpec>* specs;
        std::string message;
    };
    const Case cases[] = {
        {"65536 members", &members, "create_stored_zip: 65536 members exceed the format's limit (65535)"},
        {"65536-byte name", &long_name,
         "create_stored_zip: member 0 name (65536 bytes) exceeds the format's limit (65535)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto written = create_stored_zip(output, *c.specs);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().domain, Zarn::Result::kSystemDomain);
        EXPECT_EQ(written.error().code, 14);
        EXPECT_EQ(written.error().message, c.message);
        EXPECT_EQ(read(output), "earlier");
    }
    // The longest name that fits its 16-bit length field passes, so the bound is inclusive like
    // the member count.
    const std::vector<ArchiveEntrySpec> longest_name{{std::string(kMaxZipNameBytes, 'n'), empty, 0644}};
    EXPECT_TRUE(create_stored_zip(output, longest_name).has_value());
}

}  // namespace
