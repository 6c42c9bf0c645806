// Audit messages and prompts: what each action asks for, their texts, merging,
// the policy's settings and the host's failures.
#include <gtest/gtest.h>

#include <windows.h>

#include <Actions/actions_control.h>
#include <WqCommunity/wqcommunity_control.h>
#include <WqLogger/wqlogger_control.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "policy/qvlpolicy.h"
#include "support/testsupport.h"
#include "traffic/urlanalyze.h"

using testsupport::CountLog;
using testsupport::DumpHostLog;
using testsupport::ToUtf8;

namespace {

int64_t g_now = 1700000000;
int64_t FakeNow() { return g_now; }

// A request text analysed as the worker does before it reports it.
class Request {
public:
    explicit Request(std::string text)
        : bytes(std::move(text)),
          analysis(reinterpret_cast<const unsigned char*>(bytes.data()),
                   static_cast<uint32_t>(bytes.size()), INPUT_HTTP) {
        std::shared_ptr<char[]> hostText = analysis.GetUrl(URL_HOST);
        std::shared_ptr<char[]> urlText = analysis.GetUrl(URL_FULL);
        if (hostText) host = Widen(hostText.get());
        if (urlText) url = Widen(urlText.get());
    }
    static std::wstring Widen(const char* ascii) {
        std::wstring out;
        for (const char* p = ascii; *p; ++p) out += static_cast<wchar_t>(*p);
        return out;
    }

    const std::string bytes;
    UrlAnalyze analysis;
    std::wstring host;
    std::wstring url;
};

std::string Get(const std::string& path, const std::string& host,
                const std::string& extra = std::string()) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

// The sent message with its audit_time value replaced by "T"; the value itself
// goes to *time.
std::wstring SentWithoutTime(uint32_t index, std::wstring* time = nullptr) {
    const wchar_t* sent = StandinComm_Sent(index);
    if (!sent) return L"<not sent>";
    std::wstring text = sent;
    std::wsmatch match;
    if (std::regex_search(text, match, std::wregex(L"audit_time=\"([^\"]*)\""))) {
        if (time) *time = match[1].str();
        text = match.prefix().str() + L"audit_time=\"T\"" + match.suffix().str();
    }
    return text;
}

std::wstring UrlMsg(const std::wstring& url, const std::wstring& detail, const std::wstring& type,
                    uint32_t action) {
    return L"<commmsg kind=\"6144\"><urlmsg url=\"" + url + L"\" detail=\"" + detail +
           L"\" type=\"" + type + L"\" action=\"" + std::to_wstring(action) +
           L"\" audit_time=\"T\"/></commmsg>";
}

std::vector<std::wstring> Prompts() {
    std::vector<std::wstring> prompts;
    for (uint32_t i = 0; const wchar_t* p = StandinPrompt_Get(i); ++i) prompts.push_back(p);
    return prompts;
}

std::wstring UtcText(int64_t seconds) {
    const __time64_t value = seconds;
    struct tm parts;
    _gmtime64_s(&parts, &value);
    wchar_t text[32];
    wcsftime(text, 32, L"%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

class AuditTest : public ::testing::Test {
protected:
    void SetUp() override {
        StandinLog_Clear();
        StandinComm_Clear();
        StandinComm_SetFault(COMM_FAULT_NONE);
        StandinPrompt_Clear();
        g_now = 1700000000;
        ASSERT_EQ(audit.InitMergeStrategy(), 1);
        audit.SetClocksForTest({&UtcSeconds, &FakeNow});  // audit_time stays real
    }

    // Installs a switched-on policy with these reporting settings and tells the
    // audit, as the notification thread does.
    void InstallPolicy(const std::wstring& mergeType, uint32_t mergeTime,
                       const std::wstring& logContext = L"",
                       const std::wstring& promptMsg = L"", uint32_t policyOn = 1) {
        auto record = std::make_shared<_URL_USER_POLICY>();
        record->policyOn = policyOn;
        record->logmergetype = mergeType;
        record->logmergetime = mergeTime;
        record->logcontext = logContext;
        record->promptmsg = promptMsg;
        policy.InstallUserPolicy(record);
        audit.Update(&policy);
    }

    void ReportAt(int64_t at, Request& request, uint8_t flags,
                  const std::wstring& category = L"新闻") {
        g_now = 1700000000 + at;
        std::wstring referer;
        request.analysis.GetReferer(referer);
        EXPECT_EQ(audit.Report(request.analysis.GetMethodName(), referer, category, flags,
                               request.host, request.url),
                  1);
    }

    QVLPolicy policy;
    Audit audit{&policy};
};

}  // namespace

TEST_F(AuditTest, FlagsChooseTheActionCodeAndThePromptsVerb) {
    struct Case {
        uint8_t flags;
        int action;           // 0: no audit message
        const wchar_t* verb;  // null: no prompt
    };
    const Case cases[] = {
        {0x11, 1, nullptr},   // pass + log
        {0x32, 2, L"阻断"},   // drop + log + prompt
        {0x16, 2, nullptr},   // drop wins over redirect
        {0x14, 3, nullptr},   // redirect + log
        {0x30, 1, L""},       // log + prompt alone: no verb
        {0x25, 0, L"重定向"}, // pass + redirect + prompt
        {0x21, 0, L"允许"},   // pass + prompt
        {0x01, 0, nullptr},   // nothing to report
    };
    uint32_t page = 0;
    for (const Case& c : cases) {
        StandinComm_Clear();
        StandinPrompt_Clear();
        StandinLog_Clear();
        Request request(Get("/p" + std::to_string(++page) + ".html", "news.example"));
        ReportAt(0, request, c.flags);
        const std::string what = "flags " + std::to_string(c.flags);
        if (c.action) {
            ASSERT_EQ(StandinComm_SentCount(), 1u) << what << DumpHostLog();
            EXPECT_EQ(SentWithoutTime(0), UrlMsg(request.url, L"", L"新闻", c.action)) << what;
            EXPECT_EQ(CountLog(1, "audit", L"send audit msg, url:" + request.url + L"\r\n"), 1u)
                << what << DumpHostLog();
        } else {
            EXPECT_EQ(StandinComm_SentCount(), 0u) << what;
        }
        if (c.verb) {
            const std::wstring expected =
                L"站点类别[新闻]，网页地址[" + request.url + L"]请求被" + c.verb;
            EXPECT_EQ(Prompts(), std::vector<std::wstring>{expected}) << what;
            EXPECT_EQ(CountLog(1, "audit", L"Send Prompt msg:" + expected + L"\r\n"), 1u)
                << what << DumpHostLog();
        } else {
            EXPECT_TRUE(Prompts().empty()) << what;
        }
        EXPECT_EQ(StandinComm_LiveCount(), 0u) << what << ": a message was neither sent nor freed";
    }
}

TEST_F(AuditTest, AuditTimeIsTheTimeOfSending) {
    Request request(Get("/", "news.example"));
    const int64_t before = _time64(nullptr);
    ReportAt(0, request, ACTION_LOG);
    const int64_t after = _time64(nullptr);
    std::wstring time;
    ASSERT_EQ(SentWithoutTime(0, &time), UrlMsg(L"news.example/", L"", L"新闻", 1));
    EXPECT_TRUE(time == UtcText(before) || time == UtcText(after)) << ToUtf8(time);
}

namespace {
// The wall clock of a machine whose time is set while the test's steady time
// runs on.
int64_t g_wallOffset = 0;
int64_t WallNow() { return g_now + g_wallOffset; }
}  // namespace

// audit_time is a time that is sent: it shows the wall clock, set back or not.
// The merge window is an interval: the steady clock's.
TEST_F(AuditTest, SettingTheWallClockShowsInAuditTimeButNotInMerging) {
    audit.SetClocksForTest({&WallNow, &FakeNow});
    g_wallOffset = 100000000;
    InstallPolicy(L"byurl", 60);
    Request request(Get("/a.html", "news.example"));
    ReportAt(0, request, ACTION_LOG);
    g_wallOffset -= 3600;
    ReportAt(70, request, ACTION_LOG);   // past the window
    ReportAt(100, request, ACTION_LOG);  // within it
    ASSERT_EQ(StandinComm_SentCount(), 2u) << DumpHostLog();
    std::wstring first, second;
    SentWithoutTime(0, &first);
    SentWithoutTime(1, &second);
    EXPECT_EQ(ToUtf8(first), ToUtf8(UtcText(1700000000 + 100000000)));
    EXPECT_EQ(ToUtf8(second), ToUtf8(UtcText(1700000070 + 100000000 - 3600)));
    EXPECT_EQ(CountLog(1, "audit", L"url is merged, so don't send it.\r\n"), 1u) << DumpHostLog();
}

TEST_F(AuditTest, PromptStartsWithThePolicysPromptMessage) {
    // The policy keeps a non-empty prompt message with "\r\n" appended.
    InstallPolicy(L"", 0, L"", L"访问受限\r\n");
    Request request(Get("/x", "game.example"));
    ReportAt(0, request, ACTION_DROP | ACTION_PROMPT, L"游戏");
    EXPECT_EQ(Prompts(),
              std::vector<std::wstring>{L"访问受限\r\n站点类别[游戏]，网页地址[game.example/x]请求被阻断"});
}

TEST_F(AuditTest, MoreInfoPutsMethodAndRefererIntoTheDetail) {
    InstallPolicy(L"", 0, L"url,moreinfo");
    struct Case {
        std::string request;
        std::wstring detail;
    };
    const Case cases[] = {
        {"POST /login HTTP/1.1\r\nHost: mail.example\r\nReferer: http://mail.example/\r\n\r\n",
         L"请求方式:[POST]，从[http://mail.example/]跳转过来"},
        {Get("/a", "mail.example"), L"请求方式:[GET]"},
        // Any other method is shown as GET; an empty Referer adds nothing.
        {"PUT /b HTTP/1.1\r\nHost: mail.example\r\nReferer: \r\n\r\n", L"请求方式:[GET]"},
    };
    for (const Case& c : cases) {
        StandinComm_Clear();
        StandinPrompt_Clear();
        Request request(c.request);
        ReportAt(0, request, ACTION_PASS | ACTION_LOG | ACTION_PROMPT, L"邮箱");
        EXPECT_EQ(SentWithoutTime(0), UrlMsg(request.url, c.detail, L"邮箱", 1)) << c.request;
        EXPECT_EQ(Prompts(), std::vector<std::wstring>{L"站点类别[邮箱]，网页地址[" + request.url +
                                                       L"]，" + c.detail + L"，请求被允许"})
            << c.request;
    }
}

TEST_F(AuditTest, ByHomeSiteMergesPagesOfOneHostUnderTheHostsName) {
    InstallPolicy(L"byhomesite", 60);
    Request first(Get("/a.html", "news.example"));
    Request second(Get("/b.html", "news.example"));
    ReportAt(0, first, ACTION_LOG | ACTION_PROMPT);
    ReportAt(10, second, ACTION_LOG | ACTION_PROMPT);
    ASSERT_EQ(StandinComm_SentCount(), 1u) << DumpHostLog();
    EXPECT_EQ(SentWithoutTime(0), UrlMsg(L"news.example", L"", L"新闻", 1));
    // The merged request shows no prompt either.
    ASSERT_EQ(Prompts().size(), 1u);
    EXPECT_EQ(Prompts()[0], L"站点类别[新闻]，网页地址[news.example/a.html]请求被");
    EXPECT_EQ(CountLog(1, "audit", L"url is merged, so don't send it.\r\n"), 1u) << DumpHostLog();
}

TEST_F(AuditTest, WithoutByHomeSiteEachPageIsItsOwnKey) {
    InstallPolicy(L"byurl", 60);
    Request first(Get("/a.html", "news.example"));
    Request second(Get("/b.html", "news.example"));
    ReportAt(0, first, ACTION_LOG);
    ReportAt(10, second, ACTION_LOG);
    ReportAt(20, first, ACTION_LOG);  // merged: seen 20 s ago
    ASSERT_EQ(StandinComm_SentCount(), 2u) << DumpHostLog();
    EXPECT_EQ(SentWithoutTime(0), UrlMsg(L"news.example/a.html", L"", L"新闻", 1));
    EXPECT_EQ(SentWithoutTime(1), UrlMsg(L"news.example/b.html", L"", L"新闻", 1));
    ReportAt(81, first, ACTION_LOG);  // 61 s after its last sighting
    EXPECT_EQ(StandinComm_SentCount(), 3u);
}

TEST_F(AuditTest, BeforeAnyPolicyNothingIsMergedAndTheKeyIsTheFullUrl) {
    Request request(Get("/a.html", "news.example"));
    ReportAt(0, request, ACTION_LOG);
    ReportAt(0, request, ACTION_LOG);
    ASSERT_EQ(StandinComm_SentCount(), 2u);
    EXPECT_EQ(SentWithoutTime(1), UrlMsg(L"news.example/a.html", L"", L"新闻", 1));
}

TEST_F(AuditTest, SwitchedOffPolicyOrAnotherSubjectLeavesTheSettingsInForce) {
    InstallPolicy(L"byhomesite", 60, L"moreinfo", L"注意\r\n");
    InstallPolicy(L"", 0, L"", L"", /*policyOn=*/0);
    Subject other;
    audit.Update(&other);
    Request first(Get("/a", "news.example"));
    Request second(Get("/b", "news.example"));
    ReportAt(0, first, ACTION_LOG | ACTION_PROMPT);
    ReportAt(5, second, ACTION_LOG | ACTION_PROMPT);
    ASSERT_EQ(StandinComm_SentCount(), 1u) << DumpHostLog();
    EXPECT_EQ(SentWithoutTime(0), UrlMsg(L"news.example", L"请求方式:[GET]", L"新闻", 1));
    EXPECT_EQ(Prompts(), std::vector<std::wstring>{
                             L"注意\r\n站点类别[新闻]，网页地址[news.example/a]，请求方式:[GET]，请求被"});

    // A new policy that is on takes over; the keys seen so far stay.
    InstallPolicy(L"byhomesite", 3600);
    ReportAt(100, second, ACTION_LOG);
    EXPECT_EQ(StandinComm_SentCount(), 1u) << "news.example was seen 95 s ago";
}

TEST_F(AuditTest, HostFailuresLoseOnlyTheAuditMessage) {
    struct Case {
        uint32_t fault;
        const wchar_t* errorLine;
        uint32_t sent;
        uint32_t freed;
        std::wstring message;  // when sent
    };
    const Case cases[] = {
        {COMM_FAULT_NO_MESSAGE, L"Create file audit msg failed.\r\n", 0, 0, L""},
        {COMM_FAULT_ZERO_IDS, L"Invalid session ID or object ID.\r\n", 0, 1, L""},
        // The element cannot be added: the message goes without it.
        {COMM_FAULT_BAD_OBJECT, nullptr, 1, 0, L"<commmsg kind=\"6144\"/>"},
    };
    for (const Case& c : cases) {
        StandinComm_Clear();
        StandinPrompt_Clear();
        StandinLog_Clear();
        StandinComm_SetFault(c.fault);
        Request request(Get("/f" + std::to_string(c.fault), "news.example"));
        ReportAt(0, request, ACTION_DROP | ACTION_LOG | ACTION_PROMPT);
        const std::string what = "fault " + std::to_string(c.fault);
        EXPECT_EQ(StandinComm_SentCount(), c.sent) << what;
        EXPECT_EQ(StandinComm_FreedCount(), c.freed) << what;
        EXPECT_EQ(StandinComm_LiveCount(), 0u) << what;
        if (c.sent) {
            EXPECT_EQ(SentWithoutTime(0), c.message) << what;
        }
        if (c.errorLine) {
            EXPECT_EQ(CountLog(2, "audit", c.errorLine), 1u) << what << DumpHostLog();
        }
        const size_t sendLines = CountLog(1, "audit", L"send audit msg, url:" + request.url + L"\r\n");
        EXPECT_EQ(sendLines, c.fault == COMM_FAULT_NO_MESSAGE ? 0u : 1u) << what << DumpHostLog();
        EXPECT_EQ(Prompts().size(), 1u) << what << ": the prompt is shown all the same";
    }
}

namespace {
struct UpdaterArgs {
    QVLPolicy* policy;
    Audit* audit;
    HANDLE stop;
};
DWORD WINAPI KeepUpdating(LPVOID parameter) {
    auto* args = static_cast<UpdaterArgs*>(parameter);
    for (uint32_t round = 0; WaitForSingleObject(args->stop, 0) == WAIT_TIMEOUT; ++round) {
        auto record = std::make_shared<_URL_USER_POLICY>();
        record->policyOn = 1;
        // Long texts, so that a torn copy could not go unnoticed.
        record->logmergetype = round % 2 ? L"byhomesite" + std::wstring(200, L'x') : L"byurl";
        record->promptmsg = round % 2 ? std::wstring(300, L'甲') + L"\r\n" : L"";
        record->logmergetime = round % 2 ? 60 : 0;
        args->policy->InstallUserPolicy(record);
        args->audit->Update(args->policy);
    }
    return 0;
}
}  // namespace

TEST_F(AuditTest, SettingsChangingDuringReportsAreReadWhole) {
    UpdaterArgs args{&policy, &audit, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE updater = CreateThread(nullptr, 0, KeepUpdating, &args, 0, nullptr);
    ASSERT_NE(updater, nullptr);
    Request request(Get("/p", "news.example"));
    for (int i = 0; i < 2000; ++i) ReportAt(i * 100, request, ACTION_LOG | ACTION_PROMPT);
    SetEvent(args.stop);
    WaitForSingleObject(updater, INFINITE);
    CloseHandle(updater);
    CloseHandle(args.stop);

    const std::wstring tail = L"站点类别[新闻]，网页地址[news.example/p]请求被";
    const std::wstring longPrompt = std::wstring(300, L'甲') + L"\r\n" + tail;
    for (const std::wstring& prompt : Prompts())
        ASSERT_TRUE(prompt == tail || prompt == longPrompt) << ToUtf8(prompt.substr(0, 20));
    for (uint32_t i = 0; i < StandinComm_SentCount(); ++i) {
        const std::wstring sent = SentWithoutTime(i);
        ASSERT_TRUE(sent == UrlMsg(L"news.example", L"", L"新闻", 1) ||
                    sent == UrlMsg(L"news.example/p", L"", L"新闻", 1))
            << ToUtf8(sent);
    }
}
