// qel-registry: parses the command line, opens the registry, serves until SIGINT or SIGTERM.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "Zarn/Argparse/Parser.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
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
};

void declare_options(Zarn::Argparse::Parser& parser, CommandLine& line) {
    parser.option_default("--data-dir", "", "registry metadata and CAS directory", line.data_dir, "registry-data")
        .option_default("--web-root", "", "static web admin assets directory", line.web_root, QEL_REGISTRY_WEB_ROOT)
        .option_default("--bind", "", "IPv4 bind address", line.bind, "127.0.0.1")
        .option_default("--port", "", "listening TCP port (0 for ephemeral)", line.port, "8080")
        .option_default("--admin-password-env", "", "environment variable holding bootstrap admin password",
                        line.admin_password_env, "QEL_REGISTRY_ADMIN_PASSWORD");
}

// An optional "-", then decimal digits only, within a signed 32-bit value, then 0..65535.
std::optional<std::uint16_t> parse_port(const std::string& text) {
    std::string_view digits = text;
    if (digits.starts_with('-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Reads the bootstrap password and removes it from the environment, so that no child process
// and no later reader of /proc/<pid>/environ sees it.
std::string take_admin_password(const std::string& variable) {
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr) return {};
    std::string password(value);
    ::unsetenv(variable.c_str());
    return password;
}

int serve(RegistryConfig config, const std::string& bind_text) {
    // Block SIGINT and SIGTERM before any other thread exists, so the server's threads inherit the mask.
    // Without a watcher the server could never be stopped cleanly, so that is a start-up failure.
    auto watcher = Zarn::Process::SignalWatcher::create({});
    if (!watcher) {
        std::cerr << "qel-registry: " << watcher.error().message << '\n';
        return kExitFailure;
    }

    auto opened = RegistryService::open(std::move(config));
    if (!opened) {
        std::cerr << "qel-registry: failed opening registry: " << opened.error().message << '\n';
        return kExitFailure;
    }
    std::unique_ptr<RegistryService> service = std::move(*opened);
    for (const std::string& warning : service->permission_warnings()) {
        std::cerr << "qel-registry: warning: " << warning << '\n';
    }
    if (auto started = service->start_http(); !started) {
        std::cerr << "qel-registry: failed starting HTTP server: " << started.error().message << '\n';
        return kExitFailure;
    }
    std::cout << "qel-registry listening on http://" << bind_text << ':' << service->bound_port()
              << " (SIGINT/SIGTERM to stop)" << std::endl;
    // A failed wait ends serving just like a signal does.
    (void)watcher->wait(std::chrono::milliseconds::max());
    service->stop_http();
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    Zarn::Argparse::Parser parser("qel-registry",
                                  "Loopback-default ZarnBuildSystem package registry service and web administration UI.");
    declare_options(parser, line);

    const auto parsed = parser.parse_detailed(argc, argv);
    if (parsed.kind == Zarn::Argparse::ParseKind::help) {
        std::cout << parsed.text << std::flush;
        return kExitOk;
    }
    if (parsed.kind == Zarn::Argparse::ParseKind::error) {
        std::cerr << "qel-registry: " << parsed.text << '\n';
        return kExitUsage;
    }
    const auto port = parse_port(line.port);
    if (!port) {
        std::cerr << "qel-registry: invalid --port value '" << line.port << "'\n";
        return kExitUsage;
    }

    RegistryConfig config;
    config.data_dir = line.data_dir;
    config.web_root = line.web_root;
    config.bind_address = line.bind;
    config.port = *port;
    config.admin_password = take_admin_password(line.admin_password_env);
    return serve(std::move(config), line.bind);
}
