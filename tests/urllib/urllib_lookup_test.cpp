// The lookup: custom-category list, the two caches, the library file and at
// most two parent domains, and what each answer adds to the caches.
#include "urllibfixture.h"

#include <stdio.h>

#include <algorithm>

using namespace urllibtest;
using testsupport::CountLog;
using testsupport::DumpHostLog;

namespace {

const wchar_t kNotFound[] = L"没有找到，加到不在库队列中.\r\n";
const wchar_t kInSfdef[] = L"in sfdef url cache\r\n";
const wchar_t kOther[] = CATEGORY_NAME_OTHER;
constexpr uint8_t kNewsAction = ACTION_DROP | ACTION_LOG;
constexpr uint8_t kGamesAction = ACTION_PASS;

class LookupTest : public UrlLibTest {
protected:
    // Dictionary with 3, 7 and 8; the policy names 3 and 7 but not 8.
    void StartWithLibrary(const std::vector<LibEntry>& library) {
        WriteUrlClass({{3, L"Games"}, {7, L"新闻"}, {8, L"Shopping"}});
        WriteLibFile(library);
        StartContext();
        NotifyPolicy(MakePolicy({Rule(kNewsAction, {Lib(7)}), Rule(kGamesAction, {Lib(3)})}));
    }
};

struct FormsCase {
    const char* what;
    std::wstring host;
    std::vector<LibEntry> library;
    std::wstring name;
    std::vector<UrlRecord> urlTypeCache;
    std::vector<UrlRecord> notInLibCache;
};

TEST_F(LookupTest, TriesTheHostAndAtMostTwoParentDomainsThatKeepADot) {
    const std::vector<FormsCase> cases = {
        {"five labels, the three-label parent in the library",
         L"a.b.c.d.e",
         {{L"c.d.e", 7}, {L"d.e", 3}},
         L"新闻",
         {Rec(L"c.d.e", 7, kNewsAction), Rec(L"a.b.c.d.e", 7, kNewsAction)},
         {}},
        {"five labels, the four-label parent in the library",
         L"a.b.c.d.e",
         {{L"b.c.d.e", 3}, {L"c.d.e", 7}},
         L"Games",
         {Rec(L"b.c.d.e", 3, kGamesAction), Rec(L"a.b.c.d.e", 3, kGamesAction)},
         {}},
        {"the host itself comes before its parents",
         L"a.b.c.d.e",
         {{L"a.b.c.d.e", 7}, {L"b.c.d.e", 3}},
         L"新闻",
         {Rec(L"a.b.c.d.e", 7, kNewsAction)},
         {}},
        {"two labels: the top-level domain is never tried",
         L"x.com",
         {{L"com", 7}},
         kOther,
         {},
         {Rec(L"x.com", 0, 0)}},
        {"six labels: the third parent is not tried",
         L"a.b.c.d.e.f",
         {{L"d.e.f", 7}},
         kOther,
         {},
         {Rec(L"a.b.c.d.e.f", 0, 0)}},
        // Two bytes a character in the ANSI text: each parent's key is still
        // that of its own text, read from the host's.
        {"a GBK host, the second parent in the library",
         L"www.新闻.中国.cn",
         {{L"中国.cn", 7}},
         L"新闻",
         {Rec(L"中国.cn", 7, kNewsAction), Rec(L"www.新闻.中国.cn", 7, kNewsAction)},
         {}},
        {"a GBK host, the first parent in the library",
         L"a.例子.测试.com",
         {{L"例子.测试.com", 3}, {L"测试.com", 7}},
         L"Games",
         {Rec(L"例子.测试.com", 3, kGamesAction), Rec(L"a.例子.测试.com", 3, kGamesAction)},
         {}},
        {"no dot at all", L"localhost", {{L"localhost", 7}}, L"新闻",
         {Rec(L"localhost", 7, kNewsAction)}, {}},
        {"unknown host without a dot", L"intranet", {{L"x.com", 7}}, kOther, {},
         {Rec(L"intranet", 0, 0)}},
        {"a library category the policy does not name",
         L"shop.example.com",
         {{L"shop.example.com", 8}},
         kOther,
         {},
         {}},
    };
    for (const FormsCase& c : cases) {
        SCOPED_TRACE(c.what);
        ctx.reset();
        StandinNet_Reset();
        testsupport::ClearHostLog();
        StartWithLibrary(c.library);

        EXPECT_EQ(c.name, Lookup(c.host)) << DumpHostLog();
        EXPECT_EQ(ShowSorted(c.urlTypeCache), DriverTable(MSG_URLTYPE_CACHE));
        EXPECT_EQ(ShowSorted(c.notInLibCache), DriverTable(MSG_NOINURLTYPE_CACHE));
        EXPECT_EQ(c.notInLibCache.empty() ? 0u : 1u,
                  CountLog(LOG_INFO, "urllibcontext", kNotFound));
    }
}

// A parent found in the library is searched by its key alone; the cache
// then keeps its own text beside the asked host's, in the cache file too.
TEST_F(LookupTest, ACachedParentKeepsItsOwnTextInTheCacheFile) {
    StartWithLibrary({{L"中国.cn", 7}});
    ASSERT_EQ(L"新闻", Lookup(L"www.新闻.中国.cn"));
    ASSERT_EQ(0, UrlLibContext::SaveCacheTask(ctx.get()));

    std::vector<std::string> expected;
    for (const wchar_t* url : {L"中国.cn", L"www.新闻.中国.cn"}) {
        const UrlKey key = MakeUrlQuery(url).Key();
        char head[16];
        snprintf(head, sizeof head, "%08X %02u ", static_cast<unsigned>(key.crc),
                 static_cast<unsigned>(key.len));
        // The cache keeps as many bytes of the ANSI text as the URL has characters.
        expected.push_back(head + std::string("... ") +
                           testsupport::ToAnsi(url).substr(0, key.len));
    }
    std::vector<std::string> lines;
    const std::string file = dir.ReadFile(L"config\\urltypecache.ws");
    for (size_t at = 0, end; (end = file.find("\r\n", at)) != std::string::npos; at = end + 2) {
        const std::string line = file.substr(at, end - at);
        // The key, then the URL after the last space; what lies between is
        // the hit count, the time, the action and the id.
        lines.push_back(line.substr(0, 12) + "... " + line.substr(line.rfind(' ') + 1));
    }
    std::sort(expected.begin(), expected.end());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(expected, lines) << file;
}

TEST_F(LookupTest, AHostInTheNotInLibraryCacheIsAnsweredWithoutQueueingItAgain) {
    StartWithLibrary({{L"known.com", 7}});
    ASSERT_EQ(kOther, Lookup(L"nobody.example"));
    const uint32_t sends = StandinNet_SendCount(MSG_NOINURLTYPE_CACHE);

    EXPECT_EQ(kOther, Lookup(L"nobody.example"));
    EXPECT_EQ(1u, CountLog(LOG_INFO, "urllibcontext", kNotFound)) << DumpHostLog();
    EXPECT_EQ(sends, StandinNet_SendCount(MSG_NOINURLTYPE_CACHE));
    EXPECT_EQ(Show({Rec(L"nobody.example", 0, 0)}), DriverTable(MSG_NOINURLTYPE_CACHE));
}

TEST_F(LookupTest, AParentInTheNotInLibraryCacheEndsTheLookup) {
    StartWithLibrary({{L"c.d.e", 7}});
    ASSERT_EQ(kOther, Lookup(L"d.e"));  // queued as unknown
    // b.c.d.e is found at its parent c.d.e, before d.e would be reached.
    EXPECT_EQ(L"新闻", Lookup(L"b.c.d.e"));
    // x.d.e shortens to d.e, which the not-in-library cache answers.
    EXPECT_EQ(kOther, Lookup(L"x.d.e")) << DumpHostLog();
    EXPECT_EQ(1u, CountLog(LOG_INFO, "urllibcontext", kNotFound));
    EXPECT_EQ(Show({Rec(L"d.e", 0, 0)}), DriverTable(MSG_NOINURLTYPE_CACHE));
}

TEST_F(LookupTest, AHostInTheUrlTypeCacheIsAnsweredFromIt) {
    StartWithLibrary({{L"www.news.com", 7}});
    ASSERT_EQ(L"新闻", Lookup(L"www.news.com"));
    const uint32_t sends = StandinNet_SendCount(MSG_URLTYPE_CACHE);

    // The library file is not asked again (it logs every hit).
    testsupport::ClearHostLog();
    EXPECT_EQ(L"新闻", Lookup(L"www.news.com"));
    EXPECT_EQ(0u, CountLog(LOG_INFO, "filelib", L"在第1次load文件时找到.\r\n")) << DumpHostLog();
    EXPECT_EQ(sends, StandinNet_SendCount(MSG_URLTYPE_CACHE));
}

TEST_F(LookupTest, ACachedCategoryThePolicyNoLongerNamesReadsAsOther) {
    WriteUrlTypeCacheFile(L"seed.example", 99);
    StartWithLibrary({{L"www.news.com", 7}});
    ASSERT_EQ(L"新闻", Lookup(L"www.news.com"));

    NotifyPolicy(MakePolicy({Rule(kGamesAction, {Lib(3)})}));
    EXPECT_EQ(kOther, Lookup(L"www.news.com"));
    // Still cached, but no rule governs it any more: the driver gets nothing.
    EXPECT_EQ(Show({}), DriverTable(MSG_URLTYPE_CACHE));
    EXPECT_EQ(0u, CountLog(LOG_INFO, "urllibcontext", kNotFound)) << DumpHostLog();
}

TEST_F(LookupTest, ACustomCategoryUrlIsAnsweredFromThePolicysListOnly) {
    WriteUrlClass({{7, L"新闻"}});
    WriteLibFile({{L"my.site.com", 7}});
    StartContext();
    NotifyPolicy(MakePolicy({Rule(kNewsAction, {Lib(7)}),
                         Rule(ACTION_PASS, {Custom(160, L"My sites", {L"my.site.com"})})}));
    testsupport::ClearHostLog();

    EXPECT_EQ(L"My sites", Lookup(L"my.site.com"));
    EXPECT_EQ(1u, CountLog(LOG_INFO, "urllibcontext", kInSfdef)) << DumpHostLog();
    EXPECT_EQ(Show({}), DriverTable(MSG_URLTYPE_CACHE));
    EXPECT_EQ(Show({}), DriverTable(MSG_NOINURLTYPE_CACHE));

    // The custom list is asked for the asked host only, not for its parents.
    EXPECT_EQ(L"新闻", Lookup(L"www.my.site.com"));
    EXPECT_EQ(1u, CountLog(LOG_INFO, "urllibcontext", kInSfdef));
    EXPECT_EQ(ShowSorted({Rec(L"my.site.com", 7, kNewsAction),
                          Rec(L"www.my.site.com", 7, kNewsAction)}),
              DriverTable(MSG_URLTYPE_CACHE));
}

TEST_F(LookupTest, BeforeTheFirstPolicyEveryNameIsOtherAndNothingIsCached) {
    WriteUrlClass({{7, L"新闻"}});
    WriteLibFile({{L"www.news.com", 7}});
    StartContext();

    EXPECT_EQ(kOther, Lookup(L"www.news.com"));
    EXPECT_EQ(kOther, Lookup(L"nobody.example"));
    EXPECT_EQ(0u, StandinNet_SendCount(MSG_URLTYPE_CACHE));
    EXPECT_EQ(Show({Rec(L"nobody.example", 0, 0)}), DriverTable(MSG_NOINURLTYPE_CACHE));
}

TEST_F(LookupTest, WithThePolicyOffLookupsRunButOnlyUnknownHostsAreQueued) {
    WriteUrlClass({{7, L"新闻"}});
    WriteLibFile({{L"www.news.com", 7}});
    StartContext();
    NotifyPolicy(MakePolicy({}, 0));

    EXPECT_EQ(kOther, Lookup(L"www.news.com"));
    EXPECT_EQ(kOther, Lookup(L"nobody.example"));
    EXPECT_EQ(Show({}), DriverTable(MSG_URLTYPE_CACHE));
    EXPECT_EQ(Show({Rec(L"nobody.example", 0, 0)}), DriverTable(MSG_NOINURLTYPE_CACHE));
    EXPECT_EQ(Show({}), DriverTable(MSG_SFDEF_URLS));
}

TEST_F(LookupTest, WithoutALibraryFileEveryHostMissesTheLibrary) {
    WriteUrlClass({{7, L"新闻"}});
    StartContext();
    NotifyPolicy(MakePolicy({Rule(kNewsAction, {Lib(7)})}));

    EXPECT_EQ(kOther, Lookup(L"www.news.com"));
    EXPECT_EQ(Show({Rec(L"www.news.com", 0, 0)}), DriverTable(MSG_NOINURLTYPE_CACHE));
}

TEST_F(LookupTest, SavingWritesBothCachesAndANullTaskContextSavesNothing) {
    StartWithLibrary({{L"www.news.com", 7}});
    Lookup(L"www.news.com");
    Lookup(L"nobody.example");

    EXPECT_EQ(1, UrlLibContext::SaveCacheTask(nullptr));
    EXPECT_EQ(0u, CountLog(LOG_INFO, "urllibcontext", L"Begin to save file\r\n"));
    EXPECT_FALSE(dir.Exists(L"config\\urltypecache.ws"));

    EXPECT_EQ(0, UrlLibContext::SaveCacheTask(ctx.get()));
    EXPECT_EQ(1u, CountLog(LOG_INFO, "urllibcontext", L"Begin to save file\r\n"));
    EXPECT_EQ(1u, CountLog(LOG_INFO, "urllibcontext", L"End to save file\r\n")) << DumpHostLog();
    EXPECT_NE(std::string::npos, dir.ReadFile(L"config\\urltypecache.ws").find(" www.news.com\r\n"));
    EXPECT_NE(std::string::npos,
              dir.ReadFile(L"config\\noinurltypecache.ws").find(" nobody.example\r\n"));
}

namespace {
uint64_t g_unsentClockMs = 1000;
uint64_t UnsentClock() { return g_unsentClockMs; }
}  // namespace

// A lookup given the caller's record of unsent tables leaves its sends to the
// caller: each changed table goes once, whole, when the caller sends, and not
// before the oldest change is overdue while more messages wait.
TEST_F(LookupTest, LookupsLeaveTheirTablesToTheCallerWhoSendsEachChangedOneOnce) {
    StartWithLibrary({{L"www.news.com", 7}, {L"play.games.net", 3}});
    const uint32_t typeSends = StandinNet_SendCount(MSG_URLTYPE_CACHE);
    const uint32_t unknownSends = StandinNet_SendCount(MSG_NOINURLTYPE_CACHE);
    UnsentTables unsent(&UnsentClock);
    std::wstring name;
    for (const wchar_t* host : {L"www.news.com", L"nobody.example", L"play.games.net",
                                L"www.news.com", L"else.example"}) {
        name.clear();
        ctx->GetUrlType(testsupport::RememberUrl(host), name, &unsent);
    }
    EXPECT_EQ(kOther, name);
    EXPECT_EQ(typeSends, StandinNet_SendCount(MSG_URLTYPE_CACHE));
    EXPECT_EQ(unknownSends, StandinNet_SendCount(MSG_NOINURLTYPE_CACHE));

    // More messages wait and the oldest change is not overdue: nothing goes.
    g_unsentClockMs += UnsentTables::MAX_WAIT_MS - 1;
    ctx->SendUnsentTables(unsent, true);
    EXPECT_EQ(typeSends, StandinNet_SendCount(MSG_URLTYPE_CACHE));
    EXPECT_FALSE(unsent.Empty());

    // Overdue: each changed table goes once, with every lookup's entry.
    g_unsentClockMs += 1;
    ctx->SendUnsentTables(unsent, true);
    EXPECT_EQ(typeSends + 1, StandinNet_SendCount(MSG_URLTYPE_CACHE));
    EXPECT_EQ(unknownSends + 1, StandinNet_SendCount(MSG_NOINURLTYPE_CACHE));
    EXPECT_EQ(ShowSorted({Rec(L"www.news.com", 7, kNewsAction),
                          Rec(L"play.games.net", 3, kGamesAction)}),
              DriverTable(MSG_URLTYPE_CACHE));
    EXPECT_EQ(ShowSorted({Rec(L"nobody.example", 0, 0), Rec(L"else.example", 0, 0)}),
              DriverTable(MSG_NOINURLTYPE_CACHE));
    EXPECT_TRUE(unsent.Empty());

    // A cache hit changes no table; with nothing waiting only what changed goes.
    ctx->GetUrlType(testsupport::RememberUrl(L"www.news.com"), name, &unsent);
    ctx->SendUnsentTables(unsent, false);
    EXPECT_EQ(typeSends + 1, StandinNet_SendCount(MSG_URLTYPE_CACHE));
    ctx->GetUrlType(testsupport::RememberUrl(L"third.example"), name, &unsent);
    ctx->SendUnsentTables(unsent, false);
    EXPECT_EQ(typeSends + 1, StandinNet_SendCount(MSG_URLTYPE_CACHE));
    EXPECT_EQ(unknownSends + 2, StandinNet_SendCount(MSG_NOINURLTYPE_CACHE));
}

}  // namespace
