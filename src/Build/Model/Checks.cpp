// The argument checks every declaration of the build model shares.
#include "Build/Model/Checks.hpp"

#include <stdexcept>
#include <string>

namespace Zarn::Build::detail {

// Guards that return quietly for good input and throw std::invalid_argument at the first bad
// value. require_text looks at one string, validate_sanitizers at one list, and check_context runs
// both over a whole profile context. They only read what they are given, so a caller still holds
// its value intact after a refusal.
void require_text(std::string_view value, std::string_view label) {
    if (!value.empty()) return;
    std::string message(label);
    message += " must not be empty";
    throw std::invalid_argument(message);
}

void validate_sanitizers(std::span<const Sanitizer> sanitizers) {
    bool address = false;
    bool thread = false;
    bool memory = false;
    for (const Sanitizer sanitizer : sanitizers) {
        (void)sanitizer_name(sanitizer);  // the range check
        address = address || sanitizer == Sanitizer::address;
        thread = thread || sanitizer == Sanitizer::thread;
        memory = memory || sanitizer == Sanitizer::memory;
    }
    // The pairs are tested after the loop, so with address, thread and memory all listed only this
    // first message is thrown. Undefined and leak set no flag and combine with anything.
    if (address && thread) throw std::invalid_argument("AddressSanitizer and ThreadSanitizer are mutually exclusive");
    if (address && memory) throw std::invalid_argument("AddressSanitizer and MemorySanitizer are mutually exclusive");
    if (thread && memory) throw std::invalid_argument("ThreadSanitizer and MemorySanitizer are mutually exclusive");
}

void check_context(const ProfileContext& context) {
    require_text(context.name, "profile name");
    (void)compiler_name(context.compiler);  // the range check
    require_text(context.os, "target OS");
    require_text(context.architecture, "target architecture");
    for (const auto& option : context.compile_options) require_text(option, "compile option");
    for (const auto& option : context.link_options) require_text(option, "link option");
    for (const auto& define : context.defines) require_text(define, "define");
    validate_sanitizers(context.sanitizers);
}

}  // namespace Zarn::Build::detail
