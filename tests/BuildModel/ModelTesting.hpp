// Helpers of the build model tests: a valid profile context and the exact exception a call throws.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "Zarn/Build/Model/Records.hpp"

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

}  // namespace BuildModelTesting
