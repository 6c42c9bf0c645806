// QVLPolicy::ParsePolicy over real documents in the stand-in XML library, with
// the host's records built by HostPolicyFeeder: what each attribute becomes,
// what each missing piece costs, and the custom categories the host answers.
#include <gtest/gtest.h>

#include <WqDOMXML/wqdomxml_control.h>

#include <memory>
#include <string>
#include <vector>

#include "hostpolicy/hostpolicyfeeder.h"
#include "policy/qvlpolicy.h"
#include "policytext.h"
#include "support/testsupport.h"

using policytext::Describe;

namespace {

const wchar_t kSettings[] =
    L"promptmsg=\"请注意\" redirect_url_context=\"此网站已被禁止访问\" logcontext=\"moreinfo\" "
    L"logmergetype=\"byurl\" logmergetime=\"30\"";
const wchar_t kSettingsRecord[] =
    L"on=1 prompt=\"请注意\\r\\n\" redirect=\"此网站已被禁止访问\" log=\"moreinfo\" "
    L"mergetype=\"byurl\" mergetime=30";

std::wstring Rule(const std::wstring& attributes) {
    return L"<websiterule " + attributes + L"/>";
}

std::wstring PolicyElement(const std::wstring& attributes, const std::wstring& rules) {
    return L"<policy " + attributes + L">" + rules + L"</policy>";
}

class PolicyParseTest : public ::testing::Test {
protected:
    // Parses <webaccess>policyXml</webaccess> as the host hands it over.
    int32_t Parse(const std::wstring& policyXml, uint32_t policyOn = 1) {
        EXPECT_TRUE(feeder_.LoadPolicyString(L"<webaccess>" + policyXml + L"</webaccess>"))
            << testsupport::ToUtf8(policyXml);
        testsupport::ClearHostLog();
        return policy_.ParsePolicy(policyOn, feeder_.document(), feeder_.policyInfo(), 0,
                                   feeder_.hostApi());
    }

    std::shared_ptr<_URL_USER_POLICY> Current() {
        AutoLocker guard(&policy_.lock);
        return policy_.userPolicy;
    }
    std::wstring Record() { return Describe(Current().get()); }

    // The parser's lines of one level, in order.
    std::vector<std::wstring> Lines(uint32_t level) {
        std::vector<std::wstring> texts;
        for (const testsupport::LogLine& line : testsupport::HostLog())
            if (line.source == "qvlpolicy" && line.level == level) texts.push_back(line.text);
        return texts;
    }
    std::vector<std::wstring> Errors() { return Lines(2); }

    QVLPolicy policy_;
    HostPolicyFeeder feeder_;
};

const std::vector<std::wstring> kNoErrors;

}  // namespace

TEST_F(PolicyParseTest, ReadsTheSettingsAndTheEnabledRulesInDocumentOrder) {
    const int32_t result = Parse(PolicyElement(
        kSettings, Rule(L"enable=\"true\" websitetype=\"12,13\" control=\"drop\" action=\"log,prompt\"") +
                       Rule(L"enable=\"0\" websitetype=\"33\" control=\"drop\" action=\"log\"") +
                       L"<other enable=\"1\" websitetype=\"5\" control=\"drop\" action=\"\"/>" +
                       Rule(L"enable=\"1\" websitetype=\"3,631001,7\" control=\"pass\" action=\"\"") +
                       Rule(L"enable=\"1\" websitetype=\"631001\" control=\"redirect\" action=\"log\"")));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Record(), std::wstring(kSettingsRecord) +
                            L"\nrule 0x32 [12, 13]"
                            L"\nrule 0x01 [3, 255 \"any\"]"
                            L"\nrule 0x14 [255 \"any\"]");
    const std::vector<std::wstring> info = {L"Begin to parse policy.\r\n", L"Policy is on.\r\n",
                                            L"End parse policy.\r\n"};
    EXPECT_EQ(Lines(1), info);
    EXPECT_EQ(Errors(), kNoErrors) << testsupport::DumpHostLog();
    EXPECT_EQ(policy_.HasMoreInfo(), 1);
}

TEST_F(PolicyParseTest, AnOffPolicyReadsNothingAndReplacesThePreviousOne) {
    const std::wstring document = PolicyElement(
        kSettings, Rule(L"enable=\"1\" websitetype=\"1\" control=\"drop\" action=\"log\""));
    ASSERT_EQ(Parse(document), 1);
    std::shared_ptr<_URL_USER_POLICY> previous = Current();

    EXPECT_EQ(Parse(document, 0), 0);
    EXPECT_EQ(Record(), L"on=0 prompt=\"\" redirect=\"\" log=\"\" mergetype=\"\" mergetime=0");
    const std::vector<std::wstring> info = {L"Begin to parse policy.\r\n", L"Policy is off.\r\n",
                                            L"End parse policy.\r\n"};
    EXPECT_EQ(Lines(1), info);
    EXPECT_EQ(Errors(), kNoErrors);
    EXPECT_EQ(policy_.HasMoreInfo(), 0);
    // A reader that copied the previous record goes on reading it unchanged.
    EXPECT_EQ(Describe(previous.get()), std::wstring(kSettingsRecord) + L"\nrule 0x12 [1]");

    // Off, not even the document handle is looked at.
    testsupport::ClearHostLog();
    EXPECT_EQ(policy_.ParsePolicy(0, 0xDEADu, nullptr, 0, nullptr), 0);
    EXPECT_EQ(Errors(), kNoErrors);
}

TEST_F(PolicyParseTest, APromptMessageGetsALineBreakOnlyWhenItHasText) {
    ASSERT_EQ(Parse(PolicyElement(L"promptmsg=\"\" redirect_url_context=\"r\" logcontext=\"\" "
                                  L"logmergetype=\"\" logmergetime=\"0\"",
                                  L"")),
              1);
    EXPECT_EQ(Record(), L"on=1 prompt=\"\" redirect=\"r\" log=\"\" mergetype=\"\" mergetime=0");
    EXPECT_EQ(Errors(), kNoErrors);
}

TEST_F(PolicyParseTest, AMissingSettingEndsTheReadingThereAndTheRestStaysEmpty) {
    const wchar_t* const rules =
        L"<websiterule enable=\"1\" websitetype=\"1\" control=\"drop\" action=\"\"/>";
    const struct {
        const wchar_t* settings;
        const wchar_t* record;
        const wchar_t* error;
    } cases[] = {
        {L"redirect_url_context=\"r\" logcontext=\"c\" logmergetype=\"t\" logmergetime=\"5\"",
         L"on=1 prompt=\"\" redirect=\"\" log=\"\" mergetype=\"\" mergetime=0",
         L"GetNodeAttribute failed.\r\n\r\n"},
        // The odd "r\\n" is the line the host's engineers know.
        {L"promptmsg=\"p\" logcontext=\"c\" logmergetype=\"t\" logmergetime=\"5\"",
         L"on=1 prompt=\"p\\r\\n\" redirect=\"\" log=\"\" mergetype=\"\" mergetime=0",
         L"GetNodeAttribute failed.r\\n\r\n"},
        {L"promptmsg=\"p\" redirect_url_context=\"r\" logmergetype=\"t\" logmergetime=\"5\"",
         L"on=1 prompt=\"p\\r\\n\" redirect=\"r\" log=\"\" mergetype=\"\" mergetime=0",
         L"GetNodeAttribute failed.\r\n\r\n"},
        {L"promptmsg=\"p\" redirect_url_context=\"r\" logcontext=\"c\" logmergetime=\"5\"",
         L"on=1 prompt=\"p\\r\\n\" redirect=\"r\" log=\"c\" mergetype=\"\" mergetime=0",
         L"GetNodeAttribute failed.\r\n\r\n"},
        {L"promptmsg=\"p\" redirect_url_context=\"r\" logcontext=\"c\" logmergetype=\"t\"",
         L"on=1 prompt=\"p\\r\\n\" redirect=\"r\" log=\"c\" mergetype=\"t\" mergetime=0",
         L"GetNodeAttributeDWORD failed.\r\n\r\n"},
        {L"promptmsg=\"p\" redirect_url_context=\"r\" logcontext=\"c\" logmergetype=\"t\" "
         L"logmergetime=\"thirty\"",
         L"on=1 prompt=\"p\\r\\n\" redirect=\"r\" log=\"c\" mergetype=\"t\" mergetime=0",
         L"GetNodeAttributeDWORD failed.\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // Each document follows a complete one: nothing of that one may survive.
        ASSERT_EQ(Parse(PolicyElement(kSettings, rules)), 1);
        EXPECT_EQ(Parse(PolicyElement(c.settings, rules)), 0) << c.settings;
        EXPECT_EQ(Record(), c.record) << c.settings;
        EXPECT_EQ(Errors(), std::vector<std::wstring>{c.error}) << c.settings;
        EXPECT_EQ(Lines(1).back(), L"End parse policy.\r\n") << "installed all the same";
    }
}

TEST_F(PolicyParseTest, ARuleThatCannotBeReadIsSkippedAndTheOthersStay) {
    const struct {
        const wchar_t* rule;
        const wchar_t* error;  // null: skipped without a word
    } cases[] = {
        {L"websitetype=\"9\" control=\"drop\" action=\"log\"", L"GetNodeAttributeBOOL failed.\r\n\r\n"},
        {L"enable=\"yes\" websitetype=\"9\" control=\"drop\" action=\"log\"",
         L"GetNodeAttributeBOOL failed.\r\n\r\n"},
        {L"enable=\"false\" websitetype=\"9\" control=\"drop\" action=\"log\"", nullptr},
        {L"enable=\"1\" control=\"drop\" action=\"log\"", L"GetNodeAttribute failed.\r\n\r\n"},
        {L"enable=\"1\" websitetype=\"\" control=\"drop\" action=\"log\"",
         L"rule types is null.\r\n\r\n"},
        {L"enable=\"1\" websitetype=\"9\" action=\"log\"", L"GetNodeAttribute failed.\r\n\r\n"},
        {L"enable=\"1\" websitetype=\"9\" control=\"drop\"", L"GetNodeAttribute failed.\r\n\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Parse(PolicyElement(
                      kSettings, Rule(c.rule) + Rule(L"enable=\"1\" websitetype=\"4\" "
                                                     L"control=\"pass\" action=\"prompt\""))),
                  1)
            << c.rule;
        EXPECT_EQ(Record(), std::wstring(kSettingsRecord) + L"\nrule 0x21 [4]") << c.rule;
        const std::vector<std::wstring> errors =
            c.error ? std::vector<std::wstring>{c.error} : kNoErrors;
        EXPECT_EQ(Errors(), errors) << c.rule;
    }
}

TEST_F(PolicyParseTest, WithoutARuleListTheSettingsStayAndTheResultIsZero) {
    StandinXml_FailCall("WalkNodes", 1);
    EXPECT_EQ(Parse(PolicyElement(
                  kSettings, Rule(L"enable=\"1\" websitetype=\"1\" control=\"drop\" action=\"\""))),
              0);
    EXPECT_EQ(Record(), kSettingsRecord);
    EXPECT_EQ(Errors(), std::vector<std::wstring>{L"WalkNodes failed.\r\n\r\n"});
}

TEST_F(PolicyParseTest, ARuleNodeThatCannotBeReachedIsSkipped) {
    StandinXml_FailCall("WalkToNode", 1);
    EXPECT_EQ(Parse(PolicyElement(
                  kSettings, Rule(L"enable=\"1\" websitetype=\"1\" control=\"drop\" action=\"\"") +
                                 Rule(L"enable=\"1\" websitetype=\"2\" control=\"pass\" action=\"\""))),
              1);
    EXPECT_EQ(Record(), std::wstring(kSettingsRecord) + L"\nrule 0x01 [2]");
    EXPECT_EQ(Errors(), std::vector<std::wstring>{L"WalkToNode failed.\r\n\r\n"});
}

TEST_F(PolicyParseTest, APolicyElementTheHostDoesNotHaveReadsAsMissingSettings) {
    ASSERT_EQ(Parse(PolicyElement(kSettings, L"")), 1);
    feeder_.SetPolicyNode(0xDEADu);
    testsupport::ClearHostLog();
    EXPECT_EQ(policy_.ParsePolicy(1, feeder_.document(), feeder_.policyInfo(), 0, nullptr), 0);
    EXPECT_EQ(Record(), L"on=1 prompt=\"\" redirect=\"\" log=\"\" mergetype=\"\" mergetime=0");
    EXPECT_EQ(Errors(), std::vector<std::wstring>{L"GetNodeAttribute failed.\r\n\r\n"});

    // No record at all: nothing is read from it.
    testsupport::ClearHostLog();
    EXPECT_EQ(policy_.ParsePolicy(1, feeder_.document(), nullptr, 0, nullptr), 0);
    EXPECT_EQ(Errors(), std::vector<std::wstring>{L"GetNodeAttribute failed.\r\n\r\n"});
}

TEST_F(PolicyParseTest, ARulesActionIsThe8BitSumOfItsControlAndActionFlags) {
    const struct {
        const wchar_t* control;
        const wchar_t* action;
        uint8_t expected;
    } cases[] = {
        {L"drop", L"log,prompt", 0x32},
        {L"pass", L"", 0x01},
        {L"redirect", L"log", 0x14},
        // Added, not OR-ed: the driver has always been given the sum.
        {L"log", L"log", 0x20},
        {L"Drop", L"LOG", 0x00},
    };
    for (const auto& c : cases) {
        Parse(PolicyElement(kSettings, Rule(std::wstring(L"enable=\"1\" websitetype=\"1\" control=\"") +
                                            c.control + L"\" action=\"" + c.action + L"\"")));
        EXPECT_EQ(Record(), std::wstring(kSettingsRecord) + L"\nrule " +
                                policytext::Hex(c.expected) + L" [1]")
            << c.control << " + " << c.action;
    }
}

TEST(PolicyActionFlagsTest, EveryWordIsFoundAnywhereCaseSensitively) {
    const struct {
        const wchar_t* text;
        uint8_t flags;
    } cases[] = {
        {L"", 0x00},
        {L"pass", ACTION_PASS},
        {L"drop", ACTION_DROP},
        {L"redirect", ACTION_REDIRECT},
        {L"log", ACTION_LOG},
        {L"prompt", ACTION_PROMPT},
        {L"log,prompt", 0x30},
        {L"prompt|drop log", 0x32},
        {L"passdropredirectlogprompt", 0x37},  // no separators needed
        {L"catalog", ACTION_LOG},              // a word inside a longer word counts
        {L"PASS Drop", 0x00},
        {L"none", 0x00},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QVLPolicy::ParseActionFlags(c.text), c.flags) << testsupport::ToUtf8(c.text);
    EXPECT_EQ(QVLPolicy::ParseActionFlags(nullptr), 0x00);
}

TEST(PolicyWebsiteTypeListTest, LibraryValuesAnyAndTheirOneByteIds) {
    const struct {
        const wchar_t* list;
        int32_t result;
        const wchar_t* types;
    } cases[] = {
        {L"3,631001,7", 1, L"[3, 255 \"any\"]"},  // "any" ends the list
        {L"631001", 1, L"[255 \"any\"]"},
        {L"0,149,150,255", 1, L"[0, 149, 150, 255]"},
        {L"261", 1, L"[5]"},        // modulo 256
        {L"631000", 1, L"[216]"},   // the largest library value, modulo 256
        {L"abc", 1, L"[0]"},        // no digits
        {L" +12, 7x,-0", 1, L"[12, 7, 0]"},
        {L"5,,6", 1, L"[5, 0, 6]"},
        {L"", 0, L"[]"},
    };
    for (const auto& c : cases) {
        std::vector<_WEBSITE_TYPE> types;
        EXPECT_EQ(QVLPolicy::ParseWebsiteTypeList(c.list, &types, nullptr), c.result)
            << testsupport::ToUtf8(c.list);
        EXPECT_EQ(policytext::Types(types), c.types) << testsupport::ToUtf8(c.list);
    }
}

namespace {

// Custom categories answered by a host: the feeder's HostPolicyApi.
class CustomCategoryTest : public PolicyParseTest {
protected:
    // The website types of a one-rule policy with this list, and the errors.
    std::wstring TypesOf(const std::wstring& list) {
        Parse(PolicyElement(kSettings, Rule(L"enable=\"1\" websitetype=\"" + list +
                                            L"\" control=\"drop\" action=\"log\"")));
        std::shared_ptr<_URL_USER_POLICY> record = Current();
        if (!record || record->websiterules.size() != 1) return L"<not one rule> " + Record();
        return policytext::Types(record->websiterules[0].websitetypes);
    }
};

}  // namespace

TEST_F(CustomCategoryTest, AnAddressAndItsWwwTwinBothInLowerCase) {
    feeder_.categories().AddGroup(631005, L"工作时间禁止", {L"WWW.Example.COM", L"Test.cn"});
    EXPECT_EQ(TypesOf(L"631005"),
              L"[153 \"工作时间禁止\" {www.example.com example.com test.cn www.test.cn}]");
    EXPECT_EQ(Errors(), kNoErrors);
}

TEST_F(CustomCategoryTest, GroupsAddUpAndTheLastGroupNamesTheCategory) {
    feeder_.categories().AddGroup(631002, L"first", {L"a.com"});
    feeder_.categories().AddGroup(631002, L"second", {L"B.com", L"www.c.com"});
    feeder_.categories().AddGroup(631003, L"named", {L"d.com"});
    feeder_.categories().AddGroup(631003, nullptr, {});  // a host may give no name
    feeder_.categories().AddEmptyCategory(631004);
    // Only A to Z are lowered.
    feeder_.categories().AddGroup(631106, L"last", {L"ÄB.COM"});
    feeder_.categories().AddGroup(631107, L"wraps", {});
    EXPECT_EQ(TypesOf(L"631002,631003,631004,631106,631107"),
              L"[150 \"second\" {a.com www.a.com b.com www.b.com www.c.com c.com}, "
              L"151 {d.com www.d.com}, 152, 254 \"last\" {Äb.com www.Äb.com}, 255 \"wraps\"]");
    EXPECT_EQ(Errors(), kNoErrors);
}

TEST_F(CustomCategoryTest, ACategoryTheHostCannotResolveIsLeftOut) {
    feeder_.categories().AddGroup(631002, L"known", {L"a.com"});
    EXPECT_EQ(TypesOf(L"3,631009,631002"), L"[3, 150 \"known\" {a.com www.a.com}]");
    EXPECT_EQ(Errors(), std::vector<std::wstring>{L"get website failed.\r\n\r\n"});

    // A rule of unresolvable categories only is still stored, with no types.
    EXPECT_EQ(TypesOf(L"631009"), L"[]");

    // A host that hands over too few functions is never asked.
    feeder_.hostApi()->functionCount = 3;
    EXPECT_EQ(TypesOf(L"3,631002"), L"[3]");
    EXPECT_EQ(Errors(), std::vector<std::wstring>{L"get website failed.\r\n\r\n"});

    // Nor is there a host to ask without its API.
    testsupport::ClearHostLog();
    std::vector<_WEBSITE_TYPE> types;
    EXPECT_EQ(QVLPolicy::ParseWebsiteTypeList(L"631002,4", &types, nullptr), 1);
    EXPECT_EQ(policytext::Types(types), L"[4]");
    EXPECT_EQ(Errors(), std::vector<std::wstring>{L"get website failed.\r\n\r\n"});
}

TEST_F(CustomCategoryTest, TheHostsSettingsFileListsItsCategories) {
    testsupport::ScratchDir dir(L"hostini");
    dir.WriteFile(L"wqhost.ini", testsupport::ToUtf8(
                                     L"; the host's settings\r\n[host]\r\npolicy = config\\policy.xml\r\n"
                                     L"name = not a category\r\n"
                                     L"[category 631002]\r\nname = 工作时间禁止\r\n"
                                     L"addresses = douyin.com, WWW.KUAISHOU.COM ,,tiktok.com\r\n"
                                     L"[Category 631010]\r\naddresses = x.com\r\n"));
    ASSERT_TRUE(feeder_.categories().LoadIni(dir.Sub(L"wqhost.ini")));
    EXPECT_EQ(TypesOf(L"631002,631010"),
              L"[150 \"工作时间禁止\" {douyin.com www.douyin.com www.kuaishou.com kuaishou.com "
              L"tiktok.com www.tiktok.com}, 158 {x.com www.x.com}]");

    HostCategories missing;
    EXPECT_FALSE(missing.LoadIni(dir.Sub(L"none.ini")));
    dir.WriteFile(L"bad.ini", "[category twelve]\r\nname = x\r\n");
    EXPECT_FALSE(missing.LoadIni(dir.Sub(L"bad.ini")));
}
