// The strict streaming reader over libarchive.
#include "Zarn/Archive/Reader.hpp"

#include <cerrno>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "Archive/BuiltinTarStream.hpp"
#include "Archive/Libarchive.hpp"
#include "Archive/ReaderFactory.hpp"
#include "Zarn/Archive/Error.hpp"
#include "Zarn/Archive/PathPolicy.hpp"

namespace Zarn::Archive {

namespace {

// What the decoder says about one header, before the policy looks at it.
struct DecodedHeader {
    std::string pathname;  // empty when the archive gives none
    bool is_link = false;
    bool is_directory = false;
    bool is_regular = false;
    // Kept apart from `size`, which is then set to 0, because a plain cast would turn -1 into
    // 2^64-1. admit() refuses such a file as corrupt instead of taking it for an empty one.
    bool negative_size = false;
    std::uint64_t size = 0;
    std::uint32_t perm = 0;
};

Result::Error reader_error(ArchiveErrorCode code, std::string_view message) {
    return make_archive_error(code, std::string(message));
}

Result::Error invalid_state() {
    return reader_error(ArchiveErrorCode::InvalidState, "Archive::Reader: reader is moved-from or failed");
}

}  // namespace

// Lives on the heap behind Reader's unique_ptr, so its address survives a move of the Reader;
// libarchive holds that address as callback data. Both decoders fill the same DecodedHeader and
// share the flags and counters below.
struct Reader::Impl {
    // Set only by open_file(). Being declared first, it is destroyed last, after the decoder and
    // streams that refer to the source.
    std::unique_ptr<FileByteSource> owned_source;
    ByteSource& source;
    // `source` with its first bytes read ahead to name the compression; libarchive reads through it.
    Detail::SniffedSource sniffed;
    ReadLimits limits;
    std::stop_token stop;
    Deadline deadline;
    const Time::MonotonicClock& clock;
    Detail::ArchiveReadHandle decoder;
    // libarchive gets a pointer into this buffer and uses the bytes until its next read callback,
    // so the buffer must not be resized while the decoder is open.
    std::vector<std::uint8_t> input_buffer;
    // Carries the exact error out of the C callback, which can itself only return -1.
    std::optional<Result::Error> pending_error;
    // The built-in decoder, used instead of libarchive only when a Detail factory attached it.
    std::unique_ptr<Detail::BuiltinTarStream> builtin_stream;
    bool use_builtin = false;
    PathTracker tracker;
    // True from the admission of a regular file until read_chunk() gets an empty read from the
    // decoder. Directories do not set it.
    bool entry_active = false;
    // Once set, next_entry() keeps answering none without calling the decoder again.
    bool finished = false;
    bool failed = false;
    std::uint64_t entries_seen = 0;
    std::uint64_t entry_bytes_read = 0;
    std::uint64_t total_decompressed = 0;
    // Counted by the callback when libarchive decodes, and copied from builtin_stream otherwise.
    std::uint64_t total_compressed = 0;

    Impl(ByteSource& source_in, const ReadLimits& limits_in, std::stop_token stop_in, Deadline deadline_in,
         const Time::MonotonicClock& clock_in)
        : source(source_in),
          sniffed(source_in),
          limits(limits_in),
          stop(std::move(stop_in)),
          deadline(deadline_in),
          clock(clock_in),
          input_buffer(limits_in.io_chunk_bytes),
          tracker(limits_in.max_metadata_bytes) {}

    [[nodiscard]] Result::Result<void> check_stop_deadline() const {
        return Detail::check_reader_stop_deadline(stop, deadline, clock);
    }

    // Poisons the reader with `error`.
    [[nodiscard]] std::unexpected<Result::Error> fail(Result::Error error) {
        // From here on next_entry(), read_chunk() and skip_entry() answer InvalidState; the real
        // cause is returned only by the call that failed.
        failed = true;
        return Result::failure(std::move(error));
    }

    // The callback's stored error explains a libarchive failure better than libarchive can.
    [[nodiscard]] Result::Error decoder_error(std::string_view context, ArchiveErrorCode code) {
        if (pending_error) return *pending_error;
        return Detail::make_libarchive_error(decoder.get(), context, code);
    }

    // Hands libarchive the next block: a positive count with *buffer set, 0 for the end of input,
    // or -1 after storing the cause in pending_error. The stop token and deadline are checked here
    // as well as in the public methods, because a single header or data call may pull in many
    // blocks.
    static la_ssize_t libarchive_read_cb(struct archive* handle, void* client_data, const void** buffer) {
        auto& self = *static_cast<Impl*>(client_data);
        if (auto checked = self.check_stop_deadline(); !checked) {
            self.pending_error = std::move(checked).error();
            archive_set_error(handle, ECANCELED, "cancelled or timed out");
            return -1;
        }
        auto count = self.sniffed.read(self.input_buffer);
        if (!count) {
            self.pending_error = std::move(count).error();
            archive_set_error(handle, EIO, "source read failed");
            return -1;
        }
        // Subtracting from the limit avoids a sum that could wrap. With a limit of 100 and 90
        // already counted, a block of 10 passes and one of 11 is refused, so the total never
        // passes the limit and the subtraction cannot go below zero.
        if (*count > self.limits.max_compressed_bytes - self.total_compressed) {
            self.pending_error =
                reader_error(ArchiveErrorCode::LimitExceeded, "Archive::Reader: compressed input exceeds limit");
            archive_set_error(handle, EFBIG, "compressed input exceeds limit");
            return -1;
        }
        self.total_compressed += *count;
        *buffer = self.input_buffer.data();
        return static_cast<la_ssize_t>(*count);
    }

    // The sniff comes first because its result selects what enable_tar_decoding() turns on.
    // Opening already runs the read callback, so a stop, a source error or the compressed limit
    // can surface here, before the first header is asked for.
    [[nodiscard]] Result::Result<void> open_decoder() {
        const Detail::Compression layer = ZARN_TRY(sniffed.sniff(limits.io_chunk_bytes));
        // Read now: the decoder takes the head bytes away as it opens.
        const auto zstd_window =
            layer == Detail::Compression::Zstd ? Detail::zstd_window_bytes(sniffed.head()) : std::nullopt;
        Detail::ScopedUtf8Locale utf8;
        decoder.reset(archive_read_new());
        if (!decoder)
            return Result::failure(
                reader_error(ArchiveErrorCode::IoError, "Archive::Reader: cannot allocate libarchive reader"));
        Detail::enable_tar_decoding(decoder.get(), layer);
        // The null arguments are the open, skip and close callbacks. Without a skip callback
        // libarchive reads through the data it passes over, so those bytes count toward
        // max_compressed_bytes too.
        if (archive_read_open2(decoder.get(), this, nullptr, &libarchive_read_cb, nullptr, nullptr) != ARCHIVE_OK) {
            // The zstd decoder refuses a window over its limit in terms that read as an unknown format.
            if (!pending_error && zstd_window && *zstd_window > Detail::kMaxZstdWindowBytes) {
                return Result::failure(reader_error(ArchiveErrorCode::LimitExceeded,
                                                    "Archive::Reader: zstd window exceeds 128 MiB limit"));
            }
            // UnsupportedFormat applies only when the callback stored nothing; a stop, a source
            // failure or an exceeded limit keeps its own code.
            return Result::failure(decoder_error("open archive", ArchiveErrorCode::UnsupportedFormat));
        }
        return {};
    }

    // The decoder's next header, or none at the end of the archive.
    [[nodiscard]] Result::Result<std::optional<DecodedHeader>> decode_header() {
        if (use_builtin) return decode_builtin_header();
        // libarchive converts header names by the current locale, so this guard has to stay in
        // scope until the name has been copied out.
        Detail::ScopedUtf8Locale utf8;
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(decoder.get(), &entry);
        if (status == ARCHIVE_EOF) return std::optional<DecodedHeader>();
        // Warnings are refusals too: a header libarchive had to guess at is not trusted.
        if (status != ARCHIVE_OK) return Result::failure(decoder_error("read header", ArchiveErrorCode::Corrupt));
        DecodedHeader header;
        // The name is null when the entry has none or it cannot be converted; the string then
        // stays empty and admit() refuses the entry.
        if (const char* name = archive_entry_pathname(entry); name != nullptr) header.pathname = name;
        // The link targets are asked for directly, because a hard link's file type can read as
        // that of a regular file.
        header.is_link = archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
        const auto type = archive_entry_filetype(entry);
        header.is_directory = type == AE_IFDIR;
        header.is_regular = type == AE_IFREG;
        const la_int64_t size = archive_entry_size(entry);
        header.negative_size = size < 0;
        header.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
        header.perm = static_cast<std::uint32_t>(archive_entry_perm(entry));
        return std::optional<DecodedHeader>(std::move(header));
    }

    // Translates the built-in stream's entry into the form decode_header() gives, so that admit()
    // applies one policy to both decoders. negative_size keeps its default of false here.
    [[nodiscard]] Result::Result<std::optional<DecodedHeader>> decode_builtin_header() {
        auto entry = builtin_stream->next_entry();
        // Copied before the error check, so the count is up to date even when the call failed.
        total_compressed = builtin_stream->compressed_bytes();
        if (!entry) return Result::failure(std::move(entry).error());
        if (!*entry) return std::optional<DecodedHeader>();
        Detail::BuiltinTarEntry& raw = **entry;
        DecodedHeader header;
        header.pathname = std::move(raw.path);
        // An entry that carries a link target counts as a link whatever its type says.
        header.is_link = raw.type == EntryType::Symlink || raw.type == EntryType::Hardlink || !raw.link_target.empty();
        header.is_directory = raw.type == EntryType::Directory;
        header.is_regular = raw.type == EntryType::File;
        header.size = raw.size;
        header.perm = raw.mode;
        return std::optional<DecodedHeader>(std::move(header));
    }

    // At most out.size() bytes of the current entry's data; 0 at its end.
    [[nodiscard]] Result::Result<std::size_t> decode_data(std::span<std::uint8_t> out) {
        if (use_builtin) {
            auto count = builtin_stream->read_entry_data(out);
            total_compressed = builtin_stream->compressed_bytes();
            return count;
        }
        Detail::ScopedUtf8Locale utf8;
        // Holes in a sparse file come back as zeros, so they count toward the decompressed limits
        // like stored bytes.
        const la_ssize_t count = archive_read_data(decoder.get(), out.data(), out.size());
        // libarchive's warning status is negative as well, so a warning ends the read just as an
        // error does.
        if (count < 0) return Result::failure(decoder_error("read entry data", ArchiveErrorCode::Corrupt));
        return static_cast<std::size_t>(count);
    }

    // The policy and the limits applied to one decoded header.
    [[nodiscard]] Result::Result<EntryInfo> admit(const DecodedHeader& header) {
        // With max_entries of 3, three headers get past this test and the fourth is refused.
        // Directories count like files.
        if (entries_seen >= limits.max_entries) {
            return Result::failure(
                reader_error(ArchiveErrorCode::LimitExceeded, "Archive::Reader: entry count exceeds limit"));
        }
        // Counted before the policy checks, so entries_seen() includes an entry that is refused
        // below.
        ++entries_seen;
        if (header.pathname.empty()) {
            return Result::failure(
                reader_error(ArchiveErrorCode::PolicyViolation, "Archive::Reader: entry has no pathname"));
        }
        // Tested before the file type, so a hard link that also reads as a regular file is still
        // refused. The name has not been validated at this point, which is why it enters the
        // message through sanitize_diagnostic_path().
        if (header.is_link) {
            return Result::failure(make_archive_error(ArchiveErrorCode::PolicyViolation,
                                                      fmt::format("Archive::Reader: links are not allowed ('{}')",
                                                                  sanitize_diagnostic_path(header.pathname))));
        }
        if (!header.is_regular && !header.is_directory) {
            return Result::failure(make_archive_error(
                ArchiveErrorCode::PolicyViolation, fmt::format("Archive::Reader: special files are not allowed ('{}')",
                                                               sanitize_diagnostic_path(header.pathname))));
        }
        auto validated = ZARN_TRY(validate_archive_path(header.pathname, header.is_directory, limits));
        // Needs the validated path, and must run before that path is moved into `info` below.
        ZARN_TRY(tracker.record(validated, header.is_directory));

        EntryInfo info;
        info.path = std::move(validated.path);
        if (header.is_directory) {
            info.type = EntryType::Directory;
            // Directories get a fixed mode and return early: their permission bits and size are
            // ignored, and entry_active stays false, so the caller may advance at once.
            info.mode = 0755;
            return info;
        }
        if (header.negative_size)
            return Result::failure(reader_error(ArchiveErrorCode::Corrupt, "Archive::Reader: negative entry size"));
        const std::uint64_t size = header.size;
        // Refuses an oversized file before any of its data is read. With max_total_bytes of 1000
        // and 900 bytes already read, a declared 100 passes and 101 does not. read_chunk() keeps
        // total_decompressed within the limit, so the subtraction cannot wrap.
        if (size > limits.max_file_bytes || size > limits.max_total_bytes - total_decompressed) {
            return Result::failure(
                reader_error(ArchiveErrorCode::LimitExceeded, "Archive::Reader: declared entry size exceeds policy"));
        }
        info.type = EntryType::File;
        info.size = size;
        info.executable = has_execute_bit(header.perm);
        info.mode = normalized_file_mode(header.perm);
        // Only the per-file count starts again; total_decompressed runs on across entries.
        entry_bytes_read = 0;
        // Set for a file of size 0 too, so even that one has to be read to its end or skipped
        // before next_entry().
        entry_active = true;
        return info;
    }
};

Reader::Reader(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
// A moved-from Reader holds a null impl_: its operations then answer InvalidState and its counters
// 0.
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
// Defaulted here because destroying the unique_ptr needs the complete Impl, which only this source
// defines.
Reader::~Reader() = default;

namespace {

// The input buffer is as large as io_chunk_bytes asks, so a huge value makes the constructor
// throw: length_error when a vector cannot be that long, bad_alloc when memory runs out. Both
// handlers fall through to the shared LimitExceeded return.
Result::Result<std::unique_ptr<Reader::Impl>> make_impl(ByteSource& source, const ReadLimits& limits,
                                                        std::stop_token stop, Deadline deadline,
                                                        const Time::MonotonicClock& clock) {
    try {
        return std::make_unique<Reader::Impl>(source, limits, std::move(stop), deadline, clock);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {}
    return Result::failure(
        reader_error(ArchiveErrorCode::LimitExceeded, "Archive::Reader: cannot allocate input buffer"));
}

}  // namespace

// The Reader keeps references to `source` and `clock`, so both must outlive it. The Impl is built
// before the decoder opens because libarchive is given its address.
Result::Result<Reader> Reader::open(ByteSource& source, ReadLimits limits, std::stop_token stop, Deadline deadline,
                                    const Time::MonotonicClock& clock) {
    // Later steps count on non-zero limits. With io_chunk_bytes of 0, skip_entry() would pass an
    // empty buffer, get 0 back and leave the entry active.
    ZARN_TRY(limits.validate());
    auto impl = ZARN_TRY(make_impl(source, limits, std::move(stop), deadline, clock));
    ZARN_TRY(impl->check_stop_deadline());
    ZARN_TRY(impl->open_decoder());
    impl->use_builtin = false;
    return Reader(std::move(impl));
}

// Follows the order of Reader::open(), but the stream reads `source` directly and the libarchive
// decoder is never created. `stop` is copied into the Impl and moved only into the stream, since
// both check it.
Result::Result<Reader> Detail::ReaderFactory::open_builtin(ByteSource& source, ReadLimits limits, std::stop_token stop,
                                                           Deadline deadline, const Time::MonotonicClock& clock) {
    ZARN_TRY(limits.validate());
    auto impl = ZARN_TRY(make_impl(source, limits, stop, deadline, clock));
    ZARN_TRY(impl->check_stop_deadline());
    impl->builtin_stream = std::make_unique<BuiltinTarStream>(source, limits, std::move(stop), deadline, clock);
    ZARN_TRY(impl->builtin_stream->open());
    impl->total_compressed = impl->builtin_stream->compressed_bytes();
    impl->use_builtin = true;
    return Reader(std::move(impl));
}

Result::Result<Reader> Reader::open_file(const std::filesystem::path& path, ReadLimits limits, std::stop_token stop,
                                         Deadline deadline, const Time::MonotonicClock& clock) {
    auto source = std::make_unique<FileByteSource>(ZARN_TRY(FileByteSource::open(path)));
    auto reader = ZARN_TRY(open(*source, limits, std::move(stop), deadline, clock));
    // Moves the pointer and not the object, so the reference taken by open() stays valid.
    reader.impl_->owned_source = std::move(source);
    return reader;
}

// Calling this while a file is still active is refused without poisoning the reader, so the caller
// can drain or skip and try again. A stop, a decoding error or a policy refusal poisons it for
// good.
Result::Result<std::optional<EntryInfo>> Reader::next_entry() {
    if (!impl_ || impl_->failed) return Result::failure(invalid_state());
    Impl& state = *impl_;
    if (state.entry_active) {
        return Result::failure(
            reader_error(ArchiveErrorCode::InvalidState,
                         "Archive::Reader: active entry must be drained or skipped before advancing"));
    }
    if (state.finished) return std::optional<EntryInfo>();
    if (auto checked = state.check_stop_deadline(); !checked) return state.fail(std::move(checked).error());
    auto header = state.decode_header();
    if (!header) return state.fail(std::move(header).error());
    if (!*header) {
        state.finished = true;
        return std::optional<EntryInfo>();
    }
    auto info = state.admit(**header);
    if (!info) return state.fail(std::move(info).error());
    return std::optional<EntryInfo>(std::move(*info));
}

// A result of 0 means the end of the entry, but also that no entry is active or that `out` is
// empty. An empty `out` leaves the entry active.
Result::Result<std::size_t> Reader::read_chunk(std::span<std::uint8_t> out) {
    if (!impl_ || impl_->failed) return Result::failure(invalid_state());
    Impl& state = *impl_;
    if (!state.entry_active || out.empty()) return 0;
    if (auto checked = state.check_stop_deadline(); !checked) return state.fail(std::move(checked).error());
    // Caps the request so that the stop token and deadline are checked between chunks: with
    // io_chunk_bytes of 256, a 1000-byte buffer gets at most 256 bytes per call.
    const auto request = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), state.limits.io_chunk_bytes));
    auto count = state.decode_data(out.first(request));
    if (!count) return state.fail(std::move(count).error());
    const std::size_t n = *count;
    // Only an empty read ends the entry, so after the last byte the caller must read once more
    // before next_entry() will advance.
    if (n == 0) {
        state.entry_active = false;
        return 0;
    }
    // Measures the bytes that really arrived, independently of the size the header declared. On
    // refusal they are already in `out` but are not added to the counters.
    if (n > state.limits.max_file_bytes - state.entry_bytes_read ||
        n > state.limits.max_total_bytes - state.total_decompressed) {
        return state.fail(
            reader_error(ArchiveErrorCode::LimitExceeded, "Archive::Reader: actual decompressed bytes exceed limit"));
    }
    state.entry_bytes_read += n;
    state.total_decompressed += n;
    return n;
}

// Discards the rest of the entry through read_chunk(), so skipped bytes meet the same limits, stop
// token and deadline as read ones. After a partial read the result covers only the remainder.
Result::Result<std::uint64_t> Reader::skip_entry() {
    if (!impl_ || impl_->failed) return Result::failure(invalid_state());
    if (!impl_->entry_active) return std::uint64_t{0};
    std::vector<std::uint8_t> scratch(impl_->limits.io_chunk_bytes);
    std::uint64_t skipped = 0;
    for (;;) {
        const std::size_t count = ZARN_TRY(read_chunk(scratch));
        if (count == 0) return skipped;
        skipped += count;
    }
}

// The counters stay readable after a failure and then show how far the reader got.
std::uint64_t Reader::entries_seen() const noexcept { return impl_ ? impl_->entries_seen : 0; }
std::uint64_t Reader::total_decompressed_bytes() const noexcept { return impl_ ? impl_->total_decompressed : 0; }
std::uint64_t Reader::total_compressed_bytes() const noexcept { return impl_ ? impl_->total_compressed : 0; }

}  // namespace Zarn::Archive
