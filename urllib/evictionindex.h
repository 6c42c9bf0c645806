// The order in which a full cache gives up entries, kept as entries come, are
// touched and go, so that an eviction costs the entries it takes rather than
// a pass over the whole table.
//
//   EvictionIndex index;
//   index.Add(EvictionItem{entry.time, entry.refcount, entry.Key()});
//   std::vector<EvictionItem> taken;
//   bool pastALimit = index.TakeForEviction(now, 100, taken);
//
// The order is the one the whole table sorted by time, then its oldest group
// sorted by hits, has always given:
//   - L is the largest age limit the oldest entry is older than, of 21600,
//     18000, ..., 3600 seconds (hours), 3540, ..., 60 (minutes), 59, ..., 1;
//   - with such a limit, the entries older than now - L go, fewest hits first;
//   - with none (every entry touched within the last second, or ahead of the
//     clock), every entry is a candidate, the oldest first.
// Where those sorts left ties open, the older entry goes first, then the one
// with the lower key: the choice the same sorts would make, stable, on a table
// kept in key order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cstddef>
#include <new>
#include <set>
#include <vector>

#include "urllib/urlrecord.h"

// The largest of the eviction's age limits that an entry touched at `time`
// is older than, 0 when it is younger than all of them (touched within the last
// second, or ahead of the clock). The oldest entry's limit picks the group an
// eviction takes from.
int64_t AgeLimitPassed(int64_t time, int64_t now);

// What an eviction knows of an entry. Entries alike in all three fields are
// interchangeable to it.
struct EvictionItem {
    int64_t time;  // seconds since 1970-01-01 UTC, signed
    uint32_t refcount;
    UrlKey key;

    friend bool operator==(const EvictionItem& a, const EvictionItem& b) {
        return a.time == b.time && a.refcount == b.refcount && a.key == b.key;
    }
};

// Blocks of one size that the sets of an index give back and take again, so
// that a table that stays full allocates nothing from the heap. The blocks
// come from the heap BLOCKS_PER_CHUNK at a time, in one allocation, so that a
// full table's tens of thousands of nodes do not each carry a heap block's
// header. It holds at most as many blocks as were ever in use at once,
// rounded up to a whole chunk. Not locked.
class NodeFreeList {
public:
    static constexpr size_t BLOCKS_PER_CHUNK = 64;

    NodeFreeList() = default;
    NodeFreeList(const NodeFreeList&) = delete;
    NodeFreeList& operator=(const NodeFreeList&) = delete;
    ~NodeFreeList();

    void* Take(size_t size);
    void Give(void* block, size_t size);

private:
    struct Block {
        Block* next;
    };
    // The head of a chunk; its blocks follow, CHUNK_HEAD bytes from its start
    // so that they keep the alignment the heap gave it.
    struct Chunk {
        Chunk* next;
    };
    static constexpr size_t CHUNK_HEAD = alignof(std::max_align_t);
    static_assert(sizeof(Chunk) <= CHUNK_HEAD, "a chunk's head fits before its blocks");
    void AddChunk();

    Block* free_ = nullptr;
    Chunk* chunks_ = nullptr;
    size_t blockSize_ = 0;  // the first size asked for; any other goes to the heap directly
};

// The allocator of the index's sets: single nodes from a NodeFreeList.
template <typename T>
struct FreeListAllocator {
    using value_type = T;
    explicit FreeListAllocator(NodeFreeList* list) : list(list) {}
    template <typename U>
    FreeListAllocator(const FreeListAllocator<U>& other) : list(other.list) {}

    T* allocate(size_t n) {
        if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
        return static_cast<T*>(list->Take(sizeof(T)));
    }
    void deallocate(T* p, size_t n) {
        if (n != 1) {
            ::operator delete(p);
            return;
        }
        list->Give(p, sizeof(T));
    }
    template <typename U>
    bool operator==(const FreeListAllocator<U>& other) const { return list == other.list; }
    template <typename U>
    bool operator!=(const FreeListAllocator<U>& other) const { return list != other.list; }

    NodeFreeList* list;
};

// Every entry of one cache table in eviction order, and the entries of the
// oldest group by their hits. Not locked: its table's owner guards it.
class EvictionIndex {
public:
    EvictionIndex();
    EvictionIndex(const EvictionIndex&) = delete;
    EvictionIndex& operator=(const EvictionIndex&) = delete;

    size_t size() const { return byAge_.size(); }
    void Add(const EvictionItem& item);
    // Removes one item alike; false when there is none.
    bool Remove(const EvictionItem& item);
    void Clear();

    // Takes up to `count` items in eviction order at `now` out of the index and
    // appends them to `taken`, first to go first. True when the oldest item was
    // past an age limit, false when every item was a candidate.
    bool TakeForEviction(int64_t now, size_t count, std::vector<EvictionItem>& taken);

private:
    // Oldest first; then lower key, then fewer hits.
    struct AgeOrder {
        using is_transparent = void;
        bool operator()(const EvictionItem& a, const EvictionItem& b) const;
        bool operator()(const EvictionItem& a, int64_t time) const { return a.time < time; }
        bool operator()(int64_t time, const EvictionItem& b) const { return time < b.time; }
    };
    // Fewest hits first; then older, then lower key.
    struct HitOrder {
        bool operator()(const EvictionItem& a, const EvictionItem& b) const;
    };

    // Makes oldByHits_ hold exactly the items older than `boundary`, moving
    // only those between the old boundary and the new one.
    void MoveOldBoundary(int64_t boundary);
    void EraseFromOld(const EvictionItem& item);

    // The nodes of both sets come from here and go back here. Declared
    // first, so that it outlives them.
    NodeFreeList nodes_;
    std::multiset<EvictionItem, AgeOrder, FreeListAllocator<EvictionItem>> byAge_;  // every item
    // The items older than oldBoundary_.
    std::multiset<EvictionItem, HitOrder, FreeListAllocator<EvictionItem>> oldByHits_;
    int64_t oldBoundary_ = INT64_MIN;
};
