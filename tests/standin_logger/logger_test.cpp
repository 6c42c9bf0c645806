// The stand-in logger writes its file in batches: a line must still reach the
// file soon while the process runs, and every line by the process's end, in
// the order logged, from however many threads, each shown as one line. In
// memory it keeps the newest lines within a bound, numbered as logged.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdint.h>

#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include <WqLogger/wqlogger_control.h>

#include "support/testsupport.h"

extern "C" __declspec(dllimport) int WriteLog(uint32_t level, uint32_t, uint32_t,
                                              const char* source, uint32_t line,
                                              const wchar_t* format, ...);

namespace {

const wchar_t kChildLog[] = L"WA_LOGGER_CHILD_LOG";
constexpr int THREADS = 4;
constexpr int LINES_PER_THREAD = 5000;

// The lines of a log file that carry `needle`, in file order.
std::vector<std::string> LinesWith(const std::wstring& path, const std::string& needle) {
    const std::string text = testsupport::ReadWholeFile(path);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.find(needle) != std::string::npos) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Each thread's lines, numbered, with nothing after the last.
void LogFromThreads() {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < LINES_PER_THREAD; ++i)
                WriteLog(1, 0, 0, "child", 1, L"thread %d line %d\r\n", t, i);
        });
    }
    for (std::thread& thread : threads) thread.join();
}

// The child: logs and ends the process at once, the last lines unwritten.
TEST(LoggerChild, DISABLED_LogsAndEnds) {
    StandinLog_SetFile(testsupport::Environment(kChildLog).c_str());
    LogFromThreads();
    ExitProcess(0);
}

TEST(StandinLoggerTest, EveryLineReachesTheFileByTheProcesssEndInTheOrderLogged) {
    testsupport::ScratchDir dir(L"logger");
    const std::wstring log = dir.Sub(L"host.log");
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    SetEnvironmentVariableW(kChildLog, log.c_str());
    const int code = testsupport::RunProcess(
        testsupport::Quote(std::wstring(self, n)) +
            L" --gtest_also_run_disabled_tests --gtest_filter=LoggerChild.DISABLED_LogsAndEnds",
        60000);
    SetEnvironmentVariableW(kChildLog, nullptr);
    ASSERT_EQ(0, code);

    for (int t = 0; t < THREADS; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        const std::string tag = "thread " + std::to_string(t) + " line ";
        const std::vector<std::string> lines = LinesWith(log, tag);
        ASSERT_EQ(static_cast<size_t>(LINES_PER_THREAD), lines.size());
        for (int i = 0; i < LINES_PER_THREAD; ++i) {
            const std::string expected = " " + tag + std::to_string(i);
            const std::string& line = lines[static_cast<size_t>(i)];
            ASSERT_EQ(expected, line.substr(line.size() - std::min(line.size(), expected.size())));
        }
    }
}

TEST(StandinLoggerTest, ALineReachesTheFileWhileTheProcessRunsAndAFlushWritesAtOnce) {
    testsupport::ScratchDir dir(L"logger");
    const std::wstring log = dir.Sub(L"host.log");
    StandinLog_SetFile(log.c_str());
    WriteLog(1, 0, 0, "test", 7, L"%s\r\n", L"written in a while");
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return LinesWith(log, "written in a while").size() == 1; }, 5000));

    WriteLog(2, 0, 0, "test", 8, L"%s\r\n", L"written by the flush");
    StandinLog_Flush();
    const std::vector<std::string> lines = LinesWith(log, "written by the flush");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("ERROR test:8 written by the flush"));

    // Lines logged before another file is chosen stay in the first.
    const std::wstring second = dir.Sub(L"second.log");
    WriteLog(1, 0, 0, "test", 9, L"%s\r\n", L"before the switch");
    StandinLog_SetFile(second.c_str());
    WriteLog(1, 0, 0, "test", 10, L"%s\r\n", L"after the switch");
    StandinLog_Flush();
    StandinLog_SetFile(nullptr);
    EXPECT_EQ(1u, LinesWith(log, "before the switch").size());
    EXPECT_EQ(0u, LinesWith(log, "after the switch").size());
    EXPECT_EQ(1u, LinesWith(second, "after the switch").size());
}

TEST(StandinLoggerTest, EachLineIsShownOnOneLineOfTheFileWithItsOwnBreaksVisible) {
    testsupport::ScratchDir dir(L"logger");
    const std::wstring log = dir.Sub(L"host.log");
    StandinLog_SetFile(log.c_str());
    const struct {
        const wchar_t* text;
        const char* shown;  // what follows "INFO  shown:<n> " in the file
    } cases[] = {
        {L"plain\r\n", "plain"},
        {L"no line end", "no line end"},
        {L"two\r\n\r\n", "two\\r\\n"},
        {L"inner\nbreak\rhere\r\n", "inner\\nbreak\\rhere"},
        {L"\u5728\u7b2c4\u6b21load\r\n", "\xE5\x9C\xA8\xE7\xAC\xAC" "4\xE6\xAC\xA1load"},
        {L"\U0001F600 pair\r\n", "\xF0\x9F\x98\x80 pair"},
        {L"\r\n", ""},
    };
    uint32_t line = 100;
    for (const auto& c : cases) WriteLog(1, 0, 0, "shown", line++, L"%s", c.text);
    StandinLog_Flush();
    StandinLog_SetFile(nullptr);
    line = 100;
    for (const auto& c : cases) {
        const std::string tag = "INFO  shown:" + std::to_string(line++) + " ";
        const std::vector<std::string> lines = LinesWith(log, tag);
        ASSERT_EQ(1u, lines.size()) << tag;
        const std::string& got = lines[0];
        EXPECT_EQ(std::string(c.shown), got.substr(got.find(tag) + tag.size())) << tag;
    }
}

TEST(StandinLoggerTest, MemoryKeepsTheNewestLinesWithinItsBoundUnderTheirNumbers) {
    StandinLog_Clear();
    const std::wstring big(32 * 1024, L'x');  // 64 KiB a line
    const uint32_t logged = 400;                 // about 25 MiB in all
    for (uint32_t i = 0; i < logged; ++i) WriteLog(1, 0, 0, "bound", i, L"%u %s\r\n", i, big.c_str());
    ASSERT_EQ(logged, StandinLog_Count()) << "the count goes on past forgotten lines";

    StandinLogRecord record;
    uint32_t oldest = 0;
    while (oldest < logged && !StandinLog_Get(oldest, &record)) ++oldest;
    // 16 MiB are kept, less at most the megabyte and the line forgotten together.
    EXPECT_GE(logged - oldest, 14u * 16) << "oldest kept: " << oldest;
    EXPECT_LE(logged - oldest, 16u * 16) << "oldest kept: " << oldest;
    for (uint32_t i = oldest; i < logged; ++i) {
        ASSERT_TRUE(StandinLog_Get(i, &record)) << i;
        ASSERT_EQ(i, record.line);
        ASSERT_EQ(std::to_wstring(i) + L" ", std::wstring(record.text, std::wcslen(std::to_wstring(i).c_str()) + 1));
    }
    EXPECT_FALSE(StandinLog_Get(logged, &record));

    // A line a reader holds outlives its forgetting by a while.
    ASSERT_TRUE(StandinLog_Get(oldest, &record));
    const wchar_t* held = record.text;
    const std::wstring expected = std::to_wstring(oldest) + L" " + big + L"\r\n";
    uint32_t more = 0;
    while (StandinLog_Get(oldest, &record)) {
        WriteLog(1, 0, 0, "bound", logged + more, L"%s\r\n", L"small");
        ASSERT_LT(++more, 1000000u) << "the oldest line was never forgotten";
    }
    EXPECT_EQ(expected, std::wstring(held));

    StandinLog_Clear();
    EXPECT_EQ(0u, StandinLog_Count());
    WriteLog(1, 0, 0, "bound", 1, L"%s\r\n", L"after the clear");
    ASSERT_TRUE(StandinLog_Get(0, &record));
    EXPECT_EQ(std::wstring(L"after the clear\r\n"), record.text);
    StandinLog_Clear();
}

}  // namespace
