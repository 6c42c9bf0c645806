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

// The alternating child's URL-type cache: a few entries that every table
// keeps, and one marker URL per round, each round withdrawing those before it.
constexpr wchar_t kRuleCacheName[] = L"urltypecache.ws";
constexpr wchar_t kProgressName[] = L"saved-round";  // u32: the last round whose save returned
constexpr uint32_t kBaseEntries = 50;
inline uint32_t CrcOfBase(uint32_t i) { return 0x40000000u + i * 16u; }
inline uint32_t CrcOfMarker(uint32_t round) { return 0x30000000u + round * 16u; }

}  // namespace savechild
