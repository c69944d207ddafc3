// Per-thread fault points through which tests make a chosen crypto step fail on demand.
#pragma once

#include <cstdint>

#include "Zarn/Crypto/CryptoError.hpp"

namespace Zarn::Crypto {

// The fault points; each operation consults its own exactly once per call.
enum class FaultOperation : std::uint8_t {
    NoFault = 0,
    AnyOperation = 1,  // matches every point, all counted together
    HasherCreate = 2,
    HasherUpdate = 3,
    HasherFinalize = 4,
    Ed25519Generate = 5,
    Ed25519FromRawSeed = 6,
    Ed25519Sign = 7,
    Ed25519Verify = 8,
    HmacCompute = 9,
    HkdfDerive = 10,
    Pbkdf2Derive = 11,
};

// With `skip` = N the first N matching calls pass and every later one fails with `code`.
struct FaultConfig {
    FaultOperation operation = FaultOperation::NoFault;
    CryptoErrorCode code = CryptoErrorCode::ProviderUnavailable;
    std::uint64_t skip = 0;
};

// Installs a fault configuration for the calling thread while it lives, with a fresh hit count;
// the previous configuration and count come back on destruction. Guards nest strictly.
//   ScopedFaultGuard guard({FaultOperation::HasherFinalize, CryptoErrorCode::BackendFailure, 0});
//   auto digest = sha256_file(path);  // fails with "Crypto::Hasher::finalize: injected ..."
class ScopedFaultGuard {
  public:
    explicit ScopedFaultGuard(FaultConfig config) noexcept;
    ~ScopedFaultGuard();
    ScopedFaultGuard(const ScopedFaultGuard&) = delete;
    ScopedFaultGuard& operator=(const ScopedFaultGuard&) = delete;
    ScopedFaultGuard(ScopedFaultGuard&&) = delete;
    ScopedFaultGuard& operator=(ScopedFaultGuard&&) = delete;

  private:
    FaultConfig previous_config_;
    std::uint64_t previous_hits_;
};

}  // namespace Zarn::Crypto
