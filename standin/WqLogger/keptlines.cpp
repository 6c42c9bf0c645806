#include "keptlines.h"

#include <utility>

namespace wqlogger {

size_t KeptLines::BytesOf(const LogEntry& entry) {
    return sizeof(LogEntry) + entry.source.capacity() + entry.text.capacity() * sizeof(wchar_t);
}

void KeptLines::Add(LogEntry entry) {
    bytes_ += BytesOf(entry);
    lines_.push_back(std::move(entry));
    if (bytes_ > MAX_BYTES) ForgetOldest();
}

void KeptLines::ForgetOldest() {
    // What was forgotten last time goes now; a slice of the oldest kept takes
    // its place, so the lines readable and those forgotten together stay
    // under MAX_BYTES and a slice (and the one line that passed the bound).
    for (; forgotten_ > 0; --forgotten_) lines_.pop_front();
    while (bytes_ > MAX_BYTES - FORGET_SLICE_BYTES && forgotten_ < lines_.size()) {
        bytes_ -= BytesOf(lines_[forgotten_]);
        ++forgotten_;
        ++first_;
    }
}

const LogEntry* KeptLines::At(uint32_t index) const {
    if (index < first_ || index >= End()) return nullptr;
    return &lines_[forgotten_ + (index - first_)];
}

void KeptLines::Clear() {
    lines_.clear();
    forgotten_ = 0;
    first_ = 0;
    bytes_ = 0;
}

}  // namespace wqlogger
