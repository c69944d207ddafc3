// Private glue to libarchive.
#include "Archive/Libarchive.hpp"

#include <fmt/format.h>

namespace Zarn::Archive::Detail {

Result::Error make_libarchive_error(archive* handle, std::string_view context, ArchiveErrorCode code) {
    const char* text = handle != nullptr ? archive_error_string(handle) : nullptr;
    const std::string detail = text != nullptr ? sanitize_diagnostic_path(text) : std::string("unknown archive error");
    return make_archive_error(code, fmt::format("Archive: {}: {}", context, detail));
}

void enable_tar_decoding(archive* handle) noexcept {
    // A filter that this libarchive lacks shows up as a format failure at open.
    archive_read_support_filter_gzip(handle);
    archive_read_support_filter_zstd(handle);
    archive_read_support_filter_none(handle);
    archive_read_support_format_tar(handle);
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
