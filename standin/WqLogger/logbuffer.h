// What keeps the stand-in logger off a request's path, as a host's logger
// would be: a clock that asks the time zone once a minute instead of at every
// line, and a log file written in batches by a flusher thread instead of
// being opened, appended to and closed for every line.
#pragma once

#include <windows.h>

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "shared/textlog.h"

namespace wqlogger {

// The local time from the system clock and a cached UTC offset. The offset is
// asked again when a minute has passed, so a change of the time zone or of
// daylight saving shows within a minute.
class LocalClock {
public:
    SYSTEMTIME Now();

private:
    static constexpr uint64_t REFRESH_MS = 60000;

    std::mutex mutex_;  // guards the two fields below
    int64_t offset_ = 0;  // local minus UTC, in 100 ns units
    uint64_t askedAt_ = 0;  // GetTickCount64 when asked; 0: never
};

// One line as WriteLog received it, with when and on which thread.
struct LogEntry {
    SYSTEMTIME time;
    uint32_t level;
    uint32_t line;
    uint32_t threadId;
    std::string source;
    std::wstring text;  // as the caller formatted it, normally ending in "\r\n"
};

// The entry as one readable UTF-8 line of the log file: the text's own line
// breaks shown, so that a line that lacks its "\r\n" stays visible as such.
std::string DisplayLine(const LogEntry& entry);

// Lines on their way to the log file. Append only adds the entry to memory;
// the flusher thread turns what has gathered into text and writes it every
// FLUSH_INTERVAL_MS, so the caller pays neither; a caller that finds
// FLUSH_AT_LINES waiting writes them itself, which bounds the memory, and the
// process's end writes the rest.
class BufferedLogFile {
public:
    static constexpr DWORD FLUSH_INTERVAL_MS = 100;
    static constexpr size_t FLUSH_AT_LINES = 16384;

    explicit BufferedLogFile(const wchar_t* variable) : file_(variable) {}

    void Append(const LogEntry& entry);
    // Writes every line appended so far.
    void Flush();
    // Pending lines go to the file chosen before; later ones to `path`.
    void Choose(const wchar_t* path);
    // At the process's end, when every other thread is gone and a lock one of
    // them held would never be released: writes what is pending without locks.
    void FlushAtExit();

private:
    void StartFlusher();  // caller holds pendingMutex_
    static DWORD WINAPI FlusherMain(void* self);

    void Write(const std::vector<LogEntry>& entries);  // caller holds fileMutex_

    std::mutex pendingMutex_;  // guards pending_ and flusherStarted_
    std::vector<LogEntry> pending_;
    bool flusherStarted_ = false;
    // Taken before pendingMutex_ when both are held; guards inFlight_ and
    // file_, and keeps the batches in the order they were taken.
    std::mutex fileMutex_;
    std::vector<LogEntry> inFlight_;  // the batch being written
    standin::LogFileSetting file_;
};

}  // namespace wqlogger
