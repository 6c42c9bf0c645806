// Stand-in of the host's task scheduler: one thread per process runs every
// registered task again and again, first after the schedule's v0 seconds and
// then every v8 seconds, until the task is unregistered.
#define WQTASK_BUILD
#include "wqtask_control.h"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include "shared/locked.h"

using standin::Locked;

#define TASK_EXPORT extern "C" __declspec(dllexport)

namespace {

typedef int (*TaskCallback)(void* context);
typedef std::chrono::steady_clock Clock;

struct Task {
    StandinTaskSchedule schedule;
    TaskCallback callback;
    void* context;
    std::string source;
    uint32_t line;
    Clock::time_point due;
    uint32_t runs = 0;
};

// A task table that is never destroyed: at process exit the scheduler's thread
// is cut off wherever it is, and no destructor may then wait for it.
standin::LockAndSignal g_sync;  // signalled when tasks are added, removed, due or run
std::map<uint32_t, Task>& g_tasks = *new std::map<uint32_t, Task>;  // ids grow: registration order
uint32_t g_nextId = 1;
uint32_t g_runningId = 0;           // the task whose call-back runs now
DWORD g_schedulerThreadId = 0;
bool g_schedulerStarted = false;

double g_scale = -1;  // < 0: not read from the environment yet
uint32_t g_refuseNext = 0;
int64_t g_refuseFirstDelay = -1;
uint32_t g_registerCalls = 0;

double ScaleLocked() {
    if (g_scale < 0) {
        g_scale = 1;
        char buffer[64];
        DWORD n = GetEnvironmentVariableA("WQ_TASK_TIME_SCALE", buffer, sizeof buffer);
        if (n > 0 && n < sizeof buffer) {
            double value = atof(buffer);
            if (value > 0) g_scale = value;
        }
    }
    return g_scale;
}

// Seconds of the schedule as scheduler time; a period never shorter than 1 ms
// so that a zero period cannot spin the thread.
Clock::duration ScaledLocked(int64_t seconds, bool isPeriod) {
    double ms = static_cast<double>(seconds < 0 ? 0 : seconds) * 1000.0 * ScaleLocked();
    if (isPeriod && ms < 1) ms = 1;
    return std::chrono::microseconds(static_cast<int64_t>(ms * 1000.0));
}

DWORD WINAPI SchedulerThread(LPVOID) {
    Locked lock(g_sync);
    for (;;) {
        auto next = g_tasks.end();
        for (auto it = g_tasks.begin(); it != g_tasks.end(); ++it)
            if (next == g_tasks.end() || it->second.due < next->second.due) next = it;
        if (next == g_tasks.end()) {
            lock.Wait(INFINITE);
            continue;
        }
        const auto now = Clock::now();
        if (next->second.due > now) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                next->second.due - now).count();
            lock.Wait(static_cast<DWORD>(ms < 1 ? 1 : ms > 3600000 ? 3600000 : ms));
            continue;
        }
        const uint32_t id = next->first;
        TaskCallback callback = next->second.callback;
        void* context = next->second.context;
        g_runningId = id;
        lock.Unlock();
        callback(context);
        lock.Relock();
        g_runningId = 0;
        auto ran = g_tasks.find(id);
        if (ran != g_tasks.end()) {
            ++ran->second.runs;
            ran->second.due = Clock::now() + ScaledLocked(ran->second.schedule.v8, true);
        }
        g_sync.WakeAll();
    }
}

void StartSchedulerLocked() {
    if (!g_schedulerStarted)
        g_schedulerStarted = standin::StartProcessThread(SchedulerThread, &g_schedulerThreadId);
}

}  // namespace

TASK_EXPORT uint32_t RegisterTask(uint32_t, uint32_t, const StandinTaskSchedule* schedule,
                                  TaskCallback callback, void* context, const char* source,
                                  uint32_t line) {
    Locked guard(g_sync);
    ++g_registerCalls;
    if (!schedule || !callback) return 0;
    if (g_refuseNext > 0) {
        --g_refuseNext;
        return 0;
    }
    if (g_refuseFirstDelay >= 0 && schedule->v0 == g_refuseFirstDelay) return 0;
    StartSchedulerLocked();
    if (!g_schedulerStarted) return 0;
    const uint32_t id = g_nextId++;
    Task& task = g_tasks[id];
    task.schedule = *schedule;
    task.callback = callback;
    task.context = context;
    task.source = source ? source : "";
    task.line = line;
    task.due = Clock::now() + ScaledLocked(schedule->v0, false);
    g_sync.WakeAll();
    return id;
}

// Once this returns the call-back is not run again, and is not running, unless
// it is the call-back itself that unregisters.
TASK_EXPORT void UnregisterTask(uint32_t taskId, const char*, uint32_t) {
    Locked lock(g_sync);
    if (g_tasks.erase(taskId) == 0) return;
    g_sync.WakeAll();
    if (GetCurrentThreadId() == g_schedulerThreadId) return;
    while (g_runningId == taskId) lock.Wait(INFINITE);
}

WQTASK_API void StandinTask_SetTimeScale(double scale) {
    Locked guard(g_sync);
    if (scale > 0) g_scale = scale;
}

WQTASK_API void StandinTask_RefuseNext(uint32_t count) {
    Locked guard(g_sync);
    g_refuseNext = count;
}

WQTASK_API void StandinTask_RefuseFirstDelay(int64_t firstDelay) {
    Locked guard(g_sync);
    g_refuseFirstDelay = firstDelay;
}

WQTASK_API uint32_t StandinTask_RegisterCallCount(void) {
    Locked guard(g_sync);
    return g_registerCalls;
}

WQTASK_API uint32_t StandinTask_RegisteredCount(void) {
    Locked guard(g_sync);
    return static_cast<uint32_t>(g_tasks.size());
}

WQTASK_API int StandinTask_GetRegistered(uint32_t index, StandinTaskInfo* info) {
    Locked guard(g_sync);
    if (!info || index >= g_tasks.size()) return 0;
    auto it = g_tasks.begin();
    std::advance(it, index);
    info->id = it->first;
    info->schedule = it->second.schedule;
    info->callback = reinterpret_cast<void*>(it->second.callback);
    info->context = it->second.context;
    info->source = it->second.source.c_str();
    info->line = it->second.line;
    info->runs = it->second.runs;
    return 1;
}

WQTASK_API uint32_t StandinTask_RunCount(uint32_t taskId) {
    Locked guard(g_sync);
    auto it = g_tasks.find(taskId);
    return it == g_tasks.end() ? 0 : it->second.runs;
}

WQTASK_API uint32_t StandinTask_RunAllNow(void) {
    Locked lock(g_sync);
    if (GetCurrentThreadId() == g_schedulerThreadId) return 0;
    std::map<uint32_t, uint32_t> runsBefore;
    const auto now = Clock::now();
    for (auto& entry : g_tasks) {
        runsBefore[entry.first] = entry.second.runs;
        entry.second.due = now;
    }
    g_sync.WakeAll();
    for (;;) {
        uint32_t ran = 0;
        bool all = true;
        for (const auto& before : runsBefore) {
            auto it = g_tasks.find(before.first);
            if (it == g_tasks.end()) continue;  // unregistered meanwhile: not waited for
            if (it->second.runs == before.second) all = false;
            else ++ran;
        }
        if (all) return ran;
        lock.Wait(INFINITE);
    }
}

WQTASK_API void StandinTask_Reset(void) {
    Locked lock(g_sync);
    g_tasks.clear();
    g_refuseNext = 0;
    g_refuseFirstDelay = -1;
    g_registerCalls = 0;
    g_sync.WakeAll();
    if (GetCurrentThreadId() != g_schedulerThreadId)
        while (g_runningId != 0) lock.Wait(INFINITE);
}
