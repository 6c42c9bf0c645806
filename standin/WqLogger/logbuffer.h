// What keeps the stand-in logger off a request's path, as a host's logger
// would be: a clock that asks the time zone once a minute instead of at every
// line, and a log file written in batches by a flusher thread instead of
// being opened, appended to and closed for every line.
#pragma once

#include <windows.h>

#include <stdint.h>

#include <mutex>
#include <string>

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

// Lines on their way to the log file. Append only adds to memory; the flusher
// thread writes what has gathered every FLUSH_INTERVAL_MS, a full buffer is
// written at once, and the process's end writes the rest.
class BufferedLogFile {
public:
    static constexpr DWORD FLUSH_INTERVAL_MS = 100;
    static constexpr size_t FLUSH_AT_BYTES = 256 * 1024;

    explicit BufferedLogFile(const wchar_t* variable) : file_(variable) {}

    void Append(const std::string& line);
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

    std::mutex pendingMutex_;  // guards pending_ and flusherStarted_
    std::string pending_;
    bool flusherStarted_ = false;
    // Taken before pendingMutex_ when both are held; guards inFlight_ and
    // file_, and keeps the batches in the order they were taken.
    std::mutex fileMutex_;
    std::string inFlight_;  // the batch being written
    standin::LogFileSetting file_;
};

}  // namespace wqlogger
