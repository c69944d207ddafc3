// SecretWipeGuard: wipes and empties a string holding secret text on every way out of a scope.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "Zarn/Crypto/SecureMemory.hpp"

namespace Zarn::Build::Provenance::Detail {

// Callers reserve the string's capacity before filling it, so no unwiped copy is left behind by a
// reallocation; the guard wipes the current contents, then empties the string.
class SecretWipeGuard {
  public:
    explicit SecretWipeGuard(std::string& secret) noexcept : secret_(secret) {}
    SecretWipeGuard(const SecretWipeGuard&) = delete;
    SecretWipeGuard& operator=(const SecretWipeGuard&) = delete;
    ~SecretWipeGuard() {
        Crypto::secure_wipe(std::as_writable_bytes(std::span(secret_.data(), secret_.size())));
        secret_.clear();
    }

  private:
    std::string& secret_;
};

}  // namespace Zarn::Build::Provenance::Detail
