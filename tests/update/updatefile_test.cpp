// The library updater with real files: patches made and sealed by wqpatch.exe,
// opened by the stand-in DecryptFile, unpacked by wqzip.exe from the scratch
// installation and delivered through the stand-in ClientApp.dll.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <ClientApp/clientapp_control.h>
#include <WqCommon/wqcommon_control.h>
#include <WqCrypt/wqcrypt_control.h>

#include "policy/qvlpolicy.h"
#include "support/patchfixture.h"
#include "support/testsupport.h"
#include "urllib/updatefile.h"

using namespace patchfixture;
using testsupport::BinDir;
using testsupport::CommonCalls;
using testsupport::CountLog;
using testsupport::DumpHostLog;
using testsupport::HostLog;
using testsupport::PathExists;
using testsupport::ReadWholeFile;
using testsupport::ScratchDir;
using testsupport::WaitUntil;
using testsupport::WriteWholeFile;

namespace {

// What an observer of the updater saw at each notification: who spoke, on
// which thread, and what the patch directory held at that moment.
struct Heard {
    Subject* subject;
    DWORD threadId;
    std::map<std::wstring, std::string> patchFiles;
    uint32_t registrationsSoFar;
};

class PatchObserver : public Observer {
public:
    explicit PatchObserver(const std::wstring& patchDir) : patchDir_(patchDir) {}
    // Runs on the thread that announces. The directory is read here, during the notification,
    // because a later unpack may empty it. The lock is taken only to store the result, so a test
    // asking for the count does not wait for the file reads.
    int Update(Subject* subject) override {
        Heard heard{subject, GetCurrentThreadId(), {}, StandinClientApp_RegisterCount()};
        for (const std::wstring& name : List(patchDir_))
            heard.patchFiles[name] = ReadWholeFile(patchDir_ + name);
        std::lock_guard<std::mutex> guard(mutex_);
        heard_.push_back(heard);
        return 1;
    }
    // Returns a copy made under the lock, so a test can go through it while another announcement
    // is being added.
    std::vector<Heard> heard() {
        std::lock_guard<std::mutex> guard(mutex_);
        return heard_;
    }
    size_t count() { return heard().size(); }

private:
    // Must end in a backslash, since file names are appended to it directly.
    const std::wstring patchDir_;
    std::mutex mutex_;
    std::vector<Heard> heard_;
};

const wchar_t kDecryptFailed[] = L"decrypt zip failed\r\n";

class UpdateFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        StandinCommon_SetInstallPath(install.path().c_str());
        StandinCommon_SetRunCommandResult(-1, 0);
        StandinClientApp_Reset();
        StandinClientApp_SetPollInterval(10);
        ASSERT_TRUE(MakeKey(keys.Sub(L"patch.key")));
        StandinCrypt_SetKeyFile(keys.Sub(L"patch.key").c_str());
        install.MakeDir(L"config");
        // The updater builds the tool's path from the installation directory, so the tool has to
        // be there and not only in the build's folder.
        ASSERT_TRUE(CopyFileW((BinDir() + L"wqzip.exe").c_str(),
                              install.Sub(L"wqzip.exe").c_str(), FALSE));
        updateFile.InitPaths();
        // This makes the chain the tests rely on: the policy notifies the updater, and the updater
        // notifies the observer once a patch is unpacked.
        updateFile.Attach(&observer);
        policy.Attach(&updateFile);
        StandinCommon_ClearCalls();
        testsupport::ClearHostLog();
    }
    void TearDown() override {
        // No call-back may reach the updater once the test ends.
        StandinClientApp_Reset();
        // The hang has to be lifted before the wait below, or a run still held in the unzip tool
        // would never let that wait end. The command result and the key are reset only after the
        // wait, as the thread may still need them.
        StandinCommon_SetRunCommandHang(0);
        updateFile.WaitForPatchThread();
        StandinCommon_SetRunCommandResult(-1, 0);
        StandinCrypt_SetKeyFile(nullptr);
    }

    // The record is installed first, so that the updater finds the new setting when the
    // notification reaches it. Both steps run on the test's own thread.
    void NotifyPolicy(uint32_t on) {
        auto record = std::make_shared<_URL_USER_POLICY>();
        record->policyOn = on;
        policy.InstallUserPolicy(record);
        policy.Notify();
    }
    void InstallLibrary() {
        install.WriteFile(L"config\\urlclass.xml", "<old/>");
        install.WriteFile(L"config\\urltype.ws", "old library");
    }
    // Library files to patch with, made into a sealed patch at `output`.
    std::map<std::wstring, std::string> MakePatch(const std::wstring& output, char seed) {
        std::map<std::wstring, std::string> files = {
            {L"urlclass.xml", std::string("<classes seed=\"") + seed + "\"/>"},
            {L"urltype.ws", CompressibleText(100000, seed)},
            {L"urltypedel.ws", std::string("deleted") + seed + ".com\r\n"},
        };
        ScratchDir source(L"patch source");
        for (const auto& file : files) source.WriteFile(file.first, file.second);
        // EXPECT, because googletest's ASSERT macros return without a value and cannot stand in a
        // function that returns one. The source folder is gone when this returns; only the sealed
        // patch stays.
        EXPECT_EQ(PackPatch(source.path(), output, keys.Sub(L"patch.key")), 0);
        return files;
    }
    // The client's update mechanism: the patch appears whole at its place.
    void Deliver(const std::wstring& made) {
        // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a
        // copy, so the watcher cannot meet a half-written patch.
        ASSERT_TRUE(MoveFileExW(made.c_str(), updateFile.patchPath.c_str(),
                                MOVEFILE_REPLACE_EXISTING));
    }
    size_t RunCommandCalls() {
        size_t n = 0;
        for (const std::wstring& call : CommonCalls())
            if (call.compare(0, 11, L"RunCommand(") == 0) ++n;
        return n;
    }
    size_t ErrorLines() {
        size_t n = 0;
        for (const auto& line : HostLog())
            if (line.level == 2) ++n;
        return n;
    }
    // The updater is both an observer and a subject. The cast gives the address of its subject
    // part, the one that observers are handed, which need not equal the address of the whole
    // object.
    Subject* UpdaterSubject() { return static_cast<Subject*>(&updateFile); }

    // The order of these members matters: the observer's path is taken from install and the
    // updater is given the policy, so both must be built earlier. Destruction runs the other way
    // round, and the folders go last.
    ScratchDir install{L"update install"};
    ScratchDir keys{L"update keys"};
    ScratchDir work{L"update work"};
    QVLPolicy policy;
    UpdateFile updateFile{&policy};
    PatchObserver observer{install.Sub(L"infopage\\urltypepatch\\")};
};

}  // namespace

// The module-wide installation directory, kept once the host gave it, is the
// one source of every path; the unzip tool is given a bounded time.
TEST_F(UpdateFileTest, PathsAndUnzipCommandLineFollowTheInstallationDirectory) {
    EXPECT_EQ(updateFile.patchPath, install.Sub(L"config\\urltypepatch.dat"));
    EXPECT_EQ(updateFile.unzipDir, install.Sub(L"infopage\\urltypepatch\\"));
    EXPECT_EQ(updateFile.bufPath, install.Sub(L"config\\urltypepatch.dat_buf"));

    StandinCommon_SetInstallPath(L"C:\\X\\");
    UpdateFile other(&policy);
    // The constructor works out no paths; they stay empty until InitPaths.
    EXPECT_EQ(other.patchPath, L"");
    other.InitPaths();
    EXPECT_EQ(other.patchPath, updateFile.patchPath) << "the directory is kept once given";
    // The command is only recorded and reported as run with exit code 0. The 99 below must
    // therefore be overwritten by RunUnzip, or the check of the code fails.
    StandinCommon_SetRunCommandResult(1, 0);
    StandinCommon_ClearCalls();
    uint32_t code = 99;
    EXPECT_NE(other.RunUnzip(other.bufPath, other.unzipDir, code), 0);
    EXPECT_EQ(code, 0u);
    const std::wstring expected = L"\"" + install.path() + L"wqzip.exe\" x -y \"" +
                                  install.path() + L"config\\urltypepatch.dat_buf\" -o\"" +
                                  install.path() + L"infopage\\urltypepatch\\\"";
    const std::vector<std::wstring> calls = CommonCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), L"RunCommand(" + expected + L")");
    EXPECT_EQ(CountLog(1, "updatefile", L"unzip cmd:" + expected + L"\r\n"), 1u) << DumpHostLog();
    EXPECT_EQ(UpdateFile::UNZIP_TIMEOUT_MS, StandinCommon_LastRunCommandTimeout());
    // 0xFFFFFFFF is INFINITE, the value with which a Windows wait has no time limit.
    EXPECT_NE(0xFFFFFFFFu, UpdateFile::UNZIP_TIMEOUT_MS) << "never a wait without end";
}

TEST_F(UpdateFileTest, PatchDeliveredWhileRegisteredIsUnpackedAndAnnouncedEachTime) {
    InstallLibrary();
    NotifyPolicy(1);
    // Library present: only the registration.
    EXPECT_EQ(StandinClientApp_RegisterCount(), 1u);
    EXPECT_EQ(StandinCrypt_CallCount(), 0u);
    EXPECT_EQ(RunCommandCalls(), 0u);
    wchar_t watched[MAX_PATH] = {};
    ASSERT_EQ(StandinClientApp_IsWatching(L"urltypepatch.dat", watched, MAX_PATH), 1);
    EXPECT_EQ(std::wstring(watched), updateFile.patchPath);

    // Made in the work folder, outside the watched place, so that only the finished file appears
    // there.
    const std::map<std::wstring, std::string> first = MakePatch(work.Sub(L"first.dat"), 'a');
    Deliver(work.Sub(L"first.dat"));
    ASSERT_TRUE(WaitUntil([this] { return observer.count() == 1; })) << DumpHostLog();
    std::vector<Heard> heard = observer.heard();
    EXPECT_EQ(heard[0].subject, UpdaterSubject());
    EXPECT_NE(heard[0].threadId, GetCurrentThreadId()) << "announced on the host's thread";
    EXPECT_TRUE(heard[0].patchFiles == first) << "unpacked before the announcement";
    // Checked as soon as the observer has been called, so the archive has to be deleted before the
    // announcement and not some time after it. The same goes for the log line below.
    EXPECT_FALSE(PathExists(updateFile.bufPath)) << "the decrypted archive is deleted";
    EXPECT_TRUE(PathExists(updateFile.patchPath)) << "the patch itself is never deleted";
    EXPECT_EQ(CountLog(1, "updatefile", L"lib file updated\r\n"), 1u) << DumpHostLog();
    EXPECT_EQ(ErrorLines(), 0u) << DumpHostLog();

    // A later patch replaces what the first left in the patch directory.
    const std::map<std::wstring, std::string> second = MakePatch(work.Sub(L"second.dat"), 'b');
    Deliver(work.Sub(L"second.dat"));
    ASSERT_TRUE(WaitUntil([this] { return observer.count() == 2; })) << DumpHostLog();
    // The maps are compared whole: a file left from the first patch would fail as surely as a
    // missing one.
    EXPECT_TRUE(observer.heard()[1].patchFiles == second);
    EXPECT_FALSE(PathExists(updateFile.bufPath));
    EXPECT_EQ(CountLog(1, "updatefile", L"lib file updated\r\n"), 2u) << DumpHostLog();
}

// Emptying the patch directory before an unpack removes a link found there as
// itself: what it points at, outside the installation, stays whole.
TEST_F(UpdateFileTest, ALinkInThePatchDirectoryIsRemovedNotFollowed) {
    InstallLibrary();
    NotifyPolicy(1);
    work.WriteFile(L"elsewhere\\keep.txt", "not the module's");
    install.MakeDir(L"infopage");
    install.MakeDir(L"infopage\\urltypepatch");
    // Creating a link can fail for lack of the right to do so, and the attribute is checked in
    // case the call succeeds without a real link. Either way the test is skipped, not failed.
    if (!CreateSymbolicLinkW(install.Sub(L"infopage\\urltypepatch\\link").c_str(),
                             work.Sub(L"elsewhere").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) ||
        !(GetFileAttributesW(install.Sub(L"infopage\\urltypepatch\\link").c_str()) &
          FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "no directory links here (error " << GetLastError() << ")";

    const std::map<std::wstring, std::string> files = MakePatch(work.Sub(L"linked.dat"), 'l');
    Deliver(work.Sub(L"linked.dat"));
    ASSERT_TRUE(WaitUntil([this] { return observer.count() == 1; })) << DumpHostLog();
    EXPECT_TRUE(observer.heard()[0].patchFiles == files) << "only what the unpack produced";
    EXPECT_EQ(work.ReadFile(L"elsewhere\\keep.txt"), "not the module's");
}

// The notification only starts the patch's thread: it never waits for the
// unzip tool, and watches for the next patch at once.
TEST_F(UpdateFileTest, MissingLibraryIsPatchedAtOnceOnAThreadOfItsOwn) {
    install.WriteFile(L"config\\urlclass.xml", "<old/>");  // urltype.ws missing
    const std::map<std::wstring, std::string> files = MakePatch(updateFile.patchPath, 'm');
    NotifyPolicy(1);
    EXPECT_EQ(StandinClientApp_RegisterCount(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return observer.count() == 1; })) << DumpHostLog();
    // The announcement comes while the patch thread is still running. Waiting for its end makes
    // sure that no second announcement follows before the size is checked.
    updateFile.WaitForPatchThread();
    std::vector<Heard> heard = observer.heard();
    ASSERT_EQ(heard.size(), 1u) << DumpHostLog();
    EXPECT_EQ(heard[0].subject, UpdaterSubject());
    EXPECT_NE(heard[0].threadId, GetCurrentThreadId());
    EXPECT_TRUE(heard[0].patchFiles == files);
    EXPECT_FALSE(PathExists(updateFile.bufPath));
    // This line belongs to the call-back for a delivered file. A run started by the notification
    // itself does not pass through it.
    EXPECT_EQ(CountLog(1, "updatefile", L"lib file updated\r\n"), 0u);
}

// An unzip tool that never ends holds up neither later notifications nor more
// threads: each notification finds the patch thread busy and goes on.
TEST_F(UpdateFileTest, AHungUnzipHoldsUpNoLaterNotification) {
    install.WriteFile(L"config\\urlclass.xml", "<old/>");  // urltype.ws missing
    MakePatch(updateFile.patchPath, 'h');
    StandinCommon_SetRunCommandHang(1);
    NotifyPolicy(1);
    // Waits until the patch thread is really inside the unzip tool; otherwise the notifications
    // below might come before the thread is busy.
    ASSERT_TRUE(WaitUntil([] { return StandinCommon_HungRunCommands() == 1; })) << DumpHostLog();
    for (int i = 0; i < 3; ++i) NotifyPolicy(1);  // each returns
    // One registration from the first notification and three from the loop: the watch is renewed
    // even while the patch thread is held up.
    EXPECT_EQ(StandinClientApp_RegisterCount(), 4u);
    Sleep(100);
    EXPECT_EQ(StandinCommon_HungRunCommands(), 1u) << "one patch thread at a time";
    StandinCommon_SetRunCommandHang(0);
    updateFile.WaitForPatchThread();
    // The released run counts as one that did not happen, so the code in the log is 0. It is
    // logged once, since only one thread got as far as the tool.
    EXPECT_EQ(CountLog(2, "updatefile", L"unzip file failed, error code:0.\r\n"), 1u)
        << DumpHostLog();
    EXPECT_EQ(observer.count(), 0u);
    EXPECT_EQ(ReadWholeFile(install.Sub(L"config\\url.ini")), "[UpdateFile]\r\nUpdate=1\r\n")
        << "still pending";
}

TEST_F(UpdateFileTest, PolicyOffOnlyUnregisters) {
    // Even with the library missing and a patch waiting.
    MakePatch(updateFile.patchPath, 'o');
    NotifyPolicy(0);
    // The updater unregisters although nothing was registered yet; it does not check first.
    EXPECT_EQ(StandinClientApp_UnregisterCount(), 1u);
    EXPECT_EQ(StandinClientApp_RegisterCount(), 0u);
    EXPECT_EQ(StandinCrypt_CallCount(), 0u);
    EXPECT_EQ(RunCommandCalls(), 0u);
    EXPECT_EQ(observer.count(), 0u);

    InstallLibrary();
    NotifyPolicy(1);
    EXPECT_EQ(StandinClientApp_IsWatching(L"urltypepatch.dat", nullptr, 0), 1);
    NotifyPolicy(0);
    EXPECT_EQ(StandinClientApp_IsWatching(L"urltypepatch.dat", nullptr, 0), 0);
    EXPECT_EQ(StandinClientApp_UnregisterCount(), 2u);
    MakePatch(work.Sub(L"late.dat"), 'l');
    Deliver(work.Sub(L"late.dat"));
    // At a poll interval of 10 ms this is about twenty looks.
    Sleep(200);  // many looks of the watcher
    EXPECT_EQ(observer.count(), 0u);
    EXPECT_EQ(StandinCrypt_CallCount(), 0u);

    Subject other;
    // Called directly with a subject that is not the policy. The unregister count below must stay
    // at 2, or the updater would have acted on a stranger's notification.
    EXPECT_EQ(updateFile.Update(&other), 0);  // not the policy: ignored
    EXPECT_EQ(StandinClientApp_UnregisterCount(), 2u);
}

TEST_F(UpdateFileTest, PatchThatCannotBeDecryptedIsLeftAsItIsAndNothingIsAnnounced) {
    MakePatch(work.Sub(L"good.dat"), 'g');
    const std::string sealed = ReadWholeFile(work.Sub(L"good.dat"));
    std::string tampered = sealed;
    // The middle of the file lies in the ciphertext, well away from the header and the tag.
    tampered[sealed.size() / 2] ^= 0x40;
    ASSERT_TRUE(MakeKey(keys.Sub(L"other.key")));
    struct Case {
        const char* what;
        std::string patch;  // empty: no patch file at all
        std::wstring keyFile;
    } cases[] = {
        {"tampered", tampered, keys.Sub(L"patch.key")},
        {"another key", sealed, keys.Sub(L"other.key")},
        {"not sealed", StoredZip({{"urltype.ws", "x"}}), keys.Sub(L"patch.key")},
        {"no patch", "", keys.Sub(L"patch.key")},
    };
    for (const Case& c : cases) {
        testsupport::ClearHostLog();
        StandinCommon_ClearCalls();
        DeleteFileW(updateFile.patchPath.c_str());
        if (!c.patch.empty()) {
            ASSERT_TRUE(WriteWholeFile(updateFile.patchPath, c.patch));
        }
        StandinCrypt_SetKeyFile(c.keyFile.c_str());
        // Called on the test's own thread, so the outcome can be checked as soon as it returns.
        updateFile.ProcessPatch();
        EXPECT_EQ(CountLog(2, "updatefile", kDecryptFailed), 1u) << c.what << DumpHostLog();
        EXPECT_EQ(HostLog().size(), 1u) << c.what << DumpHostLog();
        EXPECT_EQ(RunCommandCalls(), 0u) << c.what;
        EXPECT_FALSE(PathExists(updateFile.bufPath)) << c.what;
        // For the case without a patch both sides are empty strings; for the others the bytes must
        // be as they were written.
        EXPECT_EQ(ReadWholeFile(updateFile.patchPath), c.patch) << c.what;
        // The patch directory must not even exist: the decryption comes first, and a failure there
        // ends the run before the directory is made or emptied.
        EXPECT_FALSE(PathExists(updateFile.unzipDir)) << c.what;
    }
    EXPECT_EQ(observer.count(), 0u);
}

// Only a successful unpack is announced: after a failed one the patch
// directory may hold a partial or an older unpack, which must not be installed.
TEST_F(UpdateFileTest, UnzipThatDidNotRunOrFailedKeepsTheArchiveAndAnnouncesNothing) {
    MakePatch(updateFile.patchPath, 'u');
    struct Case {
        int ran;
        uint32_t exitCode;
        const wchar_t* line;
    } cases[] = {
        {0, 5, L"unzip file failed, error code:0.\r\n"},
        {1, 7, L"unzip file failed, error code:7.\r\n"},
        {1, 1, L"unzip file failed, error code:1.\r\n"},
    };
    // In the first case the command did not run, so its 5 means nothing and 0 is logged; in the
    // other two the tool's own code appears.
    for (const Case& c : cases) {
        testsupport::ClearHostLog();
        // Removes the archive of the case before, so that the check below proves this run wrote
        // one and kept it.
        DeleteFileW(updateFile.bufPath.c_str());
        StandinCommon_SetRunCommandResult(c.ran, c.exitCode);
        updateFile.ProcessPatch();
        EXPECT_EQ(CountLog(2, "updatefile", c.line), 1u) << DumpHostLog();
        EXPECT_EQ(ErrorLines(), 1u) << DumpHostLog();
        EXPECT_TRUE(PathExists(updateFile.bufPath)) << "the decrypted archive stays";
    }
    EXPECT_EQ(observer.count(), 0u);

    // The tool missing from the installation: it cannot start.
    StandinCommon_SetRunCommandResult(-1, 0);
    // With the real command back in use but the tool gone, the start itself fails. This must look
    // the same in the log as a run that did not happen: code 0.
    ASSERT_TRUE(DeleteFileW(install.Sub(L"wqzip.exe").c_str()));
    testsupport::ClearHostLog();
    updateFile.ProcessPatch();
    EXPECT_EQ(CountLog(2, "updatefile", L"unzip file failed, error code:0.\r\n"), 1u)
        << DumpHostLog();
    EXPECT_EQ(observer.count(), 0u);
}

TEST_F(UpdateFileTest, PatchWithAnEntryOutsideThePatchDirectoryIsRefusedByTheTool) {
    work.WriteFile(L"evil.zip",
                   StoredZip({{"urltype.ws", "patched"}, {"..\\..\\evil.txt", "escaped"}}));
    ASSERT_EQ(SealFile(work.Sub(L"evil.zip"), updateFile.patchPath, keys.Sub(L"patch.key")), 0);
    updateFile.ProcessPatch();
    EXPECT_EQ(CountLog(2, "updatefile", L"unzip file failed, error code:2.\r\n"), 1u)
        << DumpHostLog();
    EXPECT_FALSE(install.Exists(L"evil.txt"));
    EXPECT_FALSE(install.Exists(L"infopage\\evil.txt"));
    EXPECT_TRUE(List(updateFile.unzipDir).empty());
    EXPECT_EQ(observer.count(), 0u);
}

TEST_F(UpdateFileTest, CallBackWithoutContextOnlyLogs) {
    MakePatch(updateFile.patchPath, 'n');
    // A patch is waiting, so only the null context keeps the call-back from unpacking it. The
    // first two arguments are arbitrary numbers.
    UpdateFile::OnPatchFileArrived(1, 2, nullptr);
    EXPECT_EQ(CountLog(1, "updatefile", L"lib file updated\r\n"), 1u);
    EXPECT_EQ(HostLog().size(), 1u) << DumpHostLog();
    EXPECT_EQ(StandinCrypt_CallCount(), 0u);
    EXPECT_EQ(observer.count(), 0u);
}

// A delivery while a notification installs the missing library: the two runs
// take turns instead of unpacking over each other.
TEST_F(UpdateFileTest, OverlappingRunsEachInstallTheWholePatch) {
    const std::map<std::wstring, std::string> files = MakePatch(updateFile.patchPath, 'c');
    std::vector<std::thread> runs;
    // Four runs start together on the same patch, archive path and patch directory.
    for (int i = 0; i < 4; ++i) runs.emplace_back([this] { updateFile.ProcessPatch(); });
    for (std::thread& run : runs) run.join();
    ASSERT_EQ(observer.count(), 4u) << DumpHostLog();
    // Each snapshot is taken during its own announcement, so the runs must stay apart until the
    // observers return. Otherwise the next run could empty the directory while the files are being
    // read here.
    for (const Heard& heard : observer.heard()) EXPECT_TRUE(heard.patchFiles == files);
    EXPECT_EQ(ErrorLines(), 0u) << DumpHostLog();
    EXPECT_FALSE(PathExists(updateFile.bufPath));
}
