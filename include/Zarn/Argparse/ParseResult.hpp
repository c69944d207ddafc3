// The outcome of one command-line parse: how it ended, its text and the sub-commands chosen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Zarn::Argparse {

// How a parse ended. `help` and `version` are answers the caller prints; `error` is a usage error.
enum class ParseKind : std::uint8_t { ok = 0, help = 1, version = 2, error = 3 };

struct ParseResult {
    ParseKind kind = ParseKind::ok;
    // ok: empty. help: the full help text. version: "<name> <version>". error: the message,
    // lower-case, without program-name prefix and without line end.
    std::string text;
    // Names of the sub-commands selected before the parse ended, outermost first.
    std::vector<std::string> command_path;
};

}  // namespace Zarn::Argparse
