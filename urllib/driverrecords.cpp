#include "urllib/driverrecords.h"

#include <string.h>

#include <algorithm>

namespace {

bool KeyLess(const UrlRecord& a, const UrlRecord& b) { return a.Key() < b.Key(); }

bool SameBytes(const UrlRecord& a, const UrlRecord& b) { return memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

bool DriverRecords::Apply(const std::vector<DriverRecordChange>& changes) {
    const DriverRecordChange* next = changes.data();
    const DriverRecordChange* const end = next + changes.size();
    // Runs of additions and runs of removals, each run in one pass.
    while (next != end) {
        const DriverRecordChange* const run = next;
        while (next != end && next->added == run->added) ++next;
        if (run->added) {
            AddAll(run, next);
        } else if (!RemoveAll(run, next)) {
            return false;
        }
    }
    return true;
}

void DriverRecords::AddAll(const DriverRecordChange* begin, const DriverRecordChange* end) {
    sorted_.clear();
    for (const DriverRecordChange* c = begin; c != end; ++c) sorted_.push_back(c->record);
    // Stable: of two additions with one key the earlier stays first.
    std::stable_sort(sorted_.begin(), sorted_.end(), KeyLess);
    // From the back, in place: each addition goes after the records of its key
    // already there, and the records after it move up in one block.
    size_t kept = records_.size();
    records_.resize(kept + sorted_.size());
    size_t out = records_.size();
    for (size_t j = sorted_.size(); j > 0; --j) {
        const UrlRecord& record = sorted_[j - 1];
        const size_t at = static_cast<size_t>(
            std::upper_bound(records_.begin(), records_.begin() + static_cast<ptrdiff_t>(kept),
                             record, KeyLess) -
            records_.begin());
        std::move_backward(records_.begin() + static_cast<ptrdiff_t>(at),
                           records_.begin() + static_cast<ptrdiff_t>(kept),
                           records_.begin() + static_cast<ptrdiff_t>(out));
        out -= kept - at;
        records_[--out] = record;
        kept = at;
    }
}

bool DriverRecords::RemoveAll(const DriverRecordChange* begin, const DriverRecordChange* end) {
    sorted_.clear();
    for (const DriverRecordChange* c = begin; c != end; ++c) sorted_.push_back(c->record);
    std::sort(sorted_.begin(), sorted_.end(), KeyLess);
    removedAt_.clear();
    for (size_t i = 0; i < sorted_.size();) {
        size_t group = i + 1;
        while (group < sorted_.size() && sorted_[group].Key() == sorted_[i].Key()) ++group;
        const auto range =
            std::equal_range(records_.begin(), records_.end(), sorted_[i], KeyLess);
        // Which of several records of one key went is only certain when they
        // are all alike, and then any of them will do.
        if (static_cast<size_t>(range.second - range.first) < group - i) return false;
        for (auto it = range.first; it != range.second; ++it)
            if (!SameBytes(*it, sorted_[i])) return false;
        for (size_t g = i; g < group; ++g)
            if (!SameBytes(sorted_[g], sorted_[i])) return false;
        const size_t first = static_cast<size_t>(range.first - records_.begin());
        for (size_t n = 0; n < group - i; ++n) removedAt_.push_back(first + n);
        i = group;
    }
    // Ascending, as the groups came in key order: close the gaps block by block.
    size_t out = removedAt_.empty() ? records_.size() : removedAt_.front();
    for (size_t r = 0; r < removedAt_.size(); ++r) {
        const size_t from = removedAt_[r] + 1;
        const size_t to = r + 1 < removedAt_.size() ? removedAt_[r + 1] : records_.size();
        std::move(records_.begin() + static_cast<ptrdiff_t>(from),
                  records_.begin() + static_cast<ptrdiff_t>(to),
                  records_.begin() + static_cast<ptrdiff_t>(out));
        out += to - from;
    }
    records_.resize(out);
    return true;
}
