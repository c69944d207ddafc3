// Renders the help text of one parser record.
#pragma once

#include "Argparse/ParserRecord.hpp"

#include <string>

namespace Zarn::Argparse::Detail {

// The full help text; colours are on when the record allows them and NO_COLOR is unset or empty.
[[nodiscard]] std::string render_help(const ParserRecord& parser);

}  // namespace Zarn::Argparse::Detail
