// The bytes a client receives for a response, whether it carries them in memory, shared or as a file body.
#pragma once

#include <string>

#include "Zarn/Build/Registry/HttpMessage.hpp"

namespace ZarnTest {

// The in-memory body, or the file body's bytes when it has one (a failed read fails the test).
[[nodiscard]] std::string body_bytes(const Zarn::Build::Registry::HttpResponse& response);

// The response with a shared or file body copied into `body`, and that body dropped.
[[nodiscard]] Zarn::Build::Registry::HttpResponse with_body_in_memory(Zarn::Build::Registry::HttpResponse response);

}  // namespace ZarnTest
