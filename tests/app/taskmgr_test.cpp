// The periodic tasks: registered once, at the first policy that is on, and run
// again and again by the scheduler until they are unregistered.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <WqTask/wqtask_control.h>

#include "app/appmgr.h"
#include "app/taskmgr.h"
#include "policy/qvlpolicy.h"
#include "support/testsupport.h"
#include "traffic/msgmgr.h"
#include "urllib/urllibcontext.h"

using testsupport::CountLog;
using testsupport::DumpHostLog;

namespace {

std::atomic<int> g_checkMemoryRuns{0};
std::atomic<int> g_saveCacheRuns{0};
std::atomic<void*> g_checkMemoryContext{nullptr};
std::atomic<void*> g_saveCacheContext{nullptr};

int CheckMemoryProbe(void* context) {
    g_checkMemoryContext = context;
    ++g_checkMemoryRuns;
    return 1;
}

int SaveCacheProbe(void* context) {
    g_saveCacheContext = context;
    ++g_saveCacheRuns;
    return 1;
}

// Stand-ins for the two contexts: only their addresses travel.
UrlLibContext* const kUrlLib = reinterpret_cast<UrlLibContext*>(0x1000);
MsgMgr* const kMsgMgr = reinterpret_cast<MsgMgr*>(0x2000);

const wchar_t kCheckMemoryFailed[] = L"register check memory task failed.\r\n\r\n";
const wchar_t kSaveCacheFailed[] = L"register save cache to file task failed.\r\n\r\n";

std::vector<StandinTaskInfo> Registered() {
    std::vector<StandinTaskInfo> tasks;
    StandinTaskInfo info;
    for (uint32_t i = 0; StandinTask_GetRegistered(i, &info); ++i) tasks.push_back(info);
    return tasks;
}

class TaskMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        StandinTask_Reset();
        testsupport::ClearHostLog();
        g_checkMemoryRuns = 0;
        g_saveCacheRuns = 0;
        taskMgr = std::make_unique<CTaskMgr>(&policy, TaskWork{CheckMemoryProbe, kMsgMgr},
                                             TaskWork{SaveCacheProbe, kUrlLib});
        policy.Attach(taskMgr.get());
    }
    void TearDown() override {
        policy.Detach(taskMgr.get());
        taskMgr.reset();
        StandinTask_Reset();
    }

    // Installs a policy that is on or off and tells the observers.
    void NotifyPolicy(uint32_t on) {
        auto record = std::make_shared<_URL_USER_POLICY>();
        record->policyOn = on;
        policy.InstallUserPolicy(record);
        policy.Notify();
    }

    QVLPolicy policy;
    std::unique_ptr<CTaskMgr> taskMgr;
};

}  // namespace

TEST_F(TaskMgrTest, RegistersBothTasksAtTheFirstPolicyThatIsOn) {
    policy.Notify();  // no policy in force yet: off
    NotifyPolicy(0);
    Subject other;
    EXPECT_EQ(taskMgr->Update(&other), 0);  // not the policy: ignored
    EXPECT_EQ(StandinTask_RegisterCallCount(), 0u);
    EXPECT_EQ(taskMgr->tasksRegistered, 0u);

    NotifyPolicy(1);
    EXPECT_EQ(taskMgr->tasksRegistered, 1u);
    std::vector<StandinTaskInfo> tasks = Registered();
    ASSERT_EQ(tasks.size(), 2u);

    const StandinTaskInfo& check = tasks[0];
    EXPECT_EQ(check.id, taskMgr->checkMemoryTaskId);
    EXPECT_EQ(check.callback, reinterpret_cast<void*>(CheckMemoryProbe));
    EXPECT_EQ(check.context, kMsgMgr);
    EXPECT_STREQ(check.source, "taskmgr");
    EXPECT_EQ(check.schedule.v0, 5);
    EXPECT_EQ(check.schedule.v8, 60);
    EXPECT_EQ(check.schedule.v16, 0);
    EXPECT_EQ(check.schedule.v24, 0);
    EXPECT_EQ(check.schedule.v32, 0u);
    EXPECT_EQ(check.schedule.v36, 0u);

    const StandinTaskInfo& save = tasks[1];
    EXPECT_EQ(save.id, taskMgr->saveCacheTaskId);
    EXPECT_EQ(save.callback, reinterpret_cast<void*>(SaveCacheProbe));
    EXPECT_EQ(save.context, kUrlLib);
    EXPECT_STREQ(save.source, "taskmgr");
    EXPECT_EQ(save.schedule.v0, 60);
    EXPECT_EQ(save.schedule.v8, 300);
    EXPECT_EQ(save.schedule.v16, 0);
    EXPECT_EQ(save.schedule.v24, 0);
    EXPECT_EQ(save.schedule.v32, 1u);
    EXPECT_EQ(save.schedule.v36, 0u);
    EXPECT_NE(check.id, save.id);
    EXPECT_TRUE(testsupport::HostLog().empty()) << DumpHostLog();
}

TEST_F(TaskMgrTest, OnOffOnRegistersOnceAndOffRemovesNothing) {
    NotifyPolicy(1);
    const uint32_t checkId = taskMgr->checkMemoryTaskId, saveId = taskMgr->saveCacheTaskId;
    NotifyPolicy(0);
    NotifyPolicy(1);
    EXPECT_EQ(StandinTask_RegisterCallCount(), 2u);
    EXPECT_EQ(StandinTask_RegisteredCount(), 2u);
    EXPECT_EQ(taskMgr->checkMemoryTaskId, checkId);
    EXPECT_EQ(taskMgr->saveCacheTaskId, saveId);
}

TEST_F(TaskMgrTest, RefusedMemoryCheckIsLoggedAndRetriedAtTheNextPolicyThatIsOn) {
    StandinTask_RefuseNext(1);
    NotifyPolicy(1);
    EXPECT_EQ(CountLog(1, "taskmgr", kCheckMemoryFailed), 1u) << DumpHostLog();
    EXPECT_EQ(StandinTask_RegisterCallCount(), 1u) << "the cache save must not be attempted";
    EXPECT_EQ(StandinTask_RegisteredCount(), 0u);
    EXPECT_EQ(taskMgr->tasksRegistered, 0u);

    NotifyPolicy(0);
    EXPECT_EQ(StandinTask_RegisterCallCount(), 1u);

    NotifyPolicy(1);
    EXPECT_EQ(taskMgr->tasksRegistered, 1u);
    EXPECT_EQ(StandinTask_RegisteredCount(), 2u);
    EXPECT_EQ(CountLog(1, "taskmgr", kCheckMemoryFailed), 1u) << DumpHostLog();
}

// The memory check that did register keeps running while the cache save is
// retried: no second memory check beside it.
TEST_F(TaskMgrTest, RefusedCacheSaveIsRetriedWithoutASecondMemoryCheck) {
    StandinTask_RefuseFirstDelay(60);  // the cache save's schedule
    NotifyPolicy(1);
    EXPECT_EQ(CountLog(1, "taskmgr", kSaveCacheFailed), 1u) << DumpHostLog();
    EXPECT_EQ(taskMgr->tasksRegistered, 0u);
    const uint32_t checkId = taskMgr->checkMemoryTaskId;
    EXPECT_NE(checkId, 0u);

    NotifyPolicy(1);
    EXPECT_EQ(CountLog(1, "taskmgr", kSaveCacheFailed), 2u) << DumpHostLog();
    EXPECT_EQ(StandinTask_RegisteredCount(), 1u);

    StandinTask_RefuseFirstDelay(-1);
    NotifyPolicy(1);
    EXPECT_EQ(taskMgr->tasksRegistered, 1u);
    EXPECT_EQ(taskMgr->checkMemoryTaskId, checkId);
    std::vector<StandinTaskInfo> tasks = Registered();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].schedule.v0, 5);
    EXPECT_EQ(tasks[1].schedule.v0, 60);
    EXPECT_EQ(CountLog(1, "taskmgr", kCheckMemoryFailed), 0u) << DumpHostLog();
}

TEST_F(TaskMgrTest, NotificationsAtTheSameTimeRegisterOnce) {
    auto record = std::make_shared<_URL_USER_POLICY>();
    record->policyOn = 1;
    policy.InstallUserPolicy(record);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([this] { policy.Notify(); });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(StandinTask_RegisterCallCount(), 2u);
    EXPECT_EQ(StandinTask_RegisteredCount(), 2u);
}

TEST_F(TaskMgrTest, SchedulerRunsBothTasksAgainAndAgainUntilUnregistered) {
    StandinTask_SetTimeScale(0.001);  // 60 s becomes 60 ms
    NotifyPolicy(1);
    testsupport::WaitUntil([] { return g_checkMemoryRuns >= 3 && g_saveCacheRuns >= 2; });
    EXPECT_GE(g_checkMemoryRuns.load(), 3);
    EXPECT_GE(g_saveCacheRuns.load(), 2);
    EXPECT_EQ(g_checkMemoryContext.load(), kMsgMgr);
    EXPECT_EQ(g_saveCacheContext.load(), kUrlLib);

    const int checkBefore = g_checkMemoryRuns, saveBefore = g_saveCacheRuns;
    EXPECT_EQ(StandinTask_RunAllNow(), 2u);
    EXPECT_GT(g_checkMemoryRuns.load(), checkBefore);
    EXPECT_GT(g_saveCacheRuns.load(), saveBefore);

    policy.Detach(taskMgr.get());
    taskMgr.reset();  // the destructor unregisters both
    EXPECT_EQ(StandinTask_RegisteredCount(), 0u);
    const int checkAfter = g_checkMemoryRuns, saveAfter = g_saveCacheRuns;
    Sleep(400);  // several periods of both tasks
    EXPECT_EQ(g_checkMemoryRuns.load(), checkAfter);
    EXPECT_EQ(g_saveCacheRuns.load(), saveAfter);
}

TEST_F(TaskMgrTest, ApplicationsTaskWorkSchedulesTheMessageManagerAndTheLibrary) {
    StandinTask_SetTimeScale(1000);  // the fake contexts must never be run
    CTaskMgr real(&policy, MemoryCheckWork(kMsgMgr), CacheSaveWork(kUrlLib));
    policy.Attach(&real);
    NotifyPolicy(1);
    policy.Detach(&real);
    std::vector<StandinTaskInfo> tasks = Registered();
    ASSERT_EQ(tasks.size(), 4u);  // the fixture's two, then these two
    EXPECT_EQ(tasks[2].callback, reinterpret_cast<void*>(&MsgMgr::CheckMemory));
    EXPECT_EQ(tasks[2].context, kMsgMgr);
    EXPECT_EQ(tasks[3].callback, reinterpret_cast<void*>(&UrlLibContext::SaveCacheTask));
    EXPECT_EQ(tasks[3].context, kUrlLib);
}
