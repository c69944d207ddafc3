// Fixtures of the dependency fetching tests: a Python file server on loopback (optionally demanding
// Basic auth, recording what it was asked), stand-in programs on PATH, and dependency records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Build/Model/Records.hpp"
#include "Zarn/System/Process/Child.hpp"
#include "support/ScopedEnv.hpp"
#include "support/ScratchDir.hpp"

namespace ZarnTest {

// python3's http.server serving `root` on 127.0.0.1 with a kernel-chosen port, until destroyed.
// With `basic_auth` ("user:pw") every request without exactly those credentials gets 401. Each
// request is appended to `requests_log()` as "<method> <path> auth=<Authorization header>".
class StaticFileServer {
  public:
    explicit StaticFileServer(const std::filesystem::path& root, std::string_view basic_auth = {});
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // "http://<userinfo@>127.0.0.1:<port>/<name>"
    [[nodiscard]] std::string url(std::string_view name, std::string_view userinfo = {}) const;
    [[nodiscard]] std::vector<std::string> requests() const;

  private:
    ScratchDir state_{"zarn_fetch_server_"};
    Zarn::Process::Child child_;
    std::uint16_t port_ = 0;
};

// A directory of stand-in programs put in front of PATH (or in place of it) while it lives.
class StubPath {
  public:
    // `keep_path`: the old PATH stays behind the stubs; otherwise PATH holds the stubs alone.
    explicit StubPath(bool keep_path = true);
    // Writes an executable /bin/sh script `name` with `body` after the "#!/bin/sh" line.
    void script(std::string_view name, std::string_view body) const;
    [[nodiscard]] std::filesystem::path file(std::string_view name) const { return dir_ / std::string(name); }

  private:
    ScratchDir dir_{"zarn_fetch_stubs_"};
    std::optional<ScopedEnv> path_;
};

// The absolute path of a real program found on the current PATH ("" when missing).
[[nodiscard]] std::string real_program(std::string_view name);

// The lines of a text file ("" lines kept), none when it does not exist.
[[nodiscard]] std::vector<std::string> file_lines(const std::filesystem::path& path);

// A tar of "pkg/README" ("hello\n") and "pkg/src/lib.c", plus `extra` files (name, content).
[[nodiscard]] std::string sample_tar(const std::vector<std::pair<std::string, std::string>>& extra = {});

[[nodiscard]] Zarn::Build::DependencyRecord archive_dependency(std::string location, std::string sha256,
                                                               std::string name = "x");
[[nodiscard]] Zarn::Build::DependencyRecord path_dependency(std::string location, std::string name = "x");

}  // namespace ZarnTest
