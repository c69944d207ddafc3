// Arbitrary bytes as "metadata.v1.json": loading never crashes or throws, and a document that
// loads renders to bytes that load and render again identically.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/System/TempDir.hpp"

namespace {

using Zarn::Build::Registry::RegistryConfig;
using Zarn::Build::Registry::RegistryService;

struct Fixture {
    Zarn::FileSystem::TempDir dir{"fuzz_registry_"};
    std::unique_ptr<RegistryService> service;

    Fixture() {
        RegistryConfig config;
        config.data_dir = dir.path();
        service = std::make_unique<RegistryService>(std::move(config));
    }

    bool load(std::string_view bytes) {
        std::ofstream(service->metadata_path, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<long>(bytes.size()));
        return service->load_locked().has_value();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    std::lock_guard hold(fixture.service->mutex);
    if (!fixture.load(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
    std::string first;
    try {
        first = fixture.service->render_metadata_locked();
    } catch (const std::invalid_argument&) {
        return 0;  // text that is not UTF-8 is refused by the writer; save_locked reports it
    }
    if (!fixture.load(first)) std::abort();
    if (fixture.service->render_metadata_locked() != first) std::abort();
    return 0;
}
