// One download_binary_artifact call for bench/registry_download.sh, which times it and reads its peak
// memory beside curl and sha256sum fetching and hashing the same bytes.
//   bench_RegistryDownload URL EXPECTED_SHA256 DESTINATION
#include <cstdio>
#include <string_view>

#include "Zarn/Build/Package/RegistryDownloads.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s URL EXPECTED_SHA256 DESTINATION\n", argv[0]);
        return 2;
    }
    auto written = Zarn::Build::Package::download_binary_artifact(argv[1], argv[2], argv[3], {});
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().message.c_str());
        return 1;
    }
    return 0;
}
