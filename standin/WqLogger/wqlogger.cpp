// Stand-in of the host's logger: formats each line the Microsoft way ("%s" is a
// wide string in a wide format) and keeps it in memory (the newest lines, up to
// a bound in bytes), on a log file (written in batches, the last at the
// process's end) and, when asked, on standard output.
#define WQLOGGER_BUILD
#include "wqlogger_control.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "keptlines.h"
#include "logbuffer.h"
#include "shared/textlog.h"

namespace {

std::mutex g_mutex;  // guards g_kept and g_echo, and orders the lines given to g_file
// Lines of a lower level are dropped unformatted, as by a host logger set to
// record errors only; 0 keeps every line.
std::atomic<uint32_t> g_lowestLevel{0};
wqlogger::KeptLines g_kept;
bool g_echo = false;
wqlogger::BufferedLogFile g_file(L"WQ_HOST_LOG");
wqlogger::LocalClock g_clock;

// The formatted text: into a buffer of the thread's own first, the heap only
// for a longer line, sized to it so that a kept line holds no slack.
std::wstring FormatText(const wchar_t* format, va_list args) {
    constexpr size_t LONGEST = 1u << 22;  // characters; longer lines are cut
    thread_local wchar_t buffer[2048];
    va_list copy;
    va_copy(copy, args);
    int n = _vsnwprintf(buffer, sizeof buffer / sizeof buffer[0], format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < sizeof buffer / sizeof buffer[0])
        return std::wstring(buffer, static_cast<size_t>(n));
    va_copy(copy, args);
    n = _vscwprintf(format, copy);
    va_end(copy);
    if (n < 0) return std::wstring();
    const size_t length = std::min(static_cast<size_t>(n), LONGEST);
    std::wstring text(length + 1, L'\0');
    va_copy(copy, args);
    _vsnwprintf(&text[0], text.size(), format, copy);
    va_end(copy);
    text.resize(length);
    return text;
}

}  // namespace

extern "C" __declspec(dllexport) int WriteLog(uint32_t level, uint32_t, uint32_t,
                                              const char* source, uint32_t line,
                                              const wchar_t* format, ...) {
    if (!format) return 0;
    if (level < g_lowestLevel.load(std::memory_order_relaxed)) return 1;
    va_list args;
    va_start(args, format);
    wqlogger::LogEntry entry{g_clock.Now(), level, line, GetCurrentThreadId(),
                             source ? source : "", FormatText(format, args)};
    va_end(args);

    // Under the one lock, so that the file keeps the lines in the order kept here.
    std::lock_guard<std::mutex> guard(g_mutex);
    g_file.Append(entry);
    if (g_echo) {
        const std::string display = wqlogger::DisplayLine(entry);
        fwrite(display.data(), 1, display.size(), stdout);
        fflush(stdout);
    }
    g_kept.Add(std::move(entry));
    return 1;
}

WQLOGGER_API void StandinLog_SetFile(const wchar_t* path) { g_file.Choose(path); }

WQLOGGER_API void StandinLog_Flush(void) { g_file.Flush(); }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID processEnds) {
    // The DLL is pinned once a line was written, so a detach with lines pending
    // is the process's end.
    if (reason == DLL_PROCESS_DETACH && processEnds) g_file.FlushAtExit();
    return TRUE;
}

WQLOGGER_API void StandinLog_SetLowestLevel(uint32_t level) {
    g_lowestLevel.store(level, std::memory_order_relaxed);
}

WQLOGGER_API void StandinLog_SetEcho(int on) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_echo = on != 0;
}

WQLOGGER_API void StandinLog_Clear(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_kept.Clear();
}

WQLOGGER_API uint32_t StandinLog_Count(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_kept.End();
}

WQLOGGER_API int StandinLog_Get(uint32_t index, StandinLogRecord* record) {
    std::lock_guard<std::mutex> guard(g_mutex);
    const wqlogger::LogEntry* kept = g_kept.At(index);
    if (!record || !kept) return 0;
    *record = {kept->level, kept->line, kept->threadId, kept->source.c_str(), kept->text.c_str()};
    return 1;
}
