// Feeds the same uncompressed bytes to the Reader over libarchive and over the built-in
// stream: both must accept the same entries with the same sizes and data, or both fail.
// Inputs on which the two decoders are documented to differ are skipped (see is_excluded).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "Archive/ReaderFactory.hpp"
#include "Zarn/Archive/Reader.hpp"

namespace {

struct Outcome {
    bool ok = true;
    std::vector<std::string> entries;  // "path|type|size|data"
};

Outcome drain(Zarn::Result::Result<Zarn::Archive::Reader> opened) {
    Outcome outcome;
    if (!opened) {
        outcome.ok = false;
        return outcome;
    }
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
        auto entry = opened->next_entry();
        if (!entry) {
            outcome.ok = false;
            return outcome;
        }
        if (!*entry) return outcome;
        std::string data;
        if ((*entry)->type == Zarn::Archive::EntryType::File) {
            for (;;) {
                auto count = opened->read_chunk(buffer);
                if (!count) {
                    outcome.ok = false;
                    return outcome;
                }
                if (*count == 0) break;
                data.append(reinterpret_cast<const char*>(buffer.data()), *count);
            }
        }
        outcome.entries.push_back((*entry)->path + "|" + std::to_string(static_cast<int>((*entry)->type)) + "|" +
                                  std::to_string((*entry)->size) + "|" + data);
    }
}

// Where the decoders legitimately differ: empty input (the built-in stream reads it as an
// empty archive), compressed input, PAX 'g' headers (the stream scopes them to one entry),
// directories and hard links with a size in their header (below),
// Numeric fields written irregularly: a NUL before the digits (the stream skips it,
// libarchive reads 0) or a byte that is not an octal digit (the stream refuses the header,
// libarchive stops reading the number there).
bool has_irregular_number(const std::uint8_t* block) {
    for (const auto& [offset, width] :
         {std::pair<std::size_t, std::size_t>{100, 8}, {108, 8}, {116, 8}, {124, 12}, {136, 12}, {148, 8}}) {
        const std::uint8_t* field = block + offset;
        if ((field[0] & 0x80) != 0) continue;  // base-256
        std::size_t at = 0;
        while (at < width && (field[at] == ' ' || field[at] == 0)) {
            if (field[at] == 0 && std::any_of(field + at, field + width, [](std::uint8_t byte) { return byte != 0; }))
                return true;
            ++at;
        }
        for (; at < width && field[at] != 0 && field[at] != ' '; ++at) {
            if (field[at] < '0' || field[at] > '7') return true;
        }
    }
    return false;
}

// Offsets of the numeric fields the stream reads: mode, size, checksum.
constexpr std::size_t kFieldsTheStreamReads[] = {100, 124, 148};

// A negative base-256 number in a field the stream reads: the stream refuses the header,
// libarchive takes a mode's low bits.
bool has_negative_base256_field(const std::uint8_t* block) {
    return std::any_of(std::begin(kFieldsTheStreamReads), std::end(kFieldsTheStreamReads),
                       [block](std::size_t offset) { return (block[offset] & 0xc0) == 0xc0; });
}

// GNU headers ("ustar" and a space) keep times where ustar keeps the name prefix; the stream
// reads that area as a prefix for any "ustar" magic, libarchive only for POSIX ustar.
bool has_gnu_magic_with_prefix_bytes(const std::uint8_t* block) {
    if (std::memcmp(block + 257, "ustar ", 6) != 0) return false;
    for (std::size_t i = 345; i < 500; ++i) {
        if (block[i] != 0) return true;
    }
    return false;
}

// A directory or hard link whose header gives it a size: the stream discards that many bytes as
// its payload; libarchive reads none for a directory (a PAX size aside), nor for a hard link whose
// next block looks like a header.
bool is_sized_directory_or_link(const std::uint8_t* block) {
    const char flag = static_cast<char>(block[156]);
    if (flag != '5' && flag != '1') return false;
    return std::any_of(block + 124, block + 136,
                       [](std::uint8_t byte) { return byte != '0' && byte != ' ' && byte != 0; });
}

// Whether the path a header gives ends in '/'. An empty name after a name prefix joins into the
// prefix and a slash, so the prefix counts wherever the stream reads one (any "ustar" magic).
bool path_ends_in_slash(const std::uint8_t* block) {
    const auto* name = reinterpret_cast<const char*>(block);
    const std::size_t name_length = strnlen(name, 100);
    if (name_length > 0) return name[name_length - 1] == '/';
    return std::memcmp(block + 257, "ustar", 5) == 0 && block[345] != 0;
}

bool is_excluded(const std::uint8_t* data, std::size_t size) {
    if (size < 512) return true;
    if (data[0] == 0x1f || data[0] == 0x28 || data[0] == 0x42 || data[0] == 0xfd) return true;
    // A trailing partial block of zeros: libarchive ends there, the stream calls it truncated.
    const std::size_t tail = size % 512;
    if (tail != 0 && std::all_of(data + size - tail, data + size, [](std::uint8_t byte) { return byte == 0; }))
        return true;
    for (std::size_t offset = 0; offset + 512 <= size; offset += 512) {
        // Type flags outside the common set ('7' and unknown letters are regular files to
        // libarchive and special files to the stream; 'g' is scoped differently; GNU sparse
        // and volume headers are libarchive's alone).
        const char flag = static_cast<char>(data[offset + 156]);
        const bool common_flag = std::strchr("0123456xLK", flag) != nullptr;
        // A link name on a non-link header: libarchive ignores it, the Reader calls it a link.
        const bool stray_link_name = flag != '1' && flag != '2' && data[offset + 157] != 0;
        // A regular-file header whose path ends in '/': a directory to libarchive, a file (which
        // the path policy then refuses) to the stream unless it is a pre-POSIX header.
        const bool slash_file = (flag == '0' || flag == '\0') && path_ends_in_slash(data + offset);
        if (!common_flag || stray_link_name || slash_file || has_irregular_number(data + offset) ||
            has_negative_base256_field(data + offset) || has_gnu_magic_with_prefix_bytes(data + offset) ||
            is_sized_directory_or_link(data + offset)) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (is_excluded(data, size)) return 0;
    Zarn::Archive::ReadLimits limits;
    limits.max_entries = 64;
    limits.max_file_bytes = 1 << 20;
    limits.max_total_bytes = 4 << 20;
    limits.max_compressed_bytes = 1 << 20;
    limits.max_metadata_bytes = 64 << 10;
    Zarn::Archive::SpanByteSource libarchive_source({data, size});
    const Outcome libarchive = drain(Zarn::Archive::Reader::open(libarchive_source, limits));
    Zarn::Archive::SpanByteSource builtin_source({data, size});
    const Outcome builtin = drain(Zarn::Archive::Detail::ReaderFactory::open_builtin(builtin_source, limits));
    // Entries both accepted before either failed must agree; a failure of one must be a
    // failure of the other.
    const std::size_t common = std::min(libarchive.entries.size(), builtin.entries.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (libarchive.entries[i] != builtin.entries[i]) std::abort();
    }
    // Documented difference: libarchive refuses header oddities that the stream, as
    // specified, reads on (an extended header that no entry follows before the end, PAX
    // keys holding NUL or control bytes, ...). So a libarchive refusal may meet a stream that
    // goes on; a stream refusal of what libarchive accepts may not.
    if (!builtin.ok && libarchive.ok) std::abort();
    if (libarchive.ok && libarchive.entries.size() != builtin.entries.size()) std::abort();
    return 0;
}
