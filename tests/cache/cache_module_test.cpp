// The caches' files through the whole module: a host that exits before its
// first policy keeps both files, and what was looked up meanwhile, also when
// a reader holds the cache file.
#include "module_update/moduleupdatefixture.h"

#include <time.h>

#include <algorithm>
#include <iostream>

#include <WqNetService/wqnetservice_control.h>

#include "host/netservice.h"
#include "urllib/cachelib.h"

using moduleupdate::ModuleUpdateTest;
using testsupport::CacheLine;

namespace {

class CacheAtExitTest : public ModuleUpdateTest {
protected:
    void SetUp() override {
        ModuleUpdateTest::SetUp();
        WriteLibrary({{L"lib.news.com", 1}}, {{1, L"News"}});
        install.WriteFile(kUrlTypeCache, urlTypeText);
        install.WriteFile(kNotInLibCache, notInLibText);
    }

    const std::wstring kUrlTypeCache = L"config\\urltypecache.ws";
    const std::wstring kNotInLibCache = L"config\\noinurltypecache.ws";
    const std::string urlTypeText = CacheLine(0x0000000A, 3, 4, 100, 0x12, 1, "a.b") +
                                    CacheLine(0x0000000B, 3, 1, 100, 0x01, 1, "c.d");
    const std::string notInLibText = CacheLine(0x0000000C, 3, 2, 100, 0, 0, "e.f");

    // Looks up hosts that no source knows, then exits while a reader holds the
    // not-in-library cache's file with `share`; then loads that cache as the
    // next start does and expects every URL of the file and of the run in it.
    void ExitWithTheCacheFileHeldThenStartAgain(unsigned long share) {
        StartModule();
        const std::vector<std::wstring> hosts = {L"one.example.org", L"two.example.org",
                                                 L"three.example.org"};
        for (const std::wstring& host : hosts) Query(host);
        {
            testsupport::HeldOpen held(install.Sub(kNotInLibCache), share);
            ASSERT_TRUE(held.ok()) << held.error();
            EXPECT_EQ(modNotifyExit(), 1);
        }
        EXPECT_TRUE(install.ReadFile(kNotInLibCache) == notInLibText) << "the held file stays";

        UTCacheLib next(L"noinurltypecache.ws", MSG_NOINURLTYPE_CACHE, 0, 0);
        next.OnPolicyUpdate();
        for (const std::wstring& host : hosts)
            EXPECT_TRUE(next.FindUrl(MakeUrlQuery(host))) << testsupport::ToUtf8(host);
        UrlQuery fromTheFile;
        fromTheFile.crc = 0xC;
        fromTheFile.len = 3;
        EXPECT_TRUE(next.FindUrl(fromTheFile)) << testsupport::DumpHostLog();
    }
};

}  // namespace

TEST_F(CacheAtExitTest, ExitBeforeTheFirstPolicyKeepsBothCacheFilesByteForByte) {
    StartModule();
    EXPECT_EQ(modNotifyExit(), 1);
    EXPECT_TRUE(install.ReadFile(kUrlTypeCache) == urlTypeText) << install.ReadFile(kUrlTypeCache);
    EXPECT_TRUE(install.ReadFile(kNotInLibCache) == notInLibText)
        << install.ReadFile(kNotInLibCache);
    for (const wchar_t* left :
         {L"config\\urltypecache.ws_buf", L"config\\urltypecache.ws_tmp",
          L"config\\noinurltypecache.ws_buf", L"config\\noinurltypecache.ws_tmp"})
        EXPECT_FALSE(install.Exists(left)) << testsupport::ToUtf8(left);
}

TEST_F(CacheAtExitTest, LookupBeforeTheFirstPolicyIsSavedBesideWhatTheFileHeld) {
    StartModule();
    Query(L"unknown.example.org");  // no source knows it: the not-in-library cache
    EXPECT_EQ(modNotifyExit(), 1);
    EXPECT_TRUE(install.ReadFile(kUrlTypeCache) == urlTypeText) << install.ReadFile(kUrlTypeCache);
    const std::string saved = install.ReadFile(kNotInLibCache);
    EXPECT_NE(saved.find(notInLibText), std::string::npos) << saved;
    EXPECT_NE(saved.find(" unknown.example.org\r\n"), std::string::npos) << saved;
}

TEST_F(CacheAtExitTest, CacheFileHeldWithoutSharingAtExitLosesNoUrlAtTheNextStart) {
    ExitWithTheCacheFileHeldThenStartAgain(0);
}

TEST_F(CacheAtExitTest, CacheFileHeldForReadingAtExitLosesNoUrlAtTheNextStart) {
    ExitWithTheCacheFileHeldThenStartAgain(FILE_SHARE_READ);
}

TEST_F(CacheAtExitTest, RequestsAreAnsweredWhileTheFirstPolicyLoadsACorruptCacheFile) {
    // One valid line, then 64 MB of junk lines.
    const UrlQuery kept = testsupport::RememberUrl(L"kept.example.org");
    std::string text = CacheLine(kept.crc, kept.len, 3, _time64(nullptr) - 10, 0, 0,
                                 "kept.example.org");
    const size_t size = text.size() + (64u << 20);
    text.reserve(size + 16);
    while (text.size() < size) text += "0 junk\r\n";
    install.WriteFile(kNotInLibCache, text);
    text = std::string();
    StartModule();

    // The driver's queries, each handled before the next is sent, while the
    // policy's notification loads the caches: it sends the rule flags last.
    const uint32_t flagsBefore = StandinNet_SendCount(MSG_RULE_FLAGS);
    ASSERT_TRUE(feeder.LoadPolicyString(moduleupdate::PolicyXml({{"1", "drop"}})));
    ASSERT_EQ(0, feeder.Feed(modParsePolicy, 1));
    size_t answeredDuringTheLoad = 0;
    double longestMs = 0;
    for (int i = 0; StandinNet_SendCount(MSG_RULE_FLAGS) == flagsBefore; ++i) {
        const DWORD before = GetTickCount();
        Query(L"q" + std::to_wstring(i) + L".example.org");  // known to nothing
        longestMs = std::max(longestMs, double(GetTickCount() - before));
        if (StandinNet_SendCount(MSG_RULE_FLAGS) == flagsBefore) ++answeredDuringTheLoad;
        ASSERT_LT(i, 100000) << "the notification never ended";
    }
    std::cout << answeredDuringTheLoad << " queries handled during the load, the longest in "
              << longestMs << " ms\n";
    RecordProperty("longest_query_ms", std::to_string(longestMs));
    // A worker that waits for the load has one query handled after it.
    EXPECT_GE(answeredDuringTheLoad, 5u) << "queries waited for the load";
    const std::vector<std::string> table = moduleupdate::Table(MSG_NOINURLTYPE_CACHE);
    EXPECT_NE(std::find(table.begin(), table.end(),
                        moduleupdate::Rows({{L"kept.example.org", 0, 0}})[0]),
              table.end())
        << "the valid line is kept";
}
