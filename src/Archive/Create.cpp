// Archive creation: validation and sorting, the libarchive writer, and the durable path form.
#include "Zarn/Archive/Create.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "Archive/BuiltinTarWriter.hpp"
#include "Archive/Libarchive.hpp"
#include "Zarn/Archive/Error.hpp"
#include "Zarn/Archive/PathPolicy.hpp"
#include "Zarn/System/FileSystemDetail.hpp"
#include "Zarn/System/OwnedFd.hpp"

namespace Zarn::Archive {
namespace {

// One accepted item between validation and writing; owns the source file's descriptor.
struct NormalizedCreate {
    std::string path;
    // Points into the caller's span of entries, which therefore has to outlive the records.
    const CreateEntry* entry = nullptr;
    // Stays 0 for a directory; for a file it is the exact content length that the tar header will
    // announce.
    std::uint64_t size = 0;
    // Set only for entries read from a source file; write_entry tests it to choose between the
    // descriptor and the in-memory bytes.
    System::OwnedFd fd;
};

Result::Error cancelled() {
    return make_archive_error(ArchiveErrorCode::Cancelled, "Archive::create_archive: cancelled");
}

// Opens a source file without following a final link and without waiting on a FIFO or a
// device, and refuses anything that is not a regular file.
Result::Result<void> open_source(const std::filesystem::path& source, NormalizedCreate& record) {
    const int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return Result::failure(make_errno_error(errno, "Archive::create_archive: open source file (links disallowed)"));
    // Ownership passes to the record before any check, so every later return leaves the descriptor
    // with an owner.
    record.fd = System::OwnedFd(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        record.fd = System::OwnedFd();
        return Result::failure(make_archive_error(ArchiveErrorCode::PolicyViolation,
                                                  "Archive::create_archive: source_file is not a regular file"));
    }
    // Regular files never block; clear the flag so reads behave as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Fixes the length at this moment: it is counted against the limits, written into the header
    // and then used as the number of bytes to copy.
    record.size = static_cast<std::uint64_t>(info.st_size);
    return {};
}

// Validates every entry, opens and sizes every source file, and sorts the result by path.
Result::Result<std::vector<NormalizedCreate>> normalize(std::span<const CreateEntry> entries,
                                                        const CreationOptions& options) {
    const ReadLimits& limits = options.limits;
    ZARN_TRY(limits.validate());
    // The count is checked before any source file is opened, so an oversized request costs no
    // descriptors.
    if (entries.size() > limits.max_entries) {
        return Result::failure(
            make_archive_error(ArchiveErrorCode::LimitExceeded, "Archive::create_archive: entry count exceeds limit"));
    }
    PathTracker tracker(limits.max_metadata_bytes);
    std::vector<NormalizedCreate> records;
    records.reserve(entries.size());
    std::uint64_t total = 0;
    for (const CreateEntry& entry : entries) {
        if (options.stop.stop_requested()) return Result::failure(cancelled());
        if (entry.type != EntryType::File && entry.type != EntryType::Directory) {
            return Result::failure(
                make_archive_error(ArchiveErrorCode::PolicyViolation,
                                   "Archive::create_archive: only regular files and directories are allowed"));
        }
        const bool is_directory = entry.type == EntryType::Directory;
        auto validated = ZARN_TRY(validate_archive_path(entry.path, is_directory, limits));
        // Refuses duplicate and conflicting paths, which also means that the sort below never
        // meets two equal keys.
        ZARN_TRY(tracker.record(validated, is_directory));
        NormalizedCreate record{std::move(validated.path), &entry, 0, {}};
        // Directories skip this block, so content set on such an entry is neither opened nor
        // counted.
        if (!is_directory) {
            // A source file takes precedence when the entry also carries bytes.
            if (entry.source_file) {
                ZARN_TRY(open_source(*entry.source_file, record));
            } else {
                record.size = entry.bytes.size();
            }
            // The running total never exceeds max_total_bytes, so the subtraction cannot wrap, and
            // no sum is formed that could overflow. With a total limit of 100 and 60 bytes already
            // accepted, a file of 50 is refused because 50 > 40.
            if (record.size > limits.max_file_bytes || record.size > limits.max_total_bytes - total) {
                return Result::failure(make_archive_error(ArchiveErrorCode::LimitExceeded,
                                                          "Archive::create_archive: content size exceeds limit"));
            }
            total += record.size;
        }
        records.push_back(std::move(record));
    }
    // Makes the order of the archive independent of the order the caller used. A directory also
    // comes before its contents, because "a" is a prefix of "a/b"; an unrelated "a-b" may fall
    // between them, since '-' sorts before '/'.
    std::sort(records.begin(), records.end(),
              [](const NormalizedCreate& a, const NormalizedCreate& b) { return a.path < b.path; });
    return records;
}

// Hands the records to the built-in tar writer as items. The content spans and descriptors in them
// are borrowed from the caller's entries and from the records, so both must stay alive until the
// call returns.
Result::Result<void> write_builtin(ByteSink& sink, const std::vector<NormalizedCreate>& records,
                                   const CreationOptions& options) {
    std::vector<Detail::BuiltinCreateItem> items;
    items.reserve(records.size());
    for (const NormalizedCreate& record : records) {
        const bool is_directory = record.entry->type == EntryType::Directory;
        items.push_back(
            {record.path, is_directory, creation_mode(*record.entry), record.size,
             is_directory ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(record.entry->bytes),
             record.fd.get()});
    }
    return Detail::write_builtin_tar(sink, items, options);
}

// State that reaches the write callback through libarchive's untyped client pointer. The callback
// can only return a number, so the sink's own error is parked here for check() to pick up.
struct WriterClient {
    ByteSink& sink;
    std::optional<Result::Error> sink_error;
};

// Passes one block of finished output to the sink. Success reports the whole length, because
// libarchive would treat a smaller count as a partial write and offer the remainder again.
la_ssize_t libarchive_write_cb(struct archive* handle, void* client_data, const void* buffer, size_t length) {
    auto& client = *static_cast<WriterClient*>(client_data);
    auto written = client.sink.write({static_cast<const std::uint8_t*>(buffer), length});
    if (!written) {
        client.sink_error = std::move(written).error();
        archive_set_error(handle, EIO, "sink write failed");
        return -1;
    }
    return static_cast<la_ssize_t>(length);
}

struct ArchiveEntryFree {
    void operator()(archive_entry* entry) const noexcept { archive_entry_free(entry); }
};

// Drives libarchive through one archive: configure, open, write each record, close. libarchive
// keeps the address of client_ from the open onwards, so the object must stay in place while the
// handle lives.
class LibarchiveWriter {
  public:
    LibarchiveWriter(ByteSink& sink, const CreationOptions& options) : client_{sink, std::nullopt}, options_(options) {}

    Result::Result<void> write(const std::vector<NormalizedCreate>& records) {
        handle_.reset(archive_write_new());
        if (!handle_)
            return Result::failure(
                make_archive_error(ArchiveErrorCode::IoError, "Archive::create_archive: cannot allocate writer"));
        // Filters and format have to be chosen before the archive is opened.
        ZARN_TRY(configure());
        ZARN_TRY(check(archive_write_open2(handle_.get(), &client_, nullptr, &libarchive_write_cb, nullptr, nullptr),
                       "open archive writer"));
        // One buffer of io_chunk_bytes serves all source files in turn.
        std::vector<std::uint8_t> buffer(options_.limits.io_chunk_bytes);
        for (const NormalizedCreate& record : records) {
            // Cancellation is polled between entries, so a request made during a large file takes
            // effect once that file is finished.
            if (options_.stop.stop_requested()) return Result::failure(cancelled());
            ZARN_TRY(write_entry(record, buffer));
        }
        // Closing writes the end-of-archive marker and flushes what the compressor still holds, so
        // a sink failure can first appear here and the status must not be dropped.
        return check(archive_write_close(handle_.get()), "close archive writer");
    }

  private:
    // Turns a libarchive status into a result. Anything other than ARCHIVE_OK fails, warnings
    // included, and a stored sink error wins over libarchive's text because it names the real
    // cause.
    Result::Result<void> check(int status, std::string_view context) {
        if (status == ARCHIVE_OK) return {};
        if (client_.sink_error) return Result::failure(*client_.sink_error);
        return Result::failure(Detail::make_libarchive_error(handle_.get(), context, ArchiveErrorCode::Corrupt));
    }

    Result::Result<void> configure() {
        archive* handle = handle_.get();
        switch (options_.compression) {
            case Compression::Zstd: ZARN_TRY(check(archive_write_add_filter_zstd(handle), "add zstd filter")); break;
            case Compression::Gzip:
                ZARN_TRY(check(archive_write_add_filter_gzip(handle), "add gzip filter"));
                // The gzip header normally carries the time of writing, which would make two runs
                // over the same input differ; a null value switches that option off.
                if (options_.deterministic) {
                    ZARN_TRY(check(archive_write_set_filter_option(handle, "gzip", "timestamp", nullptr),
                                   "disable gzip timestamp header"));
                }
                break;
            default: ZARN_TRY(check(archive_write_add_filter_none(handle), "add none filter")); break;
        }
        // This format writes plain ustar headers and adds pax extensions only for entries that
        // need them.
        ZARN_TRY(check(archive_write_set_format_pax_restricted(handle), "set pax_restricted"));
        // A value of 1 leaves the last output block unpadded, where libarchive might otherwise
        // fill it up to the full block size.
        return check(archive_write_set_bytes_in_last_block(handle, 1), "set bytes_in_last_block");
    }

    // Repeats until all data is taken, since libarchive may accept less than it was offered: if it
    // takes 4 of 10 bytes, the next call offers the other 6.
    Result::Result<void> write_data(std::span<const std::uint8_t> data) {
        while (!data.empty()) {
            const la_ssize_t accepted = archive_write_data(handle_.get(), data.data(), data.size());
            if (accepted < 0) return check(static_cast<int>(accepted), "write data");
            data = data.subspan(static_cast<std::size_t>(accepted));
        }
        return {};
    }

    // Writes one record in the order libarchive requires: header, then content, then the end of
    // the entry.
    Result::Result<void> write_entry(const NormalizedCreate& record, std::vector<std::uint8_t>& buffer) {
        const std::unique_ptr<archive_entry, ArchiveEntryFree> entry(archive_entry_new());
        if (!entry)
            return Result::failure(
                make_archive_error(ArchiveErrorCode::IoError, "Archive::create_archive: cannot allocate writer"));
        const bool is_directory = record.entry->type == EntryType::Directory;
        // Tar names a directory with a trailing slash, which the stored path lacks: "docs" is
        // written as "docs/".
        const std::string name = is_directory ? record.path + "/" : record.path;
        archive_entry_set_pathname(entry.get(), name.c_str());
        archive_entry_set_filetype(entry.get(), is_directory ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry.get(), creation_mode(*record.entry));
        // Replaces everything that could vary between machines or runs with values from the
        // options. A negative mtime becomes 0, and empty user and group names leave only the
        // numeric ids.
        if (options_.deterministic) {
            archive_entry_set_mtime(entry.get(), std::max<std::int64_t>(options_.mtime, 0), 0);
            archive_entry_set_uid(entry.get(), options_.uid);
            archive_entry_set_gid(entry.get(), options_.gid);
            archive_entry_set_uname(entry.get(), "");
            archive_entry_set_gname(entry.get(), "");
        }
        // Must precede the header call, because tar stores the size ahead of the content.
        if (!is_directory) archive_entry_set_size(entry.get(), static_cast<la_int64_t>(record.size));
        ZARN_TRY(check(archive_write_header(handle_.get(), entry.get()), "write header"));
        if (!is_directory) {
            if (record.fd.valid()) {
                ZARN_TRY(Detail::copy_exact(record.fd.get(), record.size, buffer,
                                            [&](std::span<const std::uint8_t> chunk) { return write_data(chunk); }));
            } else {
                ZARN_TRY(write_data(record.entry->bytes));
            }
        }
        // Completes the entry, including the padding of its content to tar's 512-byte blocks.
        return check(archive_write_finish_entry(handle_.get()), "finish entry");
    }

    // The callback works on this member, so it is declared before handle_ and outlives it.
    WriterClient client_;
    const CreationOptions& options_;
    // Destroyed before client_: freeing a writer that is still open after a failure also closes
    // it, and that can call the write callback once more.
    Detail::ArchiveWriteHandle handle_;
};

// The built-in writer is used only for uncompressed output and only when the options ask for it;
// every other combination goes through libarchive.
Result::Result<void> write_records(ByteSink& sink, const std::vector<NormalizedCreate>& records,
                                   const CreationOptions& options) {
    if (options.compression == Compression::None && options.builtin_writer)
        return write_builtin(sink, records, options);
    // libarchive interprets narrow path names in the current locale, so this guard has to live
    // until the write has ended.
    Detail::ScopedUtf8Locale utf8;
    LibarchiveWriter writer(sink, options);
    return writer.write(records);
}

// The temporary sibling that becomes `path` once complete.
std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
    // Staying in the target's directory keeps the later rename within one directory. "out/a.tar"
    // gives "out/.a.tar.zarn_tmp_" followed by 16 hexadecimal digits.
    return path.parent_path() /
           fmt::format(".{}.zarn_tmp_{:016x}", path.filename().string(), FileSystem::detail::next_temp_entropy());
}

Result::Error create_error(int error_number, const std::filesystem::path& path) {
    return make_errno_error(error_number, fmt::format("Archive: create '{}'", sanitize_diagnostic_path(path.native())));
}

Result::Result<void> fsync_parent(const std::filesystem::path& path) {
    // A bare file name has no parent path; its directory is the current one.
    const std::filesystem::path parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    System::OwnedFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || FileSystem::detail::fsync_eintr(dir.get()) != 0)
        return Result::failure(create_error(errno, path));
    return {};
}

}  // namespace

Result::Result<void> create_archive(ByteSink& sink, std::span<const CreateEntry> entries,
                                    const CreationOptions& options) {
    // All entries are validated before the sink sees a byte. A failure during writing, however,
    // leaves whatever the sink has already taken.
    const auto records = ZARN_TRY(normalize(entries, options));
    return write_records(sink, records, options);
}

Result::Result<void> create_archive(const std::filesystem::path& path, std::span<const CreateEntry> entries,
                                    const CreationOptions& options) {
    const auto records = ZARN_TRY(normalize(entries, options));
    const std::filesystem::path temporary = temporary_sibling(path);
    // O_EXCL makes an existing file of that name an error instead of overwriting it.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Result::failure(create_error(errno, path));
    FileByteSink sink = FileByteSink::adopt(fd);
    auto written = write_records(sink, records, options);
    // The content is synced before the rename, so the final name never refers to data that has not
    // been flushed.
    if (written) written = sink.sync_and_close();
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = Result::failure(create_error(errno, path));
    // Covers a failure in writing, syncing or renaming; the temporary file goes and whatever was
    // at `path` stays as it was.
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    // The rename is itself a change to the directory, and it is durable only once the directory is
    // synced. If this step fails, the call reports an error although the new archive is already in
    // place.
    return fsync_parent(path);
}

}  // namespace Zarn::Archive
