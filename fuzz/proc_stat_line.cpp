// Fuzzes parse_proc_stat against a reference that splits at the last ')' and reads the fields
// with a stream, as a plain reader of the record would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "System/Process/ProcStat.hpp"

namespace {

struct Reference {
    bool ok = false;
    char state = 0;
    long long parent = 0;
    long long group = 0;
};

Reference reference_parse(const std::string& record) {
    Reference result;
    const auto close = record.rfind(')');
    if (close == std::string::npos) return result;
    std::istringstream fields(record.substr(close + 1));
    fields >> result.state >> result.parent >> result.group;
    result.ok = !fields.fail();
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size heap copy, so that any read past the end is caught.
    auto* copy = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
    for (std::size_t i = 0; i < size; ++i) copy[i] = static_cast<char>(data[i]);
    const auto parsed = Zarn::Process::Detail::parse_proc_stat(std::string_view(copy, size));
    const auto expected = reference_parse(std::string(copy, size));
    std::free(copy);
    if (parsed.has_value() != expected.ok) std::abort();
    if (parsed && (parsed->state != expected.state || parsed->parent_pid != expected.parent ||
                   parsed->process_group != expected.group)) {
        std::abort();
    }
    return 0;
}
