// The caches whose tables a caller's lookups changed and left for it to send:
// the worker's, which hands the driver one table per cache for a burst of
// lookups instead of one per lookup (each send is the whole table, so only the
// last of a burst's tables ever mattered). The caller's own; no lock.
//
//   UnsentTables unsent;                            // lives as long as the worker
//   context.GetUrlType(query, name, &unsent);
//   context.SendUnsentTables(unsent, messagesWaiting);
#pragma once

#include <stdint.h>

#include <vector>

#include "base/steadyclock.h"

class CacheLib;

class UnsentTables {
public:
    // The longest a change waits unsent while messages keep coming, in
    // milliseconds of the steady clock (which the test seam may replace).
    static constexpr uint64_t MAX_WAIT_MS = 5;

    explicit UnsentTables(uint64_t (*steadyMilliseconds)() = &SteadyMilliseconds)
        : clock_(steadyMilliseconds) {}

    bool Empty() const { return caches_.empty(); }
    // Marks the cache's table as changed and not sent.
    void Add(CacheLib* cache);
    // Whether the oldest change has waited MAX_WAIT_MS or longer.
    bool Overdue() const { return !Empty() && clock_() - since_ >= MAX_WAIT_MS; }
    // The marked caches, each once, in the order they were first marked.
    const std::vector<CacheLib*>& Caches() const { return caches_; }
    void Clear() { caches_.clear(); }

private:
    uint64_t (*clock_)();
    std::vector<CacheLib*> caches_;  // its room kept when cleared
    uint64_t since_ = 0;             // when the first of them was marked
};
