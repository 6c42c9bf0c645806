// A library install ended by TerminateProcess at random moments: each time the
// installation must hold the old or the new version of every file, whole, and
// the next start of the URL library must complete what url.ini says is pending.
//
// The install runs in a child process (this program again, with one disabled
// test selected) so that it can be ended at any instruction; the restart runs
// here, as a fresh URL library context notified of a policy.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>

#include <memory>
#include <random>
#include <string>

#include <WqCommon/wqcommon_control.h>

#include "policy/qvlpolicy.h"
#include "support/libfiles.h"
#include "support/policybuild.h"
#include "support/testsupport.h"
#include "urllib/filelib.h"
#include "urllib/updatefile.h"
#include "urllib/urllibcontext.h"

namespace {

using testsupport::ReadWholeFile;

const wchar_t kChildInstall[] = L"WA_KILLED_INSTALL_DIR";
// Names the event the child sets just before the install begins, so that the
// kill moments fall inside the install rather than in the process's start.
const wchar_t kChildReady[] = L"WA_KILLED_INSTALL_READY";
const wchar_t kPatchDir[] = L"infopage\\urltypepatch\\";

constexpr size_t LIBRARY_BYTES = 64u << 20;
constexpr int KILLS = 20;

// A sorted library of LIBRARY_BYTES bytes whose every record has category
// `id`; the two versions differ in every record.
std::string Library(unsigned id) {
    static const char kHex[] = "0123456789ABCDEF";
    const size_t records = LIBRARY_BYTES / 16;
    std::string bytes(LIBRARY_BYTES, ' ');
    for (size_t i = 0; i < records; ++i) {
        char* record = &bytes[i * 16];
        const uint32_t crc = static_cast<uint32_t>(i * 1024 + id);
        for (int digit = 0; digit < 8; ++digit) record[digit] = kHex[(crc >> (28 - 4 * digit)) & 15];
        memcpy(record + 8, " 10 0", 5);
        record[13] = static_cast<char>('0' + id);
        record[14] = '\r';
        record[15] = '\n';
    }
    return bytes;
}

// The key of record `index` of Library(id).
UrlQuery KeyOf(size_t index, unsigned id) {
    UrlQuery query;
    query.crc = static_cast<uint32_t>(index * 1024 + id);
    query.len = 10;
    return query;
}

std::string Dictionary(const wchar_t* name) { return testsupport::UrlClassXml({{1, name}}); }

struct Version {
    std::string library, dictionary, delList;
};

// The child: the updater has unpacked a patch and tells the URL library, which
// marks the install pending in url.ini and takes the files over.
TEST(KilledInstall, DISABLED_TakesThePatchOver) {
    const std::wstring dir = testsupport::Environment(kChildInstall);
    ASSERT_FALSE(dir.empty()) << "run by ALibraryInstallEndedAtAnyMomentLeavesWholeFiles";
    StandinCommon_SetInstallPath(dir.c_str());
    QVLPolicy policy;
    UpdateFile updater(&policy);
    UrlLibContext context(&policy, &updater);
    ASSERT_EQ(1, context.InitCacheLib());
    ASSERT_EQ(1, context.InitFileLib());
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, testsupport::Environment(kChildReady).c_str());
    ASSERT_NE(nullptr, ready);
    SetEvent(ready);
    CloseHandle(ready);
    EXPECT_EQ(1, context.Update(static_cast<Subject*>(&updater)));
}

class KilledInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        StandinCommon_SetInstallPath(install.path().c_str());
        oldFiles = {Library(1), Dictionary(L"Old"), testsupport::DelListBytes({})};
        newFiles = {Library(2), Dictionary(L"New"), testsupport::DelListBytes({L"gone.com"})};
    }

    // config\ with the old version and the patch directory with the new one,
    // nothing pending.
    void Reset() {
        testsupport::RemoveTree(install.path());
        Write(L"config\\", oldFiles);
        Write(kPatchDir, newFiles);
    }
    void Write(const std::wstring& folder, const Version& version) {
        install.WriteFile(folder + L"urltype.ws", version.library);
        install.WriteFile(folder + L"urlclass.xml", version.dictionary);
        install.WriteFile(folder + L"urltypedel.ws", version.delList);
    }

    // "old", "new" or "torn" for each file of config\, as "urltype.ws=old ...".
    std::string ConfigState() {
        std::string state;
        const std::pair<const wchar_t*, std::string Version::*> files[] = {
            {L"urltype.ws", &Version::library},
            {L"urlclass.xml", &Version::dictionary},
            {L"urltypedel.ws", &Version::delList}};
        for (const auto& file : files) {
            const std::string bytes = install.ReadFile(std::wstring(L"config\\") + file.first);
            const char* which = bytes == oldFiles.*file.second   ? "old"
                                : bytes == newFiles.*file.second ? "new"
                                                                 : "torn";
            state += (state.empty() ? "" : " ") + testsupport::ToUtf8(file.first) + "=" + which;
        }
        return state;
    }

    // Starts the child install and waits until it is about to begin; its
    // process handle, or null.
    HANDLE StartChild() {
        wchar_t self[MAX_PATH];
        const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring commandLine = testsupport::Quote(std::wstring(self, n)) +
                                   L" --gtest_also_run_disabled_tests"
                                   L" --gtest_filter=KilledInstall.DISABLED_TakesThePatchOver";
        const std::wstring readyName =
            L"wa-killed-install-" + std::to_wstring(GetCurrentProcessId());
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
        if (!ready) return nullptr;
        SetEnvironmentVariableW(kChildInstall, install.path().c_str());
        SetEnvironmentVariableW(kChildReady, readyName.c_str());
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        const BOOL started = CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE,
                                            CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
        SetEnvironmentVariableW(kChildInstall, nullptr);
        SetEnvironmentVariableW(kChildReady, nullptr);
        if (!started) {
            CloseHandle(ready);
            return nullptr;
        }
        CloseHandle(process.hThread);
        // A child that ends before it is ready fails its checks below.
        const HANDLE either[] = {ready, process.hProcess};
        WaitForMultipleObjects(2, either, FALSE, 60000);
        CloseHandle(ready);
        return process.hProcess;
    }

    // Restarts the URL library as the module's start does: a context, then the
    // first policy, whose notification completes an install url.ini marks.
    void Restart() {
        QVLPolicy policy;
        UrlLibContext context(&policy, nullptr);
        ASSERT_EQ(1, context.InitCacheLib());
        ASSERT_EQ(1, context.InitFileLib());
        policy.InstallUserPolicy(
            testsupport::MakePolicy({testsupport::Rule(ACTION_PASS, {testsupport::Lib(1)})}));
        context.Update(static_cast<Subject*>(&policy));
    }

    bool Pending() {
        return install.ReadFile(L"config\\url.ini").find("Update=1") != std::string::npos;
    }

    testsupport::ScratchDir install{L"killed install"};
    Version oldFiles, newFiles;
};

TEST_F(KilledInstallTest, ALibraryInstallEndedAtAnyMomentLeavesWholeFiles) {
    // How long a whole install takes sets the range of the kill moments.
    Reset();
    HANDLE whole = StartChild();
    ASSERT_NE(nullptr, whole);
    const DWORD started = GetTickCount();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(whole, 120000));
    DWORD code = 1;
    GetExitCodeProcess(whole, &code);
    CloseHandle(whole);
    const DWORD runMs = GetTickCount() - started;
    ASSERT_EQ(0u, code);
    ASSERT_EQ("urltype.ws=new urlclass.xml=new urltypedel.ws=new", ConfigState());
    ASSERT_FALSE(Pending());

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<DWORD> moment(0, runMs);
    int cutMidway = 0;
    for (int kill = 0; kill < KILLS; ++kill) {
        Reset();
        const DWORD at = moment(random);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", kill " + std::to_string(kill) + " at " +
                     std::to_string(at) + " of " + std::to_string(runMs) + " ms");
        HANDLE child = StartChild();
        ASSERT_NE(nullptr, child);
        if (WaitForSingleObject(child, at) == WAIT_TIMEOUT) TerminateProcess(child, 9);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child, 60000));
        CloseHandle(child);

        const std::string state = ConfigState();
        EXPECT_EQ(std::string::npos, state.find("torn")) << state;
        const bool pending = Pending();
        if (pending) ++cutMidway;
        // Anything taken over before the end is still marked pending.
        if (state.find("new") != std::string::npos && state.find("old") != std::string::npos) {
            EXPECT_TRUE(pending) << state;
        }

        Restart();
        EXPECT_EQ(pending || state.find("old") == std::string::npos
                      ? "urltype.ws=new urlclass.xml=new urltypedel.ws=new"
                      : "urltype.ws=old urlclass.xml=old urltypedel.ws=old",
                  ConfigState())
            << "after the restart; before it " << state << (pending ? ", pending" : "");
        EXPECT_FALSE(Pending());
        if (pending) {
            auto lib = std::make_unique<UTFileLib>(nullptr);
            lib->OpenLibFile();
            const std::optional<UrlRecord> hit = lib->FindUrl(KeyOf(LIBRARY_BYTES / 16 - 1, 2));
            ASSERT_TRUE(hit);
            EXPECT_EQ(2u, hit->id);
        }
    }
    printf("%d of %d kills left an install pending for the restart\n", cutMidway, KILLS);
}

}  // namespace
