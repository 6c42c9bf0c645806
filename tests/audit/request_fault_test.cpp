// A request whose reporting throws is dropped at the worker's barrier: the
// failure is logged, its block goes back to the pool and the next request is
// handled as usual.
#include <gtest/gtest.h>

#include <windows.h>

#include <WqCommunity/wqcommunity_control.h>
#include <WqLogger/wqlogger_control.h>
#include <WqNetService/wqnetservice_control.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "host/hostlibs.h"
#include "host/netservice.h"
#include "policy/qvlpolicy.h"
#include "support/testsupport.h"
#include "traffic/msgmgr.h"

using testsupport::CountLog;
using testsupport::DumpHostLog;
using testsupport::ToUtf8;
using testsupport::WaitUntil;

namespace {

// The merge strategy's clock runs in every logged request's path, on the
// worker, with the request's block in the handler's hands.
std::atomic<int> g_allocationFailures{0};
int64_t ClockOutOfMemory() {
    if (g_allocationFailures.fetch_sub(1) > 0) throw std::bad_alloc();
    return SteadySeconds();
}

// A whole request in one request-text message, to be logged.
std::vector<unsigned char> LoggedRequest(const std::string& host, const std::string& path) {
    const std::string text = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    std::vector<unsigned char> message(DRIVER_MSG_BYTES, 0);
    const uint32_t type = MSG_HTTP_DATA;
    const uint32_t dataLen = static_cast<uint32_t>(text.size());
    memcpy(&message[0], &type, 4);
    message[4] = ACTION_PASS | ACTION_LOG;
    memcpy(&message[8], text.data(), text.size());
    memcpy(&message[308], &dataLen, 4);
    message[312] = 1;  // last fragment
    message[313] = 1;  // first fragment
    return message;
}

}  // namespace

TEST(RequestFaultTest, BadAllocInARequestIsLoggedAndTheNextRequestIsHandled) {
    StandinLog_Clear();
    StandinComm_Clear();
    LoadHostModule(NETSERVICE_FILE);
    // Made like the module makes them: never destroyed, as the worker runs on.
    Audit* audit = new Audit(nullptr);
    ASSERT_EQ(audit->InitMergeStrategy(), 1);
    audit->SetClocksForTest({&UtcSeconds, &ClockOutOfMemory});
    MsgMgr* manager = new MsgMgr(nullptr, nullptr, audit);
    ASSERT_EQ(manager->Start(), 1) << DumpHostLog();

    g_allocationFailures = 1;
    ASSERT_EQ(StandinNet_Deliver(MSG_HTTP_DATA, LoggedRequest("a.example", "/first").data()), 1u);
    ASSERT_EQ(StandinNet_Deliver(MSG_HTTP_DATA, LoggedRequest("b.example", "/second").data()), 1u);

    ASSERT_TRUE(WaitUntil([] { return StandinComm_SentCount() >= 1; })) << DumpHostLog();
    const std::wstring sent = StandinComm_Sent(0);
    EXPECT_NE(sent.find(L"url=\"b.example/second\""), std::wstring::npos) << ToUtf8(sent);
    EXPECT_EQ(CountLog(LOG_ERROR, "msgmgr",
                       L"exception in msgmgr worker: std::bad_alloc, the call is abandoned.\r\n"),
              1u)
        << DumpHostLog();
    EXPECT_TRUE(WaitUntil([&] { return manager->GetPool().InUseCount() == 0; }))
        << "the dropped request's block went back to the pool";
    // The failed request was not half reported: its key was never recorded, so
    // it is reported when it comes again.
    EXPECT_EQ(audit->MergeEntryCountForTest(), 1u);
    ASSERT_EQ(StandinNet_Deliver(MSG_HTTP_DATA, LoggedRequest("a.example", "/first").data()), 1u);
    ASSERT_TRUE(WaitUntil([] { return StandinComm_SentCount() >= 2; })) << DumpHostLog();
    EXPECT_NE(std::wstring(StandinComm_Sent(1)).find(L"url=\"a.example/first\""),
              std::wstring::npos);
    EXPECT_EQ(StandinComm_SentCount(), 2u);
}
