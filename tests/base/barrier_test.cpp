// The exception barrier: what passes through, what is stopped, and the line it
// leaves in the host log.
#include <gtest/gtest.h>

#include <WqLogger/wqlogger_control.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/barrier.h"
#include "base/hostlog.h"
#include "support/testsupport.h"

using testsupport::DumpHostLog;
using testsupport::HostLog;

static const char kSourceName[] = "barriertest";

namespace {

struct NotAStdException {};

struct Case {
    const char* what;
    void (*thrower)();
    std::wstring logged;  // empty: nothing may be logged
};

const std::string kLongWhat(400, 'w');

const Case kCases[] = {
    {"no exception", [] {}, L""},
    {"bad_alloc", [] { throw std::bad_alloc(); },
     L"exception in test boundary: std::bad_alloc, the call is abandoned.\r\n"},
    {"std exception with a message", [] { throw std::runtime_error("disk \xD5\xBE gone"); },
     L"exception in test boundary: disk ?? gone, the call is abandoned.\r\n"},
    {"no std exception", [] { throw NotAStdException(); },
     L"exception in test boundary: unknown exception, the call is abandoned.\r\n"},
    {"a message longer than the log keeps", [] { throw std::runtime_error(kLongWhat); },
     L"exception in test boundary: " + std::wstring(255, L'w') + L", the call is abandoned.\r\n"},
};

}  // namespace

TEST(BarrierTest, StopsEveryExceptionWithOneLineAndTheBoundarysFailureValue) {
    for (const Case& c : kCases) {
        for (bool returnsValue : {true, false}) {
            StandinLog_Clear();
            const bool throws = !c.logged.empty();
            if (returnsValue) {
                const int result = CallAtBoundary(BOUNDARY(L"test boundary"), -1, [&] {
                    c.thrower();
                    return 7;
                });
                EXPECT_EQ(result, throws ? -1 : 7) << c.what;
            } else {
                const bool ran = CallAtBoundary(BOUNDARY(L"test boundary"), [&] { c.thrower(); });
                EXPECT_EQ(ran, !throws) << c.what;
            }
            const std::vector<testsupport::LogLine> lines = HostLog();
            if (!throws) {
                EXPECT_TRUE(lines.empty()) << c.what << "\n" << DumpHostLog();
                continue;
            }
            ASSERT_EQ(lines.size(), 1u) << c.what << "\n" << DumpHostLog();
            EXPECT_EQ(lines[0].level, LOG_ERROR) << c.what;
            EXPECT_EQ(lines[0].source, "barriertest") << c.what;
            EXPECT_EQ(lines[0].text, c.logged) << c.what << "\n" << DumpHostLog();
        }
    }
}
