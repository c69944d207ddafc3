// Isolated extraction: the worker decodes into a stage this process allocated; this process
// then ends the worker's process group and re-verifies the stage before adopting it.
#include "Zarn/Archive/IsolatedExtraction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Archive/InventoryParser.hpp"
#include "Archive/Stage.hpp"
#include "Archive/StagedTreeImpl.hpp"
#include "Archive/TreeVerification.hpp"
#include "Zarn/Archive/Error.hpp"
#include "Zarn/Str/Str.hpp"
#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/Process/Communicate.hpp"
#include "Zarn/System/Process/Spawn.hpp"

namespace Zarn::Archive {

namespace {

constexpr std::uint64_t kWorkerOutputLimit = 65536;  // per stream: a chatty worker cannot grow this process
constexpr std::uint64_t kWorkerStdinLimit = 4194304;
constexpr std::size_t kInventoryChunk = 4096;
constexpr int kWorkerLimitExit = 42;
// The longest wait handed to process control, whose deadline is a nanosecond time point: a
// larger time-out would overflow it. The worker itself still gets the caller's value.
constexpr auto kLongestWorkerWait = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::years(100));

[[nodiscard]] Result::Error isolated_error(ArchiveErrorCode code, std::string_view problem) {
    return make_archive_error(code, fmt::format("Archive::extract_staged_isolated: {}", problem));
}

// The worker could not be run or ended: the archive's own code, with the process error kept below it.
[[nodiscard]] Result::Error worker_failed(std::string_view step, const Result::Error& cause) {
    return Result::with_cause(
        isolated_error(ArchiveErrorCode::WorkerFailed, fmt::format("{}: {}", step, cause.message)), cause);
}

[[nodiscard]] Result::Result<void> check_options(const IsolationOptions& options) {
    if (options.worker_executable.empty()) {
        return Result::failure(isolated_error(ArchiveErrorCode::InvalidArgument, "worker_executable is required"));
    }
    ZARN_TRY(options.limits.validate());
    if (options.timeout_ms <= 0) {
        return Result::failure(isolated_error(ArchiveErrorCode::InvalidArgument, "timeout must be positive"));
    }
    return {};
}

[[nodiscard]] std::vector<std::string> worker_arguments(const std::filesystem::path& archive,
                                                        const std::filesystem::path& staging_root,
                                                        const IsolationOptions& options) {
    const ReadLimits& limits = options.limits;
    return {"--archive",        archive.native(),
            "--stage",          staging_root.native(),
            "--max-entries",    std::to_string(limits.max_entries),
            "--max-file",       std::to_string(limits.max_file_bytes),
            "--max-total",      std::to_string(limits.max_total_bytes),
            "--max-compressed", std::to_string(limits.max_compressed_bytes),
            "--max-metadata",   std::to_string(limits.max_metadata_bytes),
            "--max-rss",        std::to_string(options.max_rss_bytes),
            "--timeout-ms",     std::to_string(options.timeout_ms),
            "--preserve-exec",  options.preserve_exec ? "1" : "0",
            "--allow-zero",     limits.allow_zero_entries ? "1" : "0"};
}

[[nodiscard]] Process::SpawnOptions worker_spawn_options(const std::filesystem::path& archive,
                                                         const std::filesystem::path& staging_root,
                                                         const IsolationOptions& options) {
    Process::SpawnOptions spawn;
    spawn.executable = options.worker_executable;
    spawn.args = worker_arguments(archive, staging_root, options);
    // The caller's environment may hold secrets (the registry's bootstrap password among them),
    // and the worker needs none of it.
    spawn.environment.mode = Process::EnvironmentMode::Empty;
    spawn.pipe_stdin = false;
    spawn.search_path = false;
    return spawn;
}

// What the worker wrote to standard error, as the tail of one message line: its lines joined by
// "; ", without the line break that ends the last, anything else unprintable escaped; empty when
// it wrote nothing.
[[nodiscard]] std::string worker_diagnostic(std::string_view output) {
    std::string lines;
    for (const char c : Str::trim_ascii_end(output)) {
        if (c == '\n') {
            lines += "; ";
        } else {
            lines += c;
        }
    }
    return lines.empty() ? lines : ": " + sanitize_diagnostic_path(lines);
}

// The verdict on a finished worker run; the worker's group has already been ended.
[[nodiscard]] Result::Result<void> judge(const Process::CommunicateResult& run) {
    if (run.cancelled) return Result::failure(isolated_error(ArchiveErrorCode::Cancelled, "cancelled"));
    if (run.timed_out) return Result::failure(isolated_error(ArchiveErrorCode::DeadlineExceeded, "worker timed out"));
    const Process::ExitStatus& status = run.status;
    if (status.exited && status.exit_code == 0) return {};
    const bool limit = status.exited && status.exit_code == kWorkerLimitExit;
    return Result::failure(
        isolated_error(limit ? ArchiveErrorCode::LimitExceeded : ArchiveErrorCode::WorkerFailed,
                       fmt::format("worker failed (exited={}, code={}, signal={}){}", status.exited, status.exit_code,
                                   status.signal, worker_diagnostic(run.stderr_data))));
}

// Runs the worker to its end under the time-out and the stop token, then makes sure nothing of
// its process group is left: a member still alive could change the stage between verification
// and adoption. A same-user worker that leaves its group (setsid, setpgid) is beyond this.
[[nodiscard]] Result::Result<void> run_worker(const std::filesystem::path& archive, const Detail::AllocatedStage& stage,
                                              const IsolationOptions& options) {
    auto spawned = Process::spawn(worker_spawn_options(archive, stage.staging_root, options));
    if (!spawned) return Result::failure(worker_failed("spawn failed", spawned.error()));
    Process::Child child = std::move(*spawned);
    const Process::CaptureLimits limits{kWorkerOutputLimit, kWorkerOutputLimit, kWorkerOutputLimit, kWorkerStdinLimit,
                                        Process::OverflowPolicy::Truncate};
    const auto timeout = std::min(std::chrono::milliseconds(options.timeout_ms), kLongestWorkerWait);
    auto run = Process::communicate_blocking(child, {}, limits, timeout, options.stop, nullptr);
    auto ended = child.terminate(child.kill_grace());
    if (!run) return Result::failure(worker_failed("communicate failed", run.error()));
    ZARN_TRY(judge(*run));
    if (!ended) return Result::failure(worker_failed("cannot end worker process group", ended.error()));
    return {};
}

// Reads "inventory.txt" of the stage, at most `max_metadata_bytes` of it. The worker could have
// left anything under that name: a FIFO must not block this process, so only a regular file is read.
[[nodiscard]] Result::Result<std::string> read_inventory(int stage_fd, const ReadLimits& limits) {
    const System::OwnedFd file(
        ::openat(stage_fd, Detail::kInventoryName.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) {
        return Result::failure(make_errno_error(errno, "Archive::extract_staged_isolated: missing inventory"));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return Result::failure(make_errno_error(errno, "Archive::extract_staged_isolated: read inventory"));
    }
    if (!S_ISREG(info.st_mode)) {
        return Result::failure(isolated_error(ArchiveErrorCode::PolicyViolation, "inventory is not a regular file"));
    }
    std::string text;
    char chunk[kInventoryChunk];
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0)
            return Result::failure(make_errno_error(errno, "Archive::extract_staged_isolated: read inventory"));
        if (got == 0) return text;
        text.append(chunk, static_cast<std::size_t>(got));
        if (text.size() > limits.max_metadata_bytes) {
            return Result::failure(isolated_error(ArchiveErrorCode::LimitExceeded, "inventory exceeds metadata limit"));
        }
    }
}

// Whether the kernel gives new directories in `parent_fd` its S_ISGID (and so the stage's too).
[[nodiscard]] bool parent_propagates_setgid(int parent_fd) noexcept {
    struct stat info {};
    return ::fstat(parent_fd, &info) == 0 && (info.st_mode & S_ISGID) != 0;
}

// Everything from the worker's start to adoption; the caller removes the stage on failure.
[[nodiscard]] Result::Result<StagedTree> fill_verify_adopt(const std::filesystem::path& archive,
                                                           const std::filesystem::path& parent,
                                                           Detail::AllocatedStage& stage,
                                                           const IsolationOptions& options) {
    ZARN_TRY(run_worker(archive, stage, options));
    const std::string text = ZARN_TRY(read_inventory(stage.stage_fd, options.limits));
    auto entries = ZARN_TRY(Detail::parse_inventory(text, options.limits));
    std::uint64_t total = 0;
    ZARN_TRY(Detail::verify_staged_tree_on_disk(stage.tree_fd, entries, options.limits, total,
                                                parent_propagates_setgid(stage.parent_fd)));
    if (::fsync(stage.stage_fd) != 0) {
        return Result::failure(make_errno_error(errno, "Archive::extract_staged_isolated: fsync staging root"));
    }
    return Detail::adopt_stage(stage, parent, std::move(entries), total);
}

}  // namespace

Result::Result<StagedTree> extract_staged_isolated(const std::filesystem::path& archive,
                                                   const std::filesystem::path& parent,
                                                   const IsolationOptions& options) {
    ZARN_TRY(check_options(options));
    auto stage = ZARN_TRY(Detail::allocate_stage(parent));
    auto adopted = fill_verify_adopt(archive, parent, stage, options);
    if (adopted) return adopted;
    Detail::close_fd(stage.tree_fd);
    Detail::close_fd(stage.stage_fd);
    auto error = std::move(adopted).error();
    if (auto removed = Detail::remove_stage_dir(stage.parent_fd, stage.staging_id); !removed) {
        error = Result::Error(fmt::format("staging cleanup failed (retryable staging_id={})", stage.staging_id),
                              std::move(error));
    }
    return Result::failure(std::move(error));
}

}  // namespace Zarn::Archive
