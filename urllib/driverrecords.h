// A cache's table as the driver receives it, and the changes that bring the
// last one sent up to date, so that a send after an addition moves records
// within the one table the sender keeps instead of collecting the whole cache
// under its lock and copying it again; the packet service's copy is the only
// other.
//
//   changes.Added(entry.Record());        // under the cache's lock
//   changes.MoveTo(taken);                // under it again, at the send
//   if (!table.Apply(taken)) ...          // outside it: collect the whole table
//   Send(table.data(), table.size());
#pragma once

#include <stddef.h>

#include <vector>

#include "urllib/urlrecord.h"

// One record added to a driver table or removed from it.
struct DriverRecordChange {
    UrlRecord record;
    bool added;
};

// The changes made to a cache's driver records since its last send, in the
// order they were made, at most MAX_CHANGES: past that a send costs less
// collecting the whole table, and Overflowed says so. Not locked: the cache's
// lock guards it.
class DriverRecordChanges {
public:
    static constexpr size_t MAX_CHANGES = 4096;

    DriverRecordChanges() { changes_.reserve(MAX_CHANGES); }

    void Added(const UrlRecord& record) { Log(DriverRecordChange{record, true}); }
    void Removed(const UrlRecord& record) { Log(DriverRecordChange{record, false}); }
    bool Overflowed() const { return overflowed_; }
    void Clear() {
        changes_.clear();
        overflowed_ = false;
    }
    // Hands the changes over, leaving this empty; `taken`'s old contents are dropped.
    void MoveTo(std::vector<DriverRecordChange>& taken) {
        taken.clear();
        taken.swap(changes_);
        overflowed_ = false;
    }

private:
    void Log(const DriverRecordChange& change) {
        if (overflowed_) return;
        if (changes_.size() == MAX_CHANGES) {
            changes_.clear();
            overflowed_ = true;
            return;
        }
        changes_.push_back(change);
    }

    std::vector<DriverRecordChange> changes_;
    bool overflowed_ = false;
};

// The records a cache last sent: ascending by key, of equal keys the one added
// first first, as the cache's table orders its entries. Not locked: the sender
// guards it.
class DriverRecords {
public:
    // Applies the changes in order. False when a removal cannot be placed so
    // that the result is exactly the table's (no such record, or records of
    // its key that differ from it); the records are then the caller's to
    // collect again whole.
    bool Apply(const std::vector<DriverRecordChange>& changes);

    // The records, for the caller to replace whole.
    std::vector<UrlRecord>& records() { return records_; }
    const UrlRecord* data() const { return records_.data(); }
    size_t size() const { return records_.size(); }

private:
    void AddAll(const DriverRecordChange* begin, const DriverRecordChange* end);
    bool RemoveAll(const DriverRecordChange* begin, const DriverRecordChange* end);

    std::vector<UrlRecord> records_;
    std::vector<UrlRecord> sorted_;     // Apply's scratch: a run's records by key
    std::vector<size_t> removedAt_;     // Apply's scratch
};
