// The registry client's write side for bench/registry_client_writes.sh, which times it beside curl:
//   bench_RegistryClientWrites publish URL TOKEN VERSION ARCHIVE   one publish_package_archive of "bench"
//   bench_RegistryClientWrites leases URL TOKEN KEY WORKER COUNT    COUNT lease, renew, result round trips
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Zarn/Build/Package/RegistryPublishing.hpp"
#include "Zarn/Build/Package/RegistryWorkers.hpp"

namespace {

namespace Package = Zarn::Build::Package;

// The first argument and the exact argument count choose between one publish and a loop of lease
// round trips, all made one after another through the registry client. The first call that fails
// ends the run: its message goes to stderr through this function, whose 1 becomes the exit status.
// A wrong command line exits with 2 instead, so a calling script can tell the two apart.
int fail(const Zarn::Result::Error& error) {
    std::fprintf(stderr, "%s\n", error.message.c_str());
    return 1;
}

int publish(const char* url, const char* token, const char* version, const char* archive) {
    // Designated initializers must follow the order in which PublishOptions declares its members.
    const Package::PublishOptions options{.registry_url = url,
                                          .name = "bench",
                                          .version = version,
                                          .archive_path = archive,
                                          .description = {},
                                          .private_package = false,
                                          .token = token,
                                          .signing_seed = {}};
    auto published = Package::publish_package_archive(options);
    if (!published) return fail(published.error());
    // The client reports this case as a success, but here it fails the run, so a timed publish
    // needs a version the registry does not hold yet.
    if (published->already_published) {
        std::fprintf(stderr, "bench@%s was published already\n", version);
        return 1;
    }
    return 0;
}

// Every round uses the same key, and the token from its own lease_action goes into both the
// renewal and the result. A count of zero or less makes no calls and returns 0.
int leases(const char* url, const Package::RegistryAuth& auth, const std::string& key, const char* worker, long count) {
    const std::string record = "{\"action_key\":\"" + key + "\"}";
    for (long i = 0; i < count; ++i) {
        auto lease = Package::lease_action(url, key, worker, 60, auth);
        if (!lease) return fail(lease.error());
        auto renewed = Package::renew_action_lease(url, key, lease->lease_token, 120, auth);
        if (!renewed) return fail(renewed.error());
        auto stored = Package::submit_action_result(url, key, lease->lease_token, record, auth);
        if (!stored) return fail(stored.error());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "publish" && argc == 6) return publish(argv[2], argv[3], argv[4], argv[5]);
    if (mode == "leases" && argc == 7) return leases(argv[2], {argv[3]}, argv[4], argv[5], std::atol(argv[6]));
    std::fprintf(stderr,
                 "usage: %s publish URL TOKEN VERSION ARCHIVE\n"
                 "       %s leases URL TOKEN KEY WORKER COUNT\n",
                 argv[0], argv[0]);
    return 2;
}
