// What the stand-ins with a thread of their own (the task scheduler, the
// update-file watcher) share: a lock with its condition variable over their
// tables, and a start for a thread that lives as long as the process.
//
//   standin::LockAndSignal g_sync;         // a global, never destroyed
//   standin::Locked lock(g_sync);          // held for the scope
//   while (!ready) lock.Wait(INFINITE);    // ... until another does g_sync.WakeAll()
#pragma once

#include <windows.h>

namespace standin {

// Windows' own lock and condition variable: nothing to destroy, so that at
// process exit, when the thread is cut off wherever it is, no destructor waits
// for it.
struct LockAndSignal {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;

    void WakeAll() { WakeAllConditionVariable(&changed); }
};

// Holds the lock for its scope; Wait releases it while sleeping.
class Locked {
public:
    explicit Locked(LockAndSignal& sync) : sync_(sync) { AcquireSRWLockExclusive(&sync_.lock); }
    ~Locked() { ReleaseSRWLockExclusive(&sync_.lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // Sleeps until woken or `ms` passed (INFINITE: until woken).
    void Wait(DWORD ms) { SleepConditionVariableSRW(&sync_.changed, &sync_.lock, ms, 0); }
    // Around a call-back that must run without the lock.
    void Unlock() { ReleaseSRWLockExclusive(&sync_.lock); }
    void Relock() { AcquireSRWLockExclusive(&sync_.lock); }

private:
    LockAndSignal& sync_;
};

// Starts `run` on a thread that lives as long as the process. The module
// holding `run` is pinned first, so that an unload cannot pull the code from
// under the thread. *threadId gets the thread's id; false when the thread
// could not be created.
inline bool StartProcessThread(LPTHREAD_START_ROUTINE run, DWORD* threadId) {
    HMODULE self;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(run), &self);
    HANDLE thread = CreateThread(nullptr, 0, run, nullptr, 0, threadId);
    if (!thread) return false;
    CloseHandle(thread);
    return true;
}

}  // namespace standin
