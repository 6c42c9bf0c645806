// The cache table's layout (entries in slots that stay put, slot numbers in two
// sorted runs) against a plain vector kept in key order, the way the table was
// once kept whole: scripts of additions, hits, removals, evictions and whole
// replacements over a few keys, so that equal keys meet across the runs, the
// short run merges while slots are freed and reused, and entries alike in key,
// time and hits stand side by side. A small table with a short run of four
// merges often.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "urllib/cachelib.h"
#include "urllib/evictionindex.h"

namespace {

constexpr size_t kCapacity = 24;
constexpr size_t kShortRun = 4;

// Every field a save or the driver could tell apart.
std::string Show(const UrlCacheEntry& e) {
    char text[200];
    snprintf(text, sizeof text, "{%08X/%u id%u a%u r%u t%lld f%u %s}", e.crc, e.len, e.id,
             e.action, e.refcount, static_cast<long long>(e.time), e.ruleFlag, e.url);
    return text;
}

std::string Show(const std::vector<UrlCacheEntry>& entries) {
    std::string out;
    for (const UrlCacheEntry& e : entries) out += Show(e) + " ";
    return out;
}

std::vector<UrlCacheEntry> InKeyOrder(const CacheTable& table) {
    std::vector<UrlCacheEntry> out;
    table.ForEachInKeyOrder([&out](const UrlCacheEntry& e) { out.push_back(e); });
    return out;
}

bool KeyLess(const UrlCacheEntry& a, const UrlCacheEntry& b) { return a.Key() < b.Key(); }

// What an eviction reported, which comes run by run, in key order.
std::vector<UrlCacheEntry> InKeyOrder(std::vector<UrlCacheEntry> removed) {
    std::stable_sort(removed.begin(), removed.end(), KeyLess);
    return removed;
}

// The table as one vector in key order, of equal keys the one found first
// first; evictions by whole-table sorts, ties kept in table order.
class ModelTable {
public:
    void Insert(const UrlCacheEntry& entry) {
        entries_.insert(std::upper_bound(entries_.begin(), entries_.end(), entry, KeyLess), entry);
    }
    UrlCacheEntry* Touch(const UrlKey& key, int64_t now) {
        for (UrlCacheEntry& e : entries_) {
            if (!(e.Key() == key)) continue;
            e.time = now;
            if (e.refcount != 0xFFFFFFFFu) ++e.refcount;
            return &e;
        }
        return nullptr;
    }
    void RemoveKey(const UrlKey& key) {
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                      [&key](const UrlCacheEntry& e) { return e.Key() == key; }),
                       entries_.end());
    }
    // The entries an eviction removes, in key order.
    std::vector<UrlCacheEntry> Evict(int64_t now, size_t count, bool& pastALimit) {
        std::vector<size_t> order(entries_.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        int64_t oldest = INT64_MAX;
        for (const UrlCacheEntry& e : entries_) oldest = std::min(oldest, e.time);
        const int64_t limit = entries_.empty() ? 0 : AgeLimitPassed(oldest, now);
        pastALimit = limit != 0;
        const auto at = [this](size_t i) -> const UrlCacheEntry& { return entries_[i]; };
        if (limit == 0) {
            std::stable_sort(order.begin(), order.end(), [&at](size_t a, size_t b) {
                const UrlCacheEntry &x = at(a), &y = at(b);
                if (x.time != y.time) return x.time < y.time;
                if (!(x.Key() == y.Key())) return x.Key() < y.Key();
                return x.refcount < y.refcount;
            });
        } else {
            order.erase(std::remove_if(order.begin(), order.end(),
                                       [&](size_t i) { return at(i).time >= now - limit; }),
                        order.end());
            std::stable_sort(order.begin(), order.end(), [&at](size_t a, size_t b) {
                const UrlCacheEntry &x = at(a), &y = at(b);
                if (x.refcount != y.refcount) return x.refcount < y.refcount;
                if (x.time != y.time) return x.time < y.time;
                return x.Key() < y.Key();
            });
        }
        order.resize(std::min(order.size(), count));
        std::sort(order.begin(), order.end());
        std::vector<UrlCacheEntry> removed;
        for (size_t i : order) removed.push_back(entries_[i]);
        for (size_t n = order.size(); n > 0; --n)
            entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(order[n - 1]));
        return removed;
    }
    const std::vector<UrlCacheEntry>& entries() const { return entries_; }
    std::vector<UrlCacheEntry>& entries() { return entries_; }

private:
    std::vector<UrlCacheEntry> entries_;
};

struct LayoutScript {
    const char* name;
    unsigned seed;
    uint32_t keys;       // distinct CRCs, each with lengths 0 and 1
    int64_t maxAge;      // of an added entry, seconds before now
    uint32_t maxHits;    // hit counts of added entries are below it
    int64_t clockStep;   // the clock moves by up to this much either way
    bool overfill;       // now and then an addition to a full table without eviction
};

const LayoutScript kLayoutScripts[] = {
    {"few keys, all in one second: entries alike side by side", 11, 3, 1, 2, 0, false},
    {"few keys, ages across the limits", 12, 5, 30000, 4, 1800, false},
    {"many keys, ages within minutes, the clock going back and forth", 13, 40, 300, 6, 120,
     false},
    {"a table filled past its capacity grows and keeps its order", 14, 6, 4000, 3, 60, true},
};

}  // namespace

TEST(CacheTableLayoutTest, KeyOrderAndEvictionsMatchTheTableKeptWhole) {
    for (const LayoutScript& script : kLayoutScripts) {
        SCOPED_TRACE(script.name);
        std::mt19937 random(script.seed);
        CacheTable table(kCapacity, kShortRun);
        ModelTable model;
        int64_t now = 1700000000;
        unsigned serial = 0;
        const auto randomKey = [&]() {
            return UrlKey{0x1000u + static_cast<uint32_t>(random() % script.keys) * 0x101u,
                          static_cast<uint8_t>(random() % 2)};
        };
        for (int step = 0; step < 6000; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const uint32_t choice = random() % 20;
            if (choice < 9) {
                if (table.size() >= kCapacity && !(script.overfill && random() % 4 == 0)) {
                    bool expectedPast = false;
                    const std::vector<UrlCacheEntry> expected = model.Evict(now, 5, expectedPast);
                    std::vector<UrlCacheEntry> removed;
                    const bool past = table.Evict(
                        now, 5, [&removed](const UrlCacheEntry& e) { removed.push_back(e); });
                    ASSERT_EQ(Show(InKeyOrder(removed)), Show(expected));
                    ASSERT_EQ(past, expectedPast);
                }
                UrlCacheEntry entry{};
                const UrlKey key = randomKey();
                entry.crc = key.crc;
                entry.len = key.len;
                entry.id = static_cast<uint8_t>(random() % 3);
                entry.action = static_cast<uint8_t>(random() % 3);
                entry.refcount = static_cast<uint32_t>(random() % script.maxHits);
                entry.ruleFlag = static_cast<uint32_t>(random() % 2);
                entry.time = now - static_cast<int64_t>(random() % static_cast<uint32_t>(script.maxAge));
                snprintf(entry.url, sizeof entry.url, "e%u", serial++);
                table.Insert(entry);
                model.Insert(entry);
            } else if (choice < 15) {
                const UrlKey key = randomKey();
                UrlCacheEntry* got = table.Touch(key, now);
                UrlCacheEntry* expected = model.Touch(key, now);
                ASSERT_EQ(got != nullptr, expected != nullptr);
                if (got) {
                    ASSERT_EQ(Show(*got), Show(*expected));
                    // A change made through the entry found shows in key order.
                    got->action = expected->action = static_cast<uint8_t>(random() % 3);
                }
            } else if (choice < 17) {
                const UrlKey key = randomKey();
                table.RemoveKey(key);
                model.RemoveKey(key);
            } else if (choice < 19) {
                // An eviction of more than a short run's worth, at a moved clock.
                now += static_cast<int64_t>(random() % static_cast<uint32_t>(2 * script.clockStep + 1)) -
                       script.clockStep;
                bool expectedPast = false;
                const size_t count = random() % 9;
                const std::vector<UrlCacheEntry> expected = model.Evict(now, count, expectedPast);
                std::vector<UrlCacheEntry> removed;
                const bool past = table.Evict(
                    now, count, [&removed](const UrlCacheEntry& e) { removed.push_back(e); });
                ASSERT_EQ(Show(InKeyOrder(removed)), Show(expected));
                if (!expected.empty()) {
                    ASSERT_EQ(past, expectedPast);
                }
            } else if (random() % 8 == 0) {
                // The table replaced whole, as a load does: here by itself
                // with a few entries left out.
                std::vector<UrlCacheEntry> sorted = InKeyOrder(table);
                if (!sorted.empty()) sorted.erase(sorted.begin() + random() % sorted.size());
                table.Assign(sorted);
                model.entries() = sorted;
            }
            ASSERT_EQ(table.size(), model.entries().size());
            ASSERT_EQ(Show(InKeyOrder(table)), Show(model.entries()));
        }
    }
}

// Passes over the slots see every entry once, and what they change shows in
// key order.
TEST(CacheTableLayoutTest, PassesOverTheSlotsReachEveryEntryOnce) {
    CacheTable table(kCapacity, kShortRun);
    for (unsigned i = 0; i < 40; ++i) {
        if (table.size() == kCapacity) table.Evict(1000, 3, [](const UrlCacheEntry&) {});
        UrlCacheEntry entry{};
        entry.crc = (i * 2654435761u) % 7;  // equal keys among them
        entry.time = 900 + i % 5;
        entry.refcount = i % 3;
        snprintf(entry.url, sizeof entry.url, "e%u", i);
        table.Insert(entry);
    }
    for (size_t i = 0; i < table.size(); ++i) table[i].id = static_cast<uint8_t>(table[i].id + 1);
    const std::vector<UrlCacheEntry> all = InKeyOrder(table);
    ASSERT_EQ(all.size(), table.size());
    for (const UrlCacheEntry& e : all) EXPECT_EQ(e.id, 1u) << Show(e);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), KeyLess));
}
