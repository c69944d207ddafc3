// qel-registry: parses the command line, opens the registry, serves until SIGINT or SIGTERM.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Zarn/Argparse/Parser.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Registry/ServiceWarnings.hpp"
#include "Zarn/Crypto/SecureMemory.hpp"
#include "Zarn/Result/Result.hpp"
#include "Zarn/Str/Str.hpp"
#include "Zarn/System/Process/SignalWatcher.hpp"

namespace {

using Zarn::Build::Registry::RegistryConfig;
using Zarn::Build::Registry::RegistryService;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct CommandLine {
    std::string data_dir;
    std::string web_root;
    std::string bind;
    std::string port;
    std::string admin_password_env;
    std::vector<std::string> trusted_proxies;
};

void declare_options(Zarn::Argparse::Parser& parser, CommandLine& line) {
    parser.option_default("--data-dir", "", "registry metadata and CAS directory", line.data_dir, "registry-data")
        .option_default("--web-root", "", "static web admin assets directory", line.web_root, QEL_REGISTRY_WEB_ROOT)
        .option_default("--bind", "", "IPv4 bind address", line.bind, "127.0.0.1")
        .option_default("--port", "", "listening TCP port (0 for ephemeral)", line.port, "8080")
        .option_default("--admin-password-env", "", "environment variable holding bootstrap admin password",
                        line.admin_password_env, "QEL_REGISTRY_ADMIN_PASSWORD")
        .option_many("--trusted-proxy", "",
                     "IPv4 address of a reverse proxy whose X-Forwarded-For names the client to the login throttle",
                     line.trusted_proxies);
}

// The port as Str::to_int reads it (an optional "-" and digits, within 32 bits), then 0..65535.
std::optional<std::uint16_t> parse_port(const std::string& text) {
    std::int32_t value = 0;
    if (!Zarn::Str::to_int(text, value) || value < 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Reads the bootstrap password and removes it from the process. Unsetting the variable only
// detaches it from `environ`: its bytes stay in the initial environment block that
// /proc/<pid>/environ shows, so they are overwritten in place first.
std::string take_admin_password(const std::string& variable) {
    char* value = std::getenv(variable.c_str());
    if (value == nullptr) return {};
    std::string password(value);
    Zarn::Crypto::secure_wipe(std::as_writable_bytes(std::span(value, password.size())));
    ::unsetenv(variable.c_str());
    return password;
}

// A web root that cannot be listed still lets the API serve, but every page answers 404: say so.
void warn_unless_readable_directory(const std::filesystem::path& web_root) {
    struct stat status {};
    if (::stat(web_root.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
        ::access(web_root.c_str(), R_OK | X_OK) == 0) {
        return;
    }
    std::cerr << "qel-registry: warning: --web-root '" << web_root.native()
              << "' is not a readable directory; the web interface will answer 404\n";
}

// The bootstrap password only counts when the data directory is created; both ways of missing
// that are easy to fall into on a first run, so each is said once on standard error.
void report_bootstrap(const RegistryService& service, const RegistryConfig& config, const std::string& variable) {
    if (service.created_new_directory && config.admin_password.empty()) {
        std::cerr << "qel-registry: initialised '" << config.data_dir.native() << "' without an administrator ("
                  << variable << " was unset or empty); to start over, stop the registry, delete that directory and "
                  << "start again with " << variable << " set\n";
    } else if (!service.created_new_directory && !config.admin_password.empty()) {
        std::cerr << "qel-registry: " << variable << " was ignored: '" << config.data_dir.native()
                  << "' already exists, and the administrator password is only set when a data directory is created\n";
    }
}

// Every connection costs a descriptor, and a download one more: the soft limit (often 1024) is
// raised to the hard one, which the server's connection table then follows.
void raise_descriptor_limit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);  // the lower limit still serves, with fewer connections
}

// What the operator can do about a listener that could not be bound, for the causes that have a remedy.
std::string_view bind_remedy(const Zarn::Result::Error& error) {
    switch (error.system_error.value()) {
        case EADDRINUSE:
            return "; another program listens there: choose another port with --port (0 lets the system pick one)";
        case EACCES:
            return "; this port needs privileges: choose another port with --port (0 lets the system pick one)";
        case EADDRNOTAVAIL: return "; no interface of this machine has that address: choose another with --bind";
        default: return {};
    }
}

// A stop asked again while the first is carried out (a second Ctrl-C, or `timeout` signalling its
// command and then its process group) is the same stop. Ignoring both signals also discards one
// already pending, which the watcher's restored mask would otherwise deliver at exit with its
// default action, ending a clean stop with status 130 or 143.
void ignore_further_stops() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)::sigaction(SIGINT, &ignore, nullptr);
    (void)::sigaction(SIGTERM, &ignore, nullptr);
}

void report_start_failure(const Zarn::Result::Error& error, std::string_view remedy = {}) {
    std::cerr << "qel-registry: failed starting HTTP server: " << Zarn::Result::format_chain(error) << remedy << '\n';
}

int serve(RegistryConfig config, const std::string& bind_text, const std::string& password_variable) {
    // Block SIGINT and SIGTERM before any other thread exists, so the server's threads inherit the mask.
    // Without a watcher the server could never be stopped cleanly, so that is a start-up failure.
    auto watcher = Zarn::Process::SignalWatcher::create({});
    if (!watcher) {
        std::cerr << "qel-registry: " << Zarn::Result::format_chain(watcher.error()) << '\n';
        return kExitFailure;
    }

    raise_descriptor_limit();
    // What the service notes while serving with no client to tell (a save that failed after its
    // answer, a damaged cache blob answered as absent, a failing handler) reaches the operator on
    // standard error, like the start-up warnings.
    Zarn::Build::Registry::report_service_warnings("qel-registry");
    // Bound before the data directory is touched: a start that cannot listen must leave nothing behind
    // (above all no new administrator whose password only that start printed). Connections arriving
    // until the service is open wait in the backlog.
    auto listener = Zarn::Build::Registry::bind_http_listener(config.bind_address, config.port);
    if (!listener) {
        report_start_failure(listener.error(), bind_remedy(listener.error()));
        return kExitFailure;
    }
    auto opened = RegistryService::open(std::move(config), std::move(*listener));
    if (!opened) {
        std::cerr << "qel-registry: failed opening registry: " << Zarn::Result::format_chain(opened.error()) << '\n';
        return kExitFailure;
    }
    std::unique_ptr<RegistryService> service = std::move(*opened);
    for (const std::filesystem::path& removed : service->removed_leftovers) {
        std::cerr << "qel-registry: removed '" << removed.native() << "' left by an interrupted run\n";
    }
    if (service->caught_up_audit_entries > 0) {
        std::cerr << "qel-registry: audit trail: " << service->caught_up_audit_entries
                  << " saved entries that an interrupted run left unwritten appended\n";
    }
    for (const std::string& warning : service->permission_warnings()) {
        std::cerr << "qel-registry: warning: " << warning << '\n';
    }
    report_bootstrap(*service, service->config, password_variable);
    std::cout << "qel-registry listening on http://" << bind_text << ':' << service->bound_port()
              << " (SIGINT/SIGTERM to stop)" << std::endl;
    // A failed wait ends serving just like a signal does.
    (void)watcher->wait(std::chrono::milliseconds::max());
    ignore_further_stops();
    service->stop_http();
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    Zarn::Argparse::Parser parser(
        "qel-registry",
        "The package registry of a build system for C and C++ projects, and its web administration page.");
    declare_options(parser, line);
    // Escape codes only make sense on a terminal; `less` or a file would show them as text.
    parser.color(::isatty(STDOUT_FILENO) == 1);

    const auto parsed = parser.parse_detailed(argc, argv);
    if (parsed.kind == Zarn::Argparse::ParseKind::help) {
        std::cout << parsed.text << std::flush;
        return kExitOk;
    }
    if (parsed.kind == Zarn::Argparse::ParseKind::error) {
        std::cerr << "qel-registry: " << parsed.text << "\nTry 'qel-registry --help' for the options.\n";
        return kExitUsage;
    }
    const auto port = parse_port(line.port);
    if (!port) {
        std::cerr << "qel-registry: invalid --port value '" << line.port << "'\n";
        return kExitUsage;
    }

    RegistryConfig config;
    for (const std::string& proxy : line.trusted_proxies) {
        if (!config.trusted_proxies.add(proxy)) {
            std::cerr << "qel-registry: invalid --trusted-proxy value '" << proxy
                      << "' (expected a dotted-decimal IPv4 address)\n";
            return kExitUsage;
        }
    }
    config.data_dir = line.data_dir;
    config.web_root = line.web_root;
    config.bind_address = line.bind;
    config.port = *port;
    config.admin_password = take_admin_password(line.admin_password_env);
    if (!config.web_root.empty()) warn_unless_readable_directory(config.web_root);
    return serve(std::move(config), line.bind, line.admin_password_env);
}
