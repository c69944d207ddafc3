// registry_backup: opens a stopped registry's data directory and backs it up or restores into it.
//   registry_backup backup DATA_DIR BACKUP_DIR
//   registry_backup restore DATA_DIR BACKUP_DIR
// Exit 0 on success; 1 with "registry_backup: " and the error on standard error; 2 on bad arguments;
// 3 for a restore in force but unconfirmed, with "registry_backup: restore in force, unconfirmed: " and
// the cause. What the open repaired of an interrupted run is said on standard error, as the registry does,
// and so is what the library skips ("registry_backup: warning: ").
#include <cstdio>
#include <string_view>

#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Registry/ServiceWarnings.hpp"

using Zarn::Build::Registry::RegistryConfig;
using Zarn::Build::Registry::RegistryService;

namespace {

constexpr int kExitUnconfirmed = 3;

void report_repairs(const RegistryService& service) {
    for (const auto& removed : service.removed_leftovers) {
        std::fprintf(stderr, "registry_backup: removed '%s' left by an interrupted run\n", removed.c_str());
    }
    if (service.caught_up_audit_entries > 0) {
        std::fprintf(
            stderr, "registry_backup: audit trail: %zu saved entries that an interrupted run left unwritten appended\n",
            service.caught_up_audit_entries);
    }
}

int back_up(RegistryConfig config, const char* backup_dir) {
    auto service = RegistryService::open(std::move(config));
    if (!service) {
        std::fprintf(stderr, "registry_backup: %s\n", service.error().message.c_str());
        return 1;
    }
    report_repairs(**service);
    if (auto done = (*service)->backup_to(backup_dir); !done) {
        std::fprintf(stderr, "registry_backup: %s\n", done.error().message.c_str());
        return 1;
    }
    return 0;
}

int restore(RegistryConfig config, const char* backup_dir) {
    const auto restored = RegistryService::restore(std::move(config), backup_dir);
    if (!restored) {
        std::fprintf(stderr, "registry_backup: %s\n", restored.error().message.c_str());
        return 1;
    }
    report_repairs(*restored->service);
    if (restored->save.outcome == RegistryService::SaveOutcome::Unconfirmed) {
        std::fprintf(stderr, "registry_backup: restore in force, unconfirmed: %s\n",
                     Zarn::Result::format_chain(*restored->save.error).c_str());
        return kExitUnconfirmed;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view action = argc == 4 ? argv[1] : "";
    if (action != "backup" && action != "restore") {
        std::fputs("usage: registry_backup backup|restore DATA_DIR BACKUP_DIR\n", stderr);
        return 2;
    }
    Zarn::Build::Registry::report_service_warnings("registry_backup");
    RegistryConfig config;
    config.data_dir = argv[2];
    return action == "backup" ? back_up(std::move(config), argv[3]) : restore(std::move(config), argv[3]);
}
