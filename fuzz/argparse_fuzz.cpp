// Fuzzes argument parsing: the input, split at NUL bytes, is the argument vector of a parser that
// declares every kind of entry. Parsing must not crash or throw, an error must carry one non-empty
// line, and success must carry no text.
#include "Zarn/Argparse/Parser.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Zarn::Argparse::ParseKind;
using Zarn::Argparse::Parser;
using Zarn::Argparse::ParseResult;

// Turns the input into an argument vector, declares a parser bound to one Targets object, parses
// once and checks the result by its kind. declare() hands out references to the fields, and the
// subcommand handlers capture the same object by reference. Targets must therefore exist before
// declare() runs and outlive the parse call. The parsed values themselves are not compared with
// anything.
struct Targets {
    bool force = false;
    bool dry_run = false;
    std::int32_t verbosity = 0;
    std::optional<std::string> token;
    std::vector<std::string> includes;
    std::optional<std::string> mode;
    std::string port;
    std::string level;
    std::string name;
    std::string kind;
    std::vector<std::string> rest;
    std::string jobs;
    std::vector<std::string> files;
    int handler_runs = 0;
};

void declare(Parser& parser, Targets& t) {
    parser.version("1.0")
        .flag("--force", "-f", "overwrite", t.force)
        .flag("--dry-run", "-n", "change nothing", t.dry_run)
        .alias("--dry-run", "--pretend")
        .count_flag("--verbose", "-v", "more output", t.verbosity)
        .option("--token", "-t", "access token", t.token)
        .env("--token", "ARGPARSE_FUZZ_TOKEN")
        .option_many("--include", "-I", "include directory", t.includes)
        .env("--include", "ARGPARSE_FUZZ_INCLUDE")
        .option_checked("--mode", "-m", "mode", t.mode, {"fast", "slow"})
        .alias("--mode", "--speed")
        .option_default("--port", "-p", "port", t.port, "8080")
        .value_name("--port", "PORT")
        .option_default_checked("--level", "", "level", t.level, "info", {"debug", "info"})
        .hide("--level")
        .conflicts("--force", "--dry-run")
        .positional("name", "a name", t.name)
        .positional_checked("kind", "a kind", t.kind, {"lib", "exe"})
        .positional_many("rest", "the rest", t.rest, false)
        .require_subcommand(false);
    // --jobs both has a default and is marked as required, so the two rules meet on one option.
    parser.subcommand("build", "build things", [&t] { ++t.handler_runs; })
        .option_default("--jobs", "-j", "jobs", t.jobs, "1")
        .require_option("--jobs")
        .positional_many("files", "inputs", t.files, true)
        .subcommand("deep", "", [&t] { ++t.handler_runs; });
    // Covers a subcommand declared with neither a description nor a handler.
    parser.subcommand("init", "", {});
}

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Index 0 holds the program name, as in a real argv, so pieces of the input start at index 1.
    std::vector<std::string> arguments{"prog"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        // A NUL closes the current piece even if it is empty: the bytes a, NUL, NUL, b give "a",
        // "" and "b".
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    // Keeps a last piece that has no closing NUL. Input that ends in NUL gets no extra empty
    // argument.
    if (!current.empty()) {
        arguments.push_back(current);
    }
    std::vector<const char*> argv;
    // Pointers are taken only once the vector is complete, because a later push_back could
    // reallocate it and leave earlier c_str() results dangling.
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    // Ends the array as C does for argv. The count given to the parser comes from `arguments`, so
    // it leaves this entry out.
    argv.push_back(nullptr);

    Targets targets;
    Parser parser("fuzz", "fuzzed command");
    declare(parser, targets);
    ParseResult result;
    try {
        result = parser.parse_detailed(static_cast<int>(arguments.size()), argv.data());
    } catch (...) {
        std::abort();
    }
    if (result.kind == ParseKind::error) {
        check(!result.text.empty());
        check(result.text.find('\n') == std::string::npos);
        check(result.text.find('\r') == std::string::npos);
    }
    if (result.kind == ParseKind::ok) {
        check(result.text.empty());
    }
    return 0;
}
