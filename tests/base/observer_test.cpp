// Change notification and the re-entrant lock.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>

#include "base/observer.h"
#include "support/testsupport.h"

namespace {

// Records, in one shared journal, which observer heard which subject.
struct JournalObserver : Observer {
    JournalObserver(std::vector<std::pair<int, Subject*>>* journal, int id)
        : journal(journal), id(id) {}
    int Update(Subject* subject) override {
        journal->push_back({id, subject});
        return 1;
    }
    std::vector<std::pair<int, Subject*>>* journal;
    int id;
};

struct CountingLocker : Locker {
    void Lock() override { ++locks; }
    void Unlock() override { ++unlocks; }
    int locks = 0;
    int unlocks = 0;
};

}  // namespace

TEST(SubjectTest, NotifiesInAttachmentOrderWithItself) {
    std::vector<std::pair<int, Subject*>> journal;
    JournalObserver first(&journal, 1), second(&journal, 2);
    Subject subject;
    subject.Notify();  // no observers: nothing happens
    EXPECT_TRUE(journal.empty());

    subject.Attach(&second);
    subject.Attach(&first);
    subject.Notify();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0], std::make_pair(2, &subject));
    EXPECT_EQ(journal[1], std::make_pair(1, &subject));
}

TEST(SubjectTest, TwiceAttachedIsCalledTwiceAndDetachRemovesFirstEntryOnly) {
    std::vector<std::pair<int, Subject*>> journal;
    JournalObserver a(&journal, 1), b(&journal, 2);
    Subject subject;
    subject.Attach(&a);
    subject.Attach(&b);
    subject.Attach(&a);
    subject.Notify();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].first, 1);
    EXPECT_EQ(journal[1].first, 2);
    EXPECT_EQ(journal[2].first, 1);

    journal.clear();
    subject.Detach(&a);
    subject.Notify();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].first, 2);
    EXPECT_EQ(journal[1].first, 1);

    JournalObserver never(&journal, 3);
    subject.Detach(&never);  // not in the list: nothing changes
    journal.clear();
    subject.Notify();
    EXPECT_EQ(journal.size(), 2u);
}

TEST(AutoLockerTest, LocksForItsScopeAndIgnoresNull) {
    CountingLocker locker;
    {
        AutoLocker guard(&locker);
        EXPECT_EQ(locker.locks, 1);
        EXPECT_EQ(locker.unlocks, 0);
    }
    EXPECT_EQ(locker.unlocks, 1);
    { AutoLocker guard(nullptr); }  // must neither crash nor touch anything
    EXPECT_EQ(locker.locks, 1);
}

namespace {
struct TryLockArgs {
    LocalMutex* mutex;
    std::atomic<int> acquired{0};
    HANDLE release;
};

DWORD WINAPI TakeAndHold(LPVOID p) {
    auto* args = static_cast<TryLockArgs*>(p);
    args->mutex->Lock();
    args->acquired = 1;
    WaitForSingleObject(args->release, INFINITE);
    args->mutex->Unlock();
    return 0;
}
}  // namespace

TEST(LocalMutexTest, ReentrantForItsHolderAndFreeAfterMatchingUnlocks) {
    LocalMutex mutex;
    mutex.Lock();
    mutex.Lock();  // the holder takes it again without blocking
    mutex.Unlock();

    TryLockArgs args;
    args.mutex = &mutex;
    args.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, TakeAndHold, &args, 0, nullptr);
    // Still held once by this thread: the other thread must be kept waiting.
    EXPECT_EQ(WaitForSingleObject(thread, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(args.acquired.load(), 0);

    mutex.Unlock();  // the matching unlock frees it
    testsupport::WaitUntil([&] { return args.acquired.load() != 0; }, 2000);
    EXPECT_EQ(args.acquired.load(), 1);
    SetEvent(args.release);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(thread);
    CloseHandle(args.release);
}
