// The toolchain facts that binary compatibility reads: the two texts that identify a toolchain.
#pragma once

#include <string>

namespace Zarn::Build::Toolchain {

// What the build tool found out about its toolchain. Only the two identity texts are kept here:
// they enter the binary compatibility key as "<compiler_identity>|<target_identity>".
struct ToolchainCapabilities {
    std::string compiler_identity;  // which compiler, at which version
    std::string target_identity;    // what it produces code for
};

}  // namespace Zarn::Build::Toolchain
