// Stand-in of the host's client application library: the update delivery.
// RegisterUpdateFileCallback watches the file at its full path from one
// watcher thread and calls the call-back there each time the file is
// delivered (again): its size or last-write time changed and then held still
// for one look, so that a file still being written is not reported early. A
// file already present when the watch starts counts as delivered before.
#define CLIENTAPP_BUILD
#include "clientapp_control.h"

#include <windows.h>

#include <cstdlib>
#include <map>
#include <string>

#include "shared/locked.h"
#include "shared/text.h"

using standin::AsciiLower;
using standin::Locked;

#define CLIENTAPP_EXPORT extern "C" __declspec(dllexport)

namespace {

typedef int (*UpdateFileCallback)(uintptr_t value1, uintptr_t value2, void* context);

struct FileState {
    bool exists = false;
    uint64_t size = 0;
    uint64_t written = 0;
    bool operator==(const FileState& o) const {
        return exists == o.exists && size == o.size && written == o.written;
    }
    bool operator!=(const FileState& o) const { return !(*this == o); }
};

struct Watch {
    std::wstring fileName;
    std::wstring fullPath;
    UpdateFileCallback callback = nullptr;
    void* context = nullptr;
    FileState delivered;  // what the last delivery (or the start) saw
    FileState changing;   // a change seen at the last look, not yet still
    bool changeSeen = false;
    bool triggered = false;
};

// Tables that are never destroyed: at process exit the watcher thread is cut
// off wherever it is, and no destructor may then wait for it.
standin::LockAndSignal g_sync;
std::map<std::wstring, Watch>& g_watches = *new std::map<std::wstring, Watch>;  // by lower-case name
std::map<std::wstring, uint32_t>& g_deliveries = *new std::map<std::wstring, uint32_t>;
std::wstring& g_runningKey = *new std::wstring;  // the watch whose call-back runs now
DWORD g_watcherThreadId = 0;
bool g_watcherStarted = false;
int g_pollMs = -1;  // < 0: not read from the environment yet
bool g_refuse = false;
uint32_t g_registerCalls = 0;
uint32_t g_unregisterCalls = 0;

int PollMsLocked() {
    if (g_pollMs < 0) {
        g_pollMs = 100;
        char buffer[32];
        DWORD n = GetEnvironmentVariableA("WQ_CLIENTAPP_POLL_MS", buffer, sizeof buffer);
        if (n > 0 && n < sizeof buffer && atoi(buffer) > 0) g_pollMs = atoi(buffer);
    }
    return g_pollMs;
}

FileState Look(const std::wstring& path) {
    FileState state;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return state;
    state.exists = true;
    state.size = static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    state.written = static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32 |
                    data.ftLastWriteTime.dwLowDateTime;
    return state;
}

// Runs one call-back with the lock released; the watch may be unregistered or
// replaced meanwhile.
void Deliver(Locked& lock, const std::wstring& key, Watch& watch) {
    UpdateFileCallback callback = watch.callback;
    void* context = watch.context;
    const std::wstring fileName = watch.fileName, fullPath = watch.fullPath;
    g_runningKey = key;
    ++g_deliveries[key];
    lock.Unlock();
    callback(reinterpret_cast<uintptr_t>(fileName.c_str()),
             reinterpret_cast<uintptr_t>(fullPath.c_str()), context);
    lock.Relock();
    g_runningKey.clear();
    g_sync.WakeAll();
}

DWORD WINAPI WatcherThread(LPVOID) {
    Locked lock(g_sync);
    for (;;) {
        // Look at every watch once; a delivery releases the lock, so start over
        // from the map after each one.
        bool delivered = false;
        for (auto& entry : g_watches) {
            Watch& watch = entry.second;
            const FileState now = Look(watch.fullPath);
            bool deliver = watch.triggered;
            watch.triggered = false;
            if (now == watch.delivered) {
                watch.changeSeen = false;
            } else if (!now.exists) {
                watch.delivered = now;  // removed: its next arrival is a delivery
                watch.changeSeen = false;
            } else if (watch.changeSeen && now == watch.changing) {
                watch.delivered = now;
                watch.changeSeen = false;
                deliver = true;
            } else {
                watch.changing = now;
                watch.changeSeen = true;
            }
            if (deliver) {
                Deliver(lock, entry.first, watch);
                delivered = true;
                break;
            }
        }
        if (delivered) continue;
        lock.Wait(static_cast<DWORD>(PollMsLocked()));
    }
}

void StartWatcherLocked() {
    if (!g_watcherStarted)
        g_watcherStarted = standin::StartProcessThread(WatcherThread, &g_watcherThreadId);
}

// Waits until no call-back of this file runs, unless it is that call-back
// which asks.
void WaitNotRunningLocked(Locked& lock, const std::wstring& key) {
    if (GetCurrentThreadId() == g_watcherThreadId) return;
    while (g_runningKey == key) lock.Wait(INFINITE);
}

}  // namespace

// A second registration for the same file name replaces the call-back and the
// path; a delivery already under way is not lost.
CLIENTAPP_EXPORT int RegisterUpdateFileCallback(const wchar_t* fileName, const wchar_t* fullPath,
                                                UpdateFileCallback callback, void* context,
                                                uint32_t, const char*, uint32_t) {
    Locked guard(g_sync);
    ++g_registerCalls;
    if (g_refuse || !fileName || !*fileName || !fullPath || !*fullPath || !callback) return 0;
    StartWatcherLocked();
    if (!g_watcherStarted) return 0;
    const std::wstring key = AsciiLower(fileName);
    auto existing = g_watches.find(key);
    Watch watch;
    if (existing != g_watches.end() &&
        AsciiLower(existing->second.fullPath) == AsciiLower(fullPath))
        watch = existing->second;
    else
        watch.delivered = Look(fullPath);
    watch.fileName = fileName;
    watch.fullPath = fullPath;
    watch.callback = callback;
    watch.context = context;
    g_watches[key] = watch;
    g_sync.WakeAll();
    return 1;
}

// After this returns no call-back for the file runs or will run.
CLIENTAPP_EXPORT int UnregisterUpdateFileCallback(const wchar_t* fileName, uint32_t, uint32_t,
                                                  const char*, uint32_t) {
    Locked lock(g_sync);
    ++g_unregisterCalls;
    const std::wstring key = AsciiLower(fileName);
    const bool found = g_watches.erase(key) != 0;
    WaitNotRunningLocked(lock, key);
    return found ? 1 : 0;
}

CLIENTAPP_API void StandinClientApp_SetPollInterval(uint32_t milliseconds) {
    Locked guard(g_sync);
    if (milliseconds > 0) g_pollMs = static_cast<int>(milliseconds);
    g_sync.WakeAll();
}

CLIENTAPP_API void StandinClientApp_Refuse(int on) {
    Locked guard(g_sync);
    g_refuse = on != 0;
}

CLIENTAPP_API uint32_t StandinClientApp_RegisterCount(void) {
    Locked guard(g_sync);
    return g_registerCalls;
}

CLIENTAPP_API uint32_t StandinClientApp_UnregisterCount(void) {
    Locked guard(g_sync);
    return g_unregisterCalls;
}

CLIENTAPP_API int StandinClientApp_IsWatching(const wchar_t* fileName, wchar_t* path,
                                              uint32_t capacity) {
    Locked guard(g_sync);
    auto it = g_watches.find(AsciiLower(fileName));
    if (it == g_watches.end()) return 0;
    if (path && capacity > 0) {
        const std::wstring& full = it->second.fullPath;
        const size_t n = full.size() < capacity - 1 ? full.size() : capacity - 1;
        full.copy(path, n);
        path[n] = L'\0';
    }
    return 1;
}

CLIENTAPP_API uint32_t StandinClientApp_DeliveryCount(const wchar_t* fileName) {
    Locked guard(g_sync);
    auto it = g_deliveries.find(AsciiLower(fileName));
    return it == g_deliveries.end() ? 0 : it->second;
}

CLIENTAPP_API int StandinClientApp_Trigger(const wchar_t* fileName) {
    Locked lock(g_sync);
    if (GetCurrentThreadId() == g_watcherThreadId) return 0;
    const std::wstring key = AsciiLower(fileName);
    auto it = g_watches.find(key);
    if (it == g_watches.end()) return 0;
    const uint32_t before = g_deliveries[key];
    it->second.triggered = true;
    g_sync.WakeAll();
    // Done once the call-back ran and returned, or the watch went away.
    while (!((g_deliveries[key] != before && g_runningKey != key) || !g_watches.count(key)))
        lock.Wait(INFINITE);
    return g_deliveries[key] != before ? 1 : 0;
}

CLIENTAPP_API void StandinClientApp_Reset(void) {
    Locked lock(g_sync);
    g_watches.clear();
    g_deliveries.clear();
    g_refuse = false;
    g_registerCalls = 0;
    g_unregisterCalls = 0;
    g_sync.WakeAll();
    if (GetCurrentThreadId() != g_watcherThreadId)
        while (!g_runningKey.empty()) lock.Wait(INFINITE);
}
