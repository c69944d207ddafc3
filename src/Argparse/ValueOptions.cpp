// The five value-option declarers of Parser.
#include "Zarn/Argparse/Parser.hpp"

#include "Argparse/ParserRecord.hpp"

#include <utility>

namespace Zarn::Argparse {

namespace {

Detail::OptionEntry make_option(std::string_view long_name, std::string_view short_name, std::string_view help_text) {
    Detail::OptionEntry entry;
    entry.long_name = long_name;
    entry.short_name = short_name;
    entry.help = help_text;
    return entry;
}

}  // namespace

Parser& Parser::option(std::string_view long_name, std::string_view short_name, std::string_view help_text,
                       std::optional<std::string>& target) {
    return option_checked(long_name, short_name, help_text, target, {});
}

Parser& Parser::option_many(std::string_view long_name, std::string_view short_name, std::string_view help_text,
                            std::vector<std::string>& target) {
    Detail::OptionEntry entry = make_option(long_name, short_name, help_text);
    entry.list_target = &target;
    record_->options.push_back(std::move(entry));
    return *this;
}

Parser& Parser::option_checked(std::string_view long_name, std::string_view short_name, std::string_view help_text,
                               std::optional<std::string>& target, std::vector<std::string> possible_values) {
    Detail::OptionEntry entry = make_option(long_name, short_name, help_text);
    entry.optional_target = &target;
    entry.possible_values = std::move(possible_values);
    record_->options.push_back(std::move(entry));
    return *this;
}

Parser& Parser::option_default(std::string_view long_name, std::string_view short_name, std::string_view help_text,
                               std::string& target, std::string_view default_value) {
    return option_default_checked(long_name, short_name, help_text, target, default_value, {});
}

Parser& Parser::option_default_checked(std::string_view long_name, std::string_view short_name,
                                       std::string_view help_text, std::string& target, std::string_view default_value,
                                       std::vector<std::string> possible_values) {
    // Copied before the target is assigned: the default may view the target's own text.
    std::string default_text(default_value);
    target = default_text;
    Detail::OptionEntry entry = make_option(long_name, short_name, help_text);
    entry.default_value = std::move(default_text);
    entry.string_target = &target;
    entry.possible_values = std::move(possible_values);
    record_->options.push_back(std::move(entry));
    return *this;
}

}  // namespace Zarn::Argparse
