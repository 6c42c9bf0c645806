#include <gtest/gtest.h>

#include <string>

#include "support/testsupport.h"

namespace {

// The C runtime's exit code after abort(), as a failed assert ends.
constexpr int kAbortExitCode = 3;

struct Situation {
    const wchar_t* name;
    bool stops;
};

// Every AssertHeld of the module runs in this build: it lets the holder pass
// (the lock taken three times over and released once inside) and stops any
// other thread, one that never took the lock and one that let it go.
TEST(CheckedBuild, AssertHeldStopsEveryThreadButTheHolder) {
    const Situation situations[] = {{L"held", false},
                                    {L"never-taken", true},
                                    {L"released", true},
                                    {L"held-by-another-thread", true}};
    for (const Situation& situation : situations) {
        std::string output;
        const int code = testsupport::RunProcess(
            testsupport::Quote(testsupport::BinDir() + L"lock_assert_probe.exe") + L" " +
                situation.name,
            60000, &output);
        const std::string name = testsupport::ToUtf8(situation.name);
        if (situation.stops) {
            EXPECT_EQ(kAbortExitCode, code) << name << ": " << output;
            EXPECT_NE(std::string::npos, output.find("the lock is held by this thread"))
                << name << ": " << output;
        } else {
            EXPECT_EQ(0, code) << name << ": " << output;
        }
    }
}

}  // namespace
