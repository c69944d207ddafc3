// Staged extraction: every entry created below the stage's tree through directory
// descriptors, never through a link, then made durable with its inventory.
#include "Zarn/Archive/StagedExtraction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "Archive/FdIo.hpp"
#include "Archive/PinnedExtraction.hpp"
#include "Archive/Stage.hpp"
#include "Archive/StagedTreeImpl.hpp"
#include "Zarn/Archive/Error.hpp"
#include "Zarn/Archive/PathPolicy.hpp"
#include "Zarn/System/OwnedFd.hpp"

namespace Zarn::Archive {

namespace Detail {
namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// How often the resident size is read when capped. Reading /proc per chunk and per entry cost as
// much as the extraction itself on many small files; sampled every 10 ms, a runaway decoder is
// still stopped early.
constexpr auto kMemorySampleInterval = std::chrono::milliseconds(10);

// Below a one-pass flush, a large file's data is sent to the disk every kWriteBackStep bytes as
// it is written, so that the flush at the end finds little left to write.
constexpr std::uint64_t kWriteBackStep = 8 << 20;

// Starts write-back of bytes [from, to) of `fd` without waiting for it. Only a head start: an
// error here shows again in the flush that follows, which is where it fails the extraction.
void start_write_back(int fd, std::uint64_t from, std::uint64_t to) noexcept {
    (void)::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE);
}

// The resident-size cap of an extraction, sampled at the first check and then at most every
// kMemorySampleInterval; a cap of 0 checks nothing.
class MemoryCap {
  public:
    MemoryCap(const Time::MonotonicClock& clock, std::uint64_t rss_cap) : clock_(clock), rss_cap_(rss_cap) {}

    [[nodiscard]] Result::Result<void> check() {
        if (rss_cap_ == 0) return {};
        const auto now = clock_.now();
        if (last_sample_ && now - *last_sample_ < kMemorySampleInterval) return {};
        last_sample_ = now;
        const auto rss = current_rss_bytes();
        if (rss && *rss > rss_cap_) {
            return Result::failure(
                make_archive_error(ArchiveErrorCode::LimitExceeded, "Archive: decoder exceeded configured RSS limit"));
        }
        return {};
    }

  private:
    const Time::MonotonicClock& clock_;
    std::uint64_t rss_cap_;
    std::optional<std::chrono::steady_clock::time_point> last_sample_;
};

// Reads the whole archive once without writing anything: every header through the reader's policy
// and limits, the data of every entry drained. An archive that the limits refuse by its declared
// sizes (or that the reader refuses for anything else) thus fails before its first byte reaches the
// stage, rather than after up to max_total_bytes were written. Only an early refusal: the extraction
// that follows applies every check again, so a source that changes in between gains nothing.
// What a read-through found the tree to take.
struct Surveyed {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
};

[[nodiscard]] Result::Result<Surveyed> survey(ByteSource& source, const StagedExtractionOptions& options,
                                              const Time::MonotonicClock& clock, MemoryCap& memory) {
    auto reader = ZARN_TRY(Reader::open(source, options.limits, options.stop, options.deadline, clock));
    std::vector<std::uint8_t> buffer(options.limits.io_chunk_bytes);
    Surveyed surveyed;
    for (;;) {
        ZARN_TRY(memory.check());
        if (!ZARN_TRY(reader.next_entry())) return surveyed;
        ++surveyed.entries;
        for (;;) {
            const std::size_t got = ZARN_TRY(reader.read_chunk(buffer));
            if (got == 0) break;
            surveyed.bytes += got;
            ZARN_TRY(memory.check());
        }
    }
}

class PinnedExtraction {
  public:
    PinnedExtraction(Reader& reader, int stage_fd, int tree_fd, const StagedExtractionOptions& options,
                     const Time::MonotonicClock& clock, MemoryCap& memory, std::vector<EntryInfo>& entries,
                     std::uint64_t& bytes)
        : reader_(reader),
          stage_fd_(stage_fd),
          tree_fd_(tree_fd),
          options_(options),
          clock_(clock),
          memory_(memory),
          entries_(entries),
          bytes_(bytes),
          flush_in_one_pass_(options.durable && syncfs_flushes_everything(tree_fd)),
          buffer_(options.limits.io_chunk_bytes),
          last_report_(clock_.now() - std::chrono::seconds(1)) {}

    [[nodiscard]] Result::Result<void> run() {
        for (;;) {
            ZARN_TRY(memory_.check());
            auto entry = ZARN_TRY(reader_.next_entry());
            if (!entry) break;
            ZARN_TRY(extract_entry(*entry));
            entries_.push_back(std::move(*entry));
            report(entries_.back().path, false);
        }
        return complete();
    }

  private:
    // The entry's parent directory, opened (and created when missing) component by component below
    // the tree. Archives list a directory's files together, so the last parent is kept open and
    // reused while the entries stay in it; the stage is private, so nothing can move it meanwhile.
    [[nodiscard]] Result::Result<int> parent_of(const ValidatedPath& path, const std::string& parent_path) {
        if (!parent_dir_.valid() || parent_path != parent_dir_path_) {
            parent_dir_ = System::OwnedFd();
            ZARN_TRY(walk_to_parent(path, parent_dir_));
            parent_dir_path_ = parent_path;
        }
        return parent_dir_.get();
    }

    // Opens (creating when missing) every parent of the entry below the tree.
    [[nodiscard]] Result::Result<void> walk_to_parent(const ValidatedPath& path, System::OwnedFd& dir) {
        dir = System::OwnedFd(::openat(tree_fd_, ".", kDirectoryFlags));
        if (dir.get() < 0) return Result::failure(make_errno_error(errno, "Archive: duplicate staging tree fd"));
        for (std::size_t i = 0; i + 1 < path.components.size(); ++i) {
            const char* component = path.components[i].c_str();
            int next = ::openat(dir.get(), component, kDirectoryFlags);
            if (next < 0 && errno == ENOENT) {
                if (::mkdirat(dir.get(), component, 0755) != 0 && errno != EEXIST) {
                    return Result::failure(make_errno_error(errno, "Archive: mkdirat in staging tree"));
                }
                next = ::openat(dir.get(), component, kDirectoryFlags);
            }
            if (next < 0) return Result::failure(make_errno_error(errno, "Archive: unsafe parent in staging tree"));
            dir = System::OwnedFd(next);
        }
        return {};
    }

    [[nodiscard]] Result::Result<void> extract_entry(EntryInfo& entry) {
        const bool is_directory = entry.type == EntryType::Directory;
        const auto path = ZARN_TRY(validate_archive_path(entry.path, is_directory, options_.limits));
        std::string prefix;
        for (std::size_t i = 0; i + 1 < path.components.size(); ++i) {
            if (i > 0) prefix.push_back('/');
            prefix += path.components[i];
            directories_.insert(prefix);
        }
        const int dir = ZARN_TRY(parent_of(path, prefix));
        const char* leaf = path.components.back().c_str();
        if (is_directory) {
            if (::mkdirat(dir, leaf, 0755) != 0 && errno != EEXIST) {
                return Result::failure(make_errno_error(errno, "Archive: mkdirat staged directory"));
            }
            directories_.insert(path.path);
            entry.size = 0;
            entry.mode = 0755;
            return {};
        }
        const std::uint32_t mode = options_.preserve_exec && entry.executable ? 0755 : 0644;
        System::OwnedFd file(::openat(dir, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (file.get() < 0) return Result::failure(make_errno_error(errno, "Archive: openat staged file"));
        std::uint64_t written = 0;
        std::uint64_t written_back = 0;
        for (;;) {
            ZARN_TRY(memory_.check());
            const std::size_t count = ZARN_TRY(reader_.read_chunk(buffer_));
            if (count == 0) break;
            ZARN_TRY(write_all_fd(file.get(), {buffer_.data(), count}));
            written += count;
            bytes_ += count;
            if (flush_in_one_pass_ && written - written_back >= kWriteBackStep) {
                start_write_back(file.get(), written_back, written);
                written_back = written;
            }
        }
        if (options_.durable && !flush_in_one_pass_) {
            ZARN_TRY(fsync_staged_file(file.get(), "Archive: fsync staged regular file"));
        }
        if (::close(file.release()) != 0)
            return Result::failure(make_errno_error(errno, "Archive: close staged regular file"));
        entry.size = written;
        entry.mode = mode;
        return {};
    }

    // Where the file system allows, the tree is made durable here in one pass rather than by an
    // fsync per file and directory, each of which cost a journal commit or a device flush. The
    // pass covers the directories too: syncfs writes back every dirty inode of the file system,
    // directories included, before it commits, so fsyncing them after it would only add a flush each.
    [[nodiscard]] Result::Result<void> complete() {
        if (flush_in_one_pass_) {
            ZARN_TRY(sync_stage_file_system(tree_fd_, "Archive: fsync staged regular file"));
        } else if (options_.durable) {
            ZARN_TRY(fsync_directories_bottom_up(tree_fd_, directories_));
        }
        const std::string text = inventory_text(entries_);
        if (text.size() > options_.limits.max_metadata_bytes) {
            return Result::failure(make_archive_error(ArchiveErrorCode::LimitExceeded,
                                                      "Archive: completion inventory exceeds metadata limit"));
        }
        ZARN_TRY(write_file_at(stage_fd_, kInventoryName, text, 0600, options_.durable));
        if (options_.durable && ::fsync(stage_fd_) != 0) {
            return Result::failure(make_errno_error(errno, "Archive: fsync staging root"));
        }
        report({}, true);
        return {};
    }

    void report(std::string_view path, bool forced) {
        if (!options_.progress) return;
        const auto now = clock_.now();
        if (!forced && now - last_report_ < kProgressInterval) return;
        last_report_ = now;
        try {
            options_.progress(ExtractionProgress{entries_.size(), bytes_, sanitize_diagnostic_path(path)});
        } catch (...) {
            // Progress is advisory: a failing observer must not fail the extraction.
        }
    }

    Reader& reader_;
    int stage_fd_;
    int tree_fd_;
    const StagedExtractionOptions& options_;
    const Time::MonotonicClock& clock_;
    MemoryCap& memory_;
    std::vector<EntryInfo>& entries_;
    std::uint64_t& bytes_;
    bool flush_in_one_pass_;  // durable, and syncfs flushes the tree's file system entirely
    std::set<std::string> directories_;
    std::string parent_dir_path_;
    System::OwnedFd parent_dir_;
    std::vector<std::uint8_t> buffer_;
    std::chrono::steady_clock::time_point last_report_;
};

}  // namespace

std::string inventory_text(const std::vector<EntryInfo>& entries) {
    std::string text(kInventoryHeader);
    for (const auto& entry : entries) {
        fmt::format_to(std::back_inserter(text), "{} {} {:o} {}\n", entry.type == EntryType::Directory ? "D" : "F",
                       entry.size, entry.mode, entry.path);
    }
    return text;
}

std::optional<std::uint64_t> current_rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size_pages = 0;
    std::uint64_t resident_pages = 0;
    if (!(statm >> size_pages >> resident_pages)) return std::nullopt;
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (page_size <= 0) return std::nullopt;
    return resident_pages * static_cast<std::uint64_t>(page_size);
}

Result::Result<void> extract_into_pinned_stage(ByteSource& source, int stage_fd, int tree_fd,
                                               const StagedExtractionOptions& options, std::uint64_t rss_cap,
                                               std::vector<EntryInfo>& entries, std::uint64_t& bytes) {
    const Time::MonotonicClock& clock =
        options.clock != nullptr ? *options.clock : Time::SystemMonotonicClock::instance();
    MemoryCap memory(clock, rss_cap);
    // A source that can be read twice is surveyed first, so that a refused archive writes nothing.
    if (const auto start = ZARN_TRY(source.position())) {
        const Surveyed surveyed = ZARN_TRY(survey(source, options, clock, memory));
        if (options.before_writing) ZARN_TRY(options.before_writing(surveyed.entries, surveyed.bytes));
        ZARN_TRY(source.seek_to(*start));
    }
    auto reader = ZARN_TRY(Reader::open(source, options.limits, options.stop, options.deadline, clock));
    entries.clear();
    bytes = 0;
    PinnedExtraction extraction(reader, stage_fd, tree_fd, options, clock, memory, entries, bytes);
    return extraction.run();
}

}  // namespace Detail

Result::Result<StagedTree> extract_staged(const std::filesystem::path& archive, const std::filesystem::path& parent,
                                          const StagedExtractionOptions& options) {
    auto source = ZARN_TRY(FileByteSource::open(archive));
    return extract_staged(source, parent, options);
}

Result::Result<StagedTree> extract_staged(ByteSource& source, const std::filesystem::path& parent,
                                          const StagedExtractionOptions& options) {
    ZARN_TRY(options.limits.validate());
    auto stage = ZARN_TRY(Detail::allocate_stage(parent, options.durable));
    std::vector<EntryInfo> entries;
    std::uint64_t bytes = 0;
    auto extracted =
        Detail::extract_into_pinned_stage(source, stage.stage_fd, stage.tree_fd, options, 0, entries, bytes);
    Detail::close_fd(stage.tree_fd);
    if (!extracted) {
        Detail::close_fd(stage.stage_fd);
        auto error = std::move(extracted).error();
        if (auto removed = Detail::remove_stage_dir(stage.parent_fd, stage.staging_id); !removed) {
            error = error.with_context(fmt::format("staging cleanup also failed (retryable staging_id={}): {}",
                                                   stage.staging_id, removed.error().message));
        }
        return Result::failure(std::move(error));
    }
    return Detail::adopt_stage(stage, parent, std::move(entries), bytes, options.durable);
}

}  // namespace Zarn::Archive
