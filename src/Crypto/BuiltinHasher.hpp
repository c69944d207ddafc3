// BuiltinHasher: the incremental hasher of the built-in backend, owner of one engine state record.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "Zarn/Crypto/Hasher.hpp"

namespace Zarn::Crypto::Detail {

struct BuiltinHashState;

// Calling order: init, any number of updates, one finalize; then init again, import or destroy.
// Nothing fails except init (no memory, unknown algorithm) and the state codec's checks.
class BuiltinHasher {
  public:
    BuiltinHasher() noexcept = default;
    BuiltinHasher(BuiltinHasher&& other) noexcept;
    BuiltinHasher& operator=(BuiltinHasher&& other) noexcept;
    BuiltinHasher(const BuiltinHasher&) = delete;
    BuiltinHasher& operator=(const BuiltinHasher&) = delete;
    ~BuiltinHasher();

    // Starts a fresh digest, reusing the record when there is one. For an unknown algorithm the
    // record stays allocated with no engine and the result is false.
    [[nodiscard]] bool init(HashAlgorithm algorithm) noexcept;
    // Absorbs `data`; without an active engine it does nothing.
    void update(std::span<const std::byte> data) noexcept;
    // The digest, or an empty vector without an active engine. Leaves the engine spent.
    [[nodiscard]] std::vector<std::byte> finalize();

    // Writes the running state in the "ZHS1" format; false (and `out` empty) without an engine.
    [[nodiscard]] bool export_state(std::vector<std::byte>& out) const;
    // Installs a "ZHS1" state after checking all of it; false leaves the running state as it was.
    [[nodiscard]] bool import_state(std::span<const std::byte> bytes) noexcept;

    // Wipes and frees the record; the hasher is empty afterwards.
    void destroy() noexcept;

    // The record, for the state codec and tests; null while empty.
    [[nodiscard]] const BuiltinHashState* record() const noexcept { return state_; }

  private:
    [[nodiscard]] bool ensure_record() noexcept;

    BuiltinHashState* state_ = nullptr;
};

}  // namespace Zarn::Crypto::Detail
