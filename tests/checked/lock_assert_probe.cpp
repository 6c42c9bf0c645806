// lock_assert_probe.exe <case>: checks a lock's holder as the module's code
// does, in one of the situations checked_build_test names; exits 0 when the
// check let it pass.
#include <windows.h>

#include <string>

#include "base/observer.h"

namespace {

LocalMutex g_lock;

DWORD WINAPI AssertOnOtherThread(LPVOID) {
    g_lock.AssertHeld();
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring situation = argc > 1 ? argv[1] : L"";
    if (situation == L"held") {
        AutoLocker guard(&g_lock);
        AutoLocker again(&g_lock);  // re-entered: still held after the inner release
        { AutoLocker inner(&g_lock); }
        g_lock.AssertHeld();
        return 0;
    }
    if (situation == L"never-taken") {
        g_lock.AssertHeld();
        return 0;
    }
    if (situation == L"released") {
        { AutoLocker guard(&g_lock); }
        g_lock.AssertHeld();
        return 0;
    }
    if (situation == L"held-by-another-thread") {
        AutoLocker guard(&g_lock);
        HANDLE thread = CreateThread(nullptr, 0, AssertOnOtherThread, nullptr, 0, nullptr);
        if (!thread) return 2;
        WaitForSingleObject(thread, INFINITE);
        DWORD code = 0;
        GetExitCodeThread(thread, &code);
        CloseHandle(thread);
        return static_cast<int>(code);
    }
    return 2;
}
