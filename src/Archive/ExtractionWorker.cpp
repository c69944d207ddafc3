// The extraction worker's main function: command line, confinement, and extraction into the
// stage its parent allocated. It reports by exit status and one line on standard error only.
#include "Zarn/Archive/ExtractionWorker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Archive/PinnedExtraction.hpp"
#include "Archive/Stage.hpp"
#include "Archive/WorkerConfinement.hpp"
#include "Zarn/Archive/ByteSource.hpp"
#include "Zarn/Archive/Error.hpp"
#include "Zarn/Archive/StagedExtraction.hpp"
#include "Zarn/Str/Str.hpp"
#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/Time/MonotonicClock.hpp"

namespace Zarn::Archive {

namespace {

// Exit statuses; isolated extraction maps kLimitExit to LimitExceeded and every other
// non-zero status to WorkerFailed.
constexpr int kSuccessExit = 0;
constexpr int kUsageExit = 2;
constexpr int kStageExit = 3;
constexpr int kArchiveExit = 4;
constexpr int kFailureExit = 5;
constexpr int kLimitExit = 42;

// The worker flushes nothing: its parent trusts no flush of the worker's and makes the verified
// tree durable itself, so a flush here would only write the same tree to disk twice.
StagedExtractionOptions unflushed_options() {
    StagedExtractionOptions options;
    options.durable = false;
    return options;
}

struct WorkerSettings {
    StagedExtractionOptions options = unflushed_options();
    std::uint64_t max_rss_bytes = 134217728;
    std::uint64_t timeout_ms = 60000;
    std::string archive;
    std::string stage;
};

using NumberSetter = void (*)(WorkerSettings&, std::uint64_t);

struct NumberOption {
    std::string_view name;
    NumberSetter set;
};

constexpr std::array<NumberOption, 9> kNumberOptions{{
    {"--max-entries", [](WorkerSettings& s, std::uint64_t v) { s.options.limits.max_entries = v; }},
    {"--max-file", [](WorkerSettings& s, std::uint64_t v) { s.options.limits.max_file_bytes = v; }},
    {"--max-total", [](WorkerSettings& s, std::uint64_t v) { s.options.limits.max_total_bytes = v; }},
    {"--max-compressed", [](WorkerSettings& s, std::uint64_t v) { s.options.limits.max_compressed_bytes = v; }},
    {"--max-metadata", [](WorkerSettings& s, std::uint64_t v) { s.options.limits.max_metadata_bytes = v; }},
    {"--max-rss", [](WorkerSettings& s, std::uint64_t v) { s.max_rss_bytes = v; }},
    {"--timeout-ms", [](WorkerSettings& s, std::uint64_t v) { s.timeout_ms = v; }},
    {"--preserve-exec", [](WorkerSettings& s, std::uint64_t v) { s.options.preserve_exec = v != 0; }},
    {"--allow-zero", [](WorkerSettings& s, std::uint64_t v) { s.options.limits.allow_zero_entries = v != 0; }},
}};

// One write call; there is nobody to tell when it fails.
void report(std::string_view line) noexcept {
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

[[nodiscard]] int report_error(const Result::Error& error, int status) {
    report(error.message + "\n");
    return status;
}

[[nodiscard]] const NumberOption* find_number_option(std::string_view name) noexcept {
    for (const auto& option : kNumberOptions) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

// The exit status of a refused command line, or nothing when the settings are complete.
[[nodiscard]] std::optional<int> parse_arguments(int argc, char** argv, WorkerSettings& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--archive" || argument == "--stage") {
            if (i + 1 >= argc) break;  // a trailing path option ends the command line
            (argument == "--archive" ? settings.archive : settings.stage) = argv[++i];
            continue;
        }
        const NumberOption* option = find_number_option(argument);
        const std::optional<std::uint64_t> value =
            option != nullptr && i + 1 < argc ? Str::parse_unsigned(argv[++i]) : std::nullopt;
        if (!value) {
            report("unknown worker argument\n");
            return kUsageExit;
        }
        option->set(settings, *value);
    }
    if (settings.archive.empty() || settings.stage.empty()) {
        report("missing --archive or --stage\n");
        return kUsageExit;
    }
    return std::nullopt;
}

[[nodiscard]] int extract(WorkerSettings& settings) {
    settings.options.deadline =
        Detail::worker_deadline(Time::SystemMonotonicClock::instance().now(), settings.timeout_ms);
    const System::OwnedFd stage(Detail::open_directory_nofollow(AT_FDCWD, settings.stage.c_str()));
    if (stage.get() < 0) {
        report("cannot open stage dir\n");
        return kStageExit;
    }
    const System::OwnedFd tree(Detail::open_directory_nofollow(stage.get(), Detail::kTreeSubdir.data()));
    if (tree.get() < 0) {
        report("cannot open stage tree dir\n");
        return kStageExit;
    }
    auto source = FileByteSource::open(settings.archive);
    if (!source) return report_error(source.error(), kArchiveExit);
    std::vector<EntryInfo> entries;
    std::uint64_t bytes = 0;
    auto extracted = Detail::extract_into_pinned_stage(*source, stage.get(), tree.get(), settings.options,
                                                       settings.max_rss_bytes, entries, bytes);
    if (!extracted) {
        const bool limit = extracted.error().code == static_cast<std::int32_t>(ArchiveErrorCode::LimitExceeded);
        return report_error(extracted.error(), limit ? kLimitExit : kFailureExit);
    }
    return kSuccessExit;
}

}  // namespace

int run_isolated_worker_main(int argc, char** argv) {
    WorkerSettings settings;
    if (const auto refused = parse_arguments(argc, argv, settings)) return *refused;
    Detail::confine_worker(settings.timeout_ms, settings.options.limits.max_file_bytes,
                           settings.options.limits.max_metadata_bytes);
    return extract(settings);
}

}  // namespace Zarn::Archive
