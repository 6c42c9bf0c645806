// Policies handed over faster than the module applies them: each has its own
// notification thread, and the driver must end with the tables of the last.
#include "module_update/moduleupdatefixture.h"

#include <WqNetService/wqnetservice_control.h>

#include "host/netservice.h"

using moduleupdate::ModuleUpdateTest;
using moduleupdate::PolicyXml;
using moduleupdate::Table;

namespace {

constexpr uint32_t kLargeCustom = 631002;  // custom category 150
constexpr uint32_t kSmallCustom = 631003;  // custom category 151
// Each with its "www." twin: large enough that the first policy's rebuild
// outlasts the second's parse and rebuild.
constexpr size_t kLargeCustomUrls = 10000;
constexpr int kRounds = 12;

// The last rule flags the driver received, as bytes.
std::vector<uint8_t> RuleFlags() {
    uint8_t flags[16] = {};
    const int32_t n = StandinNet_LastTable(MSG_RULE_FLAGS, flags, sizeof flags);
    return std::vector<uint8_t>(flags, flags + (n > 0 ? n : 0));
}

// Every table the policy's rebuild sends, as the driver holds it.
struct DriverTables {
    std::vector<std::string> custom;
    std::vector<std::string> urlTypeCache;
    std::vector<uint8_t> flags;

    static DriverTables Now() {
        return {Table(MSG_SFDEF_URLS), Table(MSG_URLTYPE_CACHE), RuleFlags()};
    }
};

class PolicyOrderTest : public ModuleUpdateTest {
protected:
    void SetUp() override {
        ModuleUpdateTest::SetUp();
        WriteLibrary({{L"lib.news.com", 1}, {L"c7.large.example", 2}}, {{1, L"News"}, {2, L"Mail"}});
        std::vector<std::wstring> large;
        for (size_t i = 0; i < kLargeCustomUrls; ++i)
            large.push_back(L"c" + std::to_wstring(i) + L".large.example");
        feeder.categories().AddGroup(kLargeCustom, L"large", large);
        feeder.categories().AddGroup(kSmallCustom, L"small", {L"b.small.example"});
    }

    // The large custom category first, then a rule on every other category.
    const std::wstring first_ = PolicyXml({{std::to_string(kLargeCustom), "drop"},
                                           {"631001", "pass"}});
    // A rule on the news category and a small custom category.
    const std::wstring second_ = PolicyXml({{"1", "drop log"},
                                            {std::to_string(kSmallCustom), "pass"}});
};

}  // namespace

TEST_F(PolicyOrderTest, TwoPoliciesBackToBackAlwaysLeaveTheSecondsTables) {
    StartModule();
    // The second policy alone, applied to its end: the tables to end with.
    FeedPolicy(second_);
    Query(L"lib.news.com");  // the news rule puts it in the URL-type cache
    FeedPolicy(second_);
    const DriverTables expected = DriverTables::Now();
    ASSERT_EQ(2u, expected.custom.size()) << "b.small.example and its www. twin";
    ASSERT_EQ(1u, expected.urlTypeCache.size());

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint32_t flagsBefore = StandinNet_SendCount(MSG_RULE_FLAGS);
        const uint32_t switchesBefore = StandinNet_UseIpPacketCount();
        ASSERT_TRUE(feeder.LoadPolicyString(first_));
        ASSERT_EQ(0, feeder.Feed(modParsePolicy, 1));
        // The second comes while the library applies the first (its rebuild
        // has begun: it has set the packet service's switch), not after.
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return StandinNet_UseIpPacketCount() > switchesBefore; },
            moduleupdate::kModuleWaitMs));
        ASSERT_TRUE(feeder.LoadPolicyString(second_));
        ASSERT_EQ(0, feeder.Feed(modParsePolicy, 1));
        // Each notification ends with the rule flags.
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return StandinNet_SendCount(MSG_RULE_FLAGS) >= flagsBefore + 2; },
            moduleupdate::kModuleWaitMs))
            << testsupport::DumpHostLog();
        const DriverTables now = DriverTables::Now();
        EXPECT_EQ(expected.custom, now.custom);
        EXPECT_EQ(expected.urlTypeCache, now.urlTypeCache);
        EXPECT_EQ(expected.flags, now.flags);
        testsupport::ClearHostLog();
    }
}
