// What keeps the stand-in logger off a request's path, as a host's logger
// would be: a clock that asks the time zone once a minute instead of at every
// line, and a log file written in batches by a flusher thread instead of
// being opened, appended to and closed for every line.
#pragma once

#include <windows.h>

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "shared/textlog.h"

namespace wqlogger {

// The local time from the system clock and a cached UTC offset. The offset is
// asked again when a minute has passed, so a change of the time zone or of
// daylight saving shows within a minute; between two askings a line pays for
// two clock reads and no lock.
class LocalClock {
public:
    // 100 ns units since 1601-01-01, local time.
    int64_t Now();

private:
    static constexpr uint64_t REFRESH_MS = 60000;

    std::mutex mutex_;  // held while the offset is asked, so that one thread asks
    std::atomic<int64_t> offset_{0};     // local minus UTC, in 100 ns units
    std::atomic<uint64_t> askedAt_{0};  // GetTickCount64 when asked; 0: never
};

// One line as WriteLog received it, with when and on which thread.
struct LogEntry {
    int64_t time;  // local, as LocalClock::Now gives it
    uint32_t level;
    uint32_t line;
    uint32_t threadId;
    std::string source;
    std::wstring text;  // as the caller formatted it, normally ending in "\r\n"
};

// The entry as one readable UTF-8 line of the log file: the text's own line
// breaks shown, so that a line that lacks its "\r\n" stays visible as such.
std::string DisplayLine(const LogEntry& entry);

// Lines gathered for one write of the log file, their texts laid end to end
// in one buffer, so that a line added allocates nothing once the buffers have
// grown to a batch's size.
class LineBatch {
public:
    void Add(const LogEntry& entry);
    size_t size() const { return lines_.size(); }
    bool empty() const { return lines_.empty(); }
    // Of the texts and source names held.
    size_t Bytes() const { return texts_.size() * sizeof(wchar_t) + sources_.size(); }
    // Every line, as DisplayLine shows it, added to `out`.
    void AppendDisplay(std::string* out) const;
    // Empties the batch; buffers that grew past `keepBytes` are freed.
    void Clear(size_t keepBytes);
    void swap(LineBatch& other);

private:
    struct Line {
        int64_t time;
        uint32_t level;
        uint32_t line;
        uint32_t threadId;
        uint32_t sourceLength;
        size_t sourceAt;  // in sources_
        size_t textAt;    // in texts_
        size_t textLength;
    };
    std::vector<Line> lines_;
    std::wstring texts_;
    std::string sources_;
};

// Lines on their way to the log file. Append only adds the entry to memory;
// the flusher thread turns what has gathered into text and writes it every
// FLUSH_INTERVAL_MS, so the caller pays neither; a caller that finds
// FLUSH_AT_LINES or FLUSH_AT_BYTES waiting writes them itself, which bounds the
// memory, and the process's end writes the rest. With no file chosen a line
// costs nothing here.
class BufferedLogFile {
public:
    static constexpr DWORD FLUSH_INTERVAL_MS = 100;
    static constexpr size_t FLUSH_AT_LINES = 16384;
    static constexpr size_t FLUSH_AT_BYTES = 4u << 20;

    explicit BufferedLogFile(const wchar_t* variable) : variable_(variable), file_(variable) {}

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

    void Write(const LineBatch& batch);  // caller holds fileMutex_

    const wchar_t* const variable_;  // names the file until one is chosen
    std::mutex pendingMutex_;  // guards the four fields below
    LineBatch pending_;
    bool flusherStarted_ = false;
    bool fileDecided_ = false;  // the environment was read or a file chosen
    bool fileOn_ = false;       // lines go to a file: pending_ gathers them
    // Taken before pendingMutex_ when both are held; guards inFlight_ and
    // file_, and keeps the batches in the order they were taken.
    std::mutex fileMutex_;
    LineBatch inFlight_;  // the batch being written
    std::string text_;  // the batch as the file gets it, kept for the next one when small
    standin::LogFileSetting file_;
};

}  // namespace wqlogger
