// A save killed at any moment: a child process saves a cache over and over and
// is ended with TerminateProcess at random points; every time, the next load
// finds every entry the last complete save wrote, and only the table of one
// save, also when saves leave the buffer file or a stale one behind.
#include "cache/cachetest.h"

#include <random>
#include <set>

#include "cache/savechild.h"

using cachetest::CacheTest;
using cachetest::Now;
using cachetest::SentTable;
using testsupport::CacheLine;

TEST_F(CacheTest, SaveKilledAtRandomPointsLeavesTheLastCompleteSaveLoadable) {
    // An earlier version's save stopped between its delete and its rename: the
    // buffer file alone holds the table, 200,000 lines, of which the 40,960
    // recent ones are what any load keeps. Every other kill starts from there,
    // where the first save must not spoil the only copy; the rest go on from
    // whatever the kill before left.
    const int64_t now = Now();
    const std::wstring cacheFile = savechild::kCacheName;
    std::string text;
    text.reserve(200000 * 48);
    for (uint32_t i = 0; i < savechild::kKept; ++i)
        text += CacheLine(savechild::CrcOfKept(i), savechild::kLen, 1, now - 60, 0, 0,
                          "k" + std::to_string(i) + ".example");
    for (uint32_t i = 0; savechild::kKept + i < 200000; ++i)
        text += CacheLine(savechild::CrcOfOld(i), savechild::kLen, 1, now - 40000, 0, 0,
                          "o" + std::to_string(i) + ".example");

    std::set<uint32_t> expected;
    for (uint32_t i = 0; i < savechild::kKept; ++i) expected.insert(savechild::CrcOfKept(i));
    const std::wstring child = testsupport::Quote(testsupport::BinDir() + L"cache_save_child.exe") +
                               L" " + testsupport::Quote(scratch.path());
    std::mt19937 random(20);
    for (int kill = 0; kill < 20; ++kill) {
        const unsigned after = 200 + random() % 1600;
        SCOPED_TRACE("kill " + std::to_string(kill) + " after " + std::to_string(after) + " ms");
        if (kill % 2 == 0) {
            for (const wchar_t* suffix : {L"", L"_tmp"})
                DeleteFileW(scratch.Sub(Config(cacheFile + suffix)).c_str());
            WriteConfig(cacheFile + L"_buf", text);
        }
        ASSERT_EQ(testsupport::RunProcess(child, after), -1) << "the child ran until it was ended";

        auto cache = NotInLibCache(savechild::kCacheName);
        cache->OnPolicyUpdate();
        cache->SendToDriver();
        std::set<uint32_t> loaded;
        for (const UrlRecord& r : SentTable(MSG_NOINURLTYPE_CACHE)) loaded.insert(r.crc);
        ASSERT_TRUE(loaded == expected) << loaded.size() << " entries loaded";
        testsupport::ClearHostLog();
    }
}

TEST_F(CacheTest, SavesThatLeaveTheBufferFileKilledAtRandomPointsLoadOneSavesTableTheLatest) {
    // Each round of the child withdraws the earlier rounds' markers and adds
    // its own, so that every table it saves holds exactly one marker; a load
    // that took a stale buffer file, or joined two files, finds an old one.
    std::string text;
    for (uint32_t i = 0; i < savechild::kBaseEntries; ++i)
        text += CacheLine(savechild::CrcOfBase(i), savechild::kLen, 1, Now() - 60, 0, 5,
                          "b" + std::to_string(i) + ".example");
    text += CacheLine(savechild::CrcOfMarker(0), savechild::kLen, 1, Now() - 60, 0, 5, "m0");
    WriteConfig(savechild::kRuleCacheName, text);
    const uint32_t none = 0;
    WriteConfig(savechild::kProgressName, std::string(reinterpret_cast<const char*>(&none), 4));

    const std::wstring child = testsupport::Quote(testsupport::BinDir() + L"cache_save_child.exe") +
                               L" alternate " + testsupport::Quote(scratch.path());
    std::mt19937 random(21);
    uint32_t lastSaved = 0;
    for (int kill = 0; kill < 12; ++kill) {
        const unsigned after = 300 + random() % 1500;
        SCOPED_TRACE("kill " + std::to_string(kill) + " after " + std::to_string(after) + " ms");
        ASSERT_EQ(testsupport::RunProcess(child, after), -1) << "the child ran until it was ended";
        const std::string progress = ReadConfig(savechild::kProgressName);
        ASSERT_EQ(progress.size(), 4u);
        uint32_t saved;
        memcpy(&saved, progress.data(), 4);
        EXPECT_GE(saved, lastSaved);
        lastSaved = saved;

        UTCacheLib cache(savechild::kRuleCacheName, MSG_URLTYPE_CACHE, 1, 1);
        cache.OnPolicyUpdate();
        std::vector<uint32_t> markers;
        for (uint32_t round = 0; round <= saved + 4; ++round) {
            if (cache.FindUrl(cachetest::QueryFor(savechild::CrcOfMarker(round), savechild::kLen)))
                markers.push_back(round);
        }
        ASSERT_EQ(markers.size(), 1u) << "markers of " << markers.size() << " rounds, last saved "
                                      << saved;
        // A kill between a save and its record leaves a later round's marker:
        // the next round's, or the first of the next child, which skips one.
        EXPECT_TRUE(markers[0] >= saved && markers[0] <= saved + 2)
            << "marker of round " << markers[0] << ", last saved " << saved;
        for (uint32_t i = 0; i < savechild::kBaseEntries; ++i) {
            const UrlQuery base = cachetest::QueryFor(savechild::CrcOfBase(i), savechild::kLen);
            ASSERT_TRUE(cache.FindUrl(base)) << "base entry " << i;
        }
        testsupport::ClearHostLog();
    }
    EXPECT_GE(lastSaved, 10u) << "the child saved often enough to be killed in all its steps";
}
