#include "interruption.h"

#include <windows.h>

#include <atomic>

namespace libtool {

namespace {

// The console calls its handlers on a thread of its own, with no context, so
// the request is process-wide: one flag the handler sets and the command reads,
// and one event the watch sets when it goes.
std::atomic<bool> g_requested{false};
HANDLE g_finished = nullptr;  // manual reset; created once, never closed

// A console that closes (or a logoff or shutdown) ends the process when the
// handler returns, and Windows allows it about five seconds: the handler holds
// it that long for the command to remove its files. Ctrl-C and Ctrl-Break
// only ask.
constexpr DWORD CLOSE_WAIT_MS = 4500;

BOOL WINAPI OnConsoleSignal(DWORD signal) {
    g_requested = true;
    if (signal != CTRL_C_EVENT && signal != CTRL_BREAK_EVENT && g_finished)
        WaitForSingleObject(g_finished, CLOSE_WAIT_MS);
    return TRUE;
}

}  // namespace

InterruptionWatch::InterruptionWatch() {
    if (!g_finished) g_finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ResetEvent(g_finished);
    g_requested = false;
    SetConsoleCtrlHandler(OnConsoleSignal, TRUE);
}

InterruptionWatch::~InterruptionWatch() {
    SetConsoleCtrlHandler(OnConsoleSignal, FALSE);
    if (g_finished) SetEvent(g_finished);
}

bool InterruptionWatch::Requested() const { return g_requested; }

}  // namespace libtool
