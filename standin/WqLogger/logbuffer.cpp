#include "logbuffer.h"

#include <stdio.h>

namespace wqlogger {

namespace {

int64_t FileTimeUnits(const FILETIME& time) {
    return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                                time.dwLowDateTime);
}

FILETIME ToFileTime(int64_t units) {
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(units));
    time.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(units) >> 32);
    return time;
}

// Local minus UTC now, to the minute (no zone is offset by seconds).
int64_t AskUtcOffset() {
    SYSTEMTIME local, utc;
    GetLocalTime(&local);
    GetSystemTime(&utc);
    FILETIME localTime, utcTime;
    if (!SystemTimeToFileTime(&local, &localTime) || !SystemTimeToFileTime(&utc, &utcTime))
        return 0;
    constexpr int64_t MINUTE = 60LL * 10000000;
    const int64_t difference = FileTimeUnits(localTime) - FileTimeUnits(utcTime);
    return (difference >= 0 ? difference + MINUTE / 2 : difference - MINUTE / 2) / MINUTE * MINUTE;
}

}  // namespace

SYSTEMTIME LocalClock::Now() {
    int64_t offset;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const uint64_t tick = GetTickCount64();
        if (askedAt_ == 0 || tick - askedAt_ >= REFRESH_MS) {
            offset_ = AskUtcOffset();
            askedAt_ = tick ? tick : 1;
        }
        offset = offset_;
    }
    FILETIME utc;
    GetSystemTimeAsFileTime(&utc);
    SYSTEMTIME now{};
    const FILETIME local = ToFileTime(FileTimeUnits(utc) + offset);
    FileTimeToSystemTime(&local, &now);
    return now;
}

std::string DisplayLine(const LogEntry& entry) {
    const SYSTEMTIME& at = entry.time;
    char head[128];
    snprintf(head, sizeof head, "%04u-%02u-%02u %02u:%02u:%02u.%03u [%5lu] %s %s:%u ", at.wYear,
             at.wMonth, at.wDay, at.wHour, at.wMinute, at.wSecond, at.wMilliseconds,
             static_cast<unsigned long>(entry.threadId), entry.level == 2 ? "ERROR" : "INFO ",
             entry.source.c_str(), entry.line);
    std::wstring body = entry.text;
    if (body.size() >= 2 && body.compare(body.size() - 2, 2, L"\r\n") == 0)
        body.resize(body.size() - 2);
    return head + standin::ToUtf8(standin::ShowLineBreaks(body)) + "\n";
}

void BufferedLogFile::Append(const LogEntry& entry) {
    bool full;
    {
        std::lock_guard<std::mutex> guard(pendingMutex_);
        pending_.push_back(entry);
        full = pending_.size() >= FLUSH_AT_LINES;
        if (!flusherStarted_) StartFlusher();
    }
    // Memory stays bounded however fast lines come.
    if (full) Flush();
}

void BufferedLogFile::Flush() {
    std::lock_guard<std::mutex> fileGuard(fileMutex_);
    {
        std::lock_guard<std::mutex> guard(pendingMutex_);
        inFlight_.swap(pending_);
    }
    if (!inFlight_.empty()) Write(inFlight_);
    inFlight_.clear();
}

void BufferedLogFile::Write(const std::vector<LogEntry>& entries) {
    std::string text;
    for (const LogEntry& entry : entries) text += DisplayLine(entry);
    file_.Append(text);
}

void BufferedLogFile::Choose(const wchar_t* path) {
    Flush();
    std::lock_guard<std::mutex> fileGuard(fileMutex_);
    file_.Choose(path);
}

void BufferedLogFile::FlushAtExit() {
    // A batch the flusher was ended with may or may not have been written: it
    // is written again, as a line twice is better than a line lost.
    if (!inFlight_.empty()) Write(inFlight_);
    if (!pending_.empty()) Write(pending_);
    inFlight_.clear();
    pending_.clear();
}

void BufferedLogFile::StartFlusher() {
    // The flusher runs code of this DLL until the process ends, so the DLL is
    // pinned: unloading it under a running thread would crash the process.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&BufferedLogFile::FlusherMain), &self);
    HANDLE thread = CreateThread(nullptr, 0, &BufferedLogFile::FlusherMain, this, 0, nullptr);
    // Without a flusher lines still reach the file when the buffer fills and at exit.
    if (thread) CloseHandle(thread);
    flusherStarted_ = true;
}

DWORD WINAPI BufferedLogFile::FlusherMain(void* self) {
    auto* log = static_cast<BufferedLogFile*>(self);
    for (;;) {
        Sleep(FLUSH_INTERVAL_MS);
        log->Flush();
    }
}

}  // namespace wqlogger
