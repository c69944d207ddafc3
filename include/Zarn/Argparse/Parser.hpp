// The declarative command-line parser: declarations bound to the caller's variables, parsing and help.
#pragma once

#include "Zarn/Argparse/ParseResult.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Zarn::Argparse {

namespace Detail {
struct ParserRecord;
}  // namespace Detail

// A command's declarations. Every declarer copies what it gets, validates nothing and returns the
// parser (`subcommand` returns the new child), so declarations chain. Targets are the caller's
// variables; they must outlive every parse. Names carry their dashes exactly as typed ("--port").
//
//     std::string port;
//     Parser parser("tool", "does things");
//     parser.option_default("--port", "", "listening port", port, "8080");   // port == "8080" now
//     ParseResult result = parser.parse_detailed(argc, argv);                // kind ok/help/version/error
class Parser {
  public:
    using Handler = std::function<void()>;

    Parser(std::string name, std::string about);
    ~Parser();
    // Moves transfer every entry and child; the source keeps its switches and has no entries left.
    Parser(Parser&& other);
    Parser& operator=(Parser&& other);
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Enables "-V" and "--version", which then answer "<name> <version>".
    Parser& version(std::string version_text);
    // Allows ANSI colours in help; a non-empty NO_COLOR turns them off anyway.
    Parser& color(bool enabled);
    // A parser with sub-commands requires one unless this is called with false.
    Parser& require_subcommand(bool required);
    // Giving both long names (flags or options) is a usage error.
    Parser& conflicts(std::string_view first, std::string_view second);

    // Sets the target to true when given; the target is not touched at declaration.
    Parser& flag(std::string_view long_name, std::string_view short_name, std::string_view help_text, bool& target);
    // Adds one to the target per occurrence, also inside a bundle such as "-vvv".
    Parser& count_flag(std::string_view long_name, std::string_view short_name, std::string_view help_text,
                       std::int32_t& target);

    // Value options: one value per occurrence, from the next argument or after "<long_name>=".
    Parser& option(std::string_view long_name, std::string_view short_name, std::string_view help_text,
                   std::optional<std::string>& target);
    // Every value is appended to the target, which keeps what it already held.
    Parser& option_many(std::string_view long_name, std::string_view short_name, std::string_view help_text,
                        std::vector<std::string>& target);
    // Values outside a non-empty `possible_values` are usage errors.
    Parser& option_checked(std::string_view long_name, std::string_view short_name, std::string_view help_text,
                           std::optional<std::string>& target, std::vector<std::string> possible_values);
    // Writes `default_value` into the target before returning (a view of the target itself is safe).
    Parser& option_default(std::string_view long_name, std::string_view short_name, std::string_view help_text,
                           std::string& target, std::string_view default_value);
    Parser& option_default_checked(std::string_view long_name, std::string_view short_name, std::string_view help_text,
                                   std::string& target, std::string_view default_value,
                                   std::vector<std::string> possible_values);

    // Single positionals are filled in declaration order; each one is required.
    Parser& positional(std::string_view name, std::string_view help_text, std::string& target);
    Parser& positional_checked(std::string_view name, std::string_view help_text, std::string& target,
                               std::vector<std::string> possible_values);
    // Collects the positionals left over; a second call replaces the first.
    Parser& positional_many(std::string_view name, std::string_view help_text, std::vector<std::string>& target,
                            bool required);

    // Modifiers of entries declared earlier, found by exact long name (never by short name or alias);
    // every matching entry changes, and a name that matches nothing changes nothing.
    Parser& require_option(std::string_view long_name);
    Parser& env(std::string_view long_name, std::string_view variable);
    Parser& value_name(std::string_view long_name, std::string_view placeholder);
    Parser& alias(std::string_view long_name, std::string_view alias_name);
    Parser& hide(std::string_view long_name);

    // Declares a sub-command and returns its child parser, named "<this name> <name>", which inherits
    // nothing. The handler runs after a successful parse that selected it, outermost first.
    Parser& subcommand(std::string name, std::string about, Handler handler = {});

    // Parses argv[1..argc-1] into the targets. Bad input comes back as kind `error`; only allocation
    // failure and a throwing handler raise exceptions.
    [[nodiscard]] ParseResult parse_detailed(int argc, const char* const* argv) const;
    // `parse_detailed` reduced to success or its text (help, version or error), which travels unchanged.
    [[nodiscard]] std::expected<void, std::string> parse(int argc, const char* const* argv) const;
    // The help text, coloured unless `color(false)` or a non-empty NO_COLOR says otherwise.
    [[nodiscard]] std::string help() const;

  private:
    friend const Detail::ParserRecord& record_of(const Parser& parser);

    std::unique_ptr<Detail::ParserRecord> record_;
};

}  // namespace Zarn::Argparse
