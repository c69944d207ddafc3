// Argument parsing: matching, sub-commands, the checks after the pass, suggestions and handlers.
#include "Argv.hpp"
#include "support/ScopedEnv.hpp"

#include "Zarn/Argparse/Parser.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace {

using Zarn::Argparse::ParseKind;
using Zarn::Argparse::Parser;
using Zarn::Argparse::ParseResult;
using ZarnTest::parse_arguments;
using ZarnTest::ScopedEnv;

using Strings = std::vector<std::string>;

// Runs whole command lines through a parser and checks the kind of outcome, its text, the path of
// selected sub-commands, the targets and the handlers that ran. Tables of Case go through
// expect_cases, whose callback either builds a new Tool for each row or reuses one parser, whose
// targets then keep what earlier rows wrote. Tests whose result depends on the token variable fix
// it first, because a value from the surrounding process would count as given. Handlers come last,
// after the pass over the arguments and the checks that follow it.
constexpr const char* kTokenVariable = "ARGPARSE_TEST_TOKEN";

// "tool" with flags, a counter, a conflict pair, a checked option and the sub-command "build".
struct Tool {
    bool a = false;
    bool b = false;
    std::int32_t verbosity = 0;
    std::optional<std::string> token;
    std::optional<std::string> mode;
    std::optional<std::string> profile;
    std::string jobs;
    bool release = false;
    Strings files;
    Strings handled;
    // The parser writes into the members above and the handler captures this, so a Tool must stay
    // where it was built and not be copied or moved.
    Parser parser{"tool", "a tool"};
    Parser* build = nullptr;

    Tool() {
        parser.flag("--a", "", "a", a)
            .flag("--b", "", "b", b)
            .count_flag("--verbose", "-v", "more output", verbosity)
            .option("--token", "", "access token", token)
            .env("--token", kTokenVariable)
            .option_checked("--mode", "", "mode", mode, {"a", "b"})
            .conflicts("--a", "--b");
        // Each declarer in the chain returns the child, so build ends up pointing at the
        // sub-command and not at the root. The child's files are required, which is why successful
        // lines that select it pass at least one.
        build = &parser.subcommand("build", "build things", [this] { handled.push_back("build"); })
                     .option_default("--jobs", "-j", "parallel jobs", jobs, "1")
                     .option("--profile", "", "build profile", profile)
                     .flag("--release", "", "optimise", release)
                     .positional_many("files", "input files", files, true);
    }
};

// One command line with its full expected result. text is empty for a successful parse, and
// command_path holds the sub-commands entered before the outcome was reached, on errors too.
struct Case {
    Strings arguments;
    ParseKind kind;
    std::string text;
    Strings command_path;
};

void expect_cases(const std::vector<Case>& cases, const std::function<ParseResult(const Strings&)>& parse) {
    for (const Case& c : cases) {
        // The rows share the same checks, so the printed arguments are what tells a failing row
        // from the others.
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const ParseResult result = parse(c.arguments);
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(result.command_path, c.command_path);
    }
}

TEST(ArgparseParsing, OutcomesOnToolWithSubcommand) {
    const ScopedEnv no_token(kTokenVariable, std::nullopt);
    // Errors met during the pass carry the path reached so far: "-vx" fails at the root with an
    // empty path. The conflict of --a and --b is checked after the pass, so its path already holds
    // "build". After "--" the word "build" is a plain positional, and the root takes none. An
    // option takes the next argument as it is: in "build -j -- x" the jobs value is "--" and x is
    // the file. A lone "-" is a positional, and so is a second "build", since the child has no
    // sub-command of that name.
    const std::vector<Case> cases = {
        {{}, ParseKind::error, "missing subcommand for 'tool'", {}},
        {{"--a", "--b", "build", "x"}, ParseKind::error, "options '--a' and '--b' cannot be used together", {"build"}},
        {{"--a", "build", "x"}, ParseKind::ok, "", {"build"}},
        {{"build"}, ParseKind::error, "missing required arguments: <files>", {"build"}},
        {{"-vvv", "build", "x"}, ParseKind::ok, "", {"build"}},
        {{"-vx"}, ParseKind::error, "unknown option: -vx", {}},
        {{"--mode", "x"}, ParseKind::error, "invalid value 'x' for '--mode' (possible values: a, b)", {}},
        {{"--mode=A"}, ParseKind::error, "invalid value 'A' for '--mode' (possible values: a, b)", {}},
        {{"--mode=b", "build", "f"}, ParseKind::ok, "", {"build"}},
        {{"nope"}, ParseKind::error, "unknown subcommand: nope", {}},
        {{"--", "build"}, ParseKind::error, "unexpected positional argument: build", {}},
        {{"--verbose=1"}, ParseKind::error, "unknown option: --verbose=1; did you mean '--verbose'?", {}},
        {{"-5"}, ParseKind::error, "unknown option: -5", {}},
        {{"--token"}, ParseKind::error, "option '--token' requires a value", {}},
        {{"build", "-j"}, ParseKind::error, "option '-j' requires a value", {"build"}},
        {{"build", "x", "--a"}, ParseKind::error, "unknown option: --a", {"build"}},
        {{"build", "--", "--help", "-"}, ParseKind::ok, "", {"build"}},
        {{"build", "-", "build"}, ParseKind::ok, "", {"build"}},
        {{"build", "-j", "--", "x"}, ParseKind::ok, "", {"build"}},
    };
    // A new Tool for each row matters: with a shared one, a file stored by an earlier row would
    // still satisfy the required files when "build" comes alone.
    expect_cases(cases, [](const Strings& arguments) {
        Tool tool;
        return parse_arguments(tool.parser, arguments);
    });
}

TEST(ArgparseParsing, ValuesReachTheirTargets) {
    const ScopedEnv no_token(kTokenVariable, std::nullopt);
    Tool tool;
    // "-vvv" counts 3 and "--verbose" 1, which gives 4. "--token" takes "-h" as its value instead
    // of asking for help, and "-j" takes the first "--". The second "--" ends the options and is
    // dropped, so "-b" is stored as a file.
    const auto result = parse_arguments(
        tool.parser, {"-vvv", "--verbose", "--token", "-h", "build", "--release", "-j", "--", "a", "--", "-b"});
    ASSERT_EQ(result.kind, ParseKind::ok) << result.text;
    EXPECT_EQ(tool.verbosity, 4);
    EXPECT_EQ(tool.token, "-h");
    EXPECT_TRUE(tool.release);
    EXPECT_EQ(tool.jobs, "--");
    EXPECT_EQ(tool.files, (Strings{"a", "-b"}));
    EXPECT_EQ(tool.handled, Strings{"build"});

    Tool failed;
    EXPECT_EQ(parse_arguments(failed.parser, {"-vvx"}).kind, ParseKind::error);
    EXPECT_EQ(failed.verbosity, 0);  // a bundle with an unknown letter applies none of its flags
}

TEST(ArgparseParsing, HelpOfTheSelectedSubcommand) {
    Tool tool;
    // "-h" ends the pass at once: "--bogus" is not reported, the missing files are not checked and
    // the handler does not run.
    const auto result = parse_arguments(tool.parser, {"-v", "build", "-h", "--bogus"});
    EXPECT_EQ(result.kind, ParseKind::help);
    // Both texts are rendered in the same environment, so NO_COLOR needs no fixing here.
    EXPECT_EQ(result.text, tool.build->help());
    EXPECT_EQ(result.command_path, Strings{"build"});
    EXPECT_TRUE(tool.handled.empty());
}

TEST(ArgparseParsing, VersionSwitchOnlyWithVersionText) {
    bool declared_version = false;
    Parser parser("tool", "");
    // Without a version text the built-in switch does not exist, and a flag declared under the
    // same names receives "-V".
    parser.flag("--version", "-V", "shadowed", declared_version);
    EXPECT_EQ(parse_arguments(parser, {"-V"}).kind, ParseKind::ok);
    EXPECT_TRUE(declared_version);

    // From here on the built-in switch is matched before the declared flag and ends the parse, so
    // "--bogus" after it is not reported.
    parser.version("1.2");
    for (const char* version_switch : {"-V", "--version"}) {
        const auto result = parse_arguments(parser, {version_switch, "--bogus"});
        EXPECT_EQ(result.kind, ParseKind::version);
        EXPECT_EQ(result.text, "tool 1.2");
    }
}

TEST(ArgparseParsing, PositionalsAndSubcommandNames) {
    std::string first;
    std::string kind;
    bool ran = false;
    Parser parser("tool", "");
    parser.positional("first", "", first).positional_checked("kind", "", kind, {"lib", "exe"});
    parser.subcommand("run", "", [&ran] { ran = true; });
    // Without this, a line such as "x lib" would fail for lack of a sub-command.
    parser.require_subcommand(false);

    // Once a sub-command is selected, the parent's positionals are no longer demanded: "run" alone
    // succeeds, and in "run lib" the word lib goes to the child, which takes none. After x has
    // filled <first>, "run" is tried as <kind> and fails its allowed values instead of selecting
    // the sub-command.
    const std::vector<Case> cases = {
        {{"x", "lib"}, ParseKind::ok, "", {}},
        {{"run", "lib"}, ParseKind::error, "unexpected positional argument: lib", {"run"}},
        {{"x", "run"}, ParseKind::error, "invalid value 'run' for <kind>", {}},
        {{"x"}, ParseKind::error, "missing required argument: <kind>", {}},
        {{}, ParseKind::error, "missing required argument: <first>", {}},
        {{"x", "exe", "y"}, ParseKind::error, "unexpected positional argument: y", {}},
        {{"run"}, ParseKind::ok, "", {"run"}},
        {{"--", "run", "exe"}, ParseKind::ok, "", {}},
    };
    expect_cases(cases, [&parser](const Strings& arguments) { return parse_arguments(parser, arguments); });
    EXPECT_EQ(first, "run");  // from the last case: after "--" a sub-command name is a positional
    EXPECT_EQ(kind, "exe");
}

TEST(ArgparseParsing, SubcommandNamesStillMatchAfterVariadicValues) {
    Strings rest;
    Parser parser("tool", "");
    parser.positional_many("rest", "", rest, false).subcommand("run", "");
    // Values taken by a variadic do not stop a later name from selecting a sub-command, unlike a
    // filled single positional. The b after it then belongs to the child, which has no
    // positionals.
    const auto result = parse_arguments(parser, {"a", "run", "b"});
    EXPECT_EQ(result.text, "unexpected positional argument: b");
    EXPECT_EQ(result.command_path, Strings{"run"});
    // Targets are written during the pass, so a failed parse can leave values behind.
    EXPECT_EQ(rest, Strings{"a"});
}

TEST(ArgparseParsing, EnvironmentFallbacks) {
    struct EnvCase {
        const char* name;
        std::optional<std::string> variable;
        Strings arguments;
        std::string error;
        std::optional<std::string> token_after;
    };
    // A variable that is set but empty differs from an unset one: it satisfies the required option
    // and stores "". The fallback comes before the checks, so in the last row the variable alone
    // makes "--token" given and "--force" conflicts with it.
    const std::vector<EnvCase> cases = {
        {"empty variable counts as given", "", {}, "", ""},
        {"variable fills the target", "secret", {}, "", "secret"},
        {"command line wins", "secret", {"--token", "given"}, "", "given"},
        {"unset variable leaves it missing", std::nullopt, {}, "missing required option: --token", std::nullopt},
        {"variable counts for conflicts",
         "",
         {"--force"},
         "options '--token' and '--force' cannot be used together",
         ""},
    };
    for (const EnvCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv env(kTokenVariable, c.variable);
        std::optional<std::string> token;
        bool force = false;
        Parser parser("tool", "");
        parser.option("--token", "", "", token)
            .env("--token", kTokenVariable)
            .require_option("--token")
            .flag("--force", "", "", force)
            .conflicts("--token", "--force");
        const auto result = parse_arguments(parser, c.arguments);
        EXPECT_EQ(result.text, c.error);
        // In the conflict row the target holds the empty value although the parse failed, since
        // the fallback had already been stored.
        EXPECT_EQ(token, c.token_after);
    }
}

TEST(ArgparseParsing, EnvironmentValuesSkipAllowedValuesAndListTargets) {
    const ScopedEnv env(kTokenVariable, "outside");
    std::optional<std::string> mode;
    Strings list;
    Parser parser("tool", "");
    parser.option_checked("--mode", "", "", mode, {"a", "b"})
        .env("--mode", kTokenVariable)
        .option_many("--list", "", "", list)
        .env("--list", kTokenVariable)
        .require_option("--list");
    // "outside" is neither a nor b and is stored all the same: the allowed values apply to what
    // the command line gives, not to the fallback. The variable also meets the demand for
    // "--list", so a required list can be empty after a successful parse.
    const auto result = parse_arguments(parser, {});
    EXPECT_EQ(result.kind, ParseKind::ok) << result.text;
    EXPECT_EQ(mode, "outside");
    EXPECT_TRUE(list.empty());  // counts as given, receives nothing
}

TEST(ArgparseParsing, ParentRequiredOptionsHoldForSubcommands) {
    {
        // The block ends this override before the later one on the same variable begins.
        const ScopedEnv no_token(kTokenVariable, std::nullopt);
        Tool tool;
        tool.parser.require_option("--token");
        // A required option of the root is demanded even when a sub-command is selected, and the
        // check comes before the handlers, so build's handler does not run.
        EXPECT_EQ(parse_arguments(tool.parser, {"build", "x"}).text, "missing required option: --token");
        EXPECT_TRUE(tool.handled.empty());

        // Parent and child both miss one: the root is checked first.
        tool.build->require_option("--profile");
        EXPECT_EQ(parse_arguments(tool.parser, {"build", "x"}).text, "missing required option: --token");
        EXPECT_EQ(parse_arguments(tool.parser, {"--token", "t", "build", "x"}).text,
                  "missing required option: --profile");
    }
    const ScopedEnv token(kTokenVariable, "from-env");
    Tool tool;
    tool.parser.require_option("--token");
    const auto result = parse_arguments(tool.parser, {"build", "x"});
    EXPECT_EQ(result.kind, ParseKind::ok) << result.text;
    EXPECT_EQ(tool.token, "from-env");
}

TEST(ArgparseParsing, SuggestionsByEditDistance) {
    std::optional<std::string> option_value;
    bool flag_y = false;
    bool flag_w = false;
    bool colour = false;
    Parser parser("tool", "");
    parser.option("--abcx", "", "", option_value)
        .flag("--abcy", "", "", flag_y)
        .flag("--abcw", "", "", flag_w)
        .flag("--colour", "-c", "", colour)
        .alias("--colour", "--farbe")
        .hide("--colour");
    // "--abcz" is one edit from three names; on the tie a flag goes before an option and the
    // earlier flag first, which gives "--abcy". "--colr" is two edits from "--colour", which is
    // suggested although hidden, while "--clr" is three away and gets nothing. "--farb" is one
    // edit from an alias, but aliases are not suggested. Letter case counts as a difference, and a
    // single dash gets no suggestion. "--abcx=" is refused instead of being read as an empty
    // value.
    const std::vector<Case> cases = {
        {{"--abcz"}, ParseKind::error, "unknown option: --abcz; did you mean '--abcy'?", {}},
        {{"--colr"}, ParseKind::error, "unknown option: --colr; did you mean '--colour'?", {}},
        {{"--clr"}, ParseKind::error, "unknown option: --clr", {}},
        {{"--farb"}, ParseKind::error, "unknown option: --farb", {}},
        {{"--ABCX"}, ParseKind::error, "unknown option: --ABCX", {}},
        {{"--abcx="}, ParseKind::error, "unknown option: --abcx=; did you mean '--abcx'?", {}},
        {{"-abcx"}, ParseKind::error, "unknown option: -abcx", {}},
        {{"--"}, ParseKind::ok, "", {}},
    };
    expect_cases(cases, [&parser](const Strings& arguments) { return parse_arguments(parser, arguments); });
}

TEST(ArgparseParsing, FirstOfTwoEqualLongNamesWins) {
    std::optional<std::string> first;
    std::optional<std::string> second;
    Parser parser("tool", "");
    parser.option("--out", "", "first", first).option("--out", "-o", "second", second);
    // Both uses of "--out" go to the first entry, where the later value 2 replaces 1. The second
    // entry can be reached only by its short name.
    ASSERT_EQ(parse_arguments(parser, {"--out", "1", "--out=2", "-o", "3"}).kind, ParseKind::ok);
    EXPECT_EQ(first, "2");
    EXPECT_EQ(second, "3");
}

TEST(ArgparseParsing, SecondParseAppendsAndKeepsEarlierValues) {
    Strings includes = {"pre"};
    Strings files;
    std::string port;
    std::optional<std::string> name = "kept";
    Parser parser("tool", "");
    parser.option_many("--include", "-I", "", includes)
        .option_default("--port", "", "", port, "80")
        .option("--name", "", "", name)
        .positional_many("files", "", files, true);
    ASSERT_EQ(parse_arguments(parser, {"-I", "a", "--port", "1", "f"}).kind, ParseKind::ok);
    ASSERT_EQ(parse_arguments(parser, {"--include=b"}).kind, ParseKind::ok);  // files still non-empty
    // A parse adds to lists and clears nothing, so "pre" stays in front. A caller that parses
    // twice and wants separate results has to reset the targets in between.
    EXPECT_EQ(includes, (Strings{"pre", "a", "b"}));
    EXPECT_EQ(files, Strings{"f"});
    EXPECT_EQ(port, "1");  // the default is not restored
    EXPECT_EQ(name, "kept");
}

TEST(ArgparseParsing, HandlersRunOutermostFirstAndStopAtAThrow) {
    Strings calls;
    bool throw_outer = false;
    Parser parser("tool", "");
    // subcommand returns the child, so "inner" is nested below "outer" and not placed beside it.
    parser
        .subcommand("outer", "",
                    [&] {
                        calls.push_back("outer");
                        if (throw_outer) {
                            throw std::runtime_error("outer failed");
                        }
                    })
        .subcommand("inner", "", [&] { calls.push_back("inner"); });
    ASSERT_EQ(parse_arguments(parser, {"outer", "inner"}).kind, ParseKind::ok);
    EXPECT_EQ(calls, (Strings{"outer", "inner"}));

    calls.clear();
    // The bad option belongs to the innermost command, yet the outer handler does not run either:
    // handlers wait until the whole line has been accepted.
    EXPECT_EQ(parse_arguments(parser, {"outer", "inner", "--bad"}).kind, ParseKind::error);
    EXPECT_EQ(parse_arguments(parser, {"outer"}).text, "missing subcommand for 'tool outer'");
    EXPECT_TRUE(calls.empty());

    // The handler holds this variable by reference, so setting it now changes the handler already
    // stored.
    throw_outer = true;
    // The exception leaves the parse call as it was thrown, and the handler of "inner" is not
    // reached.
    EXPECT_THROW((void)parse_arguments(parser, {"outer", "inner"}), std::runtime_error);
    EXPECT_EQ(calls, Strings{"outer"});
}

TEST(ArgparseParsing, ParseHandsBackTheWholeText) {
    Parser parser("tool", "");
    // Sized before the loop, because the parser keeps referring to the elements and a later
    // reallocation would leave it with dangling targets.
    std::vector<std::optional<std::string>> targets(40);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        parser.option("--option-number-" + std::to_string(i), "", "an option with a description of some length",
                      targets[i]);
    }
    parser.version("3.1");
    // parse returns a value only on success; help and version texts come back on the error side,
    // just like error messages.
    const auto run = [&parser](const Strings& arguments) {
        const ZarnTest::Argv argv(arguments);
        return parser.parse(argv.argc(), argv.argv());
    };
    EXPECT_TRUE(run({"--option-number-7", "v"}).has_value());
    const auto help = run({"--help"});
    ASSERT_FALSE(help.has_value());
    // Each of the 40 rows has a description of 43 characters and a label of at least 25, so the
    // rows alone exceed 40 * 68 = 2720 bytes and a text cut at 2048 would fail.
    EXPECT_GT(help.error().size(), 2048u);
    EXPECT_EQ(help.error(), parser.help());
    EXPECT_EQ(run({"-V"}).error(), "tool 3.1");
    EXPECT_EQ(run({"stray"}).error(), "unexpected positional argument: stray");
}

TEST(ArgparseParsing, ControlBytesOfArgumentsAreShownEscaped) {
    std::optional<std::string> mode;
    Parser parser("tool", "");
    parser.option_checked("--mode", "", "", mode, {"a"});
    // A control byte becomes a backslash, an x and two lower-case hex digits, so "b\r\n" is shown
    // as b\x0d\x0a. A raw newline would split the message, and a raw escape byte could change the
    // terminal's colours.
    const std::vector<Case> cases = {
        {{"--x\ny"}, ParseKind::error, "unknown option: --x\\x0ay", {}},
        {{"a\x1b[31m"}, ParseKind::error, "unexpected positional argument: a\\x1b[31m", {}},
        {{"--mode", "b\r\n"}, ParseKind::error, "invalid value 'b\\x0d\\x0a' for '--mode' (possible values: a)", {}},
    };
    expect_cases(cases, [&parser](const Strings& arguments) { return parse_arguments(parser, arguments); });
}

TEST(ArgparseParsing, CounterSaturatesAtItsMaximum) {
    // One below the maximum: the first of the three v's reaches 2147483647 and the other two must
    // leave it there, since going further would be signed overflow.
    std::int32_t count = std::numeric_limits<std::int32_t>::max() - 1;
    Parser parser("tool", "");
    parser.count_flag("--verbose", "-v", "", count);
    ASSERT_EQ(parse_arguments(parser, {"-vvv"}).kind, ParseKind::ok);
    EXPECT_EQ(count, std::numeric_limits<std::int32_t>::max());
}

}  // namespace
