// Seconds on the system's monotonic clock, the module's clock for intervals:
// how long a pool block has rested, how long ago a key was reported, how long
// a look-up took. It counts from the system's start and never steps when the
// wall clock is set; UtcSeconds (base/utcclock.h) stays for times that are
// stored or sent.
//
//   const int64_t started = SteadySeconds();
//   ...
//   const int64_t took = SteadySeconds() - started;   // never negative
#pragma once

#include <windows.h>

#include <stdint.h>

inline int64_t SteadySeconds() { return static_cast<int64_t>(GetTickCount64() / 1000); }
// The same clock in milliseconds, for waits shorter than a second.
inline uint64_t SteadyMilliseconds() { return GetTickCount64(); }
