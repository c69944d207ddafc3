// The error builder of dependency fetching and binary-variant selection.
#include "Build/Package/FetchError.hpp"

#include "Zarn/Build/Package/Redact.hpp"

namespace Zarn::Build::Package::Detail {

Result::Error make_fetch_error(System::SystemErrorCode code, std::string_view message) {
    return System::make_system_error(code, redact_secrets(message));
}

}  // namespace Zarn::Build::Package::Detail
