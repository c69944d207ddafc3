// Arbitrary "if-none-match" values through with_etag and not_modified_for: the answer is the tagged
// 200 or the empty 304 carrying only the tag and "Cache-Control", and it is 304 exactly when one
// comma-separated element, blanks trimmed and a W/ prefix dropped, is "*" or the tag; the download
// check matches only the whole digest, quoted or bare.
//
// Input: the header value. The body whose tag is matched is fixed, so the fuzzer can learn its tag
// from the comparison.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Registry/ConditionalResponses.hpp"
#include "Zarn/Build/Util/Sha256.hpp"

namespace {

using namespace Zarn::Build::Registry;

constexpr std::string_view kBody = R"({"packages":1})";

void require(bool condition) {
    if (!condition) std::abort();
}

// The matching rule written out independently: scan byte by byte, one element at a time.
bool reference_match(std::string_view header, std::string_view tag) {
    std::string element;
    const auto element_matches = [&] {
        std::size_t begin = 0;
        std::size_t end = element.size();
        while (begin < end && (element[begin] == ' ' || element[begin] == '\t')) ++begin;
        while (end > begin && (element[end - 1] == ' ' || element[end - 1] == '\t')) --end;
        std::string_view trimmed = std::string_view(element).substr(begin, end - begin);
        if (trimmed == "*") return true;
        if (trimmed.size() >= 2 && trimmed[0] == 'W' && trimmed[1] == '/') trimmed.remove_prefix(2);
        return !trimmed.empty() && trimmed == tag;
    };
    for (const char c : header) {
        if (c != ',') {
            element.push_back(c);
            continue;
        }
        if (element_matches()) return true;
        element.clear();
    }
    return element_matches();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string header(reinterpret_cast<const char*>(data), size);
    HttpRequest request;
    request.headers.emplace("if-none-match", header);
    static const std::string tag = "\"" + Zarn::Build::Util::sha256_hex(kBody).substr(0, 32) + "\"";

    const HttpResponse answer = Detail::with_etag(HttpResponse::json(200, std::string(kBody)), request);
    require(answer.headers.at("ETag") == tag && answer.headers.at("Cache-Control") == "no-cache");
    if (reference_match(header, tag)) {
        require(answer.status == 304 && answer.body.empty() && answer.headers.size() == 2);
    } else {
        require(answer.status == 200 && answer.body == kBody && answer.headers.contains("Content-Type"));
    }

    static const std::string digest = Zarn::Build::Util::sha256_hex(kBody);
    const auto unchanged = Detail::not_modified_for(request, digest);
    require(unchanged.has_value() == (header == digest || header == "\"" + digest + "\""));
    return 0;
}
