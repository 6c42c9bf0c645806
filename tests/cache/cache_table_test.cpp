// A cache's table: lookups by key, additions with their eviction at the limit,
// and the table sent to the driver.
#include "cache/cachetest.h"

#include <algorithm>
#include <set>

using cachetest::CacheTest;
using cachetest::CrcOf;
using cachetest::EntryShape;
using cachetest::ShapedFile;
using cachetest::ShapeOf;
using testsupport::CacheLine;
using cachetest::Now;
using cachetest::QueryFor;
using cachetest::Record;
using cachetest::SentTable;
using cachetest::Show;
using testsupport::CountLog;
using testsupport::DumpHostLog;

namespace {

std::wstring HitLog(uint32_t refcount, int64_t time) {
    return L"find it in cache lib, refcount: " + std::to_wstring(refcount) + L", time:" +
           std::to_wstring(time) + L"\r\n";
}

// Whether the log holds the addition line of `url` with a time in [from, to].
bool HasAdditionLog(const std::wstring& url, uint32_t crc, unsigned len, int64_t from, int64_t to) {
    for (int64_t t = from; t <= to; ++t) {
        wchar_t text[512];
        _snwprintf(text, 512,
                   L"新增url:%s, crc:%08X, len:%u, refcount:00000001, time:%I64d, action:00.\r\n",
                   url.c_str(), crc, len, static_cast<long long>(t));
        text[511] = L'\0';
        if (CountLog(1, "cachelib", text) == 1) return true;
    }
    return false;
}

}  // namespace

TEST_F(CacheTest, LookupFindsTheExactKeyAmongNeighbours) {
    // Equal CRCs with other lengths, and CRCs on both sides of each other.
    WriteConfig(L"noinurltypecache.ws", CacheLine(0x50, 7, 1, 100, 0, 0, "crc50len7") +
                                            CacheLine(0x50, 3, 1, 100, 0, 0, "crc50len3") +
                                            CacheLine(0x10, 3, 1, 100, 0, 0, "crc10len3") +
                                            CacheLine(0x50, 200, 1, 100, 0, 0, "crc50len200") +
                                            CacheLine(0x90, 3, 1, 100, 0, 0, "crc90len3"));
    auto cache = NotInLibCache();
    cache->OnPolicyUpdate();

    struct Case {
        uint32_t crc;
        uint8_t len;
        const char* found;  // null: a miss
    };
    const Case cases[] = {
        {0x50, 3, "crc50len3"}, {0x50, 7, "crc50len7"},     {0x50, 200, "crc50len200"},
        {0x10, 3, "crc10len3"}, {0x90, 3, "crc90len3"},     {0x50, 4, nullptr},
        {0x50, 201, nullptr},   {0x0F, 3, nullptr},         {0x30, 3, nullptr},
        {0x91, 3, nullptr},     {0xFFFFFFFF, 255, nullptr}, {0, 0, nullptr},
    };
    for (const Case& c : cases) {
        const std::optional<CacheHit> hit = cache->FindUrl(QueryFor(c.crc, c.len));
        EXPECT_EQ(hit.has_value(), c.found != nullptr)
            << "crc " << std::hex << c.crc << std::dec << " len " << unsigned(c.len);
        if (hit && c.found) {
            EXPECT_STREQ(hit->entry.url, c.found);
        }
    }
}

TEST_F(CacheTest, HitCountsTouchesAndRemembersTheEntryAndSaturates) {
    auto cache = NotInLibCache();
    EXPECT_FALSE(cache->FindUrl(QueryFor(0xA, 3))) << "nothing loaded yet";

    WriteConfig(L"noinurltypecache.ws", CacheLine(0xA, 3, 41, 1000, 0x07, 0, "a.b") +
                                            CacheLine(0xB, 3, 0xFFFFFFFF, 1000, 0, 0, "c.d") +
                                            CacheLine(0xC, 3, 5, 1000, 0, 0, "e.f"));
    cache->OnPolicyUpdate();
    testsupport::ClearHostLog();

    const int64_t before = Now();
    std::optional<CacheHit> found = cache->FindUrl(QueryFor(0xA, 3));
    const int64_t after = Now();
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->inLibrary) << "the not-in-library cache";
    UrlCacheEntry hit = found->entry;
    EXPECT_EQ(hit.crc, 0xAu);
    EXPECT_EQ(hit.len, 3u);
    EXPECT_EQ(hit.action, 0x07u);
    EXPECT_STREQ(hit.url, "a.b");
    EXPECT_EQ(hit.refcount, 42u);
    EXPECT_GE(hit.time, before);
    EXPECT_LE(hit.time, after);
    EXPECT_EQ(CountLog(1, "cachelib", HitLog(42, hit.time)), 1u) << DumpHostLog();

    found = cache->FindUrl(QueryFor(0xB, 3));
    ASSERT_TRUE(found);
    hit = found->entry;
    EXPECT_EQ(hit.refcount, 0xFFFFFFFFu) << "the hit count stays at its maximum";
    EXPECT_EQ(CountLog(1, "cachelib", HitLog(0xFFFFFFFF, hit.time)), 1u) << DumpHostLog();

    // A miss finds nothing and changes nothing.
    const std::string table = Saved(*cache);
    testsupport::ClearHostLog();
    EXPECT_FALSE(cache->FindUrl(QueryFor(0xC, 4)));
    EXPECT_EQ(Saved(*cache), table);
    EXPECT_EQ(CountLog(1, "cachelib", L"find it in cache lib, refcount: 6, time:1000\r\n"), 0u);
}

TEST_F(CacheTest, AdditionKeepsKeyOrderAndStoresTheUrlTextBoundedByTheLengthByte) {
    struct Case {
        std::wstring url;
        unsigned len;         // the key's length byte
        std::string text;     // the stored thread-ANSI text
        std::wstring logged;  // the text in the addition's log line
    };
    const std::wstring url150(150, L'a');
    const std::wstring url300 = L"b" + std::wstring(299, L'c');
    const Case cases[] = {
        {L"www.example.com", 15, "www.example.com", L"www.example.com"},
        {url150, 150, std::string(99, 'a'), std::wstring(99, L'a')},
        {url300, 44, "b" + std::string(43, 'c'), L"b" + std::wstring(43, L'c')},
        // Two bytes a character in the ANSI form: the length byte counts
        // characters, the text keeps that many bytes.
        {L"中文.com", 6, testsupport::ToAnsi(L"中文.c"), L"中文.c"},
        // A cache line holds no blank or control character: the text ends there.
        {L"bad host.com", 12, "bad", L"bad"},
        {L"line\r\nbreak.com", 15, "line", L"line"},
    };
    auto cache = NotInLibCache();
    std::vector<UrlRecord> expected;
    std::string expectedFile;
    for (const Case& c : cases) {
        const UrlQuery query = MakeUrlQuery(c.url);
        ASSERT_EQ(query.len, c.len) << testsupport::ToUtf8(c.url);
        testsupport::ClearHostLog();
        const int64_t before = Now();
        EXPECT_EQ(cache->AddUnknownUrl(query), 1);
        const int64_t after = Now();
        EXPECT_TRUE(HasAdditionLog(c.logged, query.crc, c.len, before, after))
            << testsupport::ToUtf8(c.url) << "\n"
            << DumpHostLog();
        expected.push_back(Record(query.crc, query.len));
    }
    std::sort(expected.begin(), expected.end(),
              [](const UrlRecord& a, const UrlRecord& b) { return a.Key() < b.Key(); });
    cache->SendToDriver();
    EXPECT_EQ(Show(SentTable(MSG_NOINURLTYPE_CACHE)), Show(expected));

    // The saved lines carry the stored text, hit count 1 and the time of the addition.
    const std::string saved = Saved(*cache);
    for (const Case& c : cases) {
        const UrlQuery query = MakeUrlQuery(c.url);
        char head[32];
        _snprintf(head, sizeof head, "%08X %02u 00000001 ", query.crc, c.len);
        const size_t at = saved.find(head);
        ASSERT_NE(at, std::string::npos) << head << "\n" << saved;
        const std::string tail = " 00 00 " + c.text + "\r\n";
        const size_t end = saved.find("\r\n", at) + 2;
        EXPECT_EQ(saved.substr(end - tail.size(), tail.size()), tail) << saved.substr(at, end - at);
    }
}

// A full table of entries with chosen times and hit counts, and which of them
// one addition removes.
namespace {

constexpr size_t kFull = UTCacheLib::MAX_ENTRIES;

struct EvictionCase {
    const char* name;
    ShapeOf shape;
    bool (*removed)(size_t index);
    const wchar_t* log;
};

const EvictionCase kEvictionCases[] = {
    {"ten entries older than six hours",
     [](size_t i, int64_t now) {
         return i % 4000 == 7 && i / 4000 < 10 ? EntryShape{now - 21601 - int64_t(i / 4000), 1}
                                               : EntryShape{now, 1};
     },
     [](size_t i) { return i % 4000 == 7 && i / 4000 < 10; }, L"take some data out.\r\n"},
    // Each limit separates the oldest group from the next: 7200 of the hourly
    // limits, 120 of the minute ones, 40 of the seconds.
    {"one entry two hours and thirty seconds old, 150 just over an hour, the rest younger",
     [](size_t i, int64_t now) {
         return i == 20000 ? EntryShape{now - 7230, 9}
                : i < 150  ? EntryShape{now - 3700, 1}
                           : EntryShape{now - 3000, 1};
     },
     [](size_t i) { return i == 20000; }, L"take some data out.\r\n"},
    {"one entry two minutes old, the rest half a minute",
     [](size_t i, int64_t now) {
         return i == 33 ? EntryShape{now - 125, 9} : EntryShape{now - 30, 1};
     },
     [](size_t i) { return i == 33; }, L"take some data out.\r\n"},
    {"one entry forty seconds old, the rest five",
     [](size_t i, int64_t now) {
         return i == 40000 ? EntryShape{now - 40, 9} : EntryShape{now - 5, 1};
     },
     [](size_t i) { return i == 40000; }, L"take some data out.\r\n"},
    {"every entry touched within the last second: the oldest hundred go",
     // Times ahead of the clock stay within the last second however slowly the
     // test runs.
     [](size_t i, int64_t now) {
         return i >= 500 && i < 600 ? EntryShape{now + 999, 7} : EntryShape{now + 1000, 1};
     },
     [](size_t i) { return i >= 500 && i < 600; }, L"all data is long time.\r\n"},
    {"five hundred entries older than six hours: the hundred fewest hits go",
     [](size_t i, int64_t now) {
         // Hit counts 1..500 spread over the old entries in a scrambled order.
         return i < 500 ? EntryShape{now - 30000 - int64_t(i % 3),
                                     static_cast<uint32_t>((i * 7919) % 500 + 1)}
                        : EntryShape{now, 1};
     },
     [](size_t i) { return i < 500 && (i * 7919) % 500 + 1 <= 100; }, L"take some data out.\r\n"},
};

}  // namespace

TEST_F(CacheTest, AdditionToAFullTableRemovesTheOldestByHitCount) {
    for (size_t n = 0; n < sizeof kEvictionCases / sizeof kEvictionCases[0]; ++n) {
        const EvictionCase& c = kEvictionCases[n];
        SCOPED_TRACE(c.name);
        const std::wstring file = L"full" + std::to_wstring(n) + L".ws";
        WriteConfig(file, ShapedFile(kFull, c.shape, Now()));
        auto cache = NotInLibCache(file);
        cache->OnPolicyUpdate();
        testsupport::ClearHostLog();

        const UrlQuery added = MakeUrlQuery(L"new.example.com");
        cache->AddUnknownUrl(added);
        EXPECT_EQ(CountLog(1, "cachelib", c.log), 1u) << DumpHostLog();
        cache->SendToDriver();
        const std::vector<UrlRecord> sent = SentTable(MSG_NOINURLTYPE_CACHE);

        std::set<uint32_t> sentCrcs;
        for (const UrlRecord& r : sent) sentCrcs.insert(r.crc);
        std::vector<size_t> missing, expectedMissing;
        for (size_t i = 0; i < kFull; ++i) {
            if (!sentCrcs.count(CrcOf(i))) missing.push_back(i);
            if (c.removed(i)) expectedMissing.push_back(i);
        }
        EXPECT_EQ(missing, expectedMissing);
        EXPECT_EQ(sent.size(), kFull - expectedMissing.size() + 1);
        EXPECT_EQ(sentCrcs.count(added.crc), 1u) << "the new entry is kept";
        EXPECT_TRUE(std::is_sorted(
            sent.begin(), sent.end(),
            [](const UrlRecord& a, const UrlRecord& b) { return a.Key() < b.Key(); }))
            << "the table is back in key order";
    }
}

TEST_F(CacheTest, AdditionBelowTheLimitRemovesNothing) {
    std::string text;
    for (size_t i = 0; i + 1 < kFull; ++i)
        text += CacheLine(CrcOf(i), 10, 1, 0, 0, 0, "old" + std::to_string(i));  // all very old
    WriteConfig(L"noinurltypecache.ws", text);
    auto cache = NotInLibCache();
    cache->OnPolicyUpdate();
    testsupport::ClearHostLog();
    cache->AddUnknownUrl(MakeUrlQuery(L"last.example.com"));
    cache->SendToDriver();
    EXPECT_EQ(SentTable(MSG_NOINURLTYPE_CACHE).size(), kFull);
    EXPECT_EQ(CountLog(1, "cachelib", L"take some data out.\r\n"), 0u);
    EXPECT_EQ(CountLog(1, "cachelib", L"all data is long time.\r\n"), 0u);
}

TEST_F(CacheTest, DriverTableIsEveryRecordInKeyOrderAndAnEmptyTableIsSentToo) {
    const std::wstring sendLog =
        L"send driver msg:" + std::to_wstring(MSG_NOINURLTYPE_CACHE) + L".\r\n";
    auto cache = NotInLibCache();
    cache->SendToDriver();
    EXPECT_EQ(StandinNet_SendCount(MSG_NOINURLTYPE_CACHE), 1u);
    EXPECT_EQ(StandinNet_LastTable(MSG_NOINURLTYPE_CACHE, nullptr, 0), 0);
    EXPECT_EQ(CountLog(1, "cachelib", sendLog), 1u) << DumpHostLog();

    // Actions and ids as the file holds them; the reserved byte goes as 0.
    WriteConfig(L"noinurltypecache.ws", CacheLine(0xCAFE0002, 5, 3, 100, 0x12, 7, "x") +
                                            CacheLine(0x00000001, 9, 1, 100, 0, 0, "y") +
                                            CacheLine(0xCAFE0002, 4, 1, 100, 0, 0, "z"));
    cache->OnPolicyUpdate();
    cache->SendToDriver();
    unsigned char bytes[64] = {};
    ASSERT_EQ(StandinNet_LastTable(MSG_NOINURLTYPE_CACHE, bytes, sizeof bytes), 24);
    const unsigned char expected[24] = {
        9, 0, 0,    0, 0x01, 0x00, 0x00, 0x00,  //
        4, 0, 0,    0, 0x02, 0x00, 0xFE, 0xCA,  //
        5, 7, 0x12, 0, 0x02, 0x00, 0xFE, 0xCA,
    };
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 24),
              std::vector<unsigned char>(expected, expected + 24));

    // Without the packet service's export nothing is sent; the line is still written.
    StandinCommon_HideExport(NETSERVICE_FILE, "SendMsgToDriver", 1);
    testsupport::ClearHostLog();
    cache->SendToDriver();
    StandinCommon_HideExport(NETSERVICE_FILE, "SendMsgToDriver", 0);
    EXPECT_EQ(StandinNet_SendCount(MSG_NOINURLTYPE_CACHE), 2u);
    EXPECT_EQ(CountLog(1, "cachelib", sendLog), 1u) << DumpHostLog();
}
