// Credential redaction: two linear passes over one working copy, URL user information first.
#include "Zarn/Build/Package/Redact.hpp"

#include <algorithm>
#include <cstddef>

namespace Zarn::Build::Package {

namespace {

// Bytes that end a URL written inside free text.
constexpr std::string_view kUrlEnd = " \t\r\n\"'";
// Bytes that end a bearer credential inside a header, a JSON text or a command line.
constexpr std::string_view kCredentialEnd = " \t\r\n\"',;}";
constexpr std::string_view kBearer = "Bearer ";

void redact_url_userinfo(std::string& text) {
    std::size_t search = 0;
    while (true) {
        const std::size_t scheme_end = text.find("://", search);
        if (scheme_end == std::string::npos) return;
        const std::size_t authority = scheme_end + 3;
        if (authority >= text.size()) return;
        // The authority ends at the path or at the end of the URL, whichever comes first.
        const std::size_t limit =
            std::min({text.find('/', authority), text.find_first_of(kUrlEnd, authority), text.size()});
        // The last "@" of the authority, as curl and git split it: a password holding a raw "@"
        // is redacted whole, not shown from its "@" on.
        const std::size_t at = text.rfind('@', limit - 1);
        if (at != std::string::npos && at >= authority && at < limit) {
            text.replace(authority, at - authority, kRedactedMarker);
            search = authority + kRedactedMarker.size();
        } else {
            search = authority;
        }
    }
}

void redact_bearer_credentials(std::string& text) {
    std::size_t search = 0;
    while (true) {
        const std::size_t bearer = text.find(kBearer, search);
        if (bearer == std::string::npos) return;
        const std::size_t start = bearer + kBearer.size();
        std::size_t end = text.find_first_of(kCredentialEnd, start);
        if (end == std::string::npos) end = text.size();
        text.replace(start, end - start, kRedactedMarker);
        search = start + kRedactedMarker.size();
    }
}

}  // namespace

std::string redact_secrets(std::string_view text) {
    std::string result(text);
    redact_url_userinfo(result);
    redact_bearer_credentials(result);
    return result;
}

}  // namespace Zarn::Build::Package
