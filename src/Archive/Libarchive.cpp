// Private glue to libarchive.
#include "Archive/Libarchive.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace Zarn::Archive::Detail {

Result::Error make_libarchive_error(archive* handle, std::string_view context, ArchiveErrorCode code) {
    const char* text = handle != nullptr ? archive_error_string(handle) : nullptr;
    const std::string detail = text != nullptr ? sanitize_diagnostic_path(text) : std::string("unknown archive error");
    return make_archive_error(code, fmt::format("Archive: {}: {}", context, detail));
}

Compression sniff_compression(std::span<const std::uint8_t> head) noexcept {
    if (head.size() >= 2 && head[0] == 0x1f && head[1] == 0x8b) return Compression::Gzip;
    if (head.size() >= 4 && head[0] == 0x28 && head[1] == 0xb5 && head[2] == 0x2f && head[3] == 0xfd) {
        return Compression::Zstd;
    }
    return Compression::None;
}

void enable_tar_decoding(archive* handle, Compression layer) noexcept {
    // Appending a filter turns bidding off; with none appended and none supported, libarchive
    // reads the stream as it comes.
    if (layer == Compression::Gzip) archive_read_append_filter(handle, ARCHIVE_FILTER_GZIP);
    if (layer == Compression::Zstd) archive_read_append_filter(handle, ARCHIVE_FILTER_ZSTD);
    archive_read_support_format_tar(handle);
}

Result::Result<Compression> SniffedSource::sniff(std::size_t chunk_bytes) {
    constexpr std::size_t kLongestMagic = 4;
    std::vector<std::uint8_t> piece(std::max(chunk_bytes, kLongestMagic));
    while (head_.size() < kLongestMagic) {
        const std::size_t got = ZARN_TRY(inner_.read(piece));
        if (got == 0) break;
        head_.insert(head_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return sniff_compression(head_);
}

Result::Result<std::size_t> SniffedSource::read(std::span<std::uint8_t> out) {
    if (head_given_ == head_.size()) return inner_.read(out);
    const std::size_t count = std::min(out.size(), head_.size() - head_given_);
    std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(head_given_), count, out.begin());
    head_given_ += count;
    if (head_given_ == head_.size()) {
        head_ = {};  // handed out whole: its memory goes back
        head_given_ = 0;
    }
    return count;
}

namespace {

locale_t utf8_locale() noexcept {
    // Made once and kept for the life of the process; uselocale only borrows it.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

ScopedUtf8Locale::ScopedUtf8Locale() noexcept {
    if (const locale_t locale = utf8_locale(); locale != static_cast<locale_t>(nullptr)) previous_ = uselocale(locale);
}

ScopedUtf8Locale::~ScopedUtf8Locale() {
    if (previous_ != static_cast<locale_t>(nullptr)) uselocale(previous_);
}

}  // namespace Zarn::Archive::Detail
