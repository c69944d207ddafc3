// The declarations a Parser holds: its own texts and switches and its entry records.
#pragma once

#include "Zarn/Argparse/Parser.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Zarn::Argparse::Detail {

struct FlagEntry {
    std::string long_name;
    std::string short_name;
    std::string help;
    std::string alias;
    bool hidden = false;
    bool* bool_target = nullptr;
    std::int32_t* count_target = nullptr;
};

struct OptionEntry {
    std::string long_name;
    std::string short_name;
    std::string help;
    std::string default_value;
    std::string value_name;
    std::string alias;
    bool hidden = false;
    std::optional<std::string>* optional_target = nullptr;
    std::string* string_target = nullptr;
    std::vector<std::string>* list_target = nullptr;
    std::vector<std::string> possible_values;
    bool required = false;
    std::string env_var;
};

struct PosEntry {
    std::string name;
    std::string help;
    std::string* target = nullptr;
    std::vector<std::string> possible_values;
};

struct VariadicEntry {
    std::string name;
    std::string help;
    std::vector<std::string>* target = nullptr;
    bool required = false;
};

struct SubcommandEntry {
    std::string name;
    std::unique_ptr<Parser> parser;
    Parser::Handler handler;
};

struct ParserRecord {
    std::string name;
    std::string about;
    std::string version_text;
    bool color_enabled = true;
    std::vector<std::pair<std::string, std::string>> conflict_pairs;
    std::vector<FlagEntry> flags;
    std::vector<OptionEntry> options;
    std::vector<PosEntry> positionals;
    std::optional<VariadicEntry> variadic;
    std::vector<SubcommandEntry> subcommands;
    bool subcommand_required_set = false;
    bool subcommand_required = true;
};

// Allowed values as help notes and error messages show them: "a, b, c".
inline std::string join_values(const std::vector<std::string>& values) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        text.append(i == 0 ? "" : ", ").append(values[i]);
    }
    return text;
}

}  // namespace Zarn::Argparse::Detail

namespace Zarn::Argparse {

// The record behind a parser, for the parsing and help code of this library.
const Detail::ParserRecord& record_of(const Parser& parser);

}  // namespace Zarn::Argparse
