// The HTTP/1.1 reply parser shared by the loopback client and the registry client.
#include "Zarn/Build/Http/HttpReplyParser.hpp"

#include <cstdint>
#include <string>

#include "Zarn/Build/Http/HttpWire.hpp"
#include "Zarn/Str/Str.hpp"

namespace Zarn::Build::Registry::Detail {
namespace {

// A lenient decimal (blanks, a sign and digits up to the first non-digit); nothing when it is
// negative.
std::optional<std::uint16_t> parse_status_lenient(std::string_view digits) {
    const auto number = read_lenient_decimal(digits);
    if (!number || (number->negative && number->magnitude != 0)) return std::nullopt;
    return static_cast<std::uint16_t>(number->magnitude);
}

// A whole decimal number; a negative one would wrap into a plausible status, so it reads as 0.
std::uint16_t parse_status_strict(std::string_view digits) {
    std::int32_t value = 0;
    if (!Str::to_int(digits, value) || value < 0) return 0;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<HttpClientResponse> parse_http_reply(std::string_view received, ReplyRules rules) {
    const std::size_t head_end = find_head_end(received, 0);
    if (head_end == std::string_view::npos) return std::nullopt;
    const std::string_view head = received.substr(0, head_end);
    HttpClientResponse response;
    response.body = received.substr(head_end + 4);

    const std::size_t line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    const std::size_t space = status_line.find(' ');
    if (space == std::string_view::npos) return response;
    const std::string_view digits = status_line.substr(space + 1, 3);
    if (rules.status == StatusRule::Lenient) {
        auto status = parse_status_lenient(digits);
        if (!status) return std::nullopt;
        response.status = *status;
    } else {
        response.status = parse_status_strict(digits);
    }
    if (line_end == std::string_view::npos) return response;

    for_each_line(head.substr(line_end + 2), [&](std::string_view line) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string name = Str::to_lower_ascii(Str::trim_ascii(line.substr(0, colon)));
        std::string value = trim(line.substr(colon + 1));
        if (rules.set_cookies_apart && name == "set-cookie") {
            response.set_cookies.push_back(std::move(value));
        } else {
            response.headers.insert_or_assign(std::move(name), std::move(value));
        }
    });
    return response;
}

}  // namespace Zarn::Build::Registry::Detail
