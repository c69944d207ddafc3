// Helpers of the build model tests: a valid profile context, the exact exception a call throws and
// the strict reading of a written document.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

#include "Zarn/Build/Model/Records.hpp"
#include "Zarn/Json/Strict.hpp"

namespace BuildModelTesting {

// What every handle of a destroyed project throws (std::logic_error).
inline constexpr const char* kExpired = "declaration handle's Project has expired";

inline Zarn::Build::ProfileContext valid_context() {
    Zarn::Build::ProfileContext context;
    context.name = "debug";
    context.os = "linux";
    context.architecture = "x86_64";
    return context;
}

// The message of the exception `call` throws when it is exactly of type Exception, otherwise a
// text saying what happened instead ("<no exception>", "<other exception: ...>").
template <typename Exception, typename Call>
std::string thrown(Call&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        if (typeid(error) == typeid(Exception)) return error.what();
        return std::string("<other exception: ") + typeid(error).name() + ": " + error.what() + ">";
    }
    return "<no exception>";
}

template <typename Call>
std::string invalid_argument(Call&& call) {
    return thrown<std::invalid_argument>(call);
}

// The document as the strict parser reads it (integers only: the documents hold no fractions), or
// std::runtime_error with the parser's message and offset.
inline Zarn::Json::Strict::Value strict_parse(std::string_view document) {
    auto value = Zarn::Json::Strict::parse(document, {.max_depth = 16, .allow_float = false});
    if (!value) {
        throw std::runtime_error("strict parse failed at " + std::to_string(value.error().offset) + ": " +
                                 value.error().message);
    }
    return std::move(*value);
}

}  // namespace BuildModelTesting
