// The lines the logger keeps in memory for StandinLog_Get, bounded in bytes so
// that a long run cannot grow the process without end: past the bound the
// oldest lines are forgotten, a slice at a time.
//
//   KeptLines kept;
//   kept.Add(std::move(entry));
//   const LogEntry* line = kept.At(kept.End() - 1);
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>

#include "logbuffer.h"

namespace wqlogger {

// Lines are numbered from the last Clear, and a line keeps its number when
// older ones are forgotten, so that a reader's mark stays valid. A forgotten
// line is freed only when the next slice is forgotten: a pointer a reader got
// into one stays valid until about FORGET_SLICE_BYTES more have been logged.
// The caller serialises.
class KeptLines {
public:
    static constexpr size_t MAX_BYTES = 16u << 20;
    static constexpr size_t FORGET_SLICE_BYTES = 1u << 20;

    void Add(LogEntry entry);
    // The line numbered `index`; null once forgotten and past the newest.
    const LogEntry* At(uint32_t index) const;
    // One past the newest line's number.
    uint32_t End() const { return first_ + static_cast<uint32_t>(lines_.size() - forgotten_); }
    // Frees every line; numbering starts again at 0.
    void Clear();

    // The memory the kept lines take, as counted against MAX_BYTES.
    size_t Bytes() const { return bytes_; }
    static size_t BytesOf(const LogEntry& entry);

private:
    void ForgetOldest();

    std::deque<LogEntry> lines_;  // the forgotten ones first, then those kept
    size_t forgotten_ = 0;        // lines at the front no longer readable
    uint32_t first_ = 0;          // the number of the oldest line kept
    size_t bytes_ = 0;            // of the lines kept, not of the forgotten
};

}  // namespace wqlogger
