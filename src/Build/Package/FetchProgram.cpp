// Runs of curl and git for dependency fetching.
#include "FetchProgram.hpp"

#include "Zarn/Build/Platform/ProcessSupervisor.hpp"

namespace Zarn::Build::Package::Detail {

FetchProgramOutcome run_fetch_program(const FetchProgramRun& run) {
    Platform::ProcessRequest request;
    request.executable = run.executable;
    request.args = run.args;
    request.working_directory = run.working_directory;
    request.env_set = run.env_set;
    request.env_unset = run.env_unset;
    request.timeout_ms = run.timeout_ms;
    request.max_stdout_bytes = Platform::kDefaultOutputLimitBytes;
    request.max_stderr_bytes = Platform::kDefaultOutputLimitBytes;

    FetchProgramOutcome outcome;
    auto result = Platform::run_supervised(request);
    if (!result) {
        outcome.failure_detail = result.error().message;
    } else if (!Platform::run_succeeded(*result)) {
        outcome.failure_detail = std::move(result->stderr_text);
    } else {
        outcome.succeeded = true;
        outcome.stdout_text = std::move(result->stdout_text);
    }
    return outcome;
}

}  // namespace Zarn::Build::Package::Detail
