// Stand-in of the host's logger: formats each line the Microsoft way ("%s" is a
// wide string in a wide format) and keeps it in memory, on a log file (written
// in batches, the last at the process's end) and, when asked, on standard
// output.
#define WQLOGGER_BUILD
#include "wqlogger_control.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "logbuffer.h"
#include "shared/textlog.h"

namespace {

struct KeptLine {
    uint32_t level;
    uint32_t line;
    uint32_t threadId;
    std::string source;
    std::wstring text;
};

std::mutex g_mutex;  // guards g_lines and g_echo, and orders the lines given to g_file
std::deque<KeptLine> g_lines;  // a deque keeps element addresses stable
bool g_echo = false;
wqlogger::BufferedLogFile g_file(L"WQ_HOST_LOG");
wqlogger::LocalClock g_clock;

// The text as one readable line: control characters of the message shown, so
// that a line that lacks its "\r\n" stays visible as such.
std::string DisplayLine(const KeptLine& kept) {
    const SYSTEMTIME now = g_clock.Now();
    char head[128];
    snprintf(head, sizeof head, "%04u-%02u-%02u %02u:%02u:%02u.%03u [%5lu] %s %s:%u ",
             now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
             now.wMilliseconds, static_cast<unsigned long>(kept.threadId),
             kept.level == 2 ? "ERROR" : "INFO ", kept.source.c_str(), kept.line);
    std::wstring body = kept.text;
    if (body.size() >= 2 && body.compare(body.size() - 2, 2, L"\r\n") == 0)
        body.resize(body.size() - 2);
    return head + standin::ToUtf8(standin::ShowLineBreaks(body)) + "\n";
}

}  // namespace

extern "C" __declspec(dllexport) int WriteLog(uint32_t level, uint32_t, uint32_t,
                                              const char* source, uint32_t line,
                                              const wchar_t* format, ...) {
    if (!format) return 0;
    std::wstring text(512, L'\0');
    for (;;) {
        va_list args;
        va_start(args, format);
        int n = _vsnwprintf(&text[0], text.size(), format, args);
        va_end(args);
        if (n >= 0 && static_cast<size_t>(n) < text.size()) {
            text.resize(static_cast<size_t>(n));
            break;
        }
        if (text.size() > (1u << 22)) break;  // refuse absurd lines rather than loop
        text.resize(text.size() * 2);
    }
    KeptLine kept{level, line, GetCurrentThreadId(), source ? source : "", text};
    std::string display = DisplayLine(kept);

    // Under the one lock, so that the file keeps the lines in the order kept here.
    std::lock_guard<std::mutex> guard(g_mutex);
    g_file.Append(display);
    if (g_echo) {
        fwrite(display.data(), 1, display.size(), stdout);
        fflush(stdout);
    }
    g_lines.push_back(std::move(kept));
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

WQLOGGER_API void StandinLog_SetEcho(int on) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_echo = on != 0;
}

WQLOGGER_API void StandinLog_Clear(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_lines.clear();
}

WQLOGGER_API uint32_t StandinLog_Count(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return static_cast<uint32_t>(g_lines.size());
}

WQLOGGER_API int StandinLog_Get(uint32_t index, StandinLogRecord* record) {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (!record || index >= g_lines.size()) return 0;
    const KeptLine& kept = g_lines[index];
    *record = {kept.level, kept.line, kept.threadId, kept.source.c_str(), kept.text.c_str()};
    return 1;
}
