// Private glue to libarchive: owned handles, the tar decoding set-up, its error texts and
// the UTF-8 character set under which names are decoded.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <memory>
#include <string_view>

#include "Zarn/Archive/Error.hpp"

namespace Zarn::Archive::Detail {

struct ArchiveReadFree {
    void operator()(archive* handle) const noexcept { archive_read_free(handle); }
};
using ArchiveReadHandle = std::unique_ptr<archive, ArchiveReadFree>;

struct ArchiveWriteFree {
    void operator()(archive* handle) const noexcept { archive_write_free(handle); }
};
using ArchiveWriteHandle = std::unique_ptr<archive, ArchiveWriteFree>;

// "Archive: {context}: {libarchive's sanitised text}", no errno.
[[nodiscard]] Result::Error make_libarchive_error(archive* handle, std::string_view context, ArchiveErrorCode code);

// Enables the gzip, zstd and none filters and the tar format, the reader's only settings.
void enable_tar_decoding(archive* handle) noexcept;

// libarchive converts PAX names from UTF-8 to the calling thread's character set and warns
// when it cannot, which the reader treats as fatal. Decoding under a UTF-8 character set
// for the calling thread only keeps every valid UTF-8 name readable whatever the process
// locale is, and hands names out as their UTF-8 bytes.
class ScopedUtf8Locale {
public:
    ScopedUtf8Locale() noexcept;
    ~ScopedUtf8Locale();
    ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
    ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

private:
    locale_t previous_ = nullptr;
};

}  // namespace Zarn::Archive::Detail
