// Stand-in of the host's task scheduler: one thread per process runs every
// registered task again and again, first after the schedule's v0 seconds and
// then every v8 seconds, until the task is unregistered.
#define WQTASK_BUILD
#include "wqtask_control.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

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

std::mutex g_mutex;
std::condition_variable g_changed;  // tasks added, removed, made due or run
std::map<uint32_t, Task> g_tasks;   // ids grow, so map order is registration order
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
    std::unique_lock<std::mutex> lock(g_mutex);
    for (;;) {
        auto next = g_tasks.end();
        for (auto it = g_tasks.begin(); it != g_tasks.end(); ++it)
            if (next == g_tasks.end() || it->second.due < next->second.due) next = it;
        if (next == g_tasks.end()) {
            g_changed.wait(lock);
            continue;
        }
        if (next->second.due > Clock::now()) {
            g_changed.wait_until(lock, next->second.due);
            continue;
        }
        const uint32_t id = next->first;
        TaskCallback callback = next->second.callback;
        void* context = next->second.context;
        g_runningId = id;
        lock.unlock();
        callback(context);
        lock.lock();
        g_runningId = 0;
        auto ran = g_tasks.find(id);
        if (ran != g_tasks.end()) {
            ++ran->second.runs;
            ran->second.due = Clock::now() + ScaledLocked(ran->second.schedule.v8, true);
        }
        g_changed.notify_all();
    }
}

// The scheduler's thread lives as long as the process; the module it runs in
// is pinned so that an unload cannot pull the code from under it.
void StartSchedulerLocked() {
    if (g_schedulerStarted) return;
    HMODULE self;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&SchedulerThread), &self);
    HANDLE thread = CreateThread(nullptr, 0, SchedulerThread, nullptr, 0, &g_schedulerThreadId);
    if (!thread) return;
    CloseHandle(thread);
    g_schedulerStarted = true;
}

}  // namespace

TASK_EXPORT uint32_t RegisterTask(uint32_t, uint32_t, const StandinTaskSchedule* schedule,
                                  TaskCallback callback, void* context, const char* source,
                                  uint32_t line) {
    std::lock_guard<std::mutex> guard(g_mutex);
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
    g_changed.notify_all();
    return id;
}

// Once this returns the call-back is not run again, and is not running, unless
// it is the call-back itself that unregisters.
TASK_EXPORT void UnregisterTask(uint32_t taskId, const char*, uint32_t) {
    std::unique_lock<std::mutex> lock(g_mutex);
    if (g_tasks.erase(taskId) == 0) return;
    g_changed.notify_all();
    if (GetCurrentThreadId() == g_schedulerThreadId) return;
    g_changed.wait(lock, [taskId] { return g_runningId != taskId; });
}

WQTASK_API void StandinTask_SetTimeScale(double scale) {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (scale > 0) g_scale = scale;
}

WQTASK_API void StandinTask_RefuseNext(uint32_t count) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_refuseNext = count;
}

WQTASK_API void StandinTask_RefuseFirstDelay(int64_t firstDelay) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_refuseFirstDelay = firstDelay;
}

WQTASK_API uint32_t StandinTask_RegisterCallCount(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_registerCalls;
}

WQTASK_API uint32_t StandinTask_RegisteredCount(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return static_cast<uint32_t>(g_tasks.size());
}

WQTASK_API int StandinTask_GetRegistered(uint32_t index, StandinTaskInfo* info) {
    std::lock_guard<std::mutex> guard(g_mutex);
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
    std::lock_guard<std::mutex> guard(g_mutex);
    auto it = g_tasks.find(taskId);
    return it == g_tasks.end() ? 0 : it->second.runs;
}

WQTASK_API uint32_t StandinTask_RunAllNow(void) {
    std::unique_lock<std::mutex> lock(g_mutex);
    if (GetCurrentThreadId() == g_schedulerThreadId) return 0;
    std::map<uint32_t, uint32_t> runsBefore;
    const auto now = Clock::now();
    for (auto& entry : g_tasks) {
        runsBefore[entry.first] = entry.second.runs;
        entry.second.due = now;
    }
    g_changed.notify_all();
    uint32_t ran = 0;
    g_changed.wait(lock, [&] {
        ran = 0;
        for (const auto& before : runsBefore) {
            auto it = g_tasks.find(before.first);
            if (it == g_tasks.end()) continue;  // unregistered meanwhile: not waited for
            if (it->second.runs == before.second) return false;
            ++ran;
        }
        return true;
    });
    return ran;
}

WQTASK_API void StandinTask_Reset(void) {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_tasks.clear();
    g_refuseNext = 0;
    g_refuseFirstDelay = -1;
    g_registerCalls = 0;
    g_changed.notify_all();
    if (GetCurrentThreadId() != g_schedulerThreadId)
        g_changed.wait(lock, [] { return g_runningId == 0; });
}
