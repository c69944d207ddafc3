// Declarers and modifiers: they store what they get, validate nothing and find entries by long name.
#include "Argv.hpp"
#include "support/ScopedEnv.hpp"

#include "Zarn/Argparse/Parser.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using Zarn::Argparse::ParseKind;
using Zarn::Argparse::Parser;
using ZarnTest::parse_arguments;
using ZarnTest::ScopedEnv;

// Checks what declaring an entry does to its target, how modifiers pick entries, and what a child
// parser or a move carries over. Each test builds its own parser over local variables, then looks
// at those variables, at the help text or at the outcome of parse_arguments. Tests that compare
// plain help rows set NO_COLOR, and the one that expects escape codes unsets it. Rows are searched
// for inside the help, so these checks do not depend on what other sections print.
bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

TEST(ArgparseDeclarations, DefaultFormsWriteTheTargetAtOnce) {
    std::string target = "abcdef";
    Parser parser("tool", "");
    // The default views the target's own text: it must be copied before the target is assigned.
    parser.option_default("--x", "", "x", target, std::string_view(target).substr(2));
    EXPECT_EQ(target, "cdef");

    std::string checked = "stale";
    parser.option_default_checked("--mode", "", "mode", checked, "zeta", {"a", "b"});
    EXPECT_EQ(checked, "zeta");  // a default outside the allowed values is accepted
    // The parse does not check the default against the allowed values either, so an empty command
    // line succeeds with "zeta" in place.
    EXPECT_EQ(parse_arguments(parser, {}).kind, ParseKind::ok);

    std::string empty_default = "old";
    parser.option_default("--e", "", "e help", empty_default, "");
    EXPECT_EQ(empty_default, "");
    const ScopedEnv no_color("NO_COLOR", "1");
    // The widest label, "--mode <value>", has 14 characters and "--e <value>" has 11, so 3 + 2 = 5
    // spaces come before the text. The newline right after it shows that an empty default prints
    // no note.
    EXPECT_TRUE(contains(parser.help(), "  --e <value>     e help\n"));
}

TEST(ArgparseDeclarations, OtherDeclarersLeaveTargetsUntouched) {
    // The targets start with values that a reset would change, so a declarer that cleared its
    // target would be noticed.
    bool on = true;
    std::int32_t count = 7;
    std::optional<std::string> single = "kept";
    std::vector<std::string> many = {"first"};
    std::string position = "pos";
    Parser parser("tool", "");
    parser.flag("--on", "", "", on)
        .count_flag("--count", "-c", "", count)
        .option("--single", "", "", single)
        .option_many("--many", "", "", many)
        .positional("name", "", position);
    EXPECT_TRUE(on);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(single, "kept");
    EXPECT_EQ(many, std::vector<std::string>{"first"});
    EXPECT_EQ(position, "pos");
}

TEST(ArgparseDeclarations, ModifiersMatchExactLongNamesOnly) {
    struct Case {
        const char* name;
        std::function<void(Parser&)> modify;
        std::string error;  // empty: the parse without arguments succeeds
    };
    // A modifier whose name is no option's long name is ignored without an error, so the option
    // stays optional and the parse succeeds. A short name, an alias and the name of a flag all
    // fall under this; only "--port" makes the option required.
    const std::vector<Case> cases = {
        {"require without dashes", [](Parser& p) { p.require_option("port"); }, ""},
        {"require by short name", [](Parser& p) { p.require_option("-p"); }, ""},
        {"require by alias", [](Parser& p) { p.alias("--port", "--listen").require_option("--listen"); }, ""},
        {"require a flag's name", [](Parser& p) { p.require_option("--verbose"); }, ""},
        {"require by long name", [](Parser& p) { p.require_option("--port"); }, "missing required option: --port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> port;
        bool verbose = false;
        Parser parser("tool", "");
        parser.option("--port", "-p", "port", port).flag("--verbose", "-v", "talk", verbose);
        c.modify(parser);
        const auto result = parse_arguments(parser, {});
        EXPECT_EQ(result.text, c.error);
    }
}

TEST(ArgparseDeclarations, HideAndAliasReachEveryEntryOfThatLongName) {
    const ScopedEnv no_color("NO_COLOR", "1");
    bool verbose = false;
    bool verbose_again = false;
    std::optional<std::string> shared;
    Parser parser("tool", "");
    parser.hide("--verbose");  // before the declaration: no effect on it
    // Two flags and an option share one long name. The alias reaches all three, while hide("-v")
    // gives a short name and changes nothing.
    parser.flag("--verbose", "-v", "talk", verbose)
        .flag("--verbose", "", "talk again", verbose_again)
        .option("--verbose", "", "as option", shared)
        .hide("-v")
        .alias("--verbose", "--chatty");
    const std::string help = parser.help();
    // The column is set for each section: the flag labels have 23 and 19 characters and get 2 and
    // 6 spaces, although the option label below is 27 wide.
    EXPECT_TRUE(contains(help, "  --verbose, -v, --chatty  talk\n")) << help;
    EXPECT_TRUE(contains(help, "  --verbose, --chatty      talk again\n")) << help;
    EXPECT_TRUE(contains(help, "  --verbose, --chatty <value>  as option\n")) << help;

    parser.hide("--verbose");
    EXPECT_FALSE(contains(parser.help(), "--verbose"));
    // With both flags hidden the section has no rows, and its heading disappears too.
    EXPECT_FALSE(contains(parser.help(), "Flags:"));
    // Hidden entries are still parsed.
    EXPECT_EQ(parse_arguments(parser, {"--chatty"}).kind, ParseKind::ok);
    EXPECT_TRUE(verbose);
}

TEST(ArgparseDeclarations, LaterModifierReplacesEarlierOne) {
    const ScopedEnv no_color("NO_COLOR", "1");
    // The first variable is set and the second is not, so a target left empty by the parse shows
    // that only the later name is read.
    const ScopedEnv first("ARGPARSE_TEST_FIRST", "from first");
    const ScopedEnv second("ARGPARSE_TEST_SECOND", std::nullopt);
    std::optional<std::string> out;
    Parser parser("tool", "");
    parser.option("--out", "", "output", out)
        .value_name("--out", "FILE")
        .value_name("--out", "PATH")
        .env("--out", "ARGPARSE_TEST_FIRST")
        .env("--out", "ARGPARSE_TEST_SECOND");
    EXPECT_TRUE(contains(parser.help(), "  --out <PATH>  output [env: ARGPARSE_TEST_SECOND]\n")) << parser.help();
    ASSERT_EQ(parse_arguments(parser, {}).kind, ParseKind::ok);
    EXPECT_FALSE(out.has_value());

    parser.env("--out", "");  // an empty variable name means no fallback
    EXPECT_FALSE(contains(parser.help(), "[env:"));
}

TEST(ArgparseDeclarations, SecondVariadicReplacesTheFirst) {
    std::vector<std::string> first;
    std::vector<std::string> second;
    Parser parser("tool", "");
    parser.positional_many("first", "", first, true).positional_many("second", "", second, false);
    // The first variadic was declared required. The parse succeeds with its target empty, so that
    // demand is replaced along with the target.
    ASSERT_EQ(parse_arguments(parser, {"a", "b"}).kind, ParseKind::ok);
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second, (std::vector<std::string>{"a", "b"}));
}

TEST(ArgparseDeclarations, SubcommandChildIsNamedAfterItsParentAndInheritsNothing) {
    // With NO_COLOR unset, escape codes in the child's help show that color(false) stayed with the
    // parent.
    const ScopedEnv colour("NO_COLOR", std::nullopt);
    bool fast = false;
    Parser parser("tool", "");
    parser.color(false).version("1.0");
    Parser& child = parser.subcommand("build", "build things").flag("--fast", "", "go fast", fast);

    const auto version = parse_arguments(parser, {"build", "--version"});
    EXPECT_EQ(version.kind, ParseKind::error);
    EXPECT_EQ(version.text, "unknown option: --version");
    EXPECT_EQ(version.command_path, std::vector<std::string>{"build"});

    const std::string child_help = child.help();
    EXPECT_TRUE(contains(child_help, "\x1b[1;36mtool build\x1b[0m")) << child_help;
    EXPECT_FALSE(contains(child_help, "--version"));
    EXPECT_EQ(parse_arguments(parser, {"build", "--fast"}).kind, ParseKind::ok);
    EXPECT_TRUE(fast);

    Parser unnamed("", "");
    EXPECT_TRUE(contains(unnamed.subcommand("build", "").help(), "\x1b[1;36mbuild\x1b[0m"));
}

TEST(ArgparseDeclarations, MoveTransfersEntriesChildrenAndHandlers) {
    const ScopedEnv no_color("NO_COLOR", "1");
    // Each stored handler holds a copy of token, so its use count is one for this local plus one
    // for each handler still alive.
    auto token = std::make_shared<int>(0);
    int runs = 0;
    std::string port;
    {
        Parser source("tool", "about");
        source.option_default("--port", "", "port", port, "1");
        source.subcommand("run", "run it", [token, &runs] { ++runs; });
        EXPECT_EQ(token.use_count(), 2);

        Parser moved(std::move(source));
        // The moved-from parser has lost its name as well, hence the two spaces after "Usage:". It
        // can still render help and parse an empty command line.
        EXPECT_EQ(source.help(), "Usage:  [OPTIONS]\n\nOptions:\n  --help, -h  Print help\n");
        EXPECT_EQ(parse_arguments(source, {}).kind, ParseKind::ok);

        Parser assigned("other", "");
        assigned.subcommand("gone", "", [token] {});
        // One local, the "run" handler now in moved, and the "gone" handler in assigned.
        EXPECT_EQ(token.use_count(), 3);
        assigned = std::move(moved);
        EXPECT_EQ(token.use_count(), 2);  // the replaced sub-command and its handler are gone

        // After two moves the option still writes to port, which is declared outside the block and
        // so outlives every parser that refers to it.
        EXPECT_EQ(parse_arguments(assigned, {"--port", "9", "run"}).kind, ParseKind::ok);
        EXPECT_EQ(port, "9");
        EXPECT_EQ(runs, 1);
    }
    EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
