// Per-thread fault configuration, its scoped guard and the check each fault point makes.
#include "Zarn/Crypto/FaultInjection.hpp"

#include <fmt/format.h>

#include "Crypto/CryptoInternal.hpp"

namespace Zarn::Crypto {
namespace {

// Keeps a fault setting and a hit counter for each thread. A scoped guard installs its own setting
// with a zero counter and later restores both, so nested guards must end in reverse order on their
// own thread.
thread_local FaultConfig g_fault_config{};
thread_local std::uint64_t g_fault_hits = 0;

}  // namespace

ScopedFaultGuard::ScopedFaultGuard(FaultConfig config) noexcept
    : previous_config_(g_fault_config), previous_hits_(g_fault_hits) {
    g_fault_config = config;
    g_fault_hits = 0;
}

ScopedFaultGuard::~ScopedFaultGuard() {
    g_fault_config = previous_config_;
    g_fault_hits = previous_hits_;
}

namespace Detail {

std::optional<Result::Error> maybe_inject_fault(FaultOperation operation, std::string_view name) {
    const FaultOperation configured = g_fault_config.operation;
    if (configured == FaultOperation::NoFault) return std::nullopt;
    if (configured != FaultOperation::AnyOperation && configured != operation) return std::nullopt;
    // Only matching calls are counted. With skip at 2, the first two read 0 and 1 and pass, and
    // the third and later ones fail.
    const std::uint64_t earlier_hits = g_fault_hits++;
    if (earlier_hits < g_fault_config.skip) return std::nullopt;
    return make_crypto_error(g_fault_config.code, fmt::format("{}: injected crypto backend fault", name));
}

}  // namespace Detail
}  // namespace Zarn::Crypto
