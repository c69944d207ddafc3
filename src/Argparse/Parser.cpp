// Parser construction, moves, and the declarers and modifiers of flags, positionals and sub-commands.
#include "Zarn/Argparse/Parser.hpp"

#include "Argparse/ParserRecord.hpp"

#include <utility>

namespace Zarn::Argparse {

namespace {

// Applies `change` to every entry whose long name is exactly `long_name`; short names and aliases
// never address an entry.
template <typename Entry, typename Change>
void modify_by_long_name(std::vector<Entry>& entries, std::string_view long_name, Change change) {
    // Modifiers must follow the declaration they change: a name with no match is passed over
    // without an error, and if several entries share the name, every one of them is changed.
    for (Entry& entry : entries) {
        if (entry.long_name == long_name) {
            change(entry);
        }
    }
}

// Moves the texts, lists and children out of `source`; `source` keeps only its switches.
Detail::ParserRecord take_record(Detail::ParserRecord& source) {
    // Exchanging with a fresh record leaves the source's lists and texts definitely empty, but it
    // also resets the switches to their defaults, so the three below are copied back from what was
    // taken.
    Detail::ParserRecord taken = std::exchange(source, Detail::ParserRecord{});
    source.color_enabled = taken.color_enabled;
    source.subcommand_required_set = taken.subcommand_required_set;
    source.subcommand_required = taken.subcommand_required;
    return taken;
}

// A flag without its target; the declarer sets the one target its kind writes.
Detail::FlagEntry make_flag(std::string_view long_name, std::string_view short_name, std::string_view help_text) {
    Detail::FlagEntry entry;
    entry.long_name = long_name;
    entry.short_name = short_name;
    entry.help = help_text;
    return entry;
}

}  // namespace

// The dereference needs no null check: the constructors here allocate a record, and moves exchange
// its contents, never the pointer.
const Detail::ParserRecord& record_of(const Parser& parser) { return *parser.record_; }

Parser::Parser(std::string name, std::string about) : record_(std::make_unique<Detail::ParserRecord>()) {
    record_->name = std::move(name);
    record_->about = std::move(about);
}

// Defined here because deleting the record needs the complete ParserRecord type, which this file
// includes.
Parser::~Parser() = default;

// The source keeps a record of its own, so a moved-from parser stays usable (and empty).
Parser::Parser(Parser&& other) : record_(std::make_unique<Detail::ParserRecord>(take_record(*other.record_))) {}

// Replaces the contents of the existing record in place. Sub-parsers this parser held before are
// destroyed, so references to them dangle, while references to the children of `other` stay valid
// because the children move by pointer.
Parser& Parser::operator=(Parser&& other) {
    if (this != &other) {
        *record_ = take_record(*other.record_);
    }
    return *this;
}

Parser& Parser::version(std::string version_text) {
    record_->version_text = std::move(version_text);
    return *this;
}

Parser& Parser::color(bool enabled) {
    record_->color_enabled = enabled;
    return *this;
}

Parser& Parser::require_subcommand(bool required) {
    // Two fields keep an explicit choice apart from none: require_subcommand(false) leaves set =
    // true and required = false, which differs from never calling it.
    record_->subcommand_required_set = true;
    record_->subcommand_required = required;
    return *this;
}

Parser& Parser::conflicts(std::string_view first, std::string_view second) {
    // Neither name is looked up here, so a pair may be recorded before its entries are declared.
    record_->conflict_pairs.emplace_back(std::string(first), std::string(second));
    return *this;
}

Parser& Parser::flag(std::string_view long_name, std::string_view short_name, std::string_view help_text,
                     bool& target) {
    record_->flags.push_back(make_flag(long_name, short_name, help_text));
    // Only the address is kept, so the caller's variable must stay alive and in place for as long
    // as the record may be used to write it.
    record_->flags.back().bool_target = &target;
    return *this;
}

Parser& Parser::count_flag(std::string_view long_name, std::string_view short_name, std::string_view help_text,
                           std::int32_t& target) {
    // Counting flags share the list with boolean ones; which target pointer is set tells the two
    // kinds apart.
    record_->flags.push_back(make_flag(long_name, short_name, help_text));
    record_->flags.back().count_target = &target;
    return *this;
}

Parser& Parser::positional(std::string_view name, std::string_view help_text, std::string& target) {
    // Records the same entry as a checked positional, with an empty list of possible values.
    return positional_checked(name, help_text, target, {});
}

Parser& Parser::positional_checked(std::string_view name, std::string_view help_text, std::string& target,
                                   std::vector<std::string> possible_values) {
    Detail::PosEntry entry;
    entry.name = name;
    entry.help = help_text;
    entry.target = &target;
    entry.possible_values = std::move(possible_values);
    // Entries are appended, so the list keeps the order of the declaring calls.
    record_->positionals.push_back(std::move(entry));
    return *this;
}

Parser& Parser::positional_many(std::string_view name, std::string_view help_text, std::vector<std::string>& target,
                                bool required) {
    // There is a single variadic slot: a second call replaces the first one's name, help, target
    // and required setting.
    record_->variadic = Detail::VariadicEntry{std::string(name), std::string(help_text), &target, required};
    return *this;
}

Parser& Parser::require_option(std::string_view long_name) {
    // Searches options alone, so the long name of a flag has no effect here.
    modify_by_long_name(record_->options, long_name, [](Detail::OptionEntry& entry) { entry.required = true; });
    return *this;
}

Parser& Parser::env(std::string_view long_name, std::string_view variable) {
    modify_by_long_name(record_->options, long_name,
                        [variable](Detail::OptionEntry& entry) { entry.env_var = variable; });
    return *this;
}

Parser& Parser::value_name(std::string_view long_name, std::string_view placeholder) {
    modify_by_long_name(record_->options, long_name,
                        [placeholder](Detail::OptionEntry& entry) { entry.value_name = placeholder; });
    return *this;
}

Parser& Parser::alias(std::string_view long_name, std::string_view alias_name) {
    // Generic because flags and options are different entry types; a long name present in both
    // lists gets the alias in both. A later call overwrites the earlier alias.
    auto set_alias = [alias_name](auto& entry) { entry.alias = alias_name; };
    modify_by_long_name(record_->flags, long_name, set_alias);
    modify_by_long_name(record_->options, long_name, set_alias);
    return *this;
}

Parser& Parser::hide(std::string_view long_name) {
    auto set_hidden = [](auto& entry) { entry.hidden = true; };
    modify_by_long_name(record_->flags, long_name, set_hidden);
    modify_by_long_name(record_->options, long_name, set_hidden);
    return *this;
}

// Returns the new child, not this parser, so calls chained after it configure the sub-command.
Parser& Parser::subcommand(std::string name, std::string about, Handler handler) {
    // The child carries the full command path: "pack" under "zarn" becomes "zarn pack", and "list"
    // under that "zarn pack list". An unnamed parent adds no leading space. `name` is copied here
    // because the entry below still needs it.
    std::string child_name = record_->name.empty() ? name : record_->name + " " + name;
    auto child = std::make_unique<Parser>(std::move(child_name), std::move(about));
    // Taken before the pointer is moved away. The child lives on the heap, so the reference
    // survives later growth of the sub-command list.
    Parser& result = *child;
    record_->subcommands.push_back(Detail::SubcommandEntry{std::move(name), std::move(child), std::move(handler)});
    return result;
}

}  // namespace Zarn::Argparse
