// Help rendering: layout of every section, the column rule and the colour codes.
#include "support/ScopedEnv.hpp"

#include "Zarn/Argparse/Parser.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using Zarn::Argparse::Parser;
using ZarnTest::ScopedEnv;

// Compares whole help texts with strings written out in full, so a change in spacing, section
// order, notes or escape codes fails a test. Parsers are declared over local targets and only
// help() is called; nothing is parsed. NO_COLOR is fixed before each rendering because it decides
// whether escape codes appear. kHelpRow is the row expected from parsers that declare no options
// of their own.
const std::string kHelpRow = "  --help, -h  Print help\n";

TEST(ArgparseHelp, DescriptionsStartAtTheLabelColumnCappedAtThirty) {
    const ScopedEnv no_color("NO_COLOR", "1");
    struct Case {
        const char* name;
        std::vector<std::string> labels;
        std::string flags_section;
    };
    // The indent of a wrapped description: 2 before the label, 30 for the capped column and 2 for
    // the gap.
    const std::string wrap(34, ' ');
    // In the first set the widest label has 28 characters, so "--abcd" with 6 is padded by 22 + 2
    // = 24 spaces. In the second the widest has 40 and the cap holds the column at 30: the label
    // of exactly 30 keeps its text on the same line, while those of 31 and 40 move it to the next.
    const std::vector<Case> cases = {
        {"widest 28",
         {"--abcd", "--abcdefgh", "--" + std::string(26, 'w')},
         "  --abcd" + std::string(24, ' ') + "d\n" + "  --abcdefgh" + std::string(20, ' ') + "d\n" + "  --" +
             std::string(26, 'w') + "  d\n"},
        {"widest 40",
         {"--" + std::string(28, 't'), "--" + std::string(29, 'u'), "--" + std::string(38, 'f')},
         "  --" + std::string(28, 't') + "  d\n" + "  --" + std::string(29, 'u') + "\n" + wrap + "d\n" + "  --" +
             std::string(38, 'f') + "\n" + wrap + "d\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // std::vector<bool> packs its elements and has no bool objects to serve as flag targets,
        // so this is a plain array. make_unique starts each element at false.
        auto targets = std::make_unique<bool[]>(c.labels.size());
        Parser parser("t", "");
        for (std::size_t i = 0; i < c.labels.size(); ++i) {
            parser.flag(c.labels[i], "", "d", targets[i]);
        }
        EXPECT_EQ(parser.help(), "Usage: t [OPTIONS]\n\nFlags:\n" + c.flags_section + "\nOptions:\n" + kHelpRow);
    }
}

TEST(ArgparseHelp, EverySectionAndNote) {
    const ScopedEnv no_color("NO_COLOR", "1");
    bool quiet = false;
    bool secret = false;
    std::int32_t level = 0;
    std::string kind;
    std::vector<std::string> files;
    std::vector<std::string> defines;
    std::string mode;
    std::optional<std::string> out;
    Parser parser("tool", "Builds things.");
    parser.version("2.0")
        .flag("--quiet", "-q", "say less", quiet)
        .alias("--quiet", "--silent")
        .count_flag("--level", "", "", level)
        .flag("--secret", "", "hidden flag", secret)
        .hide("--secret")
        .option_many("--define", "-D", "definitions", defines)
        .env("--define", "TOOL_DEFINES")
        .require_option("--define")
        .value_name("--define", "KEY=VALUE")
        .option_default_checked("--mode", "", "mode", mode, "fast", {"fast", "slow"})
        .option("--out", "", "", out)
        .positional_checked("kind", "what to make", kind, {"lib", "exe"})
        .positional_many("files", "inputs", files, false);
    parser.subcommand("init", "start a project");
    parser.subcommand("bare", "");
    // Optional positionals get square brackets in the usage line but angle brackets under
    // Arguments. "--define, -D <KEY=VALUE>" sets the option column at 24, so "--mode <value>" with
    // 14 characters gets 12 spaces. An entry without a description or notes ends at its label,
    // with no trailing spaces.
    const std::string expected =
        "Usage: tool <command> [OPTIONS] <kind> [files...]\n"
        "\n"
        "Builds things.\n"
        "\n"
        "tool 2.0\n"
        "\n"
        "Commands:\n"
        "  init  start a project\n"
        "  bare\n"
        "\n"
        "Arguments:\n"
        "  <kind>      what to make [possible values: lib, exe]\n"
        "  <files...>  inputs\n"
        "\n"
        "Flags:\n"
        "  --quiet, -q, --silent  say less\n"
        "  --level\n"
        "\n"
        "Options:\n"
        "  --define, -D <KEY=VALUE>  definitions [required] [env: TOOL_DEFINES] [repeatable]\n"
        "  --mode <value>            mode [default: fast] [possible values: fast, slow]\n"
        "  --out <value>\n"
        "  --help, -h                Print help\n"
        "  --version, -V             Print version\n";
    EXPECT_EQ(parser.help(), expected);
}

TEST(ArgparseHelp, ColourCodesOfEveryElement) {
    // An empty NO_COLOR does not turn colours off.
    const ScopedEnv colour("NO_COLOR", "");
    std::string name;
    std::vector<std::string> rest;
    Parser parser("tool", "About.");
    parser.version("1").positional("name", "the name", name).positional_many("rest", "", rest, true);
    parser.subcommand("go", "");
    // Padding counts visible characters only and follows the reset code: "--version, -V" has 13
    // and gets 2 spaces, "--help, -h" has 10 and gets 5.
    const std::string expected =
        "\x1b[1mUsage:\x1b[0m \x1b[1;36mtool\x1b[0m \x1b[33m<command>\x1b[0m \x1b[2m[OPTIONS]\x1b[0m "
        "\x1b[33m<name>\x1b[0m \x1b[33m<rest...>\x1b[0m\n"
        "\n"
        "About.\n"
        "\n"
        "\x1b[2mtool 1\x1b[0m\n"
        "\n"
        "\x1b[1;34mCommands:\x1b[0m\n"
        "  \x1b[36mgo\x1b[0m\n"
        "\n"
        "\x1b[1;34mArguments:\x1b[0m\n"
        "  \x1b[36m<name>\x1b[0m     \x1b[2mthe name\x1b[0m\n"
        "  \x1b[36m<rest...>\x1b[0m\n"
        "\n"
        "\x1b[1;34mOptions:\x1b[0m\n"
        "  \x1b[36m--help, -h\x1b[0m     \x1b[2mPrint help\x1b[0m\n"
        "  \x1b[36m--version, -V\x1b[0m  \x1b[2mPrint version\x1b[0m\n";
    EXPECT_EQ(parser.help(), expected);
}

TEST(ArgparseHelp, MinimalParserShowsOnlyUsageAndOptions) {
    const ScopedEnv no_color("NO_COLOR", "yes");
    EXPECT_EQ(Parser("tool", "").help(), "Usage: tool [OPTIONS]\n\nOptions:\n" + kHelpRow);
}

}  // namespace
