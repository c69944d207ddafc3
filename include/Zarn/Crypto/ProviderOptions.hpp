// ProviderOptions: the per-call choice between OpenSSL (optionally with a property query) and the built-in backend.
#pragma once

#include <string>

namespace Zarn::Crypto {

// A default value selects OpenSSL without a property query. The built-in backend takes no
// query: operations refuse a non-empty one with ProviderUnavailable.
struct ProviderOptions {
    std::string property_query;
    bool use_builtin = false;
};

// Whether the OpenSSL backend is compiled in (always true).
[[nodiscard]] bool has_openssl_backend() noexcept;

}  // namespace Zarn::Crypto
