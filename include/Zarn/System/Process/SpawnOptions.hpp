// SpawnOptions and EnvironmentPolicy: the description of one child program to start.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Zarn::Process {

// Where a child's environment starts from before `set_vars` are applied.
enum class EnvironmentMode : std::int32_t {
    Inherit = 0,    // the calling process's variables, minus `unset`
    Allowlist = 1,  // only the calling process's variables named on `allowlist`, minus `unset`
    Empty = 2,      // nothing
};

// The environment rules of a child. `set_vars` apply in order under every mode and are not
// filtered by `unset` or `allowlist`; `allowlist` is only read (and validated) under Allowlist.
struct EnvironmentPolicy {
    EnvironmentMode mode = EnvironmentMode::Inherit;
    std::vector<std::string> allowlist;
    std::vector<std::pair<std::string, std::string>> set_vars;
    std::vector<std::string> unset;
};

// One child program to start with spawn(). Plain record: nothing is checked until spawn().
struct SpawnOptions {
    // The program; its text as written is also the child's argv[0].
    std::filesystem::path executable;
    // argv[1] onwards.
    std::vector<std::string> args;
    // Directory the child changes into just before exec; when present it must not be empty.
    std::optional<std::filesystem::path> working_directory;
    EnvironmentPolicy environment;
    // Each stream with a pipe gets a new pipe whose parent end the Child keeps; a stream without
    // one is inherited from the calling process.
    bool pipe_stdin = true;
    bool pipe_stdout = true;
    bool pipe_stderr = true;
    // Look the executable up on the absolute entries of PATH when its text holds no '/'.
    bool search_path = true;
    // The child leads a process group of its own, which its Child handle then owns.
    bool new_process_group = true;
    // Time between SIGTERM and SIGKILL when the child has to be stopped; negative means 2000 ms.
    std::chrono::milliseconds kill_grace{2000};
};

}  // namespace Zarn::Process
