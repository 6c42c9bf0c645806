#include "urllib/evictionindex.h"

#include <algorithm>

int64_t AgeLimitPassed(int64_t time, int64_t now) {
    const int64_t oldest = 21600;
    if (time < now - oldest) return oldest;
    const int64_t age = now - time;  // at most 21600: no overflow
    if (age > 3600) return (age - 1) / 3600 * 3600;
    if (age > 60) return (age - 1) / 60 * 60;
    if (age > 1) return age - 1;
    return 0;
}

bool EvictionIndex::AgeOrder::operator()(const EvictionItem& a, const EvictionItem& b) const {
    if (a.time != b.time) return a.time < b.time;
    if (!(a.key == b.key)) return a.key < b.key;
    return a.refcount < b.refcount;
}

bool EvictionIndex::HitOrder::operator()(const EvictionItem& a, const EvictionItem& b) const {
    if (a.refcount != b.refcount) return a.refcount < b.refcount;
    if (a.time != b.time) return a.time < b.time;
    return a.key < b.key;
}

NodeFreeList::~NodeFreeList() {
    while (chunks_) {
        Chunk* next = chunks_->next;
        ::operator delete(chunks_);
        chunks_ = next;
    }
}

void NodeFreeList::AddChunk() {
    char* memory = static_cast<char*>(::operator new(CHUNK_HEAD + BLOCKS_PER_CHUNK * blockSize_));
    chunks_ = new (memory) Chunk{chunks_};
    // The first block ends up first in the list.
    for (size_t i = BLOCKS_PER_CHUNK; i > 0; --i)
        free_ = new (memory + CHUNK_HEAD + (i - 1) * blockSize_) Block{free_};
}

void* NodeFreeList::Take(size_t size) {
    if (blockSize_ == 0 && size >= sizeof(Block)) blockSize_ = size;
    if (size != blockSize_) return ::operator new(size);
    if (!free_) AddChunk();
    Block* block = free_;
    free_ = block->next;
    return block;
}

void NodeFreeList::Give(void* block, size_t size) {
    if (size != blockSize_) {
        ::operator delete(block);
        return;
    }
    free_ = new (block) Block{free_};
}

EvictionIndex::EvictionIndex()
    : byAge_(FreeListAllocator<EvictionItem>(&nodes_)),
      oldByHits_(FreeListAllocator<EvictionItem>(&nodes_)) {}

void EvictionIndex::Add(const EvictionItem& item) {
    // An addition or a hit is touched now, after every other item as a rule:
    // the hint makes that insertion cheap, and any other still lands in order.
    byAge_.insert(byAge_.end(), item);
    if (item.time < oldBoundary_) oldByHits_.insert(item);
}

bool EvictionIndex::Remove(const EvictionItem& item) {
    auto it = byAge_.find(item);
    if (it == byAge_.end()) return false;
    byAge_.erase(it);
    if (item.time < oldBoundary_) EraseFromOld(item);
    return true;
}

void EvictionIndex::Clear() {
    byAge_.clear();
    oldByHits_.clear();
    oldBoundary_ = INT64_MIN;
}

void EvictionIndex::EraseFromOld(const EvictionItem& item) {
    auto it = oldByHits_.find(item);
    if (it != oldByHits_.end()) oldByHits_.erase(it);
}

void EvictionIndex::MoveOldBoundary(int64_t boundary) {
    if (boundary > oldBoundary_) {
        for (auto it = byAge_.lower_bound(oldBoundary_); it != byAge_.end() && it->time < boundary;
             ++it)
            oldByHits_.insert(*it);
    } else if (boundary < oldBoundary_) {
        for (auto it = byAge_.lower_bound(boundary); it != byAge_.end() && it->time < oldBoundary_;
             ++it)
            EraseFromOld(*it);
    }
    oldBoundary_ = boundary;
}

bool EvictionIndex::TakeForEviction(int64_t now, size_t count, std::vector<EvictionItem>& taken) {
    if (byAge_.empty()) return false;
    const int64_t limit = AgeLimitPassed(byAge_.begin()->time, now);
    if (limit == 0) {
        // Every item is a candidate, the oldest first: the front of byAge_.
        for (; count > 0 && !byAge_.empty(); --count) {
            const EvictionItem item = *byAge_.begin();
            byAge_.erase(byAge_.begin());
            if (item.time < oldBoundary_) EraseFromOld(item);
            taken.push_back(item);
        }
        return false;
    }
    // The candidates are the items older than now - limit, all of them in the
    // oldest item's group: no item is past a larger limit.
    MoveOldBoundary(now - limit);
    for (; count > 0 && !oldByHits_.empty(); --count) {
        const EvictionItem item = *oldByHits_.begin();
        oldByHits_.erase(oldByHits_.begin());
        auto inAge = byAge_.find(item);
        if (inAge != byAge_.end()) byAge_.erase(inAge);  // always there: both sets hold it
        taken.push_back(item);
    }
    return true;
}
