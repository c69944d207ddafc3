// JsonObject: builds one compact JSON object with members in the order they are added.
//
//   std::string body = JsonObject().add("status", "ok").add("schema_version", 1).str();
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "Zarn/Build/Registry/HttpMessage.hpp"
#include "Zarn/Build/Util/Json.hpp"

namespace Zarn::Build::Registry::Detail {

class JsonObject {
public:
    JsonObject& add(std::string_view key, std::string_view text) { return add_raw(key, Util::json_quote(text)); }
    JsonObject& add(std::string_view key, const char* text) { return add(key, std::string_view(text)); }
    JsonObject& add(std::string_view key, const std::string& text) { return add(key, std::string_view(text)); }
    JsonObject& add(std::string_view key, bool value) { return add_raw(key, value ? "true" : "false"); }
    template <std::integral Integer>
        requires(!std::same_as<Integer, bool>)
    JsonObject& add(std::string_view key, Integer value) {
        return add_raw(key, std::to_string(value));
    }
    // `json` must already be complete JSON text (an array, an object, a literal).
    JsonObject& add_raw(std::string_view key, std::string_view json) {
        text_ += text_.size() == 1 ? "" : ",";
        text_ += Util::json_quote(key);
        text_ += ':';
        text_ += json;
        return *this;
    }
    // The object text; `str()` may be called once the last member is added.
    [[nodiscard]] std::string str() const { return text_ + '}'; }

private:
    std::string text_ = "{";
};

// A successful JSON answer: the object and the newline every API body ends with.
[[nodiscard]] inline HttpResponse json_answer(std::uint16_t status, const JsonObject& body) {
    return HttpResponse::json(status, body.str() + "\n");
}
[[nodiscard]] inline HttpResponse json_answer(const JsonObject& body) { return json_answer(200, body); }

}  // namespace Zarn::Build::Registry::Detail
