// modParsePolicy driven as the host drives it, with the host's records from
// HostPolicyFeeder: the document is parsed on the host's thread at every call.
#include <gtest/gtest.h>

#include <windows.h>

#include <WqDOMXML/wqdomxml_control.h>

#include <string>
#include <vector>

#include "hostpolicy/hostpolicyfeeder.h"
#include "support/testsupport.h"

extern "C" {
__declspec(dllimport) int32_t modInitialize(void);
__declspec(dllimport) int32_t modParsePolicy(uint32_t, uint32_t, void*, uint32_t, void*);
}

namespace {

const wchar_t kPolicy[] =
    L"<webaccess><policy promptmsg=\"提示\" redirect_url_context=\"page\" logcontext=\"\" "
    L"logmergetype=\"\" logmergetime=\"10\">"
    L"<websiterule enable=\"1\" websitetype=\"631002,631003,5\" control=\"drop\" action=\"log\"/>"
    L"</policy></webaccess>";

// The parser's lines with the thread that wrote them.
std::vector<std::wstring> ParserLines(DWORD* otherThreads) {
    std::vector<std::wstring> texts;
    for (const testsupport::LogLine& line : testsupport::HostLog()) {
        if (line.source != "qvlpolicy") continue;
        texts.push_back(line.text);
        if (line.threadId != GetCurrentThreadId()) ++*otherThreads;
    }
    return texts;
}

}  // namespace

TEST(PolicyModuleTest, EachCallParsesTheDocumentOnTheCallersThread) {
    ASSERT_EQ(modInitialize(), 0);
    HostPolicyFeeder feeder;
    feeder.categories().AddGroup(631002, L"known", {L"a.com"});
    ASSERT_TRUE(feeder.LoadPolicyString(kPolicy));
    testsupport::ClearHostLog();
    EXPECT_EQ(feeder.Feed(modParsePolicy, 1), 0);
    EXPECT_EQ(feeder.Feed(modParsePolicy, 0), 0);
    DWORD otherThreads = 0;
    const std::vector<std::wstring> parse = {
        L"Begin to parse policy.\r\n", L"Policy is on.\r\n",
        L"get website failed.\r\n\r\n",  // 631003 is no category of this host
        L"End parse policy.\r\n",      L"Begin to parse policy.\r\n",
        L"Policy is off.\r\n",         L"End parse policy.\r\n"};
    EXPECT_EQ(ParserLines(&otherThreads), parse) << testsupport::DumpHostLog();
    EXPECT_EQ(otherThreads, 0u);
}

TEST(PolicyModuleTest, APolicyFileLoadsAndParsesThroughTheHostsRecords) {
    ASSERT_EQ(modInitialize(), 0);
    testsupport::ScratchDir dir(L"policymodule");
    dir.WriteFile(L"config\\policy.xml",
                  "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n" + testsupport::ToAnsi(kPolicy));
    dir.WriteFile(L"wqhost.ini", testsupport::ToUtf8(L"[category 631002]\r\nname = 工作\r\n"
                                                    L"addresses = a.com\r\n"
                                                    L"[category 631003]\r\nname = 休息\r\n"));
    HostPolicyFeeder feeder;
    ASSERT_TRUE(feeder.categories().LoadIni(dir.Sub(L"wqhost.ini")));
    ASSERT_TRUE(feeder.LoadPolicyFile(dir.Sub(L"config\\policy.xml")));
    EXPECT_FALSE(HostPolicyFeeder().LoadPolicyFile(dir.Sub(L"config\\policy.xml"), L"/policy"))
        << "no such element";
    testsupport::ClearHostLog();
    EXPECT_EQ(feeder.Feed(modParsePolicy, 1), 0);
    DWORD otherThreads = 0;
    const std::vector<std::wstring> parse = {L"Begin to parse policy.\r\n", L"Policy is on.\r\n",
                                             L"End parse policy.\r\n"};
    EXPECT_EQ(ParserLines(&otherThreads), parse) << testsupport::DumpHostLog();
}
