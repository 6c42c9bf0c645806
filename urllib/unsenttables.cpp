#include "urllib/unsenttables.h"

#include <algorithm>

void UnsentTables::Add(CacheLib* cache) {
    if (caches_.empty()) since_ = clock_();
    if (std::find(caches_.begin(), caches_.end(), cache) == caches_.end())
        caches_.push_back(cache);
}
