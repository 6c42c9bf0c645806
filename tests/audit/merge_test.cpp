// Log merging by interval: the sliding window and the bounded list of keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audit/audit.h"

namespace {

int64_t g_now = 0;
int64_t FakeNow() { return g_now; }

class MergeTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1700000000;
        strategy.clock = &FakeNow;
    }

    // IsMerged for `key` at second `at`, relative to the start.
    int SeenAt(int64_t at, const std::wstring& key) {
        g_now = 1700000000 + at;
        strategy.currentKey = &key;
        return strategy.IsMerged();
    }

    MergebyIntervalTime<std::wstring> strategy;
};

}  // namespace

TEST_F(MergeTest, KeySeenAgainWithinTheIntervalSinceItsLastSightingIsMerged) {
    struct Case {
        const char* what;
        uint32_t interval;
        std::vector<int64_t> sightings;
        std::vector<int> merged;
    };
    const Case cases[] = {
        {"59 s later", 60, {0, 59}, {0, 1}},
        {"60 s is not less than 60", 60, {0, 60}, {0, 0}},
        {"70 s later", 60, {0, 70}, {0, 0}},
        // Every sighting restarts the window, merged or not.
        {"sliding window", 60, {0, 50, 100, 150}, {0, 1, 1, 1}},
        {"every 30 s", 60, {0, 30, 60, 90, 120, 150, 180}, {0, 1, 1, 1, 1, 1, 1}},
        {"window restarts after a report", 60, {0, 70, 100}, {0, 0, 1}},
        {"interval 0 merges nothing", 0, {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        MergebyIntervalTime<std::wstring> fresh;
        fresh.clock = &FakeNow;
        fresh.interval = c.interval;
        const std::wstring key = L"news.example/a.html";
        std::vector<int> got;
        for (int64_t at : c.sightings) {
            g_now = 1700000000 + at;
            fresh.currentKey = &key;
            got.push_back(fresh.IsMerged());
        }
        EXPECT_EQ(got, c.merged) << c.what;
        EXPECT_EQ(fresh.EntryCount(), 1u) << c.what;
    }
}

TEST_F(MergeTest, KeysAreComparedExactly) {
    strategy.interval = 60;
    EXPECT_EQ(SeenAt(0, L"News.example"), 0);
    EXPECT_EQ(SeenAt(1, L"news.example"), 0);
    EXPECT_EQ(SeenAt(2, L"news.example/"), 0);
    EXPECT_EQ(SeenAt(3, L"news.example"), 1);
    EXPECT_EQ(strategy.EntryCount(), 3u);
}

TEST_F(MergeTest, WithoutACurrentKeyNothingIsMergedOrKept) {
    strategy.interval = 60;
    strategy.currentKey = nullptr;
    EXPECT_EQ(strategy.IsMerged(), 0);
    EXPECT_EQ(strategy.EntryCount(), 0u);
}

TEST_F(MergeTest, FullListDropsItsTenOldestKeysWhichAreThenReportedAgain) {
    strategy.interval = 3600;
    for (int i = 0; i < 4095; ++i) ASSERT_EQ(SeenAt(0, L"site" + std::to_wstring(i)), 0);
    ASSERT_EQ(strategy.EntryCount(), 4095u);
    // Seen again, key 0 is the newest by sighting but still the oldest entry.
    EXPECT_EQ(SeenAt(1, L"site0"), 1);

    EXPECT_EQ(SeenAt(2, L"new"), 0);
    EXPECT_EQ(strategy.EntryCount(), 4086u);
    // Keys 0 to 9 left the list; 10 stayed.
    EXPECT_EQ(SeenAt(3, L"site10"), 1);
    EXPECT_EQ(SeenAt(3, L"site9"), 0) << "a trimmed key is reported at its next sighting";
    EXPECT_EQ(strategy.EntryCount(), 4087u) << "and added again at the end";
    EXPECT_EQ(SeenAt(4, L"site9"), 1);
    EXPECT_EQ(SeenAt(4, L"site0"), 0);
}
