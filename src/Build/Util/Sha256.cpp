// SHA-256 helpers over the crypto services, and constant-time comparison.
#include "Zarn/Build/Util/Sha256.hpp"

#include <cstddef>

namespace Zarn::Build::Util {

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    unsigned char accumulator = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        accumulator |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return accumulator == 0;
}

}  // namespace Zarn::Build::Util
