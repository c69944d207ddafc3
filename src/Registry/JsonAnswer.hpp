// json_answer: a successful JSON answer of the registry API, built from a Util::JsonObject or the
// complete value of a Util::JsonWriter.
//
//   return json_answer(201, Util::JsonObject().add("name", name).add("version", version));
#pragma once

#include <cstdint>

#include "Zarn/Build/Registry/HttpMessage.hpp"
#include "Zarn/Build/Util/Json.hpp"

namespace Zarn::Build::Registry::Detail {

// The object and the newline every API body ends with.
[[nodiscard]] inline HttpResponse json_answer(std::uint16_t status, const Util::JsonObject& body) {
    return HttpResponse::json(status, body.str() + "\n");
}
[[nodiscard]] inline HttpResponse json_answer(const Util::JsonObject& body) { return json_answer(200, body); }
[[nodiscard]] inline HttpResponse json_answer(std::uint16_t status, Util::JsonWriter&& body) {
    std::string text = std::move(body).take();
    text += '\n';
    return HttpResponse::json(status, std::move(text));
}

}  // namespace Zarn::Build::Registry::Detail
