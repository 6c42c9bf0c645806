// The eviction index against evictions done the long way: the table, in key
// order, sorted by time, the first age limit that finds older entries, those
// sorted by hits, the first ones taken; both sorts stable, so that ties are
// decided as the index documents. Scripts of additions, touches, removals and
// evictions at clocks that move on, stand still and go back.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "urllib/evictionindex.h"

namespace {

// Key order; copies of one entry whose hits have since moved apart in hit order,
// as the index leaves them (the table's own order between them decides nothing
// that an eviction could tell apart).
bool KeyOrder(const EvictionItem& a, const EvictionItem& b) {
    if (!(a.key == b.key)) return a.key < b.key;
    return a.refcount < b.refcount;
}

// Removes up to `count` items from `table` as the whole-table sorts would and
// returns them, first to go first; `pastALimit` as TakeForEviction reports it.
std::vector<EvictionItem> ModelEvict(std::vector<EvictionItem>& table, int64_t now, size_t count,
                                     bool& pastALimit) {
    std::stable_sort(table.begin(), table.end(), KeyOrder);
    std::stable_sort(table.begin(), table.end(),
                     [](const EvictionItem& a, const EvictionItem& b) { return a.time < b.time; });
    size_t older = 0;
    auto next = [](int64_t limit) {
        return limit > 3600 ? limit - 3600 : limit > 60 ? limit - 60 : limit - 1;
    };
    for (int64_t limit = 21600; limit > 0; limit = next(limit)) {
        older = 0;
        while (older < table.size() && table[older].time < now - limit) ++older;
        if (older != 0) break;
    }
    pastALimit = older != 0;
    if (pastALimit)
        std::stable_sort(table.begin(), table.begin() + static_cast<ptrdiff_t>(older),
                         [](const EvictionItem& a, const EvictionItem& b) {
                             return a.refcount < b.refcount;
                         });
    const size_t taken = std::min(pastALimit ? older : table.size(), count);
    std::vector<EvictionItem> out(table.begin(), table.begin() + static_cast<ptrdiff_t>(taken));
    table.erase(table.begin(), table.begin() + static_cast<ptrdiff_t>(taken));
    return out;
}

std::string Show(const std::vector<EvictionItem>& items) {
    std::string out;
    for (const EvictionItem& item : items)
        out += "{t" + std::to_string(item.time) + " r" + std::to_string(item.refcount) + " k" +
               std::to_string(item.key.crc) + "/" + std::to_string(item.key.len) + "} ";
    return out;
}

struct ScriptCase {
    const char* name;
    unsigned seed;
    int64_t (*ageOf)(std::mt19937& random);   // of an added item, seconds before now
    uint32_t (*hitsOf)(std::mt19937& random);
    int64_t (*clockStep)(std::mt19937& random);  // before each eviction
};

const ScriptCase kScripts[] = {
    {"ages over nine hours, hits all over", 1,
     [](std::mt19937& r) { return static_cast<int64_t>(r() % 32400); },
     [](std::mt19937& r) { return static_cast<uint32_t>(r() % 1000000); },
     [](std::mt19937& r) { return static_cast<int64_t>(r() % 400); }},
    {"few ages and few hit counts: ties decide", 2,
     [](std::mt19937& r) { return static_cast<int64_t>(r() % 6) * 3000; },
     [](std::mt19937& r) { return static_cast<uint32_t>(r() % 3 + 1); },
     [](std::mt19937& r) { return static_cast<int64_t>(r() % 2) * 1800; }},
    {"within minutes, the clock going back and forth", 3,
     [](std::mt19937& r) { return static_cast<int64_t>(r() % 300) - 20; },
     [](std::mt19937& r) { return static_cast<uint32_t>(r() % 5); },
     [](std::mt19937& r) { return static_cast<int64_t>(r() % 241) - 120; }},
    {"within the last seconds and ahead of the clock", 4,
     [](std::mt19937& r) { return static_cast<int64_t>(r() % 4) - 2; },
     [](std::mt19937& r) { return static_cast<uint32_t>(r() % 2); },
     [](std::mt19937& r) { return static_cast<int64_t>(r() % 3) - 1; }},
    {"the oldest group growing past six hours while hits are counted", 5,
     [](std::mt19937& r) { return 20000 + static_cast<int64_t>(r() % 3000); },
     [](std::mt19937& r) { return static_cast<uint32_t>(r() % 50); },
     [](std::mt19937& r) { return static_cast<int64_t>(r() % 200); }},
};

}  // namespace

TEST(EvictionIndexTest, TakesWhatTheWholeTableSortsTakeInTheirOrder) {
    for (const ScriptCase& script : kScripts) {
        SCOPED_TRACE(script.name);
        std::mt19937 random(script.seed);
        EvictionIndex index;
        std::vector<EvictionItem> model;
        int64_t now = 1700000000;
        uint32_t nextCrc = 1;
        auto add = [&](const EvictionItem& item) {
            index.Add(item);
            model.push_back(item);
        };
        for (int round = 0; round < 60; ++round) {
            for (int i = 0; i < 300; ++i) {
                const uint32_t choice = random() % 10;
                if (choice < 6 || model.empty()) {
                    add({now - script.ageOf(random), script.hitsOf(random),
                         UrlKey{nextCrc++ * 7919u, static_cast<uint8_t>(random() % 3)}});
                } else if (choice == 6) {
                    add(model[random() % model.size()]);  // an entry alike in every field
                } else if (choice < 9) {
                    // A hit: the entry touched now, one hit more.
                    const size_t at = random() % model.size();
                    ASSERT_TRUE(index.Remove(model[at]));
                    model[at].time = now;
                    ++model[at].refcount;
                    index.Add(model[at]);
                } else {
                    const size_t at = random() % model.size();
                    ASSERT_TRUE(index.Remove(model[at]));
                    model.erase(model.begin() + static_cast<ptrdiff_t>(at));
                }
            }
            now += script.clockStep(random);
            const size_t count = round % 7 == 0 ? model.size() / 2 + 1 : 100;
            bool expectedPast = false;
            const std::vector<EvictionItem> expected =
                ModelEvict(model, now, count, expectedPast);
            std::vector<EvictionItem> taken;
            const bool past = index.TakeForEviction(now, count, taken);
            SCOPED_TRACE("round " + std::to_string(round));
            ASSERT_EQ(Show(taken), Show(expected));
            ASSERT_EQ(past, expectedPast);
            ASSERT_EQ(index.size(), model.size());
        }
    }
}

TEST(EvictionIndexTest, RemovingWhatIsNotThereChangesNothingAndClearEmptiesIt) {
    EvictionIndex index;
    const EvictionItem item{100, 2, UrlKey{5, 1}};
    index.Add(item);
    EXPECT_FALSE(index.Remove(EvictionItem{100, 3, UrlKey{5, 1}}));
    EXPECT_FALSE(index.Remove(EvictionItem{101, 2, UrlKey{5, 1}}));
    EXPECT_FALSE(index.Remove(EvictionItem{100, 2, UrlKey{5, 2}}));
    EXPECT_EQ(index.size(), 1u);
    index.Clear();
    std::vector<EvictionItem> taken;
    EXPECT_FALSE(index.TakeForEviction(100000, 100, taken));
    EXPECT_TRUE(taken.empty());
    // After a clear the old group starts afresh too.
    index.Add(EvictionItem{1, 9, UrlKey{6, 1}});
    index.Add(EvictionItem{2, 8, UrlKey{7, 1}});
    EXPECT_TRUE(index.TakeForEviction(100000, 1, taken));
    EXPECT_EQ(Show(taken), Show({EvictionItem{2, 8, UrlKey{7, 1}}}));
}
