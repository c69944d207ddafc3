// The rules every run of curl follows: fixed leading options, credentials kept off its command line,
// and one success test.
#include "Build/Package/CurlRun.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Encoding/Url.hpp"
#include "Zarn/Str/Str.hpp"

namespace Zarn::Build::Package::Detail {
namespace {

// A value for a double-quoted curl configuration string: backslash and quote escaped, and the
// line breaks that would end the line written as escapes.
std::string config_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

// "%XY" decoded as in a URL's user information; '+' stays '+'. A malformed escape is kept as written.
std::string percent_decode(std::string_view text) { return *Encoding::Url::decode(text, {.keep_bad_escapes = true}); }

}  // namespace

UrlWithoutCredentials split_url_credentials(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {std::string(url), {}};
    const std::size_t authority_start = scheme_end + 3;
    const std::size_t authority_end = std::min(url.find_first_of("/?#", authority_start), url.size());
    const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return {std::string(url), {}};
    std::string stripped(url.substr(0, authority_start));
    stripped.append(url.substr(authority_start + at + 1));
    return {std::move(stripped), std::string(authority.substr(0, at))};
}

UrlCredentials decode_url_credentials(std::string_view userinfo) {
    const std::size_t colon = userinfo.find(':');
    UrlCredentials credentials{percent_decode(userinfo.substr(0, colon)), std::nullopt};
    if (colon != std::string_view::npos) credentials.password = percent_decode(userinfo.substr(colon + 1));
    return credentials;
}

std::vector<std::string> curl_leading_args() { return {"-q", "--path-as-is"}; }

Result::Result<std::vector<std::string>> write_curl_credentials(const std::filesystem::path& file,
                                                                std::string_view userinfo) {
    const UrlCredentials credentials = decode_url_credentials(userinfo);
    // "user:" with an empty password when the location has none, as curl reads the same URL on its
    // command line: a bare user name makes it ask for a password, on the terminal when it has one.
    const std::string user = credentials.user + ":" + credentials.password.value_or("");
    const std::string config = "user = " + config_quoted(user) + "\n";
    ZARN_TRY(Platform::atomic_write_file(file, config, false, 0600));
    return std::vector<std::string>{"--config", file.string()};
}

std::string curl_failure_text(const Platform::ProcessResult& result) {
    const std::string_view error_text = Str::trim_ascii(result.stderr_text);
    if (!error_text.empty()) return std::string(error_text);
    if (result.spawn_failed) return result.spawn_error;
    if (result.timed_out) return "curl timed out";
    if (result.cancelled) return "curl was cancelled";
    if (result.output_truncated || result.stdout_truncated || result.stderr_truncated)
        return "curl output exceeded its limit";
    if (result.exited) return fmt::format("curl exited with status {}", result.exit_code);
    return fmt::format("curl ended by signal {}", result.signal_number);
}

}  // namespace Zarn::Build::Package::Detail
