// The built-in tar stream decoder.
#include "Archive/BuiltinTarStream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "Zarn/Archive/Error.hpp"
#include "Zarn/Str/Str.hpp"

namespace Zarn::Archive::Detail {
namespace {

// Decodes an uncompressed tar archive in one forward pass over a byte source, turning 512-byte
// headers into entries and handing out file data on request. open() runs first and keeps the bytes
// it inspected, which read_exact_or_eof() delivers before asking the source for more. next_entry()
// gathers extension headers until an ordinary header arrives, then resolve_entry() merges them. A
// file entry stays active until read_entry_data() or skip_entry_data() has consumed its data and
// padding, and next_entry() refuses to run before that. Input and metadata budgets are shared by
// the whole stream, and failures travel back as Results.
constexpr std::uint64_t kBlock = 512;

Result::Error corrupt(std::string message) { return make_archive_error(ArchiveErrorCode::Corrupt, std::move(message)); }
Result::Error over_limit(std::string message) {
    return make_archive_error(ArchiveErrorCode::LimitExceeded, std::move(message));
}

// A NUL-terminated field of `width` bytes at `offset`, up to its first NUL.
std::string_view text_field(std::span<const std::uint8_t> block, std::size_t offset, std::size_t width) {
    const auto* start = reinterpret_cast<const char*>(block.data() + offset);
    return std::string_view(start, strnlen(start, width));
}

// Bytes that fill the last block: a size of 700 leaves 188 in its second block, so 324 follow. The
// outer modulo turns the 512 computed for an exact multiple such as 1024 into 0.
std::uint64_t padding_of(std::uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

}  // namespace

// Reads either encoding of a tar number. A set top bit in the first byte selects big-endian
// base-256; anything else is octal text, so "0000644" followed by a NUL gives 420. A blank or
// empty field counts as 0 rather than as an error.
Result::Result<std::uint64_t> parse_numeric_field(std::span<const std::uint8_t> field, std::string_view name) {
    if (!field.empty() && (field[0] & 0x80) != 0) {
        // Bit 6 of the first byte is the sign in base-256, and the results here are unsigned.
        if ((field[0] & 0x40) != 0)
            return Result::failure(corrupt(fmt::format("Archive: negative base-256 field '{}'", name)));
        // The marker and sign bits are masked off, leaving six value bits. Final bytes 0x02 0x00
        // after an otherwise zero value give 2 * 256 + 0 = 512.
        std::uint64_t value = field[0] & 0x3f;
        for (std::size_t i = 1; i < field.size(); ++i) {
            // Tested before the shift, because any bit in the top byte would be lost by moving the
            // value up eight places.
            if (value > (UINT64_MAX >> 8))
                return Result::failure(corrupt(fmt::format("Archive: overflowing field '{}'", name)));
            value = (value << 8) | field[i];
        }
        return value;
    }
    // Octal digits padded by NULs and spaces on the left and ended by the first NUL or space.
    const std::string_view text(reinterpret_cast<const char*>(field.data()), field.size());
    // The explicit length 2 is needed: built from the literal alone, the view would stop at its
    // leading NUL and be empty.
    constexpr std::string_view kPadding("\0 ", 2);
    const std::size_t first = std::min(text.find_first_not_of(kPadding), text.size());
    // Without a terminator find_first_of returns npos, and substr clamps the huge count to the end
    // of the field. A field of padding only has first equal to its size, which gives empty digits.
    const std::string_view digits = text.substr(first, text.find_first_of(kPadding, first) - first);
    if (digits.empty()) return std::uint64_t{0};
    const auto value = Str::parse_unsigned(digits, {.base = 8});
    if (!value) return Result::failure(corrupt(fmt::format("Archive: invalid octal character in '{}'", name)));
    return *value;
}

// Walks records of the form "length key=value\n", where the length counts the whole record
// including its own digits. In "14 path=a.txt\n" the space is at 2, the body starts at 3 and holds
// the 10 bytes "path=a.txt". A repeated key overwrites the earlier value, and keys other than
// path, linkpath and size are skipped. Values stored before a failing record stay in `values`.
Result::Result<void> parse_pax_records(std::string_view payload, PaxValues& values, std::uint64_t path_limit) {
    std::size_t start = 0;
    while (start < payload.size()) {
        const std::size_t space = payload.find(' ', start);
        if (space == std::string_view::npos) return Result::failure(corrupt("Archive: malformed PAX record length"));
        const auto length = Str::parse_unsigned(payload.substr(start, space - start));
        // A length of 0 would stall the loop, one beyond the remaining payload would read past it,
        // and one no larger than its own digit count would leave the separating space outside the
        // record.
        if (!length || *length == 0 || *length > payload.size() - start || space - start >= *length) {
            return Result::failure(corrupt("Archive: invalid PAX extended header record length"));
        }
        const std::string_view record = payload.substr(start, *length);
        const std::size_t body_start = space - start + 1;
        // Requiring body_start below the record size also keeps the subtraction for the body
        // length from wrapping.
        if (record.back() != '\n' || body_start >= record.size()) {
            return Result::failure(corrupt("Archive: PAX record missing trailing newline"));
        }
        const std::string_view body = record.substr(body_start, record.size() - body_start - 1);
        // Splitting at the first '=' lets a value contain further ones; newlines inside a value
        // are fine too, since the length delimits the record.
        const std::size_t equals = body.find('=');
        if (equals == std::string_view::npos) return Result::failure(corrupt("Archive: PAX record missing '='"));
        const std::string_view key = body.substr(0, equals);
        const std::string_view value = body.substr(equals + 1);
        if (key == "path" || key == "linkpath") {
            // One byte more than the limit is accepted here: with a limit of 4096, 4097 bytes pass
            // and 4098 fail.
            if (value.size() > path_limit + 1) {
                return Result::failure(over_limit(fmt::format("Archive: PAX {} exceeds configured limit", key)));
            }
            (key == "path" ? values.path : values.linkpath) = std::string(value);
        } else if (key == "size") {
            const auto size = Str::parse_unsigned(value);
            if (!size) return Result::failure(corrupt("Archive: invalid PAX size field"));
            values.size = *size;
        }
        start += *length;
    }
    return {};
}

// Cancellation is tested first, so it is the error reported when the deadline has passed as well.
// A reading equal to the deadline already counts as expired, and without a deadline the clock is
// not consulted.
Result::Result<void> check_reader_stop_deadline(const std::stop_token& stop, const Deadline& deadline,
                                                const Time::MonotonicClock& clock) {
    if (stop.stop_requested()) {
        return Result::failure(make_archive_error(ArchiveErrorCode::Cancelled, "Archive::Reader: operation cancelled"));
    }
    if (deadline && clock.now() >= *deadline) {
        return Result::failure(
            make_archive_error(ArchiveErrorCode::DeadlineExceeded, "Archive::Reader: deadline expired"));
    }
    return {};
}

BuiltinTarStream::BuiltinTarStream(ByteSource& source, const ReadLimits& limits, std::stop_token stop,
                                   Deadline deadline, const Time::MonotonicClock& clock)
    : source_(source), limits_(limits), stop_(std::move(stop)), deadline_(deadline), clock_(clock) {}

// Makes a single read of at most one block, so a short first read is accepted and completed later
// by read_exact_or_eof(). The bytes stay in lookahead_ because the source is only read forwards
// and they belong to the first header.
Result::Result<void> BuiltinTarStream::open() {
    ZARN_TRY(check_reader_stop_deadline(stop_, deadline_, clock_));
    lookahead_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limits_.io_chunk_bytes, kBlock)));
    const std::size_t count = ZARN_TRY(source_.read(lookahead_));
    lookahead_.resize(count);
    lookahead_offset_ = 0;
    // Establishes that compressed_bytes_ does not exceed its limit, which the subtraction in
    // read_exact_or_eof() relies on.
    if (count > limits_.max_compressed_bytes) {
        return Result::failure(over_limit("Archive::Reader: input exceeds compressed limit"));
    }
    compressed_bytes_ = count;
    // Empty input is an archive without entries, not an error.
    if (count == 0) {
        finished_ = true;
        return {};
    }
    // The leading bytes 1f 8b mark gzip. Catching them here gives a precise error instead of a
    // checksum mismatch on the first header.
    if (count >= 2 && lookahead_[0] == 0x1f && lookahead_[1] == 0x8b) {
        return Result::failure(make_archive_error(ArchiveErrorCode::UnsupportedFormat,
                                                  "Archive::Reader: gzip archives require LibArchive backend"));
    }
    // The zstd frame magic, tested for the same reason.
    if (count >= 4 && lookahead_[0] == 0x28 && lookahead_[1] == 0xb5 && lookahead_[2] == 0x2f &&
        lookahead_[3] == 0xfd) {
        return Result::failure(make_archive_error(ArchiveErrorCode::UnsupportedFormat,
                                                  "Archive::Reader: zstd archives require LibArchive backend"));
    }
    return {};
}

// Fills the buffer across as many source reads as it takes. A result smaller than the buffer
// therefore means that the source ended, which lets next_entry() tell a clean end (0 bytes) from a
// truncated header.
Result::Result<std::size_t> BuiltinTarStream::read_exact_or_eof(std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    if (lookahead_offset_ < lookahead_.size()) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), lookahead_.size() - lookahead_offset_));
        std::memcpy(buffer.data(), lookahead_.data() + lookahead_offset_, count);
        // The offset moves on because a small request may take only part of the kept bytes; the
        // rest serve the next call.
        lookahead_offset_ += count;
        filled = count;
        if (lookahead_offset_ == lookahead_.size()) {
            lookahead_.clear();
            lookahead_offset_ = 0;
        }
    }
    while (filled < buffer.size()) {
        // Checked before each source read, so a long transfer can be stopped between reads. A
        // request met entirely from the lookahead skips this check.
        ZARN_TRY(check_reader_stop_deadline(stop_, deadline_, clock_));
        const std::size_t count = ZARN_TRY(source_.read(buffer.subspan(filled)));
        if (count == 0) break;
        // Comparing with the remaining budget avoids an overflow that adding count first could
        // cause.
        if (count > limits_.max_compressed_bytes - compressed_bytes_) {
            return Result::failure(over_limit("Archive::Reader: compressed input exceeds limit"));
        }
        compressed_bytes_ += count;
        filled += count;
    }
    return filled;
}

// For places where the format promises more bytes: any shortfall, even 0 bytes at the end of
// input, becomes Corrupt.
Result::Result<void> BuiltinTarStream::read_exact_required(std::span<std::uint8_t> buffer, const char* what) {
    const std::size_t count = ZARN_TRY(read_exact_or_eof(buffer));
    if (count < buffer.size())
        return Result::failure(corrupt(fmt::format("Archive::Reader: unexpected EOF while reading {}", what)));
    return {};
}

// Skips by reading, so discarded bytes still count towards the input limit and remain subject to
// cancellation and the deadline.
Result::Result<void> BuiltinTarStream::discard_bytes(std::uint64_t count, const char* what) {
    std::array<std::uint8_t, 4096> scratch;
    while (count > 0) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, scratch.size()));
        ZARN_TRY(read_exact_required(std::span(scratch).first(piece), what));
        count -= piece;
    }
    return {};
}

Result::Result<void> BuiltinTarStream::finish_active_entry_padding() {
    // Saved before the reset, since the padding depends on the full entry size. Clearing the state
    // first means no entry stays active even if reading the padding fails.
    const std::uint64_t size = entry_size_;
    entry_active_ = false;
    entry_size_ = 0;
    entry_remaining_ = 0;
    return discard_bytes(padding_of(size), "tar entry block padding");
}

Result::Result<std::string> BuiltinTarStream::read_extended_payload(std::uint64_t size) {
    // Checked before the string is allocated, so a header claiming a huge size cannot cause a huge
    // allocation. The budget covers all extended headers of the stream together, not each one
    // separately.
    if (size > limits_.max_metadata_bytes - metadata_bytes_) {
        return Result::failure(over_limit("Archive::Reader: tar extended header exceeds metadata limit"));
    }
    metadata_bytes_ += size;
    std::string payload(static_cast<std::size_t>(size), '\0');
    if (size > 0) {
        ZARN_TRY(read_exact_required({reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()},
                                     "extended tar header"));
        ZARN_TRY(discard_bytes(padding_of(size), "extended header padding"));
    }
    return payload;
}

// Returns the next entry, or an empty optional at the end of the archive and on each call after
// that. The loop is needed because one entry may be preceded by several PAX or GNU headers that
// describe it.
Result::Result<std::optional<BuiltinTarEntry>> BuiltinTarStream::next_entry() {
    if (finished_) return std::optional<BuiltinTarEntry>();
    if (entry_active_) {
        return Result::failure(make_archive_error(ArchiveErrorCode::InvalidState,
                                                  "Archive::Reader: active entry must be drained or skipped"));
    }
    PaxValues local;
    PaxValues global;
    std::string long_name;
    std::string long_link;
    for (;;) {
        Block header;
        const std::size_t count = ZARN_TRY(read_exact_or_eof(header));
        if (count == 0) {
            finished_ = true;
            return std::optional<BuiltinTarEntry>();
        }
        if (count < kBlock) return Result::failure(corrupt("Archive::Reader: truncated tar header block"));
        // The first all-zero block ends the archive; nothing behind it is read.
        if (std::all_of(header.begin(), header.end(), [](std::uint8_t byte) { return byte == 0; })) {
            finished_ = true;
            return std::optional<BuiltinTarEntry>();
        }
        const std::span<const std::uint8_t> block(header);
        const std::uint64_t stored = ZARN_TRY(parse_numeric_field(block.subspan(148, 8), "chksum"));
        std::uint64_t unsigned_sum = 0;
        std::int64_t signed_sum = 0;
        for (std::size_t i = 0; i < kBlock; ++i) {
            // The checksum is defined with its own eight bytes taken as spaces, so they add 8 * 32
            // = 256 to the sum.
            const std::uint8_t byte = i >= 148 && i < 156 ? ' ' : header[i];
            unsigned_sum += byte;
            signed_sum += static_cast<std::int8_t>(byte);
        }
        // Either sum is accepted because some historical tar writers added the bytes as signed
        // values. They differ only for bytes above 127: 0xE9 adds 233 to one and -23 to the other.
        if (stored != unsigned_sum && static_cast<std::int64_t>(stored) != signed_sum) {
            return Result::failure(corrupt("Archive::Reader: tar header checksum mismatch"));
        }
        const std::uint64_t mode = ZARN_TRY(parse_numeric_field(block.subspan(100, 8), "mode"));
        const std::uint64_t size = ZARN_TRY(parse_numeric_field(block.subspan(124, 12), "size"));
        const char typeflag = static_cast<char>(header[156]);
        if (typeflag == 'x' || typeflag == 'g') {
            const std::string payload = ZARN_TRY(read_extended_payload(size));
            ZARN_TRY(parse_pax_records(payload, typeflag == 'x' ? local : global, limits_.max_path_bytes));
            continue;
        }
        if (typeflag == 'L' || typeflag == 'K') {
            // The payload is the long path (L) or link target (K) of the entry that follows.
            // Trailing NULs are stripped before the length test, so the terminator does not count
            // against the limit.
            std::string payload = ZARN_TRY(read_extended_payload(size));
            while (!payload.empty() && payload.back() == '\0') payload.pop_back();
            if (payload.size() > limits_.max_path_bytes + 1) {
                return Result::failure(over_limit("Archive::Reader: GNU long name exceeds limit"));
            }
            (typeflag == 'L' ? long_name : long_link) = std::move(payload);
            continue;
        }
        // The mask keeps the permission, set-id and sticky bits: a stored 0100644 becomes 0644.
        return ZARN_TRY(
            resolve_entry(header, size, static_cast<std::uint32_t>(mode & 07777), local, global, long_name, long_link));
    }
}

// Picks each attribute from the most specific source: the local PAX value, then the GNU long name
// or link, then the global PAX value, then the header field. Only regular files leave their data
// for the caller; other entries have any payload consumed before this returns.
Result::Result<BuiltinTarEntry> BuiltinTarStream::resolve_entry(const Block& header, std::uint64_t header_size,
                                                                std::uint32_t mode, const PaxValues& local,
                                                                const PaxValues& global, const std::string& long_name,
                                                                const std::string& long_link) {
    const std::span<const std::uint8_t> block(header);
    const std::string_view magic = text_field(block, 257, 6);
    // Testing only the first five characters accepts both the POSIX magic, ended by a NUL, and the
    // GNU one, which continues with a space.
    const bool is_ustar = magic.size() >= 5 && magic.starts_with("ustar");
    BuiltinTarEntry entry;
    entry.mode = mode;
    if (!local.path.empty()) {
        entry.path = local.path;
    } else if (!long_name.empty()) {
        entry.path = long_name;
    } else if (!global.path.empty()) {
        entry.path = global.path;
    } else {
        const std::string_view name = text_field(block, 0, 100);
        // Long ustar paths are split over two fields: prefix "usr/lib" and name "a.so" give
        // "usr/lib/a.so". Without the magic those bytes have no such meaning and are ignored.
        const std::string_view prefix = is_ustar ? text_field(block, 345, 155) : std::string_view();
        entry.path = prefix.empty() ? std::string(name) : fmt::format("{}/{}", prefix, name);
    }
    for (const std::string_view candidate : {std::string_view(local.linkpath), std::string_view(long_link),
                                             std::string_view(global.linkpath), text_field(block, 157, 100)}) {
        if (!candidate.empty()) {
            entry.link_target = std::string(candidate);
            break;
        }
    }
    // The PAX sizes are optionals, so an explicit size of 0 overrides the header too.
    const std::uint64_t data_size = local.size ? *local.size : global.size ? *global.size : header_size;
    const char typeflag = static_cast<char>(header[156]);
    // Archives older than ustar have no directory type and mark one by a trailing slash, as in
    // "docs/".
    const bool old_style_directory =
        typeflag == '\0' && !is_ustar && data_size == 0 && !entry.path.empty() && entry.path.back() == '/';
    if ((typeflag == '0' || typeflag == '\0') && !old_style_directory) {
        entry.type = EntryType::File;
        entry.size = data_size;
        entry_active_ = true;
        entry_size_ = data_size;
        entry_remaining_ = data_size;
        return entry;
    }
    switch (typeflag) {
        case '1': entry.type = EntryType::Hardlink; break;
        case '2': entry.type = EntryType::Symlink; break;
        case '5':
        // A NUL type reaches this switch only as an old-style directory; the test above has
        // already returned the others as files.
        case '\0': entry.type = EntryType::Directory; break;
        default: entry.type = EntryType::Special; break;
    }
    entry_active_ = false;
    entry_size_ = 0;
    entry_remaining_ = 0;
    // Consumed at once, so next_entry() can be called again without draining an entry that offers
    // no data.
    if (data_size > 0) {
        // A payload that cannot be rounded up runs past any input and ends as a truncation.
        const std::uint64_t padded =
            data_size > UINT64_MAX - (kBlock - 1) ? UINT64_MAX : data_size + padding_of(data_size);
        ZARN_TRY(discard_bytes(padded, "non-regular entry payload"));
    }
    return entry;
}

// Copies up to a buffer of file data. A result of 0 means no active entry, the end of an empty
// file, or an empty buffer while data remains, so callers need a non-empty buffer to recognise the
// end.
Result::Result<std::size_t> BuiltinTarStream::read_entry_data(std::span<std::uint8_t> buffer) {
    if (!entry_active_) return 0;
    // Reached for a file of size 0, which stays active until it is read or skipped once.
    if (entry_remaining_ == 0) {
        ZARN_TRY(finish_active_entry_padding());
        return 0;
    }
    if (buffer.empty()) return 0;
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), entry_remaining_));
    ZARN_TRY(read_exact_required(buffer.first(count), "tar entry data"));
    entry_remaining_ -= count;
    // The padding is consumed together with the last data byte, so next_entry() may follow
    // directly without another read that returns 0. Truncated padding makes this call fail
    // although the data was already copied.
    if (entry_remaining_ == 0) ZARN_TRY(finish_active_entry_padding());
    return count;
}

// Returns the data bytes skipped, without the padding. With 100 of 700 bytes already read it
// discards 600, then the 324 bytes of padding derived from the full size, and returns 600.
Result::Result<std::uint64_t> BuiltinTarStream::skip_entry_data() {
    if (!entry_active_) return std::uint64_t{0};
    const std::uint64_t remaining = std::exchange(entry_remaining_, 0);
    if (remaining > 0) ZARN_TRY(discard_bytes(remaining, "tar entry data"));
    ZARN_TRY(finish_active_entry_padding());
    return remaining;
}

}  // namespace Zarn::Archive::Detail
