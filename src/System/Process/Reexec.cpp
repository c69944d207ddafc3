// reexec and enable_subreaper.
#include "Zarn/System/Process/Reexec.hpp"

#include <linux/close_range.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "System/Process/Descriptors.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Process {

using System::SystemErrorCode;

// Replaces the current program through execv, so it returns only on failure. The path is used as
// given, without a PATH search, and also becomes argv[0]. The environment stays that of the
// calling process.
Result::Result<void> reexec(const std::filesystem::path& executable, const std::vector<std::string>& args,
                            bool close_descriptors) {
    const std::string& path = executable.native();
    if (path.empty()) {
        return Result::failure(
            System::make_system_error(SystemErrorCode::InvalidArgument, "Process::reexec: executable is empty"));
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    // execv wants non-const pointers but does not write to the strings. They point into
    // `executable` and `args`, which outlive the call.
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    if (close_descriptors) {
        // Close-on-exec rather than closed: a failed execv must leave the process whole.
        const bool marked =
            !Detail::close_range_disabled_for_testing() && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
        // Reached when the test seam is set or the kernel refuses close_range or its flag.
        if (!marked) Detail::mark_cloexec_from_except(-1);
    }
    ::execv(path.c_str(), argv.data());
    return Result::failure(System::make_system_error(SystemErrorCode::ExecFailed,
                                                     fmt::format("Process::reexec: execv '{}' failed", path), errno));
}

// Leaves descriptor flags as they are.
Result::Result<void> reexec(const std::filesystem::path& executable, const std::vector<std::string>& args) {
    return reexec(executable, args, false);
}

// Orphaned descendants are then reparented to this process, which has to wait for them.
Result::Result<void> enable_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) return {};
    return Result::failure(
        System::errno_error("Process::enable_subreaper: prctl(PR_SET_CHILD_SUBREAPER) failed", errno));
}

}  // namespace Zarn::Process
