// A cache at its capacity: a load of a file that holds more than the table may
// keep, and additions to a full table evicting as they always have, over many
// evictions in a row.
#include "cache/cachetest.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>
#include <random>
#include <set>

using cachetest::CacheTest;
using cachetest::CrcOf;
using cachetest::EntryShape;
using cachetest::QueryFor;
using cachetest::Now;
using cachetest::SentTable;
using cachetest::ShapedFile;
using cachetest::ShapeOf;
using testsupport::CacheLine;
using testsupport::CountLog;
using testsupport::DumpHostLog;

namespace {

constexpr size_t kFull = UTCacheLib::MAX_ENTRIES;

std::set<uint32_t> SentCrcs() {
    std::set<uint32_t> crcs;
    for (const UrlRecord& r : SentTable(MSG_NOINURLTYPE_CACHE)) crcs.insert(r.crc);
    return crcs;
}

std::wstring LeftOutLog(size_t count) {
    return L"cache file holds more than 40960 urls, " + std::to_wstring(count) + L" left out.\r\n";
}

struct OversizedCase {
    const char* name;
    size_t lines;
    ShapeOf shape;
    bool (*leftOut)(size_t index);
    size_t leftOutCount;
};

const OversizedCase kOversizedCases[] = {
    {"the entries older than six hours go", 50000,
     [](size_t i, int64_t now) {
         return i % 5 == 1 && i < 45200 ? EntryShape{now - 30000, 50} : EntryShape{now - 10, 1};
     },
     [](size_t i) { return i % 5 == 1 && i < 45200; }, 9040},
    {"all older than six hours: the fewest hits go", 41000,
     // Hit counts 1..41000, scrambled over the lines.
     [](size_t i, int64_t now) {
         return EntryShape{now - 30000 - int64_t(i % 7),
                           static_cast<uint32_t>((i * 7919) % 41000 + 1)};
     },
     [](size_t i) { return (i * 7919) % 41000 + 1 <= 40; }, 40},
    {"the oldest group whole, then the fewest hits of the next", 41000,
     [](size_t i, int64_t now) {
         if (i < 20) return EntryShape{now - 30000, 1000};  // older than six hours, many hits
         if (i < 520) return EntryShape{now - 7300, static_cast<uint32_t>(i)};  // past two hours
         return EntryShape{now - 100, 1};
     },
     [](size_t i) { return i < 40; }, 40},
};

}  // namespace

TEST_F(CacheTest, OversizedFileLoadsWhatEvictionWouldKeepAndSaysHowManyWereLeftOut) {
    int n = 0;
    for (const OversizedCase& c : kOversizedCases) {
        SCOPED_TRACE(c.name);
        const std::wstring file = L"oversized" + std::to_wstring(n++) + L".ws";
        WriteConfig(file, ShapedFile(c.lines, c.shape, Now()));
        auto cache = NotInLibCache(file);
        testsupport::ClearHostLog();
        cache->OnPolicyUpdate();
        EXPECT_EQ(CountLog(1, "cachelib", LeftOutLog(c.leftOutCount)), 1u) << DumpHostLog();
        cache->SendToDriver();
        const std::set<uint32_t> sent = SentCrcs();
        EXPECT_EQ(sent.size(), kFull);
        std::vector<size_t> missing, expected;
        for (size_t i = 0; i < c.lines; ++i) {
            if (!sent.count(CrcOf(i))) missing.push_back(i);
            if (c.leftOut(i)) expected.push_back(i);
        }
        EXPECT_EQ(missing, expected);
    }
}

TEST_F(CacheTest, EntriesAddedBeforeAnOversizedLoadAreKept) {
    const ShapeOf anHourOld = [](size_t, int64_t now) { return EntryShape{now - 4000, 1}; };
    WriteConfig(L"noinurltypecache.ws", ShapedFile(kFull, anHourOld, Now()));
    auto cache = NotInLibCache();
    std::vector<UrlQuery> early;
    for (int i = 0; i < 5; ++i) {
        early.push_back(MakeUrlQuery(L"early" + std::to_wstring(i) + L".example.com"));
        cache->AddUnknownUrl(early.back());
    }
    testsupport::ClearHostLog();
    cache->OnPolicyUpdate();
    EXPECT_EQ(CountLog(1, "cachelib", LeftOutLog(5)), 1u) << DumpHostLog();
    for (const UrlQuery& query : early) EXPECT_TRUE(cache->FindUrl(query));
    cache->SendToDriver();
    EXPECT_EQ(SentCrcs().size(), kFull);
}

namespace {

// The eviction as it has always been done, on a model table: the whole table
// sorted by time, the first age limit that finds older entries, those sorted by
// hit count, the first hundred removed. Both sorts are stable over the table in
// key order, which decides ties as the cache does.
void ModelEviction(std::vector<UrlCacheEntry>& table, int64_t now) {
    std::stable_sort(table.begin(), table.end(), [](const UrlCacheEntry& a,
                                                    const UrlCacheEntry& b) {
        return a.Key() < b.Key();
    });
    std::stable_sort(table.begin(), table.end(), [](const UrlCacheEntry& a,
                                                    const UrlCacheEntry& b) {
        return a.time < b.time;
    });
    size_t older = 0;
    auto next = [](int64_t limit) {
        return limit > 3600 ? limit - 3600 : limit > 60 ? limit - 60 : limit - 1;
    };
    for (int64_t limit = 21600; limit > 0; limit = next(limit)) {
        older = 0;
        while (older < table.size() && table[older].time < now - limit) ++older;
        if (older != 0) break;
    }
    const size_t count =
        older == 0 ? std::min<size_t>(table.size(), 100) : std::min<size_t>(older, 100);
    if (older != 0)
        std::stable_sort(
            table.begin(), table.begin() + static_cast<ptrdiff_t>(older),
            [](const UrlCacheEntry& a, const UrlCacheEntry& b) { return a.refcount < b.refcount; });
    table.erase(table.begin(), table.begin() + static_cast<ptrdiff_t>(count));
}

}  // namespace

namespace {

struct FullTableCase {
    const char* name;
    // Hit counts of the table's entries, and ages, none within ten seconds of
    // the six-hour limit (so that the model and the cache, a second apart,
    // agree).
    uint32_t (*hitsOf)(size_t index, std::mt19937& random);
    int64_t (*ageOf)(std::mt19937& random);
};

const FullTableCase kFullTableCases[] = {
    {"hit counts all different, times over nine hours",
     [](size_t i, std::mt19937&) { return static_cast<uint32_t>(i + 2); },
     [](std::mt19937& random) {
         const int64_t age = 100 + static_cast<int64_t>(random() % 32000);
         return age > 21590 && age < 21610 ? age + 30 : age;
     }},
    {"three hit counts and four times: ties decide",
     [](size_t, std::mt19937& random) { return static_cast<uint32_t>(random() % 3 + 2); },
     [](std::mt19937& random) { return static_cast<int64_t>(random() % 4) * 5000 + 7000; }},
};

}  // namespace

TEST_F(CacheTest, ManyAdditionsToAFullTableEvictAsTheWholeTableSortsDid) {
    int n = 0;
    for (const FullTableCase& c : kFullTableCases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(11);
        const int64_t now = Now();
        std::vector<uint32_t> hits(kFull);
        for (size_t i = 0; i < kFull; ++i) hits[i] = c.hitsOf(i, random);
        std::shuffle(hits.begin(), hits.end(), random);
        std::vector<UrlCacheEntry> model;
        std::string text;
        for (size_t i = 0; i < kFull; ++i) {
            UrlCacheEntry entry{};
            entry.crc = CrcOf(i);
            entry.len = 10;
            entry.refcount = hits[i];
            entry.time = now - c.ageOf(random);
            model.push_back(entry);
            text +=
                CacheLine(entry.crc, 10, entry.refcount, entry.time, 0, 0, "u" + std::to_string(i));
        }
        const std::wstring file = L"full" + std::to_wstring(n++) + L".ws";
        WriteConfig(file, text);
        auto cache = NotInLibCache(file);
        cache->OnPolicyUpdate();

        for (int i = 0; i < 450; ++i) {
            const UrlQuery query = MakeUrlQuery(L"n" + std::to_wstring(i) + L".example.com");
            if (model.size() >= kFull) ModelEviction(model, Now());
            UrlCacheEntry added{};
            added.crc = query.crc;
            added.len = query.len;
            added.refcount = 1;
            added.time = Now();
            model.push_back(added);
            cache->AddUnknownUrl(query);
            if (i % 50 == 0) testsupport::ClearHostLog();
        }
        std::set<std::pair<uint32_t, uint8_t>> expected;
        for (const UrlCacheEntry& entry : model) expected.insert({entry.crc, entry.len});
        cache->SendToDriver();
        const std::vector<UrlRecord> sent = SentTable(MSG_NOINURLTYPE_CACHE);
        std::set<std::pair<uint32_t, uint8_t>> actual;
        for (const UrlRecord& r : sent) actual.insert({r.crc, r.len});
        EXPECT_EQ(sent.size(), model.size());
        EXPECT_TRUE(actual == expected) << "the cache kept other entries than the model";
        EXPECT_TRUE(std::is_sorted(
            sent.begin(), sent.end(),
            [](const UrlRecord& a, const UrlRecord& b) { return a.Key() < b.Key(); }));
    }
}

namespace {

// The keys of a saved table, in the file's order.
std::vector<std::pair<uint32_t, unsigned>> SavedKeys(const std::string& file) {
    std::vector<std::pair<uint32_t, unsigned>> keys;
    for (size_t at = 0; at < file.size();) {
        unsigned crc = 0, len = 0;
        sscanf(file.c_str() + at, "%X %u", &crc, &len);
        keys.push_back({crc, len});
        at = file.find("\r\n", at) + 2;
    }
    return keys;
}

}  // namespace

TEST_F(CacheTest, DriverTableSentAfterEachAdditionIsTheWholeTableInKeyOrder) {
    // Fifty short of full, all old: additions fill the table, then evict.
    const ShapeOf old = [](size_t, int64_t now) { return EntryShape{now - 30000, 1}; };
    WriteConfig(L"noinurltypecache.ws", ShapedFile(kFull - 50, old, Now()));
    auto cache = NotInLibCache();
    cache->OnPolicyUpdate();
    cache->SendToDriver();
    for (int i = 0; i < 300; ++i) {
        cache->AddUnknownUrl(MakeUrlQuery(L"n" + std::to_wstring(i) + L".example.com"));
        cache->SendToDriver();
        if (i % 50 == 0) testsupport::ClearHostLog();
        if (i != 0 && i != 49 && i != 50 && i != 299) continue;
        SCOPED_TRACE("after addition " + std::to_string(i));
        std::vector<std::pair<uint32_t, unsigned>> sent;
        for (const UrlRecord& r : SentTable(MSG_NOINURLTYPE_CACHE)) sent.push_back({r.crc, r.len});
        const std::string saved = Saved(*cache);
        EXPECT_TRUE(sent == SavedKeys(saved)) << sent.size() << " sent";
    }
}

TEST_F(CacheTest, LookupsAreAnsweredWhileACorruptFileLoadsAndItsValidLineIsKept) {
    // One valid line, then 64 MB of junk lines that read as one all-zero key.
    const std::string valid = CacheLine(0xA, 3, 4, Now() - 10, 0, 0, "a.b");
    std::string text = valid;
    text.reserve(valid.size() + (64u << 20) + 16);
    while (text.size() < valid.size() + (64u << 20)) text += "0 junk\r\n";
    WriteConfig(L"noinurltypecache.ws", text);
    text = std::string();
    auto cache = NotInLibCache();
    testsupport::ClearHostLog();

    // The worker's requests go on while the first policy loads the file: each
    // a lookup that misses and the addition that follows.
    std::atomic<bool> loading{true};
    std::thread loader([&]() {
        cache->OnPolicyUpdate();
        loading = false;
    });
    std::vector<UrlQuery> asked;
    size_t answeredDuringLoad = 0;
    double longestMs = 0;
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    while (loading) {
        asked.push_back(MakeUrlQuery(L"r" + std::to_wstring(asked.size()) + L".example.com"));
        LARGE_INTEGER before, after;
        QueryPerformanceCounter(&before);
        EXPECT_FALSE(cache->FindUrl(asked.back()));
        cache->AddUnknownUrl(asked.back());
        QueryPerformanceCounter(&after);
        longestMs = std::max(longestMs, 1000.0 * double(after.QuadPart - before.QuadPart) /
                                            double(frequency.QuadPart));
        if (loading) ++answeredDuringLoad;
        Sleep(1);
    }
    loader.join();
    std::cout << answeredDuringLoad << " requests answered during the load, the longest in "
              << longestMs << " ms\n";
    RecordProperty("longest_request_ms", std::to_string(longestMs));
    // A lock held for the whole read answers one request before it, one after.
    EXPECT_GE(answeredDuringLoad, 10u) << "requests waited for the load";

    EXPECT_EQ(CountLog(2, "cachelib",
                       L"cache file read up to 1048576 lines or 67108864 bytes, the rest is left "
                       L"out.\r\n"),
              1u)
        << DumpHostLog();
    const std::optional<CacheHit> hit = cache->FindUrl(cachetest::QueryFor(0xA, 3));
    ASSERT_TRUE(hit) << "the valid line is kept";
    EXPECT_EQ(hit->entry.refcount, 5u);
    for (const UrlQuery& query : asked) EXPECT_TRUE(cache->FindUrl(query));
    cache->SendToDriver();
    EXPECT_EQ(SentTable(MSG_NOINURLTYPE_CACHE).size(), asked.size() + 2) << "and one of the junk";
}

namespace {

// Where two tables first differ, or "" when they are byte for byte the same.
std::string Difference(const std::vector<UrlRecord>& got, const std::vector<UrlRecord>& want) {
    if (got.size() != want.size())
        return std::to_string(got.size()) + " records, not " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); ++i)
        if (memcmp(&got[i], &want[i], sizeof(UrlRecord)) != 0)
            return "record " + std::to_string(i) + ": " + cachetest::Show({got[i]}) + "instead of " +
                   cachetest::Show({want[i]});
    return "";
}

// What a send carries now, beside what it carries when it collects the whole
// table afresh: a library update of a cache with a deletion list that is not
// there removes nothing but makes the next send collect everything.
std::string SendBesideWholeCollection(UTCacheLib& cache) {
    cache.SendToDriver();
    const std::vector<UrlRecord> sent = SentTable(MSG_NOINURLTYPE_CACHE);
    cache.OnLibUpdate();
    cache.SendToDriver();
    testsupport::ClearHostLog();
    return Difference(sent, SentTable(MSG_NOINURLTYPE_CACHE));
}

}  // namespace

TEST_F(CacheTest, EverySendCarriesTheBytesOfTheWholeTableThroughAdditionsCopiesAndEvictions) {
    // Fifty short of full and old; every third entry under a category and an
    // action of its own, so that an addition under its key is a record of
    // that key unlike the one already sent.
    const ShapeOf old = [](size_t, int64_t now) { return EntryShape{now - 30000, 1}; };
    std::string text;
    for (size_t i = 0; i < kFull - 50; ++i)
        text += CacheLine(CrcOf(i), 10, 1 + static_cast<uint32_t>(i % 5), old(i, Now()).time,
                          i % 3 == 0 ? 0x12 : 0, i % 3 == 0 ? 7 : 0, "u" + std::to_string(i));
    WriteConfig(L"copies.ws", text);
    auto cache = std::make_unique<UTCacheLib>(L"copies.ws", MSG_NOINURLTYPE_CACHE, 0, 1);
    cache->OnPolicyUpdate();
    ASSERT_EQ(SendBesideWholeCollection(*cache), "");

    UrlQuery last = MakeUrlQuery(L"first.example.com");
    for (int i = 0; i < 400; ++i) {
        const size_t fileEntry = (static_cast<size_t>(i) * 37 % (kFull - 50)) / 3 * 3;
        switch (i % 6) {
            case 0:  // the key of an entry from the file, as a record unlike it
                cache->AddUnknownUrl(QueryFor(CrcOf(fileEntry), 10));
                break;
            case 1:  // the same URL again: a copy alike in every byte
                cache->AddUnknownUrl(last);
                break;
            case 2:  // hits take entries out of the oldest group
                cache->FindUrl(QueryFor(CrcOf(fileEntry + 1), 10));
                cache->FindUrl(QueryFor(CrcOf(fileEntry), 10));
                [[fallthrough]];
            default:
                last = MakeUrlQuery(L"n" + std::to_wstring(i) + L".example.com");
                cache->AddUnknownUrl(last);
        }
        ASSERT_EQ(SendBesideWholeCollection(*cache), "") << "after step " << i;
    }
}

TEST_F(CacheTest, EverySendCarriesTheBytesOfTheWholeTableWhenItFillsWithoutSendsAndEvictsTheYoung) {
    auto cache = std::make_unique<UTCacheLib>(L"young.ws", MSG_NOINURLTYPE_CACHE, 0, 1);
    cache->SendToDriver();
    // More additions between two sends than a send keeps track of; every tenth
    // a copy of the one before.
    UrlQuery last;
    size_t added = 0;
    auto add = [&]() {
        if (added % 10 != 9) last = MakeUrlQuery(L"y" + std::to_wstring(added) + L".example.com");
        cache->AddUnknownUrl(last);
        if (++added % 1000 == 0) testsupport::ClearHostLog();
    };
    while (added < 5000) add();
    ASSERT_EQ(SendBesideWholeCollection(*cache), "");
    while (added < kFull) add();
    ASSERT_EQ(SendBesideWholeCollection(*cache), "");
    // Full, every entry touched within seconds: evictions take the oldest,
    // copies among them.
    for (int i = 0; i < 300; ++i) {
        add();
        ASSERT_EQ(SendBesideWholeCollection(*cache), "") << "after step " << i;
    }
}
