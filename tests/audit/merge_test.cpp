// Log merging by interval: the sliding window and the bounded list of keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audit/audit.h"

namespace {

int64_t g_now = 0;
int64_t FakeNow() { return g_now; }
// The strategy reads only the steady clock; both follow the test's time here.
const Clocks kFakeClocks = {&FakeNow, &FakeNow};

class MergeTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1700000000;
        strategy.clocks = kFakeClocks;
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
        fresh.clocks = kFakeClocks;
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

namespace {

using Strategy = MergebyIntervalTime<std::wstring>;

// A key of `chars` wide characters that begins with `name`.
std::wstring SizedKey(const std::wstring& name, size_t chars) {
    std::wstring key = name + L"/";
    key.resize(chars, L'x');
    return key;
}

// 32 of these take the whole key budget.
constexpr size_t kBigKeyChars = Strategy::MAX_KEY_BYTES / sizeof(wchar_t) / 32;
std::wstring BigKey(int i) { return SizedKey(L"big" + std::to_wstring(i), kBigKeyChars); }

}  // namespace

TEST_F(MergeTest, KeysOverTheirByteBudgetLeaveTenAtATimeOldestFirst) {
    strategy.interval = 3600;
    size_t smallBytes = 0;
    for (int i = 0; i < 100; ++i) {
        const std::wstring key = L"s" + std::to_wstring(i);
        smallBytes += key.size() * sizeof(wchar_t);
        ASSERT_EQ(SeenAt(0, key), 0);
    }
    for (int i = 0; i < 31; ++i) ASSERT_EQ(SeenAt(1, BigKey(i)), 0);
    ASSERT_EQ(strategy.KeyBytes(), smallBytes + 31 * kBigKeyChars * sizeof(wchar_t));

    // The 32nd big key fits only once every small key is gone: ten rounds of
    // ten, the big keys first seen later all kept.
    EXPECT_EQ(SeenAt(2, BigKey(31)), 0);
    EXPECT_EQ(strategy.EntryCount(), 32u);
    EXPECT_EQ(strategy.KeyBytes(), Strategy::MAX_KEY_BYTES);
    EXPECT_EQ(SeenAt(3, BigKey(0)), 1);
    EXPECT_EQ(SeenAt(3, BigKey(31)), 1);

    // One more byte of key over the budget takes one round: the ten oldest.
    EXPECT_EQ(SeenAt(4, L"s0"), 0);
    EXPECT_EQ(strategy.EntryCount(), 23u);
    EXPECT_EQ(SeenAt(5, BigKey(10)), 1);
    EXPECT_EQ(SeenAt(5, BigKey(9)), 0) << "a trimmed key is reported at its next sighting";
    EXPECT_EQ(SeenAt(6, L"s0"), 1);
}

TEST_F(MergeTest, KeyOfTheWholeBudgetIsHeldAloneAndALargerOneIsNeverHeld) {
    struct Case {
        const char* what;
        size_t chars;
        std::vector<int> mergedAtSecondSighting;  // the big key, then "a"
        size_t entries;
    };
    const size_t budgetChars = Strategy::MAX_KEY_BYTES / sizeof(wchar_t);
    const Case cases[] = {
        {"exactly the budget: the others go", budgetChars, {1, 0}, 1},
        // It could only be held alone; the keys already held stay.
        {"one character more: kept out", budgetChars + 1, {0, 1}, 2},
    };
    for (const Case& c : cases) {
        Strategy fresh;
        fresh.clocks = kFakeClocks;
        fresh.interval = 3600;
        const std::wstring a = L"a.example", b = L"b.example", big = SizedKey(L"big", c.chars);
        auto seen = [&](const std::wstring& key) {
            fresh.currentKey = &key;
            return fresh.IsMerged();
        };
        g_now = 1700000000;
        seen(a);
        seen(b);
        EXPECT_EQ(seen(big), 0) << c.what;
        std::vector<int> got;
        got.push_back(seen(big));
        EXPECT_EQ(fresh.EntryCount(), c.entries) << c.what;
        got.push_back(seen(a));
        EXPECT_EQ(got, c.mergedAtSecondSighting) << c.what;
    }
}

namespace {

// The machine's two clocks: the steady one is the test's time; the wall clock
// is a day on, or wherever the system's time was set.
int64_t g_wallOffset = 0;
int64_t WallNow() { return g_now + g_wallOffset; }

}  // namespace

// Setting the system's time between two sightings changes nothing: on the wall
// clock a step back silenced the key for an hour and a step on reported it
// again within its window.
TEST_F(MergeTest, SettingTheWallClockBetweenSightingsChangesNoWindow) {
    struct Case {
        const char* what;
        int64_t step;     // applied to the wall clock after the first sighting
        int64_t second;   // steady seconds after the first sighting
        int merged;
    };
    const Case cases[] = {
        {"set back an hour, seen again after 70 s", -3600, 70, 0},
        {"set back an hour, seen again after 30 s", -3600, 30, 1},
        {"set on an hour, seen again after 30 s", 3600, 30, 1},
        {"set on an hour, seen again after 70 s", 3600, 70, 0},
    };
    for (const Case& c : cases) {
        Strategy fresh;
        fresh.clocks = {&WallNow, &FakeNow};
        fresh.interval = 60;
        const std::wstring key = L"news.example/a.html";
        fresh.currentKey = &key;
        g_now = 5000;
        g_wallOffset = 1700000000;
        EXPECT_EQ(fresh.IsMerged(), 0) << c.what;
        g_wallOffset += c.step;
        g_now += c.second;
        EXPECT_EQ(fresh.IsMerged(), c.merged) << c.what;
    }
}
