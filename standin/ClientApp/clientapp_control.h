// Controls of the stand-in ClientApp.dll for tests and the demo host. The module
// never uses them.
#pragma once

#include <stdint.h>

#ifdef CLIENTAPP_BUILD
#define CLIENTAPP_API extern "C" __declspec(dllexport)
#else
#define CLIENTAPP_API extern "C" __declspec(dllimport)
#endif

// How often the watcher thread looks at the watched files (default 100 ms, or
// the environment variable WQ_CLIENTAPP_POLL_MS). A file counts as delivered
// when its size or last-write time changed and then held still for one look.
CLIENTAPP_API void StandinClientApp_SetPollInterval(uint32_t milliseconds);
// While on, RegisterUpdateFileCallback returns 0 and watches nothing.
CLIENTAPP_API void StandinClientApp_Refuse(int on);

// Calls since the last reset, refused ones included.
CLIENTAPP_API uint32_t StandinClientApp_RegisterCount(void);
CLIENTAPP_API uint32_t StandinClientApp_UnregisterCount(void);
// 1 while a call-back is registered for the file name; its full path is copied
// into `path` (when not null) up to `capacity` characters with the NUL.
CLIENTAPP_API int StandinClientApp_IsWatching(const wchar_t* fileName, wchar_t* path,
                                              uint32_t capacity);
// Call-backs made for the file name since the last reset.
CLIENTAPP_API uint32_t StandinClientApp_DeliveryCount(const wchar_t* fileName);
// Runs the file's call-back now on the watcher thread, as if it had been
// delivered again, and waits for it to return; 0 when nothing is registered for
// it (or when called from inside a call-back).
CLIENTAPP_API int StandinClientApp_Trigger(const wchar_t* fileName);

// Forgets every registration, count and refusal (not the poll interval).
CLIENTAPP_API void StandinClientApp_Reset(void);
