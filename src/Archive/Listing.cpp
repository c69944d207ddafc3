// Strict and forensic archive listings.
#include "Zarn/Archive/Listing.hpp"

#include <cerrno>
#include <optional>

#include "Archive/Libarchive.hpp"
#include "Zarn/Archive/Error.hpp"
#include "Zarn/Archive/PathPolicy.hpp"
#include "Zarn/Archive/Reader.hpp"

namespace Zarn::Archive {
namespace {

// Lists an archive's entries in one of two modes. The strict mode lets Reader decide and fails as
// a whole at its first refusal, while the forensic mode drives libarchive itself and keeps a
// refused entry in the list with a note saying why. There, bytes go through the sniffed source and
// the read callback to libarchive, and each header is then classified against one path tracker
// shared by the whole archive. Unreadable data or an exceeded listing limit still ends the
// forensic mode with an error and no partial list.
constexpr std::uint64_t kEntryCharge = 64;

Result::Result<std::vector<EntryInfo>> list_strict(ByteSource& source, const ReadLimits& limits) {
    auto reader = ZARN_TRY(Reader::open(source, limits));
    std::vector<EntryInfo> entries;
    while (auto entry = ZARN_TRY(reader.next_entry())) {
        if (entry->type == EntryType::File) ZARN_TRY(reader.skip_entry());
        entries.push_back(std::move(*entry));
    }
    return entries;
}

// Shared by the read callback and the listing loop. The callback can hand libarchive only an errno
// and a text, so the original error waits in pending, and the loop returns it in preference to
// libarchive's own.
struct ForensicReadContext {
    ByteSource& source;
    ReadLimits limits;
    std::vector<std::uint8_t> buffer;
    std::uint64_t compressed_bytes = 0;
    std::optional<Result::Error> pending;
};

la_ssize_t forensic_read_cb(archive* handle, void* client_data, const void** buffer) {
    auto& context = *static_cast<ForensicReadContext*>(client_data);
    auto count = context.source.read(context.buffer);
    if (!count) {
        context.pending = std::move(count).error();
        archive_set_error(handle, EIO, "read error");
        return -1;
    }
    // Subtracting keeps the test free of overflow, since compressed_bytes never passes the limit.
    // With a limit of 100 and 90 bytes counted, a read of 10 passes and one of 11 fails.
    if (*count > context.limits.max_compressed_bytes - context.compressed_bytes) {
        context.pending =
            make_archive_error(ArchiveErrorCode::LimitExceeded, "Archive::list_entries: compressed limit exceeded");
        archive_set_error(handle, EFBIG, "compressed limit exceeded");
        return -1;
    }
    context.compressed_bytes += *count;
    *buffer = context.buffer.data();
    return static_cast<la_ssize_t>(*count);
}

// Fills the verdict of an entry that is neither a link nor a special file.
void classify_plain_entry(archive_entry* entry, const char* raw_name, const ReadLimits& limits, PathTracker& tracker,
                          EntryInfo& info) {
    const bool is_directory = archive_entry_filetype(entry) == AE_IFDIR;
    const auto perm = static_cast<std::uint32_t>(archive_entry_perm(entry));
    const la_int64_t size = archive_entry_size(entry);
    info.type = is_directory ? EntryType::Directory : EntryType::File;
    info.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    info.mode = is_directory ? 0755 : normalized_file_mode(perm);
    info.executable = !is_directory && has_execute_bit(perm);
    auto validated = validate_archive_path(raw_name != nullptr ? raw_name : "", is_directory, limits);
    if (!validated) {
        info.accepted = false;
        info.note = std::move(validated).error().message;
        return;
    }
    // Only plain entries with a valid path get this far, so a refused link does not reserve its
    // name. A refusal by the tracker, even for its budget, marks just this entry.
    if (auto recorded = tracker.record(*validated, is_directory); !recorded) {
        info.accepted = false;
        info.note = std::move(recorded).error().message;
        return;
    }
    // The tracker has read the path by now, so it can be moved out. It replaces the sanitised
    // display name, which refused entries keep: directory 'a/b/' is listed as 'a/b'.
    info.path = std::move(validated->path);
}

EntryInfo classify_entry(archive_entry* entry, std::string display_name, const ReadLimits& limits,
                         PathTracker& tracker) {
    EntryInfo info;
    info.path = std::move(display_name);
    const auto type = archive_entry_filetype(entry);
    // Link targets are tested before the file type because a tar hardlink can be reported as a
    // regular file and would otherwise be classified as one.
    if (archive_entry_hardlink(entry) != nullptr) {
        info.type = EntryType::Hardlink;
        info.accepted = false;
        info.note = "hardlink disallowed";
    } else if (archive_entry_symlink(entry) != nullptr || type == AE_IFLNK) {
        info.type = EntryType::Symlink;
        info.accepted = false;
        info.note = "symlink disallowed";
    } else if (type != AE_IFREG && type != AE_IFDIR) {
        info.type = EntryType::Special;
        info.accepted = false;
        info.note = "special file disallowed";
    } else {
        classify_plain_entry(entry, archive_entry_pathname(entry), limits, tracker, info);
    }
    return info;
}

Result::Result<std::vector<EntryInfo>> list_forensic(ByteSource& source, const ReadLimits& limits) {
    Detail::SniffedSource sniffed(source);
    const Detail::Compression layer = ZARN_TRY(sniffed.sniff(limits.io_chunk_bytes));
    // Reads from the sniffed source, not the original, so the bytes taken for sniffing still reach
    // libarchive and count towards the compressed limit.
    ForensicReadContext context{sniffed, limits, std::vector<std::uint8_t>(limits.io_chunk_bytes), 0, std::nullopt};
    Detail::ScopedUtf8Locale utf8;
    // Declared after the context and the locale, so it is freed first, while both still exist.
    Detail::ArchiveReadHandle handle(archive_read_new());
    if (!handle)
        return Result::failure(
            make_archive_error(ArchiveErrorCode::IoError, "Archive::list_entries: cannot allocate reader"));
    Detail::enable_tar_decoding(handle.get(), layer);
    if (archive_read_open2(handle.get(), &context, nullptr, &forensic_read_cb, nullptr, nullptr) != ARCHIVE_OK) {
        if (context.pending) return Result::failure(*context.pending);
        return Result::failure(
            Detail::make_libarchive_error(handle.get(), "forensic open", ArchiveErrorCode::UnsupportedFormat));
    }

    PathTracker tracker(limits.max_metadata_bytes);
    std::uint64_t metadata = 0;
    std::vector<EntryInfo> entries;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(handle.get(), &entry);
        if (status == ARCHIVE_EOF) return entries;
        // Warnings end the listing too, since anything but ARCHIVE_OK counts as a failure.
        if (status != ARCHIVE_OK) {
            if (context.pending) return Result::failure(*context.pending);
            return Result::failure(
                Detail::make_libarchive_error(handle.get(), "forensic header", ArchiveErrorCode::Corrupt));
        }
        if (entries.size() >= limits.max_entries) {
            return Result::failure(make_archive_error(ArchiveErrorCode::LimitExceeded,
                                                      "Archive::list_entries: entry count exceeds limit"));
        }
        const char* raw_name = archive_entry_pathname(entry);
        std::string display_name =
            raw_name != nullptr && *raw_name != '\0' ? sanitize_diagnostic_path(raw_name) : std::string("<missing>");
        // The name and a flat 64 bytes are charged, so 'a/b' costs 67. This count is separate from
        // the tracker's, which also charges for parent directories, so the tracker can refuse
        // entries while the listing still has room.
        const std::uint64_t charge = display_name.size() + kEntryCharge;
        if (charge > limits.max_metadata_bytes || metadata > limits.max_metadata_bytes - charge) {
            return Result::failure(
                make_archive_error(ArchiveErrorCode::LimitExceeded, "Archive::list_entries: metadata limit exceeded"));
        }
        entries.push_back(classify_entry(entry, std::move(display_name), limits, tracker));
        // A failure while skipping stays in the context and surfaces at the next header.
        (void)archive_read_data_skip(handle.get());
        metadata += charge;
    }
}

}  // namespace

Result::Result<std::vector<EntryInfo>> list_entries(ByteSource& source, ReadLimits limits, bool forensic) {
    // Checked before either mode starts, as the code above takes the limits as given.
    ZARN_TRY(limits.validate());
    return forensic ? list_forensic(source, limits) : list_strict(source, limits);
}

Result::Result<std::vector<EntryInfo>> list_entries(const std::filesystem::path& path, ReadLimits limits,
                                                    bool forensic) {
    auto source = ZARN_TRY(FileByteSource::open(path));
    return list_entries(source, limits, forensic);
}

}  // namespace Zarn::Archive
