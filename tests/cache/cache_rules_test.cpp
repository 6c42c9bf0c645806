// The URL-type cache under the policy's rules: the action an addition takes,
// the re-derivation at each policy, and the URLs a library update withdraws.
#include "cache/cachetest.h"

#include "policy/qvlpolicy.h"
#include "support/policybuild.h"
#include "urllib/urllibcontext.h"

using testsupport::CacheLine;
using cachetest::Record;
using cachetest::SentTable;
using cachetest::Show;
using testsupport::CountLog;
using testsupport::DumpHostLog;

namespace {

constexpr uint8_t kNews = 5, kGames = 6, kShopping = 7;
constexpr uint8_t kDropLog = ACTION_DROP | ACTION_LOG;

struct RuleOnCategory {
    uint8_t action;
    uint8_t id;
};

// A context whose rules come from policies the test installs, and a URL-type
// cache bound to it as the context itself would build it.
class RuleCacheTest : public cachetest::CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        WriteConfig(L"urlclass.xml", testsupport::UrlClassXml({{kNews, L"news"},
                                                               {kGames, L"games"},
                                                               {kShopping, L"shopping"}}));
    }

    // Installs a policy that is on with these rules, in order, and tells the context.
    void ApplyPolicy(const std::vector<RuleOnCategory>& rules) {
        std::vector<_WEBSITE_RULE> made;
        for (const RuleOnCategory& given : rules) {
            made.push_back(testsupport::Rule(
                given.action, {given.id == CATEGORY_ANY ? testsupport::AnyOther()
                                                        : testsupport::Lib(given.id)}));
        }
        policy.InstallUserPolicy(testsupport::MakePolicy(made));
        context.Update(&policy);
    }
    // The set in force, which the context hands every change of its caches.
    const RuleSet& Rules() {
        rules = context.Rules();
        return *rules;
    }

    std::shared_ptr<UTCacheLib> UrlTypeCache(const std::wstring& name = L"urltypecache.ws") {
        auto cache = std::make_shared<UTCacheLib>(name, MSG_URLTYPE_CACHE, 1, 1);
        return cache;
    }

    QVLPolicy policy;
    UrlLibContext context{&policy, nullptr};
    std::shared_ptr<const RuleSet> rules;  // the last Rules() gave
};

}  // namespace

TEST_F(RuleCacheTest, AddedLibraryUrlTakesItsCategorysActionElseTheAllOtherRulesElseNone) {
    struct Case {
        const char* name;
        std::vector<RuleOnCategory> rules;
        uint8_t id;
        uint8_t action;
    };
    const Case cases[] = {
        {"a rule on the category", {{kDropLog, kNews}}, kNews, kDropLog},
        {"no rule on it and no all-other rule", {{kDropLog, kNews}}, kGames, 0},
        {"the all-other rule",
         {{kDropLog, kNews}, {ACTION_REDIRECT, CATEGORY_ANY}},
         kGames,
         ACTION_REDIRECT},
        {"the category's own rule before the all-other rule",
         {{kDropLog, kNews}, {ACTION_REDIRECT, CATEGORY_ANY}},
         kNews,
         kDropLog},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApplyPolicy(c.rules);
        auto cache = UrlTypeCache(L"add" + std::to_wstring(n++) + L".ws");
        const UrlQuery query = MakeUrlQuery(L"www.example.com");
        EXPECT_EQ(cache->AddLibUrl(query, c.id, Rules()), 1);
        cache->SendToDriver();
        // Every entry a library hit adds is sent, with the action it was given.
        EXPECT_EQ(Show(SentTable(MSG_URLTYPE_CACHE)),
                  Show({Record(query.crc, query.len, c.id, c.action)}));
    }
}

TEST_F(RuleCacheTest, EachPolicyRederivesTheActionsAndOnlyGovernedEntriesAreSent) {
    WriteConfig(L"urltypecache.ws", CacheLine(0xA, 3, 1, 100, 0x01, kNews, "a.b") +
                                        CacheLine(0xB, 3, 1, 100, 0x07, kGames, "c.d") +
                                        CacheLine(0xC, 3, 1, 100, 0x03, kShopping, "e.f"));
    auto cache = UrlTypeCache();

    ApplyPolicy({{kDropLog, kNews}});
    EXPECT_EQ(cache->OnPolicyUpdate(Rules()), 1);
    cache->SendToDriver();
    EXPECT_EQ(Show(SentTable(MSG_URLTYPE_CACHE)), Show({Record(0xA, 3, kNews, kDropLog)}));

    ApplyPolicy({{kDropLog, kNews}, {ACTION_PASS, CATEGORY_ANY}});
    cache->OnPolicyUpdate(Rules());
    cache->SendToDriver();
    EXPECT_EQ(Show(SentTable(MSG_URLTYPE_CACHE)),
              Show({Record(0xA, 3, kNews, kDropLog), Record(0xB, 3, kGames, ACTION_PASS),
                    Record(0xC, 3, kShopping, ACTION_PASS)}));

    // No rule at all: nothing is governed and an empty table goes, but the
    // entries keep the actions they had.
    ApplyPolicy({});
    testsupport::ClearHostLog();
    const uint32_t sends = StandinNet_SendCount(MSG_URLTYPE_CACHE);
    cache->OnPolicyUpdate(Rules());
    cache->SendToDriver();
    EXPECT_EQ(StandinNet_SendCount(MSG_URLTYPE_CACHE), sends + 1);
    EXPECT_EQ(StandinNet_LastTable(MSG_URLTYPE_CACHE, nullptr, 0), 0);
    EXPECT_EQ(CountLog(1, "cachelib",
                       L"send driver msg:" + std::to_wstring(MSG_URLTYPE_CACHE) + L".\r\n"),
              1u)
        << DumpHostLog();
    EXPECT_EQ(Saved(*cache), CacheLine(0xA, 3, 1, 100, kDropLog, kNews, "a.b") +
                                 CacheLine(0xB, 3, 1, 100, ACTION_PASS, kGames, "c.d") +
                                 CacheLine(0xC, 3, 1, 100, ACTION_PASS, kShopping, "e.f"));
}

TEST_F(RuleCacheTest, CacheWithoutItsFileStillTakesEachNewPolicysActions) {
    // A fresh installation: no cache file yet, so every load fails.
    auto cache = UrlTypeCache();
    ApplyPolicy({{kDropLog, kNews}});
    cache->OnPolicyUpdate(Rules());
    const UrlQuery query = MakeUrlQuery(L"news.example.com");
    cache->AddLibUrl(query, kNews, Rules());

    // The administrator lets news pass: the driver must not go on dropping it.
    ApplyPolicy({{ACTION_PASS, kNews}});
    EXPECT_EQ(cache->OnPolicyUpdate(Rules()), 1);
    cache->SendToDriver();
    EXPECT_EQ(Show(SentTable(MSG_URLTYPE_CACHE)),
              Show({Record(query.crc, query.len, kNews, ACTION_PASS)}));
    EXPECT_FALSE(ConfigExists(L"urltypecache.ws")) << "the load is still pending";
}

TEST_F(RuleCacheTest, LibraryUpdateRemovesEveryEntryOfEachListedKey) {
    WriteConfig(L"urltypecache.ws", CacheLine(0xA, 3, 1, 100, 0, kNews, "a.b") +
                                        CacheLine(0xA, 3, 9, 200, 0, kNews, "a.b") +
                                        CacheLine(0xB, 44, 1, 100, 0, kNews, "long") +
                                        CacheLine(0xC, 3, 1, 100, 0, kNews, "c.d") +
                                        CacheLine(0xD, 3, 1, 100, 0, kNews, "d.e") +
                                        CacheLine(0xE, 3, 1, 100, 0, kNews, "e.f"));
    WriteConfig(L"urltypedel.ws",
                std::string("0000000A 3\r\n") +                // held twice: both go
                    "B 300 trailing words\r\n" +               // the length keeps its low 8 bits
                    "0000000C\t03 00000001 9 00 05 c.d\r\n" +  // more fields are ignored
                    "0000000F 3\r\n" +                         // not in the cache
                    "0000000D 3");                             // no CR LF: not listed
    ApplyPolicy({{kDropLog, kNews}});
    auto cache = UrlTypeCache();
    cache->OnPolicyUpdate(Rules());
    testsupport::ClearHostLog();
    EXPECT_EQ(cache->OnLibUpdate(Rules()), 1);
    cache->SendToDriver();
    EXPECT_EQ(Show(SentTable(MSG_URLTYPE_CACHE)),
              Show({Record(0xD, 3, kNews, kDropLog), Record(0xE, 3, kNews, kDropLog)}));
    EXPECT_EQ(CountLog(2, "cachelib", L"file is null.\r\n\r\n"), 0u) << DumpHostLog();
}

TEST_F(RuleCacheTest, UnreadableDeletionListRemovesNothingButActionsAreRederived) {
    WriteConfig(L"urltypecache.ws", CacheLine(0xA, 3, 1, 100, 0, kNews, "a.b") +
                                        CacheLine(0xB, 3, 1, 100, 0, kGames, "c.d"));
    ApplyPolicy({{kDropLog, kNews}});
    auto cache = UrlTypeCache();
    cache->OnPolicyUpdate(Rules());

    for (const char* list : {"missing", "empty"}) {
        SCOPED_TRACE(list);
        if (std::string(list) == "empty") WriteConfig(L"urltypedel.ws", "");
        // A new policy the cache has not been told of: the update re-derives.
        ApplyPolicy({{kDropLog, kNews}, {ACTION_REDIRECT, CATEGORY_ANY}});
        testsupport::ClearHostLog();
        EXPECT_EQ(cache->OnLibUpdate(Rules()), 1);
        EXPECT_EQ(CountLog(2, "cachelib", L"file is null.\r\n\r\n"), 1u) << DumpHostLog();
        cache->SendToDriver();
        EXPECT_EQ(Show(SentTable(MSG_URLTYPE_CACHE)),
                  Show({Record(0xA, 3, kNews, kDropLog), Record(0xB, 3, kGames, ACTION_REDIRECT)}));
        ApplyPolicy({{kDropLog, kNews}});
        cache->OnPolicyUpdate(Rules());
    }
}

TEST_F(RuleCacheTest, NotInLibraryCacheForgetsItsUrlsAtALibraryUpdate) {
    const std::string table =
        CacheLine(0xA, 3, 1, 100, 0, 0, "a.b") + CacheLine(0xB, 3, 1, 100, 0, 0, "c.d");
    WriteConfig(L"noinurltypecache.ws", table);
    // The deletion list is the URL-type cache's; this cache never reads it.
    WriteConfig(L"urltypedel.ws", "0000000A 3\r\n");
    auto cache = NotInLibCache();
    cache->OnPolicyUpdate(Rules());
    testsupport::ClearHostLog();
    EXPECT_EQ(cache->OnLibUpdate(Rules()), 1);
    EXPECT_EQ(CountLog(1, "cachelib", L"lib updated, 2 unknown urls will be looked up again.\r\n"),
              1u)
        << DumpHostLog();
    EXPECT_EQ(testsupport::HostLog().size(), 1u) << DumpHostLog();
    cache->SendToDriver();
    EXPECT_EQ(StandinNet_LastTable(MSG_NOINURLTYPE_CACHE, nullptr, 0), 0);
    EXPECT_EQ(Saved(*cache), "");
    EXPECT_FALSE(cache->FindUrl(cachetest::QueryFor(0xA, 3)));
}
