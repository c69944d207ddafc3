// Arbitrary "range" header values through apply_range over bodies of 0 to 255 bytes: a 206 answer
// holds exactly the bytes its Content-Range names, within the body; every other value is an empty 416
// naming the body's size; "Accept-Ranges" is always set.
//
// Input: the first byte is the body length, the rest is the header value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "Registry/ConditionalResponses.hpp"

namespace {

using namespace Zarn::Build::Registry;

void require(bool condition) {
    if (!condition) std::abort();
}

std::uint64_t parse_decimal(std::string_view text) {
    std::uint64_t value = 0;
    require(!text.empty());
    for (const char c : text) {
        require(c >= '0' && c <= '9');
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string body;
    for (std::size_t index = 0; index < data[0]; ++index) body.push_back(static_cast<char>('a' + index % 26));
    const std::string_view range(reinterpret_cast<const char*>(data + 1), size - 1);

    HttpResponse response = HttpResponse::json(200, body);
    const HttpResponse answer = Detail::apply_range(response, range);
    require(answer.headers.at("Accept-Ranges") == "bytes");
    if (range.empty()) {
        require(answer.status == 200 && answer.body == body && !answer.headers.contains("Content-Range"));
        return 0;
    }
    const std::string& content_range = answer.headers.at("Content-Range");
    if (answer.status == 416) {
        require(answer.body.empty() && answer.headers.size() == 2);
        require(content_range == fmt::format("bytes */{}", body.size()));
        return 0;
    }
    require(answer.status == 206 && range.starts_with("bytes=") && range.find(',') == std::string_view::npos);
    const std::string prefix = "bytes ";
    const std::string suffix = fmt::format("/{}", body.size());
    require(content_range.starts_with(prefix) && content_range.ends_with(suffix));
    const std::string_view span =
        std::string_view(content_range).substr(prefix.size(), content_range.size() - prefix.size() - suffix.size());
    const std::size_t dash = span.find('-');
    require(dash != std::string_view::npos);
    const std::uint64_t start = parse_decimal(span.substr(0, dash));
    const std::uint64_t end = parse_decimal(span.substr(dash + 1));
    require(start <= end && end < body.size());
    require(answer.body == body.substr(start, end - start + 1));
    require(answer.headers.at("Content-Type") == "application/json; charset=utf-8");
    return 0;
}
