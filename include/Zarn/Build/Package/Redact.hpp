// Redaction of credentials (URL user information and bearer tokens) in texts that are kept or shown.
#pragma once

#include <string>
#include <string_view>

namespace Zarn::Build::Package {

// The marker that takes the place of every removed credential.
inline constexpr std::string_view kRedactedMarker = "<redacted>";

// A copy of `text` in which the user information of every URL ("scheme://user:pass@host" keeps
// "scheme://" and "@host") and the credential after each "Bearer " is replaced by "<redacted>".
// Byte-wise and case-sensitive; any bytes are accepted. Applying it twice changes nothing more.
[[nodiscard]] std::string redact_secrets(std::string_view text);

}  // namespace Zarn::Build::Package
