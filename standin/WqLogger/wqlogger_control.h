// Controls of the stand-in WqLogger.dll for tests and the demo host. The module
// never uses them.
#pragma once

#include <stdint.h>

#ifdef WQLOGGER_BUILD
#define WQLOGGER_API extern "C" __declspec(dllexport)
#else
#define WQLOGGER_API extern "C" __declspec(dllimport)
#endif

// One line as WriteLog received it; `text` is the formatted wide text exactly as
// the caller made it (normally ending in "\r\n").
typedef struct {
    uint32_t level;
    uint32_t line;
    uint32_t threadId;
    const char* source;
    const wchar_t* text;
} StandinLogRecord;

// Also appends every line, as UTF-8, to this file (null: no file). The default
// is the file named by the environment variable WQ_HOST_LOG, if set. Lines
// reach the file in batches: within a tenth of a second, at once when many
// gather, and at the latest when the process ends.
WQLOGGER_API void StandinLog_SetFile(const wchar_t* path);
// Writes every line logged so far to the file, for a reader in this process.
WQLOGGER_API void StandinLog_Flush(void);
// Also prints every line on standard output.
WQLOGGER_API void StandinLog_SetEcho(int on);
// Drops lines below `level` without formatting them, as a host logger set to
// record errors only (2) does; 0, the default, keeps every line.
WQLOGGER_API void StandinLog_SetLowestLevel(uint32_t level);
// Lines are kept in memory, numbered from 0 at the last clear, the newest
// 16 MiB of them: past that the oldest are forgotten, a megabyte at a time,
// and the others keep their numbers.
// Forgets the lines kept in memory; pointers from StandinLog_Get become invalid.
WQLOGGER_API void StandinLog_Clear(void);
// Lines logged since the last clear, forgotten ones included: the number the
// next line will have.
WQLOGGER_API uint32_t StandinLog_Count(void);
// Fills *record with the index-th line logged since the last clear; 0 past the
// end and for a line forgotten. Its pointers stay valid until the clear, or
// until about a megabyte of lines has been logged after the line was forgotten.
WQLOGGER_API int StandinLog_Get(uint32_t index, StandinLogRecord* record);
