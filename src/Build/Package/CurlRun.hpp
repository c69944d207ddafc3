// The rules every run of curl follows: fixed leading options, credentials kept off its command line,
// and one success test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Build/Platform/ProcessSupervisor.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Package::Detail {

// An absolute URL split into the URL without user information and that information ("user:pass").
struct UrlWithoutCredentials {
    std::string url;
    std::string userinfo;  // empty when the URL had none
};

// Moves "user:pass@" (up to the last "@" of the authority) out of `url`; nothing else changes.
[[nodiscard]] UrlWithoutCredentials split_url_credentials(std::string_view url);

// The user name and password of URL user information "user:pass", each percent-decoded as in a URL;
// `password` is empty-optional when the information has no ':'.
struct UrlCredentials {
    std::string user;
    std::optional<std::string> password;
};
[[nodiscard]] UrlCredentials decode_url_credentials(std::string_view userinfo);

// "-q" first (no user configuration file may change the output or status conventions), then
// "--path-as-is" (segments "." and ".." reach the server unchanged, as over plain HTTP).
[[nodiscard]] std::vector<std::string> curl_leading_args();

// Writes a curl configuration file holding `userinfo` as its user option (mode 0600 at most) and
// returns the arguments that make curl read it. The credentials never appear in the process list.
// A user without a password is written as "user:" (empty password), so curl never prompts.
[[nodiscard]] Result::Result<std::vector<std::string>> write_curl_credentials(const std::filesystem::path& file,
                                                                              std::string_view userinfo);

// Why a curl run that did not pass Platform::run_succeeded failed: its standard error trimmed, or,
// when that is empty, what ended it.
[[nodiscard]] std::string curl_failure_text(const Platform::ProcessResult& result);

}  // namespace Zarn::Build::Package::Detail
