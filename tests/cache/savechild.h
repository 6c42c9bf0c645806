// What the kill test and its child agree on: the cache's file and the keys of
// the entries that any load of it keeps.
#pragma once

#include <stdint.h>

#include "urllib/cachelib.h"

namespace savechild {

constexpr wchar_t kCacheName[] = L"noinurltypecache.ws";
constexpr uint8_t kLen = 12;
// The recent entries: as many as the table holds.
constexpr uint32_t kKept = UTCacheLib::MAX_ENTRIES;
inline uint32_t CrcOfKept(uint32_t i) { return 0x20000000u + i * 16u; }
// The entries older than six hours that a load leaves out.
inline uint32_t CrcOfOld(uint32_t i) { return 0x80000000u + i * 16u; }

}  // namespace savechild
