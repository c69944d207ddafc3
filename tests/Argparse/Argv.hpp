// Argument vectors for parser tests: a program path followed by the given arguments.
#pragma once

#include "Zarn/Argparse/Parser.hpp"

#include <string>
#include <vector>

namespace ZarnTest {

// Builds a C-style argument vector whose pointers view strings held by the same object, which
// parse_arguments keeps alive for the whole parse.
class Argv {
  public:
    explicit Argv(std::vector<std::string> arguments) {
        texts_.push_back("prog");
        texts_.insert(texts_.end(), arguments.begin(), arguments.end());
        // Pointers are taken only once all strings are in place: a growing vector moves its
        // strings, and earlier c_str() results would dangle.
        for (const std::string& text : texts_) {
            pointers_.push_back(text.c_str());
        }
        pointers_.push_back(nullptr);
    }
    // A copied pointers_ would still view the strings of the source object.
    Argv(const Argv&) = delete;
    Argv& operator=(const Argv&) = delete;

    int argc() const { return static_cast<int>(texts_.size()); }
    const char* const* argv() const { return pointers_.data(); }

  private:
    std::vector<std::string> texts_;
    std::vector<const char*> pointers_;
};

inline Zarn::Argparse::ParseResult parse_arguments(const Zarn::Argparse::Parser& parser,
                                                   std::vector<std::string> arguments) {
    const Argv argv(std::move(arguments));
    return parser.parse_detailed(argv.argc(), argv.argv());
}

}  // namespace ZarnTest
