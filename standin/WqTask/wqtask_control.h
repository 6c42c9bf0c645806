// Controls of the stand-in WqTask.dll for tests and the demo host. The module
// never uses them.
#pragma once

#include <stdint.h>

#ifdef WQTASK_BUILD
#define WQTASK_API extern "C" __declspec(dllexport)
#else
#define WQTASK_API extern "C" __declspec(dllimport)
#endif

// The 40-byte schedule as RegisterTask received it.
typedef struct {
    int64_t v0, v8, v16, v24;
    uint32_t v32, v36;
} StandinTaskSchedule;

// One registered task.
typedef struct {
    uint32_t id;
    StandinTaskSchedule schedule;
    void* callback;
    void* context;
    const char* source;  // valid until the task is unregistered
    uint32_t line;
    uint32_t runs;       // how often the call-back has run so far
} StandinTaskInfo;

// The stand-in reads v0 as the delay before the first run and v8 as the period,
// both in seconds, multiplied by this scale (0.01 turns 60 s into 0.6 s). The
// default is the environment variable WQ_TASK_TIME_SCALE, else 1. A new scale
// applies from each task's next run on.
WQTASK_API void StandinTask_SetTimeScale(double scale);

// The next `count` calls of RegisterTask are refused (return 0).
WQTASK_API void StandinTask_RefuseNext(uint32_t count);
// Every RegisterTask whose schedule has v0 == firstDelay is refused, until
// called again with a negative value.
WQTASK_API void StandinTask_RefuseFirstDelay(int64_t firstDelay);

// Calls of RegisterTask since the last reset, refused ones included.
WQTASK_API uint32_t StandinTask_RegisterCallCount(void);
// Tasks registered now.
WQTASK_API uint32_t StandinTask_RegisteredCount(void);
// The index-th registered task, in order of registration; 0 past the end.
WQTASK_API int StandinTask_GetRegistered(uint32_t index, StandinTaskInfo* info);
// How often the task's call-back has run; 0 for an unknown id.
WQTASK_API uint32_t StandinTask_RunCount(uint32_t taskId);

// Makes every registered task due at once and waits until the scheduler's
// thread has run each of them once more; returns how many ran. Refused (0) from
// inside a call-back.
WQTASK_API uint32_t StandinTask_RunAllNow(void);

// Unregisters every task and forgets counts and refusals (not the time scale).
WQTASK_API void StandinTask_Reset(void);
