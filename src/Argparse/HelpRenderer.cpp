// Help rendering: usage line, description, version line and the two-column sections.
#include "Argparse/HelpRenderer.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <sstream>
#include <string_view>

namespace Zarn::Argparse {

namespace {

// Turns a parser record into the text shown for help. render_help() decides once whether to use
// colour and creates a HelpWriter, whose stream collects the output in call order. The usage line
// and the introductory text go straight to that stream, while the row functions build pairs of
// label and description for section() to align. Rows hold plain text until section() paints them,
// because the column width is computed from label sizes.
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kProgramName = "\x1b[1;36m";
constexpr std::string_view kUsageToken = "\x1b[33m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kSectionTitle = "\x1b[1;34m";
constexpr std::string_view kRowLabel = "\x1b[36m";
constexpr std::string_view kReset = "\x1b[0m";

// Descriptions never start further right than this column (plus the indent and gap).
constexpr std::size_t kMaxLabelColumn = 30;

// Each painted piece ends with a reset, so no style runs on into the text after it.
std::string paint(bool on, std::string_view code, std::string_view text) {
    std::string painted;
    if (on) {
        painted.append(code).append(text).append(kReset);
    } else {
        painted.append(text);
    }
    return painted;
}

struct Row {
    std::string label;
    std::string description;
};

bool colour_wanted(const Detail::ParserRecord& parser) {
    if (!parser.color_enabled) {
        return false;
    }
    const char* no_color = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset; any other value, even "0", turns colour off.
    return no_color == nullptr || *no_color == '\0';
}

// The long name comes first and empty names are left out, giving for example "--verbose, -v".
std::string labelled_names(const std::string& long_name, const std::string& short_name, const std::string& alias) {
    std::string label = long_name;
    if (!short_name.empty()) {
        label.append(", ").append(short_name);
    }
    if (!alias.empty()) {
        label.append(", ").append(alias);
    }
    return label;
}

class HelpWriter {
  public:
    explicit HelpWriter(bool colour) : colour_(colour) {}

    std::ostringstream& out() { return out_; }
    std::string paint(std::string_view code, std::string_view text) const {
        // The qualifier is needed because this member hides the free function of the same name.
        return Argparse::paint(colour_, code, text);
    }

    // Labels up to n bytes keep their description on the same line; n is the widest label, at most 30.
    void section(std::string_view title, std::span<const Row> rows) {
        // Without rows the title is dropped too, so an empty section leaves no trace in the
        // output.
        if (rows.empty()) {
            return;
        }
        std::size_t widest = 0;
        for (const Row& row : rows) {
            widest = std::max(widest, row.label.size());
        }
        // With labels of 12 and 40 bytes the column is 30. The short label is padded with 30 - 12
        // + 2 = 20 spaces, the long one puts its description on the next line behind 34, and both
        // descriptions start at offset 34, counting the indent of 2.
        const std::size_t column = std::min(widest, kMaxLabelColumn);
        out_ << '\n' << paint(kSectionTitle, std::string(title) + ":") << '\n';
        for (const Row& row : rows) {
            out_ << "  " << paint(kRowLabel, row.label);
            if (!row.description.empty()) {
                // This test also keeps the unsigned subtraction below from wrapping. The padding
                // uses the plain label, since colour codes add bytes but no visible width.
                if (row.label.size() <= column) {
                    out_ << std::string(column - row.label.size() + 2, ' ');
                } else {
                    out_ << '\n' << std::string(column + 4, ' ');
                }
                out_ << paint(kDim, row.description);
            }
            out_ << '\n';
        }
    }

  private:
    bool colour_;
    std::ostringstream out_;
};

void write_usage(HelpWriter& writer, const Detail::ParserRecord& parser) {
    std::ostringstream& out = writer.out();
    out << writer.paint(kBold, "Usage:") << ' ' << writer.paint(kProgramName, parser.name);
    if (!parser.subcommands.empty()) {
        out << ' ' << writer.paint(kUsageToken, "<command>");
    }
    out << ' ' << writer.paint(kDim, "[OPTIONS]");
    for (const Detail::PosEntry& entry : parser.positionals) {
        out << ' ' << writer.paint(kUsageToken, "<" + entry.name + ">");
    }
    if (parser.variadic) {
        const Detail::VariadicEntry& variadic = *parser.variadic;
        std::string token = variadic.required ? "<" + variadic.name + "...>" : "[" + variadic.name + "...]";
        out << ' ' << writer.paint(kUsageToken, token);
    }
    out << '\n';
}

std::vector<Row> command_rows(const Detail::ParserRecord& parser) {
    std::vector<Row> rows;
    for (const Detail::SubcommandEntry& entry : parser.subcommands) {
        // Only direct sub-commands are listed, each with the about text of its own parser.
        rows.push_back({entry.name, record_of(*entry.parser).about});
    }
    return rows;
}

std::vector<Row> argument_rows(const Detail::ParserRecord& parser) {
    std::vector<Row> rows;
    for (const Detail::PosEntry& entry : parser.positionals) {
        std::string description = entry.help;
        if (!entry.possible_values.empty()) {
            description.append(" [possible values: ").append(Detail::join_values(entry.possible_values)).append("]");
        }
        rows.push_back({"<" + entry.name + ">", std::move(description)});
    }
    if (parser.variadic) {
        // The label has angle brackets whether or not values are required; the usage line shows
        // that difference.
        rows.push_back({"<" + parser.variadic->name + "...>", parser.variadic->help});
    }
    return rows;
}

std::vector<Row> flag_rows(const Detail::ParserRecord& parser) {
    std::vector<Row> rows;
    for (const Detail::FlagEntry& entry : parser.flags) {
        // Hiding affects only the help; match_flag() still accepts the flag.
        if (!entry.hidden) {
            rows.push_back({labelled_names(entry.long_name, entry.short_name, entry.alias), entry.help});
        }
    }
    return rows;
}

// Appends the notes in a fixed order after the help text, for example "Output file [required]
// [env: OUT]". A note without content is left out.
std::string option_description(const Detail::OptionEntry& entry) {
    std::string description = entry.help;
    if (entry.required) {
        description.append(" [required]");
    }
    if (!entry.default_value.empty()) {
        description.append(" [default: ").append(entry.default_value).append("]");
    }
    if (!entry.env_var.empty()) {
        description.append(" [env: ").append(entry.env_var).append("]");
    }
    // Derived from the bound target: write_value() appends to a list, whereas the other targets
    // keep only the last value.
    if (entry.list_target != nullptr) {
        description.append(" [repeatable]");
    }
    if (!entry.possible_values.empty()) {
        description.append(" [possible values: ").append(Detail::join_values(entry.possible_values)).append("]");
    }
    return description;
}

std::vector<Row> option_rows(const Detail::ParserRecord& parser) {
    std::vector<Row> rows;
    for (const Detail::OptionEntry& entry : parser.options) {
        if (entry.hidden) {
            continue;
        }
        std::string label = labelled_names(entry.long_name, entry.short_name, entry.alias);
        // The placeholder falls back to "value", as in "--out, -o <value>". It is part of the
        // label and so counts towards the column width.
        label.append(" <").append(entry.value_name.empty() ? "value" : entry.value_name).append(">");
        rows.push_back({std::move(label), option_description(entry)});
    }
    // walk_arguments() handles these names itself, so they are in no option list and are added by
    // hand. The Options section is therefore never empty.
    rows.push_back({"--help, -h", "Print help"});
    // Same condition as in walk_arguments(), so the row appears only where the argument is
    // answered.
    if (!parser.version_text.empty()) {
        rows.push_back({"--version, -V", "Print version"});
    }
    return rows;
}

}  // namespace

namespace Detail {

// The about and version blocks and each section bring their own leading blank line, so leaving one
// out does not leave a double gap.
std::string render_help(const ParserRecord& parser) {
    HelpWriter writer(colour_wanted(parser));
    write_usage(writer, parser);
    if (!parser.about.empty()) {
        writer.out() << '\n' << parser.about << '\n';
    }
    if (!parser.version_text.empty()) {
        writer.out() << '\n' << writer.paint(kDim, parser.name + " " + parser.version_text) << '\n';
    }
    writer.section("Commands", command_rows(parser));
    writer.section("Arguments", argument_rows(parser));
    writer.section("Flags", flag_rows(parser));
    writer.section("Options", option_rows(parser));
    return writer.out().str();
}

}  // namespace Detail

// Uses the same renderer as the help argument, but for this parser and without parsing anything.
std::string Parser::help() const { return Detail::render_help(*record_); }

}  // namespace Zarn::Argparse
