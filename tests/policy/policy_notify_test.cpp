// Each parsed policy is announced to the observers on a notification thread
// of its own (PolicyNotifyThread, as modParsePolicy starts it), and through
// the module each modParsePolicy parses on the caller's thread.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/appmgr.h"
#include "hostpolicy/hostpolicyfeeder.h"
#include "policy/qvlpolicy.h"
#include "support/testsupport.h"

namespace {

// Remembers on which thread it heard of which prompt text.
class RecordingObserver : public Observer {
public:
    int Update(Subject* subject) override {
        auto* policy = static_cast<QVLPolicy*>(subject);
        std::shared_ptr<_URL_USER_POLICY> record;
        {
            AutoLocker guard(&policy->lock);
            record = policy->userPolicy;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        threads.push_back(GetCurrentThreadId());
        prompts.push_back(record ? record->promptmsg : L"<none>");
        return 1;
    }

    std::mutex mutex_;
    std::vector<DWORD> threads;
    std::vector<std::wstring> prompts;
};

std::wstring PolicyWithPrompt(const std::wstring& prompt) {
    return L"<webaccess><policy promptmsg=\"" + prompt +
           L"\" redirect_url_context=\"\" logcontext=\"\" logmergetype=\"\" logmergetime=\"0\">"
           L"<websiterule enable=\"1\" websitetype=\"1\" control=\"drop\" action=\"\"/>"
           L"</policy></webaccess>";
}

}  // namespace

TEST(PolicyNotifyTest, TwoPoliciesInARowAreAnnouncedTwiceOnceOnEachThread) {
    QVLPolicy policy;
    RecordingObserver first, second;
    policy.Attach(&first);
    policy.Attach(&second);
    HostPolicyFeeder feeder;
    std::vector<DWORD> notifyThreads;
    for (const wchar_t* prompt : {L"one", L"two"}) {
        ASSERT_TRUE(feeder.LoadPolicyString(PolicyWithPrompt(prompt)));
        policy.ParsePolicy(1, feeder.document(), feeder.policyInfo(), 0, feeder.hostApi());
        DWORD threadId = 0;
        HANDLE thread = CreateThread(nullptr, 0, PolicyNotifyThread, &policy, 0, &threadId);
        ASSERT_NE(thread, nullptr);
        ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
        CloseHandle(thread);
        notifyThreads.push_back(threadId);
    }
    ASSERT_NE(notifyThreads[0], notifyThreads[1]);
    for (RecordingObserver* observer : {&first, &second}) {
        EXPECT_EQ(observer->threads, notifyThreads) << "one update per policy, on its thread";
        EXPECT_EQ(observer->prompts, (std::vector<std::wstring>{L"one\r\n", L"two\r\n"}));
    }
}

TEST(PolicyNotifyTest, AnObserverThatThrowsKeepsNoLaterObserverFromThePolicy) {
    struct Throwing : Observer {
        int Update(Subject*) override { throw std::runtime_error("observer failed"); }
    } throwing;
    QVLPolicy policy;
    RecordingObserver before, after;
    policy.Attach(&before);
    policy.Attach(&throwing);
    policy.Attach(&after);
    policy.InstallUserPolicy(std::make_shared<_URL_USER_POLICY>());
    testsupport::ClearHostLog();

    policy.NotifyObservers();
    policy.Notify();  // the Subject's own call behaves the same

    for (RecordingObserver* observer : {&before, &after})
        EXPECT_EQ(observer->prompts, (std::vector<std::wstring>{L"", L""}));
    EXPECT_EQ(testsupport::CountLog(
                  2, "qvlpolicy",
                  L"exception in policy observer: observer failed, the call is abandoned.\r\n"),
              2u)
        << testsupport::DumpHostLog();
}
