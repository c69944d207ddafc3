// Checks an API error body by parsing it with the strict JSON parser.
#include "support/JsonErrorBody.hpp"

#include "Zarn/Json/Strict.hpp"

namespace Zarn::Testing {

::testing::AssertionResult is_json_error(std::string_view body, std::string_view code, std::string_view message) {
    // Checked on the raw text, because JSON allows trailing whitespace and the parsed value would
    // not show whether the line feed was there.
    if (!body.ends_with("\n")) return ::testing::AssertionFailure() << "no trailing line feed: " << body;
    auto parsed = Json::Strict::parse(body);
    if (!parsed) {
        return ::testing::AssertionFailure()
               << "not strict JSON (" << parsed.error().message << " at " << parsed.error().offset << "): " << body;
    }
    Json::Strict::Value expected(Json::Strict::Object{
        {"error", Json::Strict::Value(Json::Strict::Object{{"code", Json::Strict::Value(code)},
                                                           {"message", Json::Strict::Value(message)}})}});
    if (*parsed != expected) return ::testing::AssertionFailure() << "unexpected error body: " << body;
    return ::testing::AssertionSuccess();
}

}  // namespace Zarn::Testing
