// The gate in front of every signing, verifying and seed-generating operation.
#pragma once

#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Provenance::Detail {

// Success when signing_available(); otherwise Unsupported
// "Ed25519 package signing is unavailable in the linked Zarn::Crypto backend".
[[nodiscard]] Result::Result<void> require_signing_backend();

}  // namespace Zarn::Build::Provenance::Detail
