// What a policy gives rise to: the category-rule table, the all-other rule, the
// custom-category list, and the rule flags and list the driver receives.
#include "urllibfixture.h"

#include <stdio.h>

#include <algorithm>

using namespace urllibtest;
using testsupport::CountLog;
using testsupport::DumpHostLog;

namespace {

const wchar_t kOther[] = CATEGORY_NAME_OTHER;

class RulesTest : public UrlLibTest {
protected:
    void SetUp() override {
        UrlLibTest::SetUp();
        WriteUrlClass({{3, L"Games"}, {4, L"Chat"}, {5, L"Mail"}, {7, L"News"}});
    }

    // Every id the category-rule table holds, as "id name action" rows.
    std::vector<std::string> RuleTable() {
        std::vector<std::string> rows;
        const std::shared_ptr<const RuleSet> rules = ctx->Rules();
        for (unsigned id = 0; id < 256; ++id) {
            const CategoryRule* rule = rules->FindCategoryRule(static_cast<uint8_t>(id));
            if (!rule) continue;
            char row[64];
            snprintf(row, sizeof(row), "%u %s %02X", id, testsupport::ToUtf8(rule->name).c_str(),
                     static_cast<unsigned>(rule->action));
            rows.push_back(row);
        }
        return rows;
    }

    std::vector<uint8_t> RuleFlagBytes() { return DriverBytes(MSG_RULE_FLAGS); }
};

struct RulesCase {
    const char* what;
    std::vector<_WEBSITE_RULE> rules;
    std::vector<std::string> table;
    std::vector<uint8_t> flags;
};

TEST_F(RulesTest, CategoryRulesAndRuleFlagsFollowPolicyOrder) {
    const std::vector<RulesCase> cases = {
        {"a library category, then 255 in another rule set",
         {Rule(0x02, {Lib(3)}), Rule(0x11, {AnyOther()})},
         {"3 Games 02", "255 any 11"},
         {1, 0, 1, 0, 0x11}},
        {"255 first governs the later library category",
         {Rule(0x11, {AnyOther()}), Rule(0x02, {Lib(3)})},
         {"3 Games 11", "255 any 11"},
         {1, 0, 1, 1, 0x11}},
        {"custom categories do not stand before 255",
         {Rule(0x04, {Custom(200, L"Mine", {}), AnyOther()})},
         {"200 Mine 04", "255 any 04"},
         {1, 0, 1, 1, 0x04}},
        {"a library category between custom and 255",
         {Rule(0x04, {Custom(200, L"Mine", {}), Lib(5), AnyOther()})},
         {"5 Mail 04", "200 Mine 04", "255 any 04"},
         {1, 0, 1, 0, 0x04}},
        {"255 before a library category in the same rule set",
         {Rule(0x20, {AnyOther(), Lib(5)})},
         {"5 Mail 20", "255 any 20"},
         {1, 0, 1, 1, 0x20}},
        {"the same category in two rule sets: the first wins",
         {Rule(0x02, {Lib(3)}), Rule(0x10, {Lib(3), Lib(4)})},
         {"3 Games 02", "4 Chat 10"},
         {1, 0, 0, 0, 0}},
        {"a category missing from the dictionary ends its rule set",
         {Rule(0x02, {Lib(3), Lib(60), Lib(4)}), Rule(0x10, {Lib(4), Lib(5)})},
         {"3 Games 02", "4 Chat 10", "5 Mail 10"},
         {1, 0, 0, 0, 0}},
        {"a second 255 entry changes nothing",
         {Rule(0x01, {Lib(3)}), Rule(0x02, {AnyOther()}), Rule(0x04, {AnyOther(), Lib(4)})},
         {"3 Games 01", "4 Chat 02", "255 any 02"},
         {1, 0, 1, 0, 0x02}},
    };
    StartContext();
    for (const RulesCase& c : cases) {
        SCOPED_TRACE(c.what);
        NotifyPolicy(MakePolicy(c.rules));
        EXPECT_EQ(c.table, RuleTable());
        EXPECT_EQ(c.flags, RuleFlagBytes());
    }
}

TEST_F(RulesTest, AnUnknownLibraryCategoryIsLoggedOnce) {
    StartContext();
    NotifyPolicy(MakePolicy({Rule(0x02, {Lib(3), Lib(60), Lib(4)})}));
    EXPECT_EQ(1u, CountLog(LOG_ERROR, "urllibcontext", L"url type id:60 is not in urlclass.xml\r\n"))
        << DumpHostLog();
}

TEST_F(RulesTest, RuleFlagsCarryTheSwitchAndMoreInfo) {
    StartContext();
    NotifyPolicy(MakePolicy({Rule(0x02, {Lib(3)})}, 1, L"url moreinfo"));
    EXPECT_EQ((std::vector<uint8_t>{1, 1, 0, 0, 0}), RuleFlagBytes());
    EXPECT_EQ(1u, StandinNet_LastUseIpPacket());

    NotifyPolicy(MakePolicy({Rule(0x02, {Lib(3)})}, 1, L"MoreInfo"));
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0, 0}), RuleFlagBytes());

    NotifyPolicy(MakePolicy({}, 0));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 0}), RuleFlagBytes());
    EXPECT_EQ(std::vector<std::string>{}, RuleTable());
    EXPECT_EQ(0u, StandinNet_LastUseIpPacket());
    EXPECT_EQ(3u, StandinNet_UseIpPacketCount());
}

TEST_F(RulesTest, WithoutAnyPolicyTheDriverGetsEmptyTablesAndZeroFlags) {
    StartContext();
    ctx->Update(static_cast<Subject*>(&policy));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 0}), RuleFlagBytes());
    EXPECT_EQ(Show({}), DriverTable(MSG_SFDEF_URLS));
    EXPECT_EQ(Show({}), DriverTable(MSG_URLTYPE_CACHE));
    EXPECT_EQ(Show({}), DriverTable(MSG_NOINURLTYPE_CACHE));
    EXPECT_EQ(1u, StandinNet_UseIpPacketCount());
}

TEST_F(RulesTest, ANewPolicyWithoutARecordKeepsThePreviousCategoryRules) {
    StartContext();
    NotifyPolicy(MakePolicy({Rule(0x02, {Lib(3)})}));
    NotifyPolicy(nullptr);
    EXPECT_EQ(std::vector<std::string>{"3 Games 02"}, RuleTable());
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 0}), RuleFlagBytes());
}

TEST_F(RulesTest, OtherSubjectsAreIgnored) {
    StartContext();
    Subject stranger;
    policy.InstallUserPolicy(MakePolicy({Rule(0x02, {Lib(3)})}));
    ctx->Update(&stranger);
    ctx->Update(nullptr);
    EXPECT_EQ(0u, StandinNet_SendCount(MSG_RULE_FLAGS));
    EXPECT_EQ(std::vector<std::string>{}, RuleTable());
}

struct SfdefCase {
    const char* what;
    std::vector<_WEBSITE_RULE> rules;
    std::vector<UrlRecord> sent;  // in the order the driver receives them
};

TEST_F(RulesTest, CustomCategoryUrlsTakeTheActionOfTheRuleThatComesFirst) {
    WriteLibFile({{L"lib.news.com", 7}});
    const _WEBSITE_TYPE mine = Custom(160, L"Mine", {L"lib.news.com", L"own.site.com"});
    const std::vector<SfdefCase> cases = {
        {"the library category's rule first",
         {Rule(0x02, {Lib(7)}), Rule(0x10, {mine})},
         {Rec(L"lib.news.com", 160, 0x02), Rec(L"own.site.com", 160, 0x10)}},
        {"the custom category's rule first",
         {Rule(0x10, {mine}), Rule(0x02, {Lib(7)})},
         {Rec(L"lib.news.com", 160, 0x10), Rec(L"own.site.com", 160, 0x10)}},
        {"255 before the custom category",
         {Rule(0x20, {AnyOther()}), Rule(0x10, {mine}), Rule(0x02, {Lib(7)})},
         {Rec(L"lib.news.com", 160, 0x20), Rec(L"own.site.com", 160, 0x20)}},
        {"no rule on the library category",
         {Rule(0x10, {mine})},
         {Rec(L"lib.news.com", 160, 0x10), Rec(L"own.site.com", 160, 0x10)}},
        {"library categories have no list",
         {Rule(0x02, {Lib(7), Lib(3)})},
         {}},
        {"a custom category with an empty list",
         {Rule(0x02, {Custom(170, L"Empty", {})})},
         {}},
    };
    StartContext();
    for (const SfdefCase& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t sends = StandinNet_SendCount(MSG_SFDEF_URLS);
        NotifyPolicy(MakePolicy(c.rules));
        EXPECT_EQ(sends + 1, StandinNet_SendCount(MSG_SFDEF_URLS));
        EXPECT_EQ(ShowSorted(c.sent), DriverTable(MSG_SFDEF_URLS));
    }
    EXPECT_EQ(cases.size(),
              CountLog(LOG_INFO, "urllibcontext", L"send driver msg:1230932.\r\n"))
        << DumpHostLog();
}

// A library file whose records may be of URLs of 100 characters or more:
// their length field holds the first two of the length's three digits, which
// is all that the search reads of a key's.
std::string LibraryOfAnyLength(const std::vector<LibEntry>& entries) {
    struct Row {
        uint32_t crc;
        unsigned lengthField;
        unsigned id;
    };
    std::vector<Row> rows;
    for (const LibEntry& entry : entries) {
        const UrlKey key = testsupport::RememberUrl(entry.url).Key();
        rows.push_back({key.crc, key.len < 100 ? key.len : key.len / 10u, entry.id});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.crc != b.crc ? a.crc < b.crc : a.lengthField < b.lengthField;
    });
    std::string bytes;
    for (const Row& row : rows) {
        char record[32];
        snprintf(record, sizeof record, "%08X %02u %02u  ", static_cast<unsigned>(row.crc),
                 row.lengthField, row.id);
        bytes.append(record, 16);
    }
    return bytes;
}

// The rebuild computes each custom URL's key itself: whatever the text, the
// driver must receive the key it computes for the URL, the library must be
// asked for that key, and a lookup of the URL must find it.
TEST_F(RulesTest, CustomUrlsOfAnyTextReachTheDriverWithTheDriversKeys) {
    struct TextCase {
        const char* what;
        std::wstring url;
        bool inLibrary;  // under category 7, whose rule comes first
    };
    const std::vector<TextCase> cases = {
        {"ASCII", L"own.site.com", false},
        {"ASCII, in the library", L"lib.news.com", true},
        {"GBK, two bytes a character: the tail is left out", L"新闻.中国", true},
        {"GBK and ASCII", L"www.例子.com", false},
        {"characters GBK lacks: the default character", L"ทดสอบ.th", true},
        {"a surrogate pair", L"\U0001F600.emoji.test", false},
        {"153 characters: two of the length's digits are read",
         L"l" + std::wstring(148, L'o') + L".com", true},
        {"298 characters: the length's low 8 bits",
         std::wstring(290, L'w') + L".example", true},
        {"empty", L"", false},
    };
    std::vector<std::wstring> urls;
    std::vector<LibEntry> library;
    std::vector<UrlRecord> expected;
    for (const TextCase& c : cases) {
        urls.push_back(c.url);
        if (c.inLibrary) library.push_back({c.url, 7});
        expected.push_back(Rec(c.url, 160, c.inLibrary ? 0x02 : 0x10));
    }
    dir.WriteFile(L"config\\urltype.ws", LibraryOfAnyLength(library));
    StartContext();
    testsupport::ClearHostLog();
    NotifyPolicy(MakePolicy({Rule(0x02, {Lib(7)}), Rule(0x10, {Custom(160, L"Mine", urls)})}));

    EXPECT_EQ(ShowSorted(expected), DriverTable(MSG_SFDEF_URLS));
    // Each library hit of the rebuild is logged, as every search's hit is.
    EXPECT_EQ(library.size(), CountLog(LOG_INFO, "filelib", L"在第1次load文件时找到.\r\n"))
        << DumpHostLog();
    for (const TextCase& c : cases) {
        if (c.url.empty()) continue;
        EXPECT_EQ(L"Mine", Lookup(c.url)) << c.what;
    }
}

TEST_F(RulesTest, WithoutALibraryFileEachCustomUrlsSearchTriesToOpenIt) {
    const _WEBSITE_TYPE mine = Custom(160, L"Mine", {L"a.example", L"lib.news.com", L"c.example"});
    StartContext();
    testsupport::ClearHostLog();
    NotifyPolicy(MakePolicy({Rule(0x02, {Lib(7)}), Rule(0x10, {mine})}));
    EXPECT_EQ(3u, CountLog(LOG_ERROR, "filelib", L"CreateFile failed, error code: 2\r\n"))
        << DumpHostLog();
    EXPECT_EQ(ShowSorted({Rec(L"a.example", 160, 0x10), Rec(L"lib.news.com", 160, 0x10),
                          Rec(L"c.example", 160, 0x10)}),
              DriverTable(MSG_SFDEF_URLS));

    // Once the file is there the next rebuild opens it at its first search.
    WriteLibFile({{L"lib.news.com", 7}});
    testsupport::ClearHostLog();
    NotifyPolicy(MakePolicy({Rule(0x02, {Lib(7)}), Rule(0x10, {mine})}));
    EXPECT_EQ(0u, CountLog(LOG_ERROR, "filelib", L"CreateFile failed, error code: 2\r\n"));
    EXPECT_EQ(ShowSorted({Rec(L"a.example", 160, 0x10), Rec(L"lib.news.com", 160, 0x02),
                          Rec(L"c.example", 160, 0x10)}),
              DriverTable(MSG_SFDEF_URLS));
}

TEST_F(RulesTest, AUrlUnderTwoCustomCategoriesReachesTheDriverTwiceAndLooksUpAsTheFirst) {
    StartContext();
    NotifyPolicy(MakePolicy({Rule(0x02, {Custom(160, L"First", {L"c.com", L"dup.com", L"a.com"})}),
                         Rule(0x10, {Custom(170, L"Second", {L"dup.com", L"b.com"})})}));
    // Sorted by key; of equal keys the earlier in policy order comes first.
    EXPECT_EQ(ShowSorted({Rec(L"c.com", 160, 0x02), Rec(L"dup.com", 160, 0x02),
                          Rec(L"a.com", 160, 0x02), Rec(L"dup.com", 170, 0x10),
                          Rec(L"b.com", 170, 0x10)}),
              DriverTable(MSG_SFDEF_URLS));
    EXPECT_EQ(L"First", Lookup(L"dup.com"));
    EXPECT_EQ(L"Second", Lookup(L"b.com"));
}

TEST_F(RulesTest, SwitchingThePolicyOffEmptiesTheCustomList) {
    StartContext();
    NotifyPolicy(MakePolicy({Rule(0x02, {Custom(160, L"Mine", {L"own.site.com"})})}));
    ASSERT_EQ(L"Mine", Lookup(L"own.site.com"));

    NotifyPolicy(MakePolicy({}, 0));
    EXPECT_EQ(Show({}), DriverTable(MSG_SFDEF_URLS));
    EXPECT_EQ(kOther, Lookup(L"own.site.com"));
}

TEST_F(RulesTest, CachedUrlsTakeTheNewPolicysActions) {
    WriteLibFile({{L"www.news.com", 7}, {L"www.chat.com", 4}});
    WriteUrlTypeCacheFile(L"seed.example", 99);
    StartContext();
    NotifyPolicy(MakePolicy({Rule(0x02, {Lib(7), Lib(4)})}));
    Lookup(L"www.news.com");
    Lookup(L"www.chat.com");
    ASSERT_EQ(ShowSorted({Rec(L"www.news.com", 7, 0x02), Rec(L"www.chat.com", 4, 0x02)}),
              DriverTable(MSG_URLTYPE_CACHE));

    // 4 loses its own rule but 255 now governs it, and the seed entry too.
    NotifyPolicy(MakePolicy({Rule(0x10, {Lib(7)}), Rule(0x20, {AnyOther()})}));
    EXPECT_EQ(ShowSorted({Rec(L"www.news.com", 7, 0x10), Rec(L"www.chat.com", 4, 0x20),
                          Rec(L"seed.example", 99, 0x20)}),
              DriverTable(MSG_URLTYPE_CACHE));
    EXPECT_EQ(L"News", Lookup(L"www.news.com"));
    EXPECT_EQ(kOther, Lookup(L"www.chat.com"));
}

}  // namespace
