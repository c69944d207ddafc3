// Role names as the metadata document and the API spell them.
#include "Zarn/Build/Registry/RegistryRecords.hpp"

namespace Zarn::Build::Registry {

std::string_view role_name(Role role) noexcept {
    switch (role) {
        case Role::Publisher: return "publisher";
        case Role::Admin: return "admin";
        case Role::Reader: break;
    }
    return "reader";
}

Role parse_role(std::string_view text) noexcept {
    if (text == "admin") return Role::Admin;
    if (text == "publisher") return Role::Publisher;
    return Role::Reader;
}

}  // namespace Zarn::Build::Registry
