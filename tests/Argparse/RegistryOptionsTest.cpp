// The registry program's five options, declared as its entry point declares them.
#include "Argv.hpp"
#include "support/ScopedEnv.hpp"

#include "Zarn/Argparse/Parser.hpp"

#include <gtest/gtest.h>

namespace {

using Zarn::Argparse::ParseKind;
using Zarn::Argparse::Parser;
using ZarnTest::parse_arguments;
using ZarnTest::ScopedEnv;

// Checks a parser with five defaulted options: the values its bound strings hold, the result of a
// parse and the rendered help. Tests build a RegistryCommandLine, whose constructor ties the
// parser to the object's own strings, then read outcomes from both the parse result and those
// strings. Help also depends on the NO_COLOR environment variable, so tests that look at escape
// codes set it through ScopedEnv before they call help().
constexpr const char* kWebRoot = "/usr/share/qel-registry/web";

// The parser writes into these strings at declaration and again during a later parse, so the
// object must stay in place while its parser is in use.
struct RegistryCommandLine {
    std::string data_dir;
    std::string web_root;
    std::string bind;
    std::string port;
    std::string admin_password_env;
    Parser parser{"qel-registry",
                  "The package registry of a build system for C and C++ projects, and its web administration page."};

    RegistryCommandLine() {
        parser.option_default("--data-dir", "", "registry metadata and CAS directory", data_dir, "registry-data")
            .option_default("--web-root", "", "static web admin assets directory", web_root, kWebRoot)
            .option_default("--bind", "", "IPv4 bind address", bind, "127.0.0.1")
            .option_default("--port", "", "listening TCP port (0 for ephemeral)", port, "8080")
            .option_default("--admin-password-env", "", "environment variable holding bootstrap admin password",
                            admin_password_env, "QEL_REGISTRY_ADMIN_PASSWORD");
    }
};

TEST(ArgparseRegistryOptions, DeclarationWritesEveryDefault) {
    // No parse happens here: constructing the object is enough to fill the strings.
    RegistryCommandLine line;
    EXPECT_EQ(line.data_dir, "registry-data");
    EXPECT_EQ(line.web_root, kWebRoot);
    EXPECT_EQ(line.bind, "127.0.0.1");
    EXPECT_EQ(line.port, "8080");
    EXPECT_EQ(line.admin_password_env, "QEL_REGISTRY_ADMIN_PASSWORD");
}

struct PortCase {
    std::vector<std::string> arguments;
    ParseKind kind;
    std::string text;
    std::string port_after;
};

TEST(ArgparseRegistryOptions, ParseResultsForPortArguments) {
    // A value is taken as it stands, so "-h" after "--port" becomes the port and does not ask for
    // help. A repeated option keeps its last value, here "2". "--port=" with nothing after the
    // sign is reported as an unknown option, not as an empty value. The failing cases leave the
    // default 8080 in place.
    const std::vector<PortCase> cases = {
        {{"--prot", "1"}, ParseKind::error, "unknown option: --prot; did you mean '--port'?", "8080"},
        {{"--port"}, ParseKind::error, "option '--port' requires a value", "8080"},
        {{"--port", "-h"}, ParseKind::ok, "", "-h"},
        {{"--port=9000"}, ParseKind::ok, "", "9000"},
        {{"--port=-h"}, ParseKind::ok, "", "-h"},
        {{"--port", "1", "--port", "2"}, ParseKind::ok, "", "2"},
        {{"--port="}, ParseKind::error, "unknown option: --port=; did you mean '--port'?", "8080"},
        {{"x"}, ParseKind::error, "unexpected positional argument: x", "8080"},
        {{"--version"}, ParseKind::error, "unknown option: --version", "8080"},
        {{"-V"}, ParseKind::error, "unknown option: -V", "8080"},
        {{}, ParseKind::ok, "", "8080"},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        // A fresh object for each case, since a successful parse leaves its value in port.
        RegistryCommandLine line;
        const auto result = parse_arguments(line.parser, c.arguments);
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(line.port, c.port_after);
        EXPECT_TRUE(result.command_path.empty());
    }
}

TEST(ArgparseRegistryOptions, HelpSwitchAnswersWithTheParsersHelp) {
    RegistryCommandLine line;
    for (const char* help_switch : {"-h", "--help"}) {
        // The help switch stands before an unknown option and still wins: the result is help, not
        // an error about "--nonsense".
        const auto result = parse_arguments(line.parser, {"--bind", "0.0.0.0", help_switch, "--nonsense"});
        EXPECT_EQ(result.kind, ParseKind::help);
        EXPECT_EQ(result.text, line.parser.help());
    }
}

TEST(ArgparseRegistryOptions, PlainHelpTextIsExact) {
    const ScopedEnv no_color("NO_COLOR", "1");
    RegistryCommandLine line;
    // Descriptions line up behind the longest option: "--admin-password-env <value>" has 28
    // characters, and two spaces follow it.
    const std::string expected =
        "Usage: qel-registry [OPTIONS]\n"
        "\n"
        "The package registry of a build system for C and C++ projects, and its web administration page.\n"
        "\n"
        "Options:\n"
        "  --data-dir <value>            registry metadata and CAS directory [default: registry-data]\n"
        "  --web-root <value>            static web admin assets directory [default: " +
        std::string(kWebRoot) +
        "]\n"
        "  --bind <value>                IPv4 bind address [default: 127.0.0.1]\n"
        "  --port <value>                listening TCP port (0 for ephemeral) [default: 8080]\n"
        "  --admin-password-env <value>  environment variable holding bootstrap admin password "
        "[default: QEL_REGISTRY_ADMIN_PASSWORD]\n"
        "  --help, -h                    Print help\n";
    EXPECT_EQ(line.parser.help(), expected);
}

TEST(ArgparseRegistryOptions, ColourFollowsNoColorAndTheColourSwitch) {
    const std::string esc = "\x1b";
    // An empty NO_COLOR counts the same as an unset one: both leave colour on.
    for (const std::optional<std::string>& no_color : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        SCOPED_TRACE(no_color ? "NO_COLOR empty" : "NO_COLOR unset");
        const ScopedEnv env("NO_COLOR", no_color);
        RegistryCommandLine line;
        const std::string text = line.parser.help();
        // Padding is counted on visible characters only: "--bind <value>" has 14, so 16 spaces
        // fill the 30-character column, outside the escape codes.
        for (const std::string& piece : {esc + "[1mUsage:" + esc + "[0m", esc + "[1;36mqel-registry" + esc + "[0m",
                                         esc + "[2m[OPTIONS]" + esc + "[0m", esc + "[1;34mOptions:" + esc + "[0m",
                                         "  " + esc + "[36m--bind <value>" + esc + "[0m" + std::string(16, ' ') + esc +
                                             "[2mIPv4 bind address [default: 127.0.0.1]" + esc + "[0m\n"}) {
            // The failure message drops the leading escape byte, so the terminal does not act on
            // it.
            EXPECT_NE(text.find(piece), std::string::npos) << piece.substr(1);
        }
        // Turning colour off on the parser wins even where the environment allows it.
        line.parser.color(false);
        EXPECT_EQ(line.parser.help().find('\x1b'), std::string::npos);
    }
    const ScopedEnv env("NO_COLOR", "1");
    RegistryCommandLine line;
    EXPECT_EQ(line.parser.help().find('\x1b'), std::string::npos);
}

}  // namespace
