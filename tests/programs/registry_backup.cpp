// registry_backup: opens a stopped registry's data directory and backs it up or restores into it.
//   registry_backup backup DATA_DIR BACKUP_DIR
//   registry_backup restore DATA_DIR BACKUP_DIR
// Exit 0 on success; 1 with "registry_backup: " and the error on standard error; 2 on bad arguments.
#include <cstdio>
#include <string_view>

#include "Zarn/Build/Registry/RegistryService.hpp"

using Zarn::Build::Registry::RegistryConfig;
using Zarn::Build::Registry::RegistryService;

int main(int argc, char** argv) {
    const std::string_view action = argc == 4 ? argv[1] : "";
    if (action != "backup" && action != "restore") {
        std::fputs("usage: registry_backup backup|restore DATA_DIR BACKUP_DIR\n", stderr);
        return 2;
    }
    RegistryConfig config;
    config.data_dir = argv[2];
    auto service = RegistryService::open(std::move(config));
    if (!service) {
        std::fprintf(stderr, "registry_backup: %s\n", service.error().message.c_str());
        return 1;
    }
    const auto done = action == "backup" ? (*service)->backup_to(argv[3]) : (*service)->restore_from(argv[3]);
    if (!done) {
        std::fprintf(stderr, "registry_backup: %s\n", done.error().message.c_str());
        return 1;
    }
    return 0;
}
