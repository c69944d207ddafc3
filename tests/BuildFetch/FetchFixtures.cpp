// Fixtures of the dependency fetching tests.
#include "FetchFixtures.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "Zarn/Build/Platform/ProcessSupervisor.hpp"
#include "Zarn/System/Process/Spawn.hpp"
#include "support/ProcessFixture.hpp"
#include "support/ScratchFiles.hpp"
#include "support/TarFixtures.hpp"

namespace ZarnTest {
namespace {

// argv: root, "user:pw" or "", log file. Prints the bound port, then serves until killed.
constexpr std::string_view kServerScript = R"PY(
import base64, functools, http.server, sys
root, auth, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
expected = "Basic " + base64.b64encode(auth.encode()).decode() if auth else None

class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def allowed(self):
        sent = self.headers.get("Authorization", "")
        with open(log_path, "a") as log:
            log.write(f"{self.command} {self.path} auth={sent}\n")
        if expected is None or sent == expected:
            return True
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="fetch"')
        self.send_header("Content-Length", "0")
        self.end_headers()
        return False

    def do_GET(self):
        if self.allowed():
            super().do_GET()

    def do_HEAD(self):
        if self.allowed():
            super().do_HEAD()

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=root))
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

}  // namespace

// Starts the script and waits until it reports its port. A constructor cannot use the ASSERT
// macros, so failures are recorded with ADD_FAILURE and the object stays with port 0.
StaticFileServer::StaticFileServer(const std::filesystem::path& root, std::string_view basic_auth) {
    Zarn::Process::SpawnOptions options;
    options.executable = "python3";
    // After "-c" and the script, the remaining arguments become sys.argv[1] to [3]. An empty
    // basic_auth is still passed, which keeps the log path in third place and turns the credential
    // check off.
    options.args = {"-c", std::string(kServerScript), root.string(), std::string(basic_auth),
                    (state_.path() / "requests.log").string()};
    // Standard output is not switched off, because the port is read from it below.
    options.pipe_stdin = false;
    options.pipe_stderr = false;
    options.kill_grace = std::chrono::milliseconds(500);
    auto child = Zarn::Process::spawn(options);
    if (!child) {
        ADD_FAILURE() << "python3 did not start: " << child.error().message;
        return;
    }
    child_ = std::move(*child);
    // The script prints the port after its socket is bound and listening, so once this line
    // arrives clients can connect without retrying.
    const std::string line = read_line(child_.stdout_fd());
    // atoi returns 0 for an empty or non-numeric line, which is why 0 serves as the mark of a
    // failed start.
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    if (port_ == 0) ADD_FAILURE() << "the file server reported no port: '" << line << "'";
}

std::string StaticFileServer::url(std::string_view name, std::string_view userinfo) const {
    std::string url = "http://";
    if (!userinfo.empty()) url.append(userinfo).append("@");
    return url + "127.0.0.1:" + std::to_string(port_) + "/" + std::string(name);
}

// The script logs a request before answering it, so one whose answer has arrived is already
// listed. Before the first request there is no log file and the list is empty.
std::vector<std::string> StaticFileServer::requests() const { return file_lines(state_.path() / "requests.log"); }

StubPath::StubPath(bool keep_path) {
    std::string value = dir_.path().string();
    // The colon is added only together with an old value, since an empty PATH entry would mean the
    // current directory.
    if (const char* old = std::getenv("PATH"); keep_path && old != nullptr) value.append(":").append(old);
    // Built here because the value depends on dir_. As the later member, path_ is destroyed first,
    // so the directory outlives the PATH entry that names it.
    path_.emplace("PATH", value);
}

void StubPath::script(std::string_view name, std::string_view body) const {
    const auto path = file(name);
    // The script is written as plain text first, then given mode 0755 so that it can be run by
    // name through PATH.
    write_text(path, "#!/bin/sh\n" + std::string(body) + "\n");
    ::chmod(path.c_str(), 0755);
}

// Looks at PATH as it is now, so a test that wants the real program behind a stub must ask before
// installing the StubPath.
std::string real_program(std::string_view name) {
    const auto found = Zarn::Build::Platform::resolve_executable(std::filesystem::path(name));
    return found ? found->string() : std::string();
}

std::vector<std::string> file_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    // A last line without a newline is still returned, and a final newline adds no extra entry:
    // "a\n\nb\n" gives "a", "" and "b".
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string sample_tar(const std::vector<std::pair<std::string, std::string>>& extra) {
    TarBuilder builder;
    // Each directory entry comes before the files inside it. Extra files follow at the end, and no
    // directory entries are added for their parents.
    builder.directory("pkg").file("pkg/README", "hello\n").directory("pkg/src").file("pkg/src/lib.c", "int f;\n");
    for (const auto& [name, content] : extra) builder.file(name, content);
    return to_string(builder.finish());
}

Zarn::Build::DependencyRecord archive_dependency(std::string location, std::string sha256, std::string name) {
    Zarn::Build::DependencyRecord record;
    record.name = std::move(name);
    record.kind = Zarn::Build::DependencySourceKind::archive;
    record.location = std::move(location);
    record.sha256 = std::move(sha256);
    return record;
}

// Unlike the archive record, this one leaves sha256 at its default.
Zarn::Build::DependencyRecord path_dependency(std::string location, std::string name) {
    Zarn::Build::DependencyRecord record;
    record.name = std::move(name);
    record.kind = Zarn::Build::DependencySourceKind::path;
    record.location = std::move(location);
    return record;
}

}  // namespace ZarnTest
