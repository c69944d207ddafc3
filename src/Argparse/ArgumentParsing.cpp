// Argument parsing: one pass over the argument vector, the checks after it, and the handlers.
#include "Zarn/Argparse/Parser.hpp"

#include "Argparse/HelpRenderer.hpp"
#include "Argparse/ParserRecord.hpp"
#include "Zarn/Encoding/Hex.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace Zarn::Argparse {

namespace {

using Detail::FlagEntry;
using Detail::OptionEntry;
using Detail::ParserRecord;

// Suggestions are offered only for names at most this far from the typed argument.
constexpr std::size_t kSuggestionLimit = 3;

// Levenshtein distance over bytes: insertion, deletion and substitution cost 1; no case folding.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Two rows of the distance table are enough: while row i is computed, previous[j] is the
    // distance between the first i - 1 bytes of a and the first j bytes of b.
    std::vector<std::size_t> previous(b.size() + 1);
    std::vector<std::size_t> current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        // Building j bytes from an empty string takes j insertions.
        previous[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
        }
        std::swap(previous, current);
    }
    // The last swap moved the finished row into previous. For an empty a the loop never ran and
    // the initial row gives b.size(). "--colr" against "--color" yields 1.
    return previous[b.size()];
}

// Arguments come from outside; control bytes are shown escaped so that an error stays one plain line.
std::string shown(std::string_view input) {
    std::string text;
    text.reserve(input.size());
    for (const char c : input) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the "< 0x20" test;
        // the cast keeps UTF-8 text unescaped. A tab becomes \x09.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            text.append("\\x").append(Encoding::Hex::encode(std::string_view(&c, 1)));
        } else {
            text.push_back(c);
        }
    }
    return text;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A counter takes precedence: when both targets are bound, the bool is left alone.
void apply_flag(const FlagEntry& flag) {
    if (flag.count_target != nullptr) {
        // Saturates: a counter at its maximum stays there instead of overflowing.
        if (*flag.count_target < std::numeric_limits<std::int32_t>::max()) {
            ++*flag.count_target;
        }
    } else if (flag.bool_target != nullptr) {
        *flag.bool_target = true;
    }
}

// The targets are tested independently, so each bound one receives the value. A repeated option
// overwrites the optional and string targets but appends to the list.
void write_value(const OptionEntry& option, const std::string& value) {
    if (option.optional_target != nullptr) {
        *option.optional_target = value;
    }
    if (option.string_target != nullptr) {
        *option.string_target = value;
    }
    if (option.list_target != nullptr) {
        option.list_target->push_back(value);
    }
}

// A parser on the command path and the long names of the flags and options given for it.
struct PathLevel {
    // Not owned; the record must outlive the pass.
    const ParserRecord* parser;
    // Long names are stored whichever spelling was typed, so the required and conflict checks
    // compare one form. A name can occur more than once.
    std::vector<std::string> given;
};

// Where a value option's value comes from, once an argument matched it.
enum class ValueSource { none, inline_text, next_argument };

// A null option means that nothing matched.
struct OptionMatch {
    const OptionEntry* option = nullptr;
    ValueSource source = ValueSource::none;
};

// Whether `argument` names the flag or option by its long name, short name or alias.
template <typename Entry>
bool answers_to(const Entry& entry, std::string_view argument) {
    return argument == entry.long_name || (!entry.short_name.empty() && argument == entry.short_name) ||
           (!entry.alias.empty() && argument == entry.alias);
}

// The first declared option that fits wins. Only the long name accepts an inline value: for
// "--out", "--out=x" is inline text, while a short name or alias takes its value from the next
// argument.
OptionMatch match_option(const ParserRecord& parser, std::string_view argument) {
    for (const OptionEntry& option : parser.options) {
        const std::string& name = option.long_name;
        if (argument.size() > name.size() + 1 && argument.starts_with(name) && argument[name.size()] == '=') {
            return {&option, ValueSource::inline_text};
        }
        if (answers_to(option, argument)) {
            return {&option, ValueSource::next_argument};
        }
    }
    return {};
}

const FlagEntry* match_flag(const ParserRecord& parser, std::string_view argument) {
    for (const FlagEntry& flag : parser.flags) {
        if (answers_to(flag, argument)) {
            return &flag;
        }
    }
    return nullptr;
}

const FlagEntry* match_bundle_letter(const ParserRecord& parser, char letter) {
    for (const FlagEntry& flag : parser.flags) {
        // Only a dash and one character can take part in a bundle, so "-v" answers to the letter
        // v; long names and aliases are not considered.
        if (flag.short_name.size() == 2 && flag.short_name[1] == letter) {
            return &flag;
        }
    }
    return nullptr;
}

std::string unknown_option_message(const ParserRecord& parser, std::string_view argument) {
    std::string message = "unknown option: " + shown(argument);
    // Suggestions are made only for arguments that start with two dashes and have something after
    // them.
    if (argument.size() <= 2 || argument[1] != '-') {
        return message;
    }
    std::size_t best = kSuggestionLimit;
    const std::string* suggestion = nullptr;
    auto consider = [&](const std::string& candidate) {
        const std::size_t distance = edit_distance(argument, candidate);
        // best starts at kSuggestionLimit and must be undercut, so a candidate needs a distance of
        // 2 or less. On a tie the earlier one stays, and flags are considered before options.
        if (distance < best) {
            best = distance;
            suggestion = &candidate;
        }
    };
    for (const FlagEntry& flag : parser.flags) {
        consider(flag.long_name);
    }
    for (const OptionEntry& option : parser.options) {
        consider(option.long_name);
    }
    if (suggestion != nullptr && !suggestion->empty()) {
        message.append("; did you mean '").append(*suggestion).append("'?");
    }
    return message;
}

// Carries one parse from the argument vector to the result. path_ starts with the root and grows
// with each sub-command; its last parser interprets the next argument, so a parent's options must
// come before the sub-command name. Targets are written during the walk, so a parse that fails
// later can leave some of them changed. Handlers run only after the walk and all checks have
// passed.
class ArgumentPass {
  public:
    ArgumentPass(const ParserRecord& root, int argc, const char* const* argv) {
        // argv[0] is the program name and is skipped. arguments_ holds views into argv, whose
        // strings must stay alive during the pass.
        for (int i = 1; i < argc; ++i) {
            arguments_.emplace_back(argv[i]);
        }
        // current() reads path_.back(), so the path must never be empty.
        path_.push_back({&root, {}});
    }

    ParseResult run() {
        // The short circuit sets which error is reported first: a missing required option comes
        // before a missing sub-command or positional. Help and version also return true, which
        // skips the checks and the handlers.
        if (walk_arguments() || check_path() || check_final_parser()) {
            return std::move(result_);
        }
        // Handlers were collected as the path grew, so a parent's handler runs before its
        // sub-command's.
        for (const Parser::Handler* handler : handlers_) {
            (*handler)();
        }
        return std::move(result_);
    }

  private:
    const ParserRecord& current() const { return *path_.back().parser; }

    // Each of the steps below returns true when it ended the parse (result_ then holds the outcome).
    bool stop(ParseKind kind, std::string text) {
        result_.kind = kind;
        result_.text = std::move(text);
        return true;
    }
    bool fail(std::string message) { return stop(ParseKind::error, std::move(message)); }

    bool walk_arguments() {
        for (next_ = 0; next_ < arguments_.size();) {
            // next_ already points past this argument, which lets take_option() fetch a value from
            // there.
            const std::string_view argument = arguments_[next_++];
            if (terminated_) {
                if (take_positional(argument)) {
                    return true;
                }
                continue;
            }
            if (argument == "--") {
                // From here on each argument is positional, even one that starts with a dash or
                // equals a sub-command name.
                terminated_ = true;
                continue;
            }
            // Tested before the parser's own flags, and answered for the parser reached so far:
            // "tool sub --help" shows the help of sub.
            if (argument == "-h" || argument == "--help") {
                return stop(ParseKind::help, Detail::render_help(current()));
            }
            // Without a version text the argument falls through, so the parser may declare a flag
            // of this name itself.
            if ((argument == "-V" || argument == "--version") && !current().version_text.empty()) {
                return stop(ParseKind::version, current().name + " " + current().version_text);
            }
            // An exact flag name goes first, then a bundle; options are tried only when neither
            // took the argument.
            if (take_flag(argument) || take_bundle(argument)) {
                continue;
            }
            bool matched = false;
            // The return value tells only whether the parse ended; matched tells whether the
            // argument was used up.
            if (take_option(argument, matched)) {
                return true;
            }
            if (matched) {
                continue;
            }
            // A single "-" is too short for this test and goes on as a sub-command or positional.
            // A value such as "-5" needs "--" before it unless it matches a declared name.
            if (argument.size() >= 2 && argument[0] == '-') {
                return fail(unknown_option_message(current(), argument));
            }
            if (take_subcommand(argument, matched)) {
                return true;
            }
            if (!matched && take_positional(argument)) {
                return true;
            }
        }
        return false;
    }

    // True here means that the argument was consumed, not that the parse ended; the same holds for
    // take_bundle().
    bool take_flag(std::string_view argument) {
        const FlagEntry* flag = match_flag(current(), argument);
        if (flag == nullptr) {
            return false;
        }
        apply_flag(*flag);
        path_.back().given.push_back(flag->long_name);
        return true;
    }

    // A bundle such as "-vvq" applies all of its flags, or none when one letter matches no flag.
    bool take_bundle(std::string_view argument) {
        if (argument.size() <= 2 || argument[0] != '-' || argument[1] == '-') {
            return false;
        }
        std::vector<const FlagEntry*> flags;
        for (const char letter : argument.substr(1)) {
            const FlagEntry* flag = match_bundle_letter(current(), letter);
            if (flag == nullptr) {
                return false;
            }
            flags.push_back(flag);
        }
        for (const FlagEntry* flag : flags) {
            apply_flag(*flag);
            path_.back().given.push_back(flag->long_name);
        }
        return true;
    }

    bool take_option(std::string_view argument, bool& matched) {
        const OptionMatch match = match_option(current(), argument);
        matched = match.option != nullptr;
        if (!matched) {
            return false;
        }
        const OptionEntry& option = *match.option;
        std::string value;
        if (match.source == ValueSource::inline_text) {
            // The extra 1 skips the '='. Later ones belong to the value: "--out=a=b" gives "a=b".
            value = argument.substr(option.long_name.size() + 1);
        } else if (next_ < arguments_.size()) {
            // The next argument is taken as it stands, even if it starts with a dash or is "--".
            value = arguments_[next_++];
        } else {
            return fail("option '" + shown(argument) + "' requires a value");
        }
        // Checked before write_value(), so a refused value does not reach the target.
        if (!option.possible_values.empty() && !contains(option.possible_values, value)) {
            return fail("invalid value '" + shown(value) + "' for '" + option.long_name +
                        "' (possible values: " + Detail::join_values(option.possible_values) + ")");
        }
        write_value(option, value);
        path_.back().given.push_back(option.long_name);
        return false;
    }

    // Sub-command names are recognised only before the first single positional of a parser.
    bool take_subcommand(std::string_view argument, bool& matched) {
        matched = false;
        const ParserRecord& parser = current();
        if (positional_index_ != 0 || parser.subcommands.empty()) {
            return false;
        }
        for (const Detail::SubcommandEntry& entry : parser.subcommands) {
            if (entry.name == argument) {
                matched = true;
                result_.command_path.push_back(entry.name);
                if (entry.handler) {
                    handlers_.push_back(&entry.handler);
                }
                // positional_index_ is still 0 at this point, so the sub-command's parser begins
                // with its own first positional.
                path_.push_back({&record_of(*entry.parser), {}});
                return false;
            }
        }
        // A parser that accepts positionals may still take the word through take_positional();
        // only one without any reports it as an unknown sub-command.
        if (parser.positionals.empty() && !parser.variadic) {
            return fail("unknown subcommand: " + shown(argument));
        }
        return false;
    }

    bool take_positional(std::string_view argument) {
        const ParserRecord& parser = current();
        // Single positionals are filled in declaration order; only when all have a value does the
        // rest go to the variadic list, which leaves the index unchanged.
        if (positional_index_ < parser.positionals.size()) {
            const Detail::PosEntry& entry = parser.positionals[positional_index_];
            if (!entry.possible_values.empty() && !contains(entry.possible_values, argument)) {
                return fail("invalid value '" + shown(argument) + "' for <" + entry.name + ">");
            }
            *entry.target = argument;
            ++positional_index_;
            return false;
        }
        if (parser.variadic && parser.variadic->target != nullptr) {
            parser.variadic->target->emplace_back(argument);
            return false;
        }
        return fail("unexpected positional argument: " + shown(argument));
    }

    // Every parser on the command path is checked, the root first, whether or not it was given
    // any name: a parent's required options and environment fallbacks hold for its sub-commands too.
    bool check_path() {
        for (PathLevel& level : path_) {
            if (check_level(level)) {
                return true;
            }
        }
        return false;
    }

    bool check_level(PathLevel& level) {
        const ParserRecord& parser = *level.parser;
        std::vector<std::string>& given = level.given;
        // The environment comes before the checks below because a variable counts as given: it can
        // satisfy a required option or complete a conflicting pair. Options from the command line
        // are skipped, so they win over the environment.
        for (const OptionEntry& option : parser.options) {
            if (option.env_var.empty() || contains(given, option.long_name)) {
                continue;
            }
            const char* value = std::getenv(option.env_var.c_str());
            if (value == nullptr) {
                continue;
            }
            // An empty variable counts as given; list targets take nothing from the environment.
            if (option.optional_target != nullptr) {
                *option.optional_target = value;
            }
            if (option.string_target != nullptr) {
                *option.string_target = value;
            }
            given.push_back(option.long_name);
        }
        for (const OptionEntry& option : parser.options) {
            if (option.required && !contains(given, option.long_name)) {
                return fail("missing required option: " + option.long_name);
            }
        }
        // Both names must have been given at this level; a parent's option does not conflict with
        // one of its sub-command.
        for (const auto& [first, second] : parser.conflict_pairs) {
            if (contains(given, first) && contains(given, second)) {
                return fail("options '" + first + "' and '" + second + "' cannot be used together");
            }
        }
        return false;
    }

    bool check_final_parser() {
        const ParserRecord& parser = current();
        // A sub-command is required by default; only an explicit setting of false makes it
        // optional. The path ends at this parser, so if it has sub-commands, none was chosen.
        const bool subcommand_optional = parser.subcommand_required_set && !parser.subcommand_required;
        if (!parser.subcommands.empty() && !subcommand_optional) {
            return fail("missing subcommand for '" + parser.name + "'");
        }
        // The index equals the number of positionals filled, so it points at the first one
        // missing.
        if (positional_index_ < parser.positionals.size()) {
            return fail("missing required argument: <" + parser.positionals[positional_index_].name + ">");
        }
        const auto& variadic = parser.variadic;
        if (variadic && variadic->required && variadic->target != nullptr && variadic->target->empty()) {
            return fail("missing required arguments: <" + variadic->name + ">");
        }
        return false;
    }

    std::vector<std::string_view> arguments_;
    std::size_t next_ = 0;
    bool terminated_ = false;
    std::size_t positional_index_ = 0;
    std::vector<PathLevel> path_;
    // Points at the handlers inside the parser records, which therefore must not change during the
    // pass.
    std::vector<const Parser::Handler*> handlers_;
    ParseResult result_;
};

}  // namespace

// Each call builds a fresh pass, so no position or path carries over between parses; only the
// bound targets keep what was written.
ParseResult Parser::parse_detailed(int argc, const char* const* argv) const {
    return ArgumentPass(*record_, argc, argv).run();
}

// Help and version also arrive as the unexpected value, with their text in place of an error
// message. Callers that must tell them apart need parse_detailed().
std::expected<void, std::string> Parser::parse(int argc, const char* const* argv) const {
    ParseResult result = parse_detailed(argc, argv);
    if (result.kind == ParseKind::ok) {
        return {};
    }
    return std::unexpected(std::move(result.text));
}

}  // namespace Zarn::Argparse
