// The module's clock: the same seconds as _time64, without the time zone.
#include <gtest/gtest.h>

#include <windows.h>

#include <time.h>

#include "base/utcclock.h"

namespace {

FILETIME FromUnits(int64_t units) {
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(units));
    time.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(units) >> 32);
    return time;
}

FILETIME FromSystemTime(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
    SYSTEMTIME utc{};
    utc.wYear = year;
    utc.wMonth = month;
    utc.wDay = day;
    utc.wHour = hour;
    utc.wMinute = minute;
    utc.wSecond = second;
    FILETIME time{};
    EXPECT_TRUE(SystemTimeToFileTime(&utc, &time));
    return time;
}

TEST(UtcClockTest, FileTimesBecomeWholeSecondsSince1970RoundedDown) {
    const int64_t epoch = FILETIME_UNITS_TO_1970;
    const struct {
        const char* what;
        FILETIME time;
        int64_t seconds;
    } cases[] = {
        {"the epoch", FromUnits(epoch), 0},
        {"a tick before the next second", FromUnits(epoch + FILETIME_UNITS_PER_SECOND - 1), 0},
        {"one second on", FromUnits(epoch + FILETIME_UNITS_PER_SECOND), 1},
        {"a tick before the epoch", FromUnits(epoch - 1), -1},
        {"the first second past 32 bits", FromSystemTime(2038, 1, 19, 3, 14, 8), 2147483648LL},
        {"a day of this century", FromSystemTime(2026, 12, 24, 0, 0, 0), 1798070400LL},
    };
    for (const auto& c : cases) EXPECT_EQ(SecondsSince1970(c.time), c.seconds) << c.what;
}

TEST(UtcClockTest, ReadsWhatTheCRuntimeClockReads) {
    // Stored and sent times must not change with the clock that made them.
    for (int i = 0; i < 3; ++i) {
        const int64_t before = _time64(nullptr);
        const int64_t now = UtcSeconds();
        const int64_t after = _time64(nullptr);
        EXPECT_LE(before, now);
        EXPECT_LE(now, after);
        if (before == after) return;  // read within one second: the values agree exactly
    }
    ADD_FAILURE() << "the second changed at every attempt";
}

}  // namespace
