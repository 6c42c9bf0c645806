// The message pool: reuse only after a rest, release of idle blocks, owned
// blocks, and the blocks it refuses to take back.
#include <gtest/gtest.h>

#include <WqLogger/wqlogger_control.h>

#include <set>
#include <utility>
#include <vector>

#include "support/testsupport.h"
#include "traffic/msgmgr.h"
#include "traffic/pool.h"

using testsupport::CountLog;
using testsupport::DumpHostLog;

namespace {

// The pool's clock, moved on by the tests.
int64_t g_now = 1700000000;
int64_t FakeNow() { return g_now; }
// The pool reads only the steady clock; both follow the test's time here.
const Clocks kFakeClocks = {&FakeNow, &FakeNow};

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        StandinLog_Clear();
        g_now = 1700000000;
        pool.clocks = kFakeClocks;
        pool.reuseDelay = 1;
        pool.idleRelease = 60;
    }

    // Frees `block` at the given second.
    void FreeAt(int64_t second, DriverMsg* block) {
        g_now = second;
        pool.Free(block);
    }

    Pool<DriverMsg> pool;
};

}  // namespace

TEST_F(PoolTest, FreedBlockRestsAtLeastReuseDelayBeforeItIsHandedOutAgain) {
    DriverMsg* first = pool.Alloc();
    ASSERT_NE(first, nullptr);
    FreeAt(1700000010, first);

    // Same second: too fresh, a new block is made.
    DriverMsg* second = pool.Alloc();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(pool.InUseCount(), 1u);
    EXPECT_EQ(pool.FreeCount(), 1u);

    // One second later the rested block comes back.
    g_now = 1700000011;
    EXPECT_EQ(pool.Alloc(), first);
    EXPECT_EQ(pool.InUseCount(), 2u);
    EXPECT_EQ(pool.FreeCount(), 0u);
    EXPECT_EQ(StandinLog_Count(), 0u) << DumpHostLog();
}

TEST_F(PoolTest, AllocHandsOutTheOldestFreedBlockFirst) {
    DriverMsg* a = pool.Alloc();
    DriverMsg* b = pool.Alloc();
    DriverMsg* c = pool.Alloc();
    FreeAt(1700000100, b);
    FreeAt(1700000101, c);
    FreeAt(1700000102, a);
    g_now = 1700000200;
    EXPECT_EQ(pool.Alloc(), b);
    EXPECT_EQ(pool.Alloc(), c);
    EXPECT_EQ(pool.Alloc(), a);
}

TEST_F(PoolTest, ReleaseIdleDeletesExactlyTheLeadingRunFreeSixtySecondsOrMore) {
    struct Case {
        const char* what;
        std::vector<int64_t> freedAgo;  // seconds before the release, in release order
        size_t freeLeft;
    };
    const Case cases[] = {
        {"oldest 59 s ago: nothing goes", {59, 30, 10}, 3},
        {"leading run of 60 s and more goes", {90, 60, 59, 61}, 2},
        {"all old", {100, 80, 60}, 0},
        {"none free", {}, 0},
    };
    for (const Case& c : cases) {
        Pool<DriverMsg> local;
        local.clocks = kFakeClocks;
        local.idleRelease = 60;
        const int64_t releaseAt = 1700001000;
        std::vector<DriverMsg*> blocks;
        for (size_t i = 0; i < c.freedAgo.size(); ++i) blocks.push_back(local.Alloc());
        DriverMsg* inUse = local.Alloc();
        for (size_t i = 0; i < c.freedAgo.size(); ++i) {
            g_now = releaseAt - c.freedAgo[i];
            local.Free(blocks[i]);
        }
        g_now = releaseAt;
        local.ReleaseIdle();
        EXPECT_EQ(local.FreeCount(), c.freeLeft) << c.what;
        EXPECT_EQ(local.InUseCount(), 1u) << c.what << ": blocks in use are never touched";
        local.Free(inUse);
    }
}

TEST_F(PoolTest, NewPoolWithZeroTimesReusesAtOnceAndReleasesEveryFreeBlock) {
    Pool<DriverMsg> fresh;
    fresh.clocks = kFakeClocks;
    DriverMsg* a = fresh.Alloc();
    DriverMsg* b = fresh.Alloc();
    fresh.Free(a);
    EXPECT_EQ(fresh.Alloc(), a);
    fresh.Free(a);
    fresh.Free(b);
    fresh.ReleaseIdle();
    EXPECT_EQ(fresh.FreeCount(), 0u);
    EXPECT_EQ(fresh.InUseCount(), 0u);
}

TEST_F(PoolTest, BlockGivenBackTwiceIsLoggedAndKeptOnce) {
    DriverMsg* block = pool.Alloc();
    pool.Free(block);
    pool.Free(block);
    EXPECT_EQ(pool.FreeCount(), 1u);
    EXPECT_EQ(pool.InUseCount(), 0u);
    wchar_t expected[64];
    swprintf(expected, 64, L"Not expected pointer %X.\r\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(block)));
    EXPECT_EQ(CountLog(2, "pool", expected), 1u) << DumpHostLog();

    // A foreign address changes nothing either.
    DriverMsg foreign;
    pool.Free(&foreign);
    EXPECT_EQ(pool.FreeCount(), 1u);
    EXPECT_EQ(StandinLog_Count(), 2u) << DumpHostLog();
}

TEST_F(PoolTest, MaxCountCountsFreeAndInUseBlocksAndRefusesQuietly) {
    pool.maxCount = 2;
    DriverMsg* a = pool.Alloc();
    DriverMsg* b = pool.Alloc();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(pool.Alloc(), nullptr);
    pool.Free(a);  // free but too fresh to reuse: still counts
    EXPECT_EQ(pool.Alloc(), nullptr);
    ++g_now;
    EXPECT_EQ(pool.Alloc(), a);
    EXPECT_EQ(StandinLog_Count(), 0u) << DumpHostLog();
}

// An owned block goes back exactly once, when its last owner drops it, and a
// refused allocation owns nothing.
TEST_F(PoolTest, OwnedBlockGoesBackOnceWhenItsOwnerGoes) {
    pool.maxCount = 1;
    PoolBlock<DriverMsg> block = pool.AllocOwned();
    ASSERT_NE(block, nullptr);
    DriverMsg* const address = block.get();
    {
        PoolBlock<DriverMsg> refused = pool.AllocOwned();
        EXPECT_EQ(refused, nullptr);
    }
    std::vector<PoolBlock<DriverMsg>> queued;
    queued.push_back(std::move(block));
    EXPECT_EQ(pool.InUseCount(), 1u) << "moving the owner gives nothing back";
    queued.clear();
    EXPECT_EQ(pool.InUseCount(), 0u);
    EXPECT_EQ(pool.FreeCount(), 1u);
    ++g_now;
    EXPECT_EQ(pool.AllocOwned().get(), address);
    EXPECT_EQ(pool.FreeCount(), 1u) << "a temporary owner gives its block back at once";
    EXPECT_EQ(StandinLog_Count(), 0u) << DumpHostLog();
}

// A block never lent needs no rest: it is handed out again at once, the most
// recently returned first, ahead of any rested one. A lent one still rests.
TEST_F(PoolTest, UnlentBlockIsReusedAtOnceAndALentOneStillRests) {
    DriverMsg* lent = pool.Alloc();
    DriverMsg* a = pool.Alloc();
    DriverMsg* b = pool.Alloc();
    FreeAt(1700000000, lent);
    g_now = 1700000005;
    pool.FreeUnlent(a);
    pool.FreeUnlent(b);
    EXPECT_EQ(pool.FreeCount(), 3u);
    EXPECT_EQ(pool.Alloc(), b);
    EXPECT_EQ(pool.Alloc(), a);
    EXPECT_EQ(pool.Alloc(), lent) << "rested five seconds";

    pool.FreeUnlent(a);
    pool.Free(b);
    EXPECT_EQ(pool.Alloc(), a);
    DriverMsg* fresh = pool.Alloc();
    EXPECT_NE(fresh, b) << "a block lent and freed this second rests";
    EXPECT_EQ(pool.InUseCount(), 3u);
    EXPECT_EQ(pool.FreeCount(), 1u) << "b still resting";
    EXPECT_EQ(StandinLog_Count(), 0u) << DumpHostLog();
}

// The blocks of a burst that the traffic no longer needs go back to the heap
// once idle, whichever way they came back; the one in steady use stays.
TEST_F(PoolTest, ReleaseIdleDeletesIdleUnlentBlocksAsWell) {
    std::vector<DriverMsg*> burst;
    for (int i = 0; i < 5; ++i) burst.push_back(pool.Alloc());
    for (DriverMsg* block : burst) pool.FreeUnlent(block);
    for (int second = 1; second <= 60; ++second) {
        g_now = 1700000000 + second;
        DriverMsg* block = pool.Alloc();
        pool.FreeUnlent(block);
    }
    pool.ReleaseIdle();
    EXPECT_EQ(pool.FreeCount(), 1u);
    EXPECT_EQ(pool.InUseCount(), 0u);

    DriverMsg* kept = pool.Alloc();
    pool.FreeUnlent(kept);
    pool.FreeUnlent(kept);
    EXPECT_EQ(pool.FreeCount(), 1u);
    wchar_t expected[64];
    swprintf(expected, 64, L"Not expected pointer %X.\r\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(kept)));
    EXPECT_EQ(CountLog(2, "pool", expected), 1u) << DumpHostLog();
}

TEST_F(PoolTest, OwnedBlockReturnedUnlentIsReusedAtOnce) {
    PoolBlock<DriverMsg> block = pool.AllocOwned();
    DriverMsg* const address = block.get();
    ReturnUnlent(block);
    EXPECT_EQ(block, nullptr) << "the owner gave it up";
    EXPECT_EQ(pool.AllocOwned().get(), address);
    PoolBlock<DriverMsg> none;
    ReturnUnlent(none);
    EXPECT_EQ(StandinLog_Count(), 0u) << DumpHostLog();
}

namespace {
// Larger than any heap will give: every Alloc of it fails.
struct Enormous {
    unsigned char bytes[size_t{1} << 62];
};
}  // namespace

TEST_F(PoolTest, AllocationFailureIsLoggedAndThePoolStaysUsable) {
    Pool<Enormous> huge;
    EXPECT_EQ(huge.Alloc(), nullptr);
    EXPECT_EQ(CountLog(2, "pool", L"Alloc failed.\r\n"), 1u) << DumpHostLog();
    EXPECT_EQ(huge.InUseCount(), 0u);
    EXPECT_EQ(huge.FreeCount(), 0u);
}

namespace {

// A machine's two clocks, in milliseconds: the steady one runs on; the wall
// clock follows it at an offset that the system's time setting may change.
int64_t g_steadyMs = 0;
int64_t g_wallOffsetMs = 0;
int64_t SteadyNow() { return g_steadyMs / 1000; }
int64_t WallNow() { return (g_steadyMs + g_wallOffsetMs) / 1000; }

}  // namespace

// Ten messages a second, each handled within 50 ms, need eleven blocks however
// the system's time is set meanwhile, and they go back to the heap a minute
// after the traffic stops. Measured on the wall clock, a step back left every
// block freed before it too recent to reuse for an hour: a new block for every
// message, and none released.
TEST(PoolClockTest, SettingTheWallClockChangesNeitherReuseNorRelease) {
    struct Case {
        const char* what;
        int64_t stepMs;  // applied to the wall clock after the first message
    };
    const Case cases[] = {
        {"steady wall clock", 0},
        {"wall clock set back an hour", -3600 * 1000},
        {"wall clock set on an hour", 3600 * 1000},
    };
    for (const Case& c : cases) {
        Pool<DriverMsg> pool;
        pool.clocks = {&WallNow, &SteadyNow};
        pool.reuseDelay = 1;
        pool.idleRelease = 60;
        g_steadyMs = 3600 * 1000 + 50;
        g_wallOffsetMs = 1700000000LL * 1000;
        auto message = [&] {
            DriverMsg* block = pool.Alloc();
            ASSERT_NE(block, nullptr);
            g_steadyMs += 50;
            pool.Free(block);
            g_steadyMs += 50;
        };
        message();
        g_wallOffsetMs += c.stepMs;
        for (int i = 0; i < 1000; ++i) message();
        EXPECT_EQ(pool.FreeCount() + pool.InUseCount(), 11u) << c.what;

        g_steadyMs += 59 * 1000;
        pool.ReleaseIdle();
        EXPECT_GT(pool.FreeCount(), 0u) << c.what << ": the last blocks rested 59 s only";
        g_steadyMs += 1000;
        pool.ReleaseIdle();
        EXPECT_EQ(pool.FreeCount(), 0u) << c.what << ": a minute after the traffic";
    }
}
