// Feeds arbitrary bytes to Hasher::import_state of a built-in hasher. A blob must be accepted
// exactly when an independent reading of the "ZHS1" layout says so, and an accepted blob must
// export back byte for byte and finalise to the digest size its tag (and digest length) implies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "Zarn/Crypto/Hasher.hpp"

namespace {

std::uint64_t be64(const std::uint8_t* p) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | p[i];
    return value;
}

// The expected digest size of a valid blob, or 0 when the layout rules reject it.
std::size_t expected_digest_size(const std::uint8_t* data, std::size_t size) {
    if (size < 5 || size > 512 || std::memcmp(data, "ZHS1", 4) != 0) return 0;
    switch (data[4]) {
        case 1: return size == 105 && be64(data + 25) <= 63 ? 20 : 0;
        case 2: return size == 117 && be64(data + 37) <= 63 ? 32 : 0;
        case 3: return size == 213 && be64(data + 69) <= 127 ? 64 : 0;
        case 4: {
            if (size != 229 || be64(data + 85) > 128) return 0;
            const std::uint64_t digest_length = be64(data + 93);
            return digest_length == 32 || digest_length == 64 ? digest_length : 0;
        }
        default: return 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Zarn::Crypto;
    auto hasher = Hasher::create(HashAlgorithm::Sha256, ProviderOptions{"", true});
    if (!hasher) std::abort();
    const auto blob = std::as_bytes(std::span(data, size));
    const std::size_t digest_bytes = expected_digest_size(data, size);
    const bool accepted = hasher->import_state(blob).has_value();
    if (accepted != (digest_bytes != 0)) std::abort();
    if (!accepted) {
        if (hasher->state() != HasherState::Failed) std::abort();
        return 0;
    }
    const auto exported = hasher->export_state();
    if (!exported || exported->size() != size || std::memcmp(exported->data(), data, size) != 0) std::abort();
    if (!hasher->update(blob)) std::abort();
    const auto digest = hasher->finalize();
    if (!digest || digest->size() != digest_bytes) std::abort();
    return 0;
}
