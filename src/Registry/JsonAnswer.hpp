// json_answer: a successful JSON answer of the registry API, built from a Util::JsonObject.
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

}  // namespace Zarn::Build::Registry::Detail
