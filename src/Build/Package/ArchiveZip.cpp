// Stored ZIP archives: local records, central directory and end record built in memory, then one
// durable atomic write.
#include "Zarn/Build/Package/ArchiveZip.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/System/ReadFile.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Package {

namespace {

// put32 writes the low byte first, so this value appears in the file as the bytes 50 4b 03 04.
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint16_t kVersionMadeBy = 0x031E;  // Unix, format 3.0
// The day is in bits 0 to 4, the month in bits 5 to 8 and the years since 1980 above them: 1 + (1
// << 5) = 0x21. A fixed date keeps source file times out of the archive.
constexpr std::uint16_t kDosDate = 0x0021;        // 1980-01-01
constexpr std::uint16_t kDosTime = 0;
// These three sizes must agree with what the append functions write, because the 4 GiB check
// relies on them. Here it is 4 bytes of signature and 26 of shared fields.
constexpr std::uint64_t kLocalHeaderBytes = 30;
constexpr std::uint64_t kCentralHeaderBytes = 46;
constexpr std::uint64_t kEndRecordBytes = 22;
constexpr std::uint64_t kArchiveBound = 1ULL << 32;  // offsets and sizes are 32-bit

// Builds the table for the bit-reflected CRC-32 that ZIP uses. Entry i is the remainder of the
// single byte i, so crc32 can take a byte per step instead of a bit.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) value = (value & 1U) != 0 ? 0xEDB88320U ^ (value >> 1) : value >> 1;
        table[i] = value;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

// The register starts with all bits set and is inverted at the end, so empty input gives 0.
std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const char byte : bytes) crc = kCrcTable[(crc ^ static_cast<unsigned char>(byte)) & 0xFFU] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFU;
}

// Writes the low byte first whatever the host's byte order: 0x0021 becomes 21 00. Higher bits are
// cut without notice, so callers must check ranges beforehand.
void put16(std::string& out, std::uint64_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint64_t value) {
    put16(out, value & 0xFFFF);
    put16(out, (value >> 16) & 0xFFFF);
}

// `name` is a view into the caller's spec, so the specs must outlive the records. `offset` is
// where the member's local header starts in the archive.
struct CentralRecord {
    std::string_view name;
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
    std::uint32_t mode = 0;
};

// The fields that the local and the central header share, from "version needed" to the extra
// field's length.
void append_shared_fields(std::string& out, const CentralRecord& record) {
    put16(out, kVersionNeeded);
    put16(out, 0);  // flags
    put16(out, 0);  // stored
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, record.crc);
    // Written twice, as compressed and uncompressed size, which are equal for stored data.
    put32(out, record.size);
    put32(out, record.size);
    put16(out, record.name.size());
    put16(out, 0);  // extra field
}

// The data follows the name directly. The record's offset must be taken before this call, since
// the call makes `out` grow.
void append_local(std::string& out, const CentralRecord& record, std::string_view data) {
    put32(out, kLocalSignature);
    append_shared_fields(out, record);
    out += record.name;
    out += data;
}

void append_central(std::string& out, const CentralRecord& record) {
    put32(out, kCentralSignature);
    put16(out, kVersionMadeBy);
    append_shared_fields(out, record);
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    // The upper 16 bits hold the Unix mode, which readers interpret through the "made by" value
    // above. Mode 0755 is 0x1ED and is written as 0x01ED0000.
    put32(out, static_cast<std::uint64_t>(record.mode & 0777U) << 16);
    put32(out, record.offset);
    out += record.name;
}

void append_end(std::string& out, std::uint64_t members, std::uint64_t central_bytes, std::uint64_t central_offset) {
    put32(out, kEndSignature);
    put16(out, 0);  // this disk
    put16(out, 0);  // disk of the central directory
    // The count appears once for this disk and once for the whole archive; with a single disk the
    // two are equal.
    put16(out, members);
    put16(out, members);
    put32(out, central_bytes);
    put32(out, central_offset);
    put16(out, 0);  // comment
}

Result::Error bound_error(std::string message) {
    return System::make_system_error(System::SystemErrorCode::LimitExceeded, std::move(message));
}

// The bounds that need no file contents; returns the central directory's size.
Result::Result<std::uint64_t> check_member_bounds(const std::vector<ArchiveEntrySpec>& specs) {
    if (specs.size() > kMaxZipMembers) {
        return Result::failure(bound_error(
            fmt::format("create_stored_zip: {} members exceed the format's limit ({})", specs.size(), kMaxZipMembers)));
    }
    std::uint64_t central_bytes = 0;
    for (std::size_t index = 0; index < specs.size(); ++index) {
        const std::size_t name_bytes = specs[index].archive_path.size();
        if (name_bytes > kMaxZipNameBytes) {
            return Result::failure(
                bound_error(fmt::format("create_stored_zip: member {} name ({} bytes) exceeds the format's limit ({})",
                                        index, name_bytes, kMaxZipNameBytes)));
        }
        // Names of 5 and 10 bytes give 51 + 56 = 107. Knowing this sum before any file is read
        // lets the size check run while members are still being added.
        central_bytes += kCentralHeaderBytes + name_bytes;
    }
    return central_bytes;
}

}  // namespace

// Members keep the order of `specs`. The output is not touched until the whole archive is in
// memory, so an unreadable file or an exceeded bound leaves it as it was. Without specs, the
// result is just the 22-byte end record.
Result::Result<void> create_stored_zip(const std::filesystem::path& output,
                                       const std::vector<ArchiveEntrySpec>& specs) {
    const std::uint64_t central_bytes = ZARN_TRY(check_member_bounds(specs));
    std::vector<CentralRecord> records;
    records.reserve(specs.size());
    std::string local;
    for (const ArchiveEntrySpec& spec : specs) {
        const std::string data =
            ZARN_TRY(FileSystem::read_file_bounded(spec.source_path, {.max_bytes = kMaxZipMemberBytes}));
        const std::uint64_t grown = local.size() + kLocalHeaderBytes + spec.archive_path.size() + data.size();
        // Counts the central directory and end record that are still to come. Passing this check
        // also makes the 32-bit casts below lossless, so it must stay ahead of them.
        if (grown + central_bytes + kEndRecordBytes >= kArchiveBound) {
            return Result::failure(
                bound_error("create_stored_zip: archive would reach 4 GiB, beyond the format's limit"));
        }
        // `local.size()` is the offset because this member is not appended yet. The first gets 0;
        // with a 5-byte name and 100 bytes of data, the second gets 30 + 5 + 100 = 135.
        const CentralRecord record{spec.archive_path, crc32(data), static_cast<std::uint32_t>(data.size()),
                                   static_cast<std::uint32_t>(local.size()), spec.mode};
        append_local(local, record, data);
        records.push_back(record);
    }
    std::string central;
    central.reserve(central_bytes);
    for (const CentralRecord& record : records) append_central(central, record);
    std::string end;
    // `local.size()` is the central directory's offset just until `central` is appended to
    // `local`, so the end record has to be built first.
    append_end(end, records.size(), central.size(), local.size());

    local += central;
    local += end;
    return Platform::atomic_write_file(output, local, true, 0644);
}

}  // namespace Zarn::Build::Package
