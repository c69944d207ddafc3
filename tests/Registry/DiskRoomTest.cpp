// DiskRoom: request bodies and unpacked trees share the data disk without taking each other's room.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "Registry/DiskRoom.hpp"

namespace Detail = Zarn::Build::Registry::Detail;

namespace {

// A disk whose free space the test sets, with a reserve of 100.
struct FakeDisk {
    std::optional<std::uint64_t> free = 10000;
    std::shared_ptr<Detail::DiskRoom> room = Detail::DiskRoom::with([this] { return free; }, 100);

    // The limit the I/O thread would grant bodies from, telling the room that they hold `granted`.
    std::optional<std::uint64_t> grant(std::uint64_t granted, bool asked = true) {
        std::optional<std::uint64_t> seen;
        room->grant(asked, [&](std::optional<std::uint64_t> limit) {
            seen = limit;
            return granted;
        });
        return seen;
    }
    // Bytes written to the open body files.
    void spool(std::uint64_t bytes) {
        room->tally()->fetch_add(bytes);
        *free -= bytes;
    }
};

TEST(RegistryDiskRoom, BodiesAreGrantedTheFreeSpaceLessTheReserveAndWhatTreesClaimed) {
    FakeDisk disk;
    EXPECT_EQ(disk.grant(0), 9900U);
    // Bytes already written to body files were free before: the limit counts them as held, not gone.
    disk.grant(4000);
    disk.spool(1500);
    EXPECT_EQ(disk.grant(4000), 9900U);
    auto claim = disk.room->claim(2000);
    ASSERT_TRUE(claim);
    EXPECT_EQ(disk.grant(4000), 7900U);
    // Nothing asked, or a disk that cannot be asked: the last limit stays.
    EXPECT_EQ(disk.grant(4000, false), std::nullopt);
    disk.free.reset();
    EXPECT_EQ(disk.grant(4000), std::nullopt);
}

TEST(RegistryDiskRoom, ATreeClaimsOnlyTheRoomThatNoBodyWasGrantedAndGivesItBackWhenDropped) {
    struct Case {
        const char* what;
        std::uint64_t granted;  // to bodies
        std::uint64_t spooled;  // of it, already written
        std::uint64_t first;    // a claim held while the second is asked
        std::uint64_t second;
        bool fits;
    };
    const Case cases[] = {
        {"the reserve too", 0, 0, 0, 10000, true},
        {"past the free space", 0, 0, 0, 10001, false},
        {"beside a body's grant", 6000, 0, 0, 4000, true},
        {"into a body's grant", 6000, 0, 0, 4001, false},
        {"what a body wrote stays its own", 6000, 4000, 0, 4001, false},
        {"beside another claim", 0, 0, 5000, 5000, true},
        {"into another claim", 0, 0, 5000, 5001, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDisk disk;
        disk.grant(c.granted);
        disk.spool(c.spooled);
        auto first = disk.room->claim(c.first);
        ASSERT_TRUE(first);
        auto second = disk.room->claim(c.second);
        EXPECT_EQ(static_cast<bool>(second), c.fits);
        if (!second) {
            EXPECT_EQ(second.error().system_error.value(), ENOSPC);
        }
    }
    FakeDisk disk;
    {
        auto claim = disk.room->claim(9900);
        ASSERT_TRUE(claim);
        EXPECT_EQ(disk.grant(0), 0U);
        Detail::DiskClaim moved = std::move(*claim);
        EXPECT_EQ(moved.bytes(), 9900U);
        EXPECT_EQ(disk.grant(0), 0U);
    }
    EXPECT_EQ(disk.grant(0), 9900U);
}

}  // namespace
