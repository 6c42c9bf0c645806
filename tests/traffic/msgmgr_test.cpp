// The driver message queue and its worker, driven through the packet service's
// real callback registration.
#include <gtest/gtest.h>

#include <windows.h>

#include <WqCommon/wqcommon_control.h>
#include <WqLogger/wqlogger_control.h>
#include <WqNetService/wqnetservice_control.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/hostlibs.h"
#include "host/netservice.h"
#include "support/testsupport.h"
#include "traffic/msgmgr.h"

using testsupport::CommonCalls;
using testsupport::CountLog;
using testsupport::DumpHostLog;
using testsupport::HostLog;
using testsupport::WaitUntil;

namespace {

// The blocks the worker takes out, in the order it takes them. Optionally holds
// the worker inside the first block until released, to stall the queue.
class Journal {
public:
    void Record(const DriverMsg& block) {
        if (stallFirst && !stalled) {
            stalled = true;
            SetEvent(entered);
            WaitForSingleObject(release, INFINITE);
        }
        std::lock_guard<std::mutex> guard(mutex);
        blocks.push_back(block);
        changed.notify_all();
    }
    bool WaitForCount(size_t count, DWORD timeoutMs = 20000) {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                [&] { return blocks.size() >= count; });
    }
    std::vector<DriverMsg> Blocks() {
        std::lock_guard<std::mutex> guard(mutex);
        return blocks;
    }

    bool stallFirst = false;
    bool stalled = false;  // worker thread only
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DriverMsg> blocks;
};

// A driver message of `type` whose data start with the sequence number `seq`:
// a whole request in one message, so that its handler gives the block back at
// once.
std::vector<unsigned char> Message(uint32_t type, uint32_t seq) {
    std::vector<unsigned char> bytes(DRIVER_MSG_BYTES, 0);
    memcpy(&bytes[0], &type, 4);
    bytes[4] = 0x01;  // ACTION_PASS
    memcpy(&bytes[8], &seq, 4);
    const uint32_t dataLen = 4;
    memcpy(&bytes[308], &dataLen, 4);
    bytes[312] = 1;  // last fragment
    bytes[313] = 1;  // first fragment
    return bytes;
}

// Lines of the queue itself: what the handlers log about each request (its
// look-up, or that it holds no URL) is not the queue's concern here.
size_t QueueLogLines() {
    size_t count = 0;
    for (const testsupport::LogLine& line : HostLog()) {
        if (line.source != "msgmgr") continue;
        if (line.text.rfind(L"\u8981\u67e5\u8be2", 0) == 0) continue;  // 要查询的URL信息
        if (line.text.rfind(L"\u5904\u7406\u7528\u65f6", 0) == 0) continue;  // 处理用时
        ++count;
    }
    return count;
}

uint32_t SeqOf(const DriverMsg& block) {
    uint32_t seq;
    memcpy(&seq, block.data, 4);
    return seq;
}

class MsgMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        StandinLog_Clear();
        // As the application manager does: the packet service is loaded first.
        LoadHostModule(NETSERVICE_FILE);
    }

    // Made like the module makes it: never destroyed, as its worker runs on.
    MsgMgr* NewStartedManager() {
        MsgMgr* manager = new MsgMgr(nullptr, nullptr, nullptr);
        manager->dispatchObserverForTest = [j = journal](const DriverMsg& b) { j->Record(b); };
        EXPECT_EQ(manager->Start(), 1) << DumpHostLog();
        return manager;
    }

    Journal* journal = new Journal();  // outlives the test, as the worker may
};

}  // namespace

TEST_F(MsgMgrTest, StartRegistersTheCallbackForFiveSixSevenAndStartsTheWorker) {
    StandinCommon_ClearCalls();
    MsgMgr* manager = NewStartedManager();
    ASSERT_EQ(StandinNet_RegistrationCount(), 3u);
    EXPECT_EQ(StandinNet_RegisteredType(0), MSG_HTTP_PACKET);
    EXPECT_EQ(StandinNet_RegisteredType(1), MSG_URL_QUERY);
    EXPECT_EQ(StandinNet_RegisteredType(2), MSG_HTTP_DATA);
    size_t threads = 0;
    for (const std::wstring& call : CommonCalls())
        if (call.rfind(L"StartThread(msgmgr:", 0) == 0) ++threads;
    EXPECT_EQ(threads, 1u);
    EXPECT_EQ(manager->GetPool().reuseDelay, 1);
    EXPECT_EQ(manager->GetPool().idleRelease, 60);
    EXPECT_EQ(QueueLogLines(), 0u) << DumpHostLog();

    // A message of each registered type reaches the worker and its block
    // goes back to the pool.
    for (uint32_t type : {MSG_HTTP_PACKET, MSG_URL_QUERY, MSG_HTTP_DATA})
        EXPECT_EQ(StandinNet_Deliver(type, Message(type, type).data()), 1u);
    ASSERT_TRUE(journal->WaitForCount(3));
    EXPECT_TRUE(WaitUntil([&] { return manager->GetPool().InUseCount() == 0; }));
}

TEST_F(MsgMgrTest, MissingRegistrationExportIsNotCalled) {
    StandinCommon_HideExport(NETSERVICE_FILE, "WqRegisterNdisMsgCallBackFn", 1);
    NewStartedManager();
    EXPECT_EQ(StandinNet_RegistrationCount(), 0u);
    for (uint32_t type : {5u, 6u, 7u}) {
        wchar_t expected[128];
        swprintf(expected, 128,
                 L"WqRegisterNdisMsgCallBackFn not found, msg type %u not registered.\r\n", type);
        EXPECT_EQ(CountLog(2, "msgmgr", expected), 1u) << DumpHostLog();
    }
}

TEST_F(MsgMgrTest, BlockHoldsTheDriversBytesThenZeroThenTheArrivalTime) {
    NewStartedManager();
    // The driver's buffer goes on after the message; none of it may show.
    std::vector<unsigned char> buffer(400, 0xAB);
    for (size_t i = 0; i < DRIVER_MSG_BYTES; ++i) buffer[i] = static_cast<unsigned char>(i * 7);
    const uint32_t type = MSG_HTTP_DATA;
    memcpy(&buffer[0], &type, 4);
    const int64_t before = _time64(nullptr);
    // The packet service's own path, with its buffer as it stands.
    MsgMgr::DriverMsgCallback(MSG_HTTP_DATA, nullptr, buffer.data());  // ignored
    StandinNet_Deliver(MSG_HTTP_DATA, buffer.data());
    const int64_t after = _time64(nullptr);
    ASSERT_TRUE(journal->WaitForCount(1));
    std::vector<DriverMsg> blocks = journal->Blocks();
    ASSERT_EQ(blocks.size(), 1u) << "the null-context call must not queue anything";
    const auto* bytes = reinterpret_cast<const unsigned char*>(&blocks[0]);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + DRIVER_MSG_BYTES),
              std::vector<unsigned char>(buffer.begin(), buffer.begin() + DRIVER_MSG_BYTES));
    EXPECT_EQ(blocks[0].zero, 0u);
    EXPECT_GE(blocks[0].arrivalTime, before);
    EXPECT_LE(blocks[0].arrivalTime, after);
}

TEST_F(MsgMgrTest, FourBytesAfterTheMessageAreZeroWhateverFollowsIt) {
    MsgMgr* manager = NewStartedManager();
    std::vector<unsigned char> buffer(DRIVER_MSG_BYTES + 12, 0xCD);
    const uint32_t type = MSG_HTTP_PACKET;
    memcpy(&buffer[0], &type, 4);
    MsgMgr::DriverMsgCallback(MSG_HTTP_PACKET, manager, buffer.data());
    ASSERT_TRUE(journal->WaitForCount(1));
    const DriverMsg block = journal->Blocks()[0];
    EXPECT_EQ(block.zero, 0u);
    EXPECT_EQ(block.dataLen, 0xCDCDCDCDu) << "the driver's own bytes are kept as they are";
}

TEST_F(MsgMgrTest, WorkerDispatchesOnTheMessagesOwnTypeNotTheCallbacksArgument) {
    MsgMgr* manager = NewStartedManager();
    // Registered as type 6, but the message says 8: rejected by its own type.
    StandinNet_Deliver(MSG_URL_QUERY, Message(8, 1).data());
    // Registered as type 5, the message says 6: taken as a URL query.
    StandinNet_Deliver(MSG_HTTP_PACKET, Message(MSG_URL_QUERY, 2).data());
    ASSERT_TRUE(journal->WaitForCount(2));
    ASSERT_TRUE(WaitUntil([&] { return manager->GetPool().InUseCount() == 0; }));
    EXPECT_GE(manager->GetPool().FreeCount(), 1u) << "the blocks are back in the pool";
    EXPECT_EQ(CountLog(2, "msgmgr", L"unexcept msg type:8.\r\n"), 1u) << DumpHostLog();
    EXPECT_EQ(QueueLogLines(), 1u) << DumpHostLog();
    std::vector<DriverMsg> blocks = journal->Blocks();
    EXPECT_EQ(blocks[0].type, 8u);
    EXPECT_EQ(blocks[1].type, MSG_URL_QUERY);
}

TEST_F(MsgMgrTest, NullContextDoesNothing) {
    MsgMgr* manager = NewStartedManager();
    std::vector<unsigned char> message = Message(MSG_HTTP_DATA, 1);
    MsgMgr::DriverMsgCallback(MSG_HTTP_DATA, nullptr, message.data());
    // A real message after it is the first and only one the worker sees.
    StandinNet_Deliver(MSG_HTTP_DATA, Message(MSG_HTTP_DATA, 2).data());
    ASSERT_TRUE(journal->WaitForCount(1));
    Sleep(100);
    ASSERT_EQ(journal->Blocks().size(), 1u);
    EXPECT_EQ(SeqOf(journal->Blocks()[0]), 2u);
    EXPECT_TRUE(WaitUntil([&] { return manager->GetPool().InUseCount() == 0; }));
    EXPECT_EQ(manager->GetPool().FreeCount(), 1u) << "only one block was ever taken";
    EXPECT_EQ(QueueLogLines(), 0u) << DumpHostLog();
}

namespace {
struct PendingDelivery {
    std::vector<unsigned char> message;
};
DWORD WINAPI DeliverOne(LPVOID parameter) {
    auto* pending = static_cast<PendingDelivery*>(parameter);
    StandinNet_Deliver(MSG_HTTP_DATA, pending->message.data());
    return 0;
}
}  // namespace

TEST_F(MsgMgrTest, FullQueueBlocksTheProducerUntilTheWorkerTakesOne) {
    journal->stallFirst = true;
    MsgMgr* manager = NewStartedManager();
    // The worker takes message 0 out and is held inside it.
    StandinNet_Deliver(MSG_HTTP_DATA, Message(MSG_HTTP_DATA, 0).data());
    ASSERT_EQ(WaitForSingleObject(journal->entered, 10000), WAIT_OBJECT_0);

    // 5000 places: all accepted while the worker is stalled.
    std::vector<unsigned char> burst;
    for (uint32_t seq = 1; seq <= 5000; ++seq) {
        std::vector<unsigned char> m = Message(MSG_HTTP_DATA, seq);
        burst.insert(burst.end(), m.begin(), m.end());
    }
    EXPECT_EQ(StandinNet_DeliverFromThreads(MSG_HTTP_DATA, burst.data(), 5000, 1), 5000u);

    // The next one must wait for a free place.
    PendingDelivery pending{Message(MSG_HTTP_DATA, 5001)};
    HANDLE producer = CreateThread(nullptr, 0, DeliverOne, &pending, 0, nullptr);
    ASSERT_NE(producer, nullptr);
    EXPECT_EQ(WaitForSingleObject(producer, 500), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the 5001st queued message was accepted past the bound";

    SetEvent(journal->release);
    EXPECT_EQ(WaitForSingleObject(producer, 20000), WAIT_OBJECT_0);
    CloseHandle(producer);

    ASSERT_TRUE(journal->WaitForCount(5002));
    std::vector<DriverMsg> blocks = journal->Blocks();
    for (uint32_t i = 0; i < blocks.size(); ++i)
        ASSERT_EQ(SeqOf(blocks[i]), i) << "handled out of arrival order at " << i;
    EXPECT_TRUE(WaitUntil([&] { return manager->GetPool().InUseCount() == 0; }));
    EXPECT_EQ(QueueLogLines(), 0u) << DumpHostLog();
}

TEST_F(MsgMgrTest, EachProducersMessagesAreHandledInTheOrderItDeliveredThem) {
    MsgMgr* manager = NewStartedManager();
    const uint32_t count = 2000, threads = 4;
    std::vector<unsigned char> all;
    for (uint32_t seq = 0; seq < count; ++seq) {
        std::vector<unsigned char> m = Message(seq % 2 ? MSG_HTTP_DATA : MSG_URL_QUERY, seq);
        all.insert(all.end(), m.begin(), m.end());
    }
    // Thread t delivers the t-th consecutive quarter.
    EXPECT_EQ(StandinNet_DeliverFromThreads(MSG_HTTP_DATA, all.data(), count, threads), count);
    ASSERT_TRUE(journal->WaitForCount(count));

    std::vector<DriverMsg> blocks = journal->Blocks();
    ASSERT_EQ(blocks.size(), count);
    std::vector<int> seen(count, 0);
    std::vector<int64_t> lastOfShare(threads, -1);
    for (const DriverMsg& block : blocks) {
        const uint32_t seq = SeqOf(block);
        ASSERT_LT(seq, count);
        ++seen[seq];
        const uint32_t share = seq / (count / threads);
        EXPECT_GT(int64_t{seq}, lastOfShare[share]) << "producer " << share << " reordered";
        lastOfShare[share] = seq;
    }
    for (uint32_t seq = 0; seq < count; ++seq) EXPECT_EQ(seen[seq], 1) << "message " << seq;
    EXPECT_TRUE(WaitUntil([&] { return manager->GetPool().InUseCount() == 0; }));
}

TEST_F(MsgMgrTest, MessageBeforeTheQueueExistsIsDroppedAndItsBlockReturned) {
    MsgMgr* manager = new MsgMgr(nullptr, nullptr, nullptr);  // not started
    manager->OnDriverMsg(MSG_HTTP_DATA, Message(MSG_HTTP_DATA, 1).data());
    std::vector<testsupport::LogLine> lines = HostLog();
    ASSERT_EQ(lines.size(), 1u) << DumpHostLog();
    EXPECT_EQ(lines[0].level, 1u);
    EXPECT_EQ(lines[0].source, "msgmgr");
    EXPECT_EQ(lines[0].text.rfind(L"WaitForMultipleObjects failed, error code: ", 0), 0u)
        << DumpHostLog();
    EXPECT_EQ(lines[0].text.substr(lines[0].text.size() - 3), L".\r\n");
    EXPECT_EQ(manager->GetPool().InUseCount(), 0u);
    EXPECT_EQ(manager->GetPool().FreeCount(), 1u);
}

TEST_F(MsgMgrTest, MessageWithoutABlockOrWithoutDataIsLostWithALogLine) {
    journal->stallFirst = true;
    MsgMgr* manager = new MsgMgr(nullptr, nullptr, nullptr);
    manager->dispatchObserverForTest = [j = journal](const DriverMsg& b) { j->Record(b); };
    manager->GetPool().maxCount = 1;
    ASSERT_EQ(manager->Start(), 1);
    StandinNet_Deliver(MSG_HTTP_DATA, Message(MSG_HTTP_DATA, 0).data());
    ASSERT_EQ(WaitForSingleObject(journal->entered, 10000), WAIT_OBJECT_0);

    // The only block is in the worker's hands.
    StandinNet_Deliver(MSG_HTTP_DATA, Message(MSG_HTTP_DATA, 1).data());
    MsgMgr::DriverMsgCallback(MSG_HTTP_DATA, manager, nullptr);
    EXPECT_EQ(CountLog(2, "msgmgr", L"The pointer is null.\r\n"), 2u) << DumpHostLog();

    SetEvent(journal->release);
    ASSERT_TRUE(WaitUntil([&] { return manager->GetPool().FreeCount() == 1; }));
    Sleep(100);
    ASSERT_EQ(journal->Blocks().size(), 1u) << "only message 0 was queued";
    EXPECT_EQ(SeqOf(journal->Blocks()[0]), 0u);
}

namespace {
std::atomic<int64_t> g_poolNow{1700000000};
int64_t PoolNow() { return g_poolNow.load(); }
}  // namespace

TEST_F(MsgMgrTest, CheckMemoryReleasesBlocksIdleForSixtySeconds) {
    EXPECT_EQ(MsgMgr::CheckMemory(nullptr), 1);

    journal->stallFirst = true;
    MsgMgr* manager = new MsgMgr(nullptr, nullptr, nullptr);
    manager->GetPool().clocks = {&UtcSeconds, &PoolNow};
    manager->dispatchObserverForTest = [j = journal](const DriverMsg& b) { j->Record(b); };
    ASSERT_EQ(manager->Start(), 1);
    // Three blocks at once: the worker holds the first while two wait.
    for (uint32_t seq = 0; seq < 3; ++seq)
        StandinNet_Deliver(MSG_HTTP_DATA, Message(MSG_HTTP_DATA, seq).data());
    ASSERT_EQ(WaitForSingleObject(journal->entered, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(manager->GetPool().InUseCount(), 3u);
    SetEvent(journal->release);
    ASSERT_TRUE(journal->WaitForCount(3));
    ASSERT_TRUE(WaitUntil([&] { return manager->GetPool().FreeCount() == 3; }));

    g_poolNow += 59;
    EXPECT_EQ(MsgMgr::CheckMemory(manager), 0);
    EXPECT_EQ(manager->GetPool().FreeCount(), 3u);
    g_poolNow += 1;
    EXPECT_EQ(MsgMgr::CheckMemory(manager), 0);
    EXPECT_EQ(manager->GetPool().FreeCount(), 0u);
    EXPECT_EQ(manager->GetPool().InUseCount(), 0u);
}

namespace {
// A wall clock set back an hour between any two reads, and a steady clock that
// stands still: only the wall clock could give a look-up a duration.
std::atomic<int64_t> g_wallNow{1700000000};
int64_t WallSetBackAtEveryRead() { return g_wallNow.fetch_sub(3600); }
int64_t SteadyStill() { return 5000; }
}  // namespace

TEST_F(MsgMgrTest, LookUpsAreTimedOnTheSteadyClockAndArrivalOnTheWallClock) {
    MsgMgr* manager = new MsgMgr(nullptr, nullptr, nullptr);
    manager->SetClocksForTest({&WallSetBackAtEveryRead, &SteadyStill});
    manager->dispatchObserverForTest = [j = journal](const DriverMsg& b) { j->Record(b); };
    ASSERT_EQ(manager->Start(), 1);
    StandinNet_Deliver(MSG_URL_QUERY, Message(MSG_URL_QUERY, 1).data());
    ASSERT_TRUE(journal->WaitForCount(1));
    ASSERT_TRUE(WaitUntil([&] { return manager->GetPool().InUseCount() == 0; }));
    // 处理用时:0秒: not the wrapped value of minus an hour.
    EXPECT_EQ(CountLog(1, "msgmgr", L"\u5904\u7406\u7528\u65f6:0\u79d2\r\n"), 1u)
        << DumpHostLog();
    // The arrival time is sent with the block: the wall clock's, read once.
    EXPECT_EQ(journal->Blocks()[0].arrivalTime, 1700000000);
    EXPECT_EQ(g_wallNow.load(), 1700000000 - 3600);
}
