// Wiping and constant-time comparison over OpenSSL's primitives.
#include "Zarn/Crypto/SecureMemory.hpp"

#include <openssl/crypto.h>

namespace Zarn::Crypto {

// Empty spans never reach OpenSSL, so their possibly null pointers are not passed on; differing
// lengths return early, so only equal-length contents are compared in constant time.
void secure_wipe(std::span<std::byte> bytes) noexcept {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool constant_time_equal(std::span<const std::byte> a, std::span<const std::byte> b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace Zarn::Crypto
