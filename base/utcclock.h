// Seconds since 1970-01-01 UTC, the module's clock for times it stores and
// sends. It steps when the system's time is set, so intervals are measured on
// SteadySeconds (base/steadyclock.h) instead. _time64 gives the same number
// but reads the time zone on every call (a file read under Wine, several
// microseconds); the system time needs no zone.
//
//   const int64_t now = UtcSeconds();
#pragma once

#include <windows.h>

#include <stdint.h>

// 100 ns units from 1601-01-01 (FILETIME's start) to 1970-01-01.
constexpr int64_t FILETIME_UNITS_TO_1970 = 116444736000000000LL;
constexpr int64_t FILETIME_UNITS_PER_SECOND = 10000000LL;

// Whole seconds from 1970-01-01 to `time`, rounded down as _time64 rounds.
inline int64_t SecondsSince1970(const FILETIME& time) {
    const int64_t units = static_cast<int64_t>(
        (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    const int64_t since = units - FILETIME_UNITS_TO_1970;
    const int64_t seconds = since / FILETIME_UNITS_PER_SECOND;
    return since % FILETIME_UNITS_PER_SECOND < 0 ? seconds - 1 : seconds;
}

inline int64_t UtcSeconds() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return SecondsSince1970(now);
}
