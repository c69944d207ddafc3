// Fuzz target: credential redaction never trips a sanitizer, keeps valid UTF-8 valid, and is idempotent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Zarn/Build/Package/Redact.hpp"
#include "Zarn/Build/Util/Json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string once = Zarn::Build::Package::redact_secrets(input);
    if (Zarn::Build::Util::is_valid_utf8(input) && !Zarn::Build::Util::is_valid_utf8(once)) std::abort();
    if (Zarn::Build::Package::redact_secrets(once) != once) std::abort();
    return 0;
}
