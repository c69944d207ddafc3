// The fan-out stores after a failed write: what the write put in place goes again, so that a retry
// finds nothing and writes and flushes anew; what stood there before and was not replaced stays.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "Registry/FanOutStore.hpp"
#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/System/SystemError.hpp"
#include "Zarn/System/TempDir.hpp"
#include "support/ScratchFiles.hpp"

namespace {

namespace fs = std::filesystem;
using Zarn::Build::Registry::Detail::place_in_fanout;
using ZarnTest::read_text;
using ZarnTest::write_text;

const std::string kKey(64, 'c');

// A write that puts `bytes` in place and then reports the flush of its directory as failed, as the
// durable atomic write does when that flush fails after its rename.
std::function<Zarn::Result::Result<void>()> placed_but_unflushed(const fs::path& path, std::string bytes) {
    return [path, bytes]() -> Zarn::Result::Result<void> {
        EXPECT_TRUE(Zarn::Build::Platform::atomic_write_file(path, bytes, false, 0644));
        return Zarn::Result::failure(Zarn::System::make_system_error(Zarn::System::SystemErrorCode::DurabilityUnknown,
                                                                     "parent dir fsync failed after rename", EIO));
    };
}

// A write that fails before it replaces anything.
Zarn::Result::Result<void> refused_write() {
    return Zarn::Result::failure(
        Zarn::System::make_system_error(Zarn::System::SystemErrorCode::SyncFailed, "stage fsync failed", EIO));
}

TEST(RegistryFanOutStore, AFailedWriteTakesBackWhatItPutThereAndNothingElse) {
    const Zarn::FileSystem::TempDir store("registry_fanout_");
    const fs::path fanout = store / kKey.substr(0, 2);
    const fs::path object = fanout / kKey;
    const struct {
        std::string name;
        bool fanout_exists;
        const char* standing;  // what stands at the object's path before the write; null for nothing
        bool replaces;         // whether the failing write replaces it
        const char* left;      // what stands there afterwards; null for nothing
        bool fanout_left;
    } cases[] = {
        {"new object in an existing fan-out directory", true, nullptr, true, nullptr, true},
        {"new object in a new fan-out directory", false, nullptr, true, nullptr, false},
        {"replaced object", true, "earlier record", true, nullptr, true},
        {"object the write did not reach", true, "earlier record", false, "earlier record", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(fanout);
        if (c.fanout_exists) fs::create_directory(fanout);
        if (c.standing != nullptr) write_text(object, c.standing);
        const auto placed = c.replaces ? place_in_fanout(object, placed_but_unflushed(object, "new record"))
                                       : place_in_fanout(object, refused_write);
        EXPECT_FALSE(placed);
        EXPECT_EQ(fs::exists(fanout), c.fanout_left);
        if (c.left == nullptr) {
            EXPECT_FALSE(fs::exists(object));
        } else {
            EXPECT_EQ(read_text(object), c.left);
        }
    }
}

}  // namespace
