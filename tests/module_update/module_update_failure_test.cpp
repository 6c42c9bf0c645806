// Library patches that the running module must not install, or not yet: a
// patch that does not decrypt, an unpack that fails or would write outside the
// patch directory, a copy that fails (pending until the next policy, also in
// a new process), marks that are not pending, and a policy that is off.
#include "moduleupdatefixture.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <functional>
#include <memory>

#include <ClientApp/clientapp_control.h>
#include <WqCommon/wqcommon_control.h>
#include <WqCrypt/wqcrypt_control.h>

#include "host/netservice.h"
#include "support/patchfixture.h"

using namespace moduleupdate;
using testsupport::CountLog;
using testsupport::DumpHostLog;
using testsupport::Environment;

namespace {

const std::wstring kPolicy = PolicyXml({{"1,2", "drop"}});

// Whether the last URL-type table sent holds the record, saying what it held.
::testing::AssertionResult UrlTypeTableHolds(const Row& row) {
    const std::vector<std::string> table = Table(MSG_URLTYPE_CACHE);
    const std::string wanted = Rows({row})[0];
    const bool held = std::find(table.begin(), table.end(), wanted) != table.end();
    return (held ? ::testing::AssertionSuccess() : ::testing::AssertionFailure())
           << "the URL-type table " << ::testing::PrintToString(table)
           << (held ? " holds " : " lacks ") << wanted;
}

class UpdateFailureTest : public ModuleUpdateTest {
protected:
    void SetUp() override {
        ModuleUpdateTest::SetUp();
        WriteLibrary({{L"old.news.com", 1}, {L"gone.com", 2}},
                     {{1, L"Old news"}, {2, L"Shopping"}});
        oldLibrary = install.ReadFile(L"config\\urltype.ws");
        oldDictionary = install.ReadFile(L"config\\urlclass.xml");
    }

    // Patch n renames 1, adds fresh<n>.com and withdraws gone.com.
    static std::wstring FreshHost(int n) { return L"fresh" + std::to_wstring(n) + L".com"; }
    static std::map<std::wstring, std::string> PatchFiles(int n) {
        return {{L"urlclass.xml", UrlClassXml({{1, L"News"}, {2, L"Shopping"}})},
                {L"urltype.ws", LibFileBytes({{L"old.news.com", 1}, {FreshHost(n), 2}})},
                {L"urltypedel.ws", DelListBytes({L"gone.com"})}};
    }

    // The module running under the policy, gone.com in the URL-type table.
    void StartWithPolicy() {
        StartModule();
        FeedPolicy(kPolicy);
        Query(L"gone.com");
        ASSERT_EQ(Rows({{L"gone.com", 2, 0x02}}), Table(MSG_URLTYPE_CACHE)) << DumpHostLog();
    }

    // Delivers patch 1 while the caller holds urltype.ws open, and waits until
    // its install is refused at the library's move.
    void DeliverPatchRefusedAtTheMove() {
        Deliver(MakePatch(PatchFiles(1)));
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return CountLogPrefix(2, "filelib", L"MoveFileEx failed") == 1; },
            kModuleWaitMs))
            << DumpHostLog();
    }

    void ExpectNothingInstalled(const std::string& what) {
        // Marked before its decrypt: the next start takes the delivered patch again.
        EXPECT_EQ("[UpdateFile]\r\nUpdate=1\r\n", UrlIni()) << what << ": the update stays pending";
        EXPECT_TRUE(patchfixture::List(install.Sub(L"infopage\\urltypepatch")).empty()) << what;
        EXPECT_EQ(oldLibrary, install.ReadFile(L"config\\urltype.ws")) << what;
        EXPECT_EQ(oldDictionary, install.ReadFile(L"config\\urlclass.xml")) << what;
        EXPECT_FALSE(install.Exists(L"config\\urltypedel.ws")) << what;
        EXPECT_EQ(0u, CountLog(1, "urllibcontext", kInstalledOnDelivery)) << what;
        EXPECT_TRUE(UrlTypeTableHolds({L"gone.com", 2, 0x02})) << what;
        EXPECT_EQ(L"Old news", Visit(L"old.news.com")) << what;
    }

    // Patch n is in force: files, mark, patch directory, tables and names.
    void ExpectInstalled(int n, const std::string& what) {
        const std::map<std::wstring, std::string> files = PatchFiles(n);
        EXPECT_EQ("[UpdateFile]\r\nUpdate=0\r\n", UrlIni()) << what;
        EXPECT_FALSE(PatchDirExists()) << what;
        for (const auto& file : files)
            EXPECT_EQ(file.second, install.ReadFile(L"config\\" + file.first))
                << what << ": " << testsupport::ToUtf8(file.first);
        EXPECT_FALSE(UrlTypeTableHolds({L"gone.com", 2, 0x02})) << what;
        Query(FreshHost(n));
        EXPECT_TRUE(UrlTypeTableHolds({FreshHost(n), 2, 0x02})) << what << DumpHostLog();
        EXPECT_EQ(L"News", Visit(L"old.news.com")) << what;
    }

    std::string oldLibrary, oldDictionary;
};

}  // namespace

TEST_F(UpdateFailureTest, APatchThatDoesNotDecryptIsLeftAsItIsAndNothingIsInstalled) {
    StartWithPolicy();
    const std::wstring good = MakePatch(PatchFiles(1));  // from the folder patch1
    const std::string sealed = testsupport::ReadWholeFile(good);
    std::string tampered = sealed;
    tampered[sealed.size() / 2] ^= 0x20;
    ASSERT_TRUE(patchfixture::MakeKey(keys.Sub(L"other.key")));
    ASSERT_EQ(0, patchfixture::PackPatch(work.Sub(L"patch1"), work.Sub(L"other.dat"),
                                         keys.Sub(L"other.key")));
    struct Case {
        const char* what;
        std::string patch;
    } cases[] = {
        {"tampered", tampered},
        {"sealed under another key", testsupport::ReadWholeFile(work.Sub(L"other.dat"))},
        {"a zip that is not sealed",
         patchfixture::StoredZip({{"urltype.ws", PatchFiles(1)[L"urltype.ws"]}})},
        {"empty", ""},
    };
    size_t failures = 0;
    for (const Case& c : cases) {
        work.WriteFile(L"bad.dat", c.patch);
        Deliver(work.Sub(L"bad.dat"));
        ASSERT_TRUE(WaitForLog(2, "updatefile", kDecryptFailed, ++failures))
            << c.what << DumpHostLog();
        EXPECT_EQ(c.patch, install.ReadFile(L"config\\urltypepatch.dat")) << c.what;
        EXPECT_FALSE(install.Exists(L"config\\urltypepatch.dat_buf")) << c.what;
        EXPECT_FALSE(install.Exists(L"infopage")) << c.what << ": nothing unpacked";
        EXPECT_EQ(0u, CountLogPrefix(1, "updatefile", L"unzip cmd:")) << c.what;
        ExpectNothingInstalled(c.what);
    }

    // The watch goes on: a good patch is still installed.
    Deliver(good);
    ASSERT_TRUE(WaitForLog(1, "urllibcontext", kInstalledOnDelivery, 1)) << DumpHostLog();
    ExpectInstalled(1, "good patch after the bad ones");
}

// Only an unpack that ran and succeeded is installed: after a failed one the
// patch directory may hold a partial or an older unpack.
TEST_F(UpdateFailureTest, AnUnpackThatFailsOrWouldLeaveThePatchDirectoryInstallsNothing) {
    StartWithPolicy();
    const std::string library = PatchFiles(1)[L"urltype.ws"];
    struct Case {
        const char* what;
        std::wstring patch;
        int ran;  // forced RunCommand result; < 0: the real tool runs
        uint32_t exitCode;
        bool toolMissing;
        const wchar_t* line;
    } cases[] = {
        {"the tool did not run", MakePatch(PatchFiles(1)), 0, 0, false,
         L"unzip file failed, error code:0.\r\n"},
        {"the tool ended with 7", MakePatch(PatchFiles(1)), 1, 7, false,
         L"unzip file failed, error code:7.\r\n"},
        {"an entry ..\\..\\evil.txt",
         SealZip(patchfixture::StoredZip({{"urltype.ws", library}, {"..\\..\\evil.txt", "x"}})), -1,
         0, false, L"unzip file failed, error code:2.\r\n"},
        {"an entry ../evil.txt",
         SealZip(patchfixture::StoredZip({{"urltype.ws", library}, {"../evil.txt", "x"}})), -1, 0,
         false, L"unzip file failed, error code:2.\r\n"},
        {"no wqzip.exe in the installation", MakePatch(PatchFiles(1)), -1, 0, true,
         L"unzip file failed, error code:0.\r\n"},
    };
    size_t failures = 0;
    for (const Case& c : cases) {
        StandinCommon_SetRunCommandResult(c.ran, c.exitCode);
        if (c.toolMissing) {
            ASSERT_TRUE(DeleteFileW(install.Sub(L"wqzip.exe").c_str()));
        }
        const size_t before = CountLog(2, "updatefile", c.line);
        Deliver(c.patch);
        ++failures;
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return CountLogPrefix(2, "updatefile", L"unzip file failed") == failures; },
            kModuleWaitMs))
            << c.what << DumpHostLog();
        EXPECT_EQ(before + 1, CountLog(2, "updatefile", c.line)) << c.what << DumpHostLog();
        EXPECT_TRUE(install.Exists(L"config\\urltypepatch.dat_buf")) << c.what << ": kept";
        EXPECT_FALSE(install.Exists(L"evil.txt")) << c.what;
        EXPECT_FALSE(install.Exists(L"infopage\\evil.txt")) << c.what;
        ExpectNothingInstalled(c.what);
    }

    StandinCommon_SetRunCommandResult(-1, 0);
    ASSERT_TRUE(CopyFileW((testsupport::BinDir() + L"wqzip.exe").c_str(),
                          install.Sub(L"wqzip.exe").c_str(), FALSE));
    Deliver(MakePatch(PatchFiles(2)));
    ASSERT_TRUE(WaitForLog(1, "urllibcontext", kInstalledOnDelivery, 1)) << DumpHostLog();
    EXPECT_FALSE(install.Exists(L"config\\urltypepatch.dat_buf"));
    ExpectInstalled(2, "good patch after the failed unpacks");
}

// A copy into config\ that fails leaves the update pending in url.ini with the
// patch directory full; the next policy notification completes it.
TEST_F(UpdateFailureTest, AFailedCopyStaysPendingUntilTheNextPolicyCompletesIt) {
    StartWithPolicy();
    std::unique_ptr<testsupport::HeldOpen> held;
    struct Case {
        const char* what;
        std::function<void()> block, unblock;
        const wchar_t* line;
    } cases[] = {
        {"config\\urltype.ws held without write sharing",
         [&] {
             held = std::make_unique<testsupport::HeldOpen>(install.Sub(L"config\\urltype.ws"),
                                                            FILE_SHARE_READ);
             ASSERT_TRUE(held->ok()) << held->error();
         },
         [&] { held.reset(); }, L"MoveFileEx failed, error code: 5\r\n"},
        {"config\\urltypedel.ws is a directory",
         [&] {
             // The first case installed a deletion list there.
             ASSERT_TRUE(DeleteFileW(install.Sub(L"config\\urltypedel.ws").c_str()));
             ASSERT_TRUE(CreateDirectoryW(install.Sub(L"config\\urltypedel.ws").c_str(), nullptr));
         },
         [&] { ASSERT_TRUE(RemoveDirectoryW(install.Sub(L"config\\urltypedel.ws").c_str())); },
         L"MoveFileEx failed, error code: 5\r\n"},
    };
    size_t failures = 0;
    for (const Case& c : cases) {
        const int n = static_cast<int>(++failures);
        c.block();
        Deliver(MakePatch(PatchFiles(n)));
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return CountLogPrefix(2, "filelib", L"MoveFileEx failed") == failures; },
            kModuleWaitMs))
            << c.what << DumpHostLog();
        // Both refusals come from the move that swaps the copy in, and read alike.
        EXPECT_EQ(failures, CountLog(2, "filelib", c.line)) << c.what << DumpHostLog();
        EXPECT_EQ("[UpdateFile]\r\nUpdate=1\r\n", UrlIni()) << c.what;
        EXPECT_EQ((std::vector<std::wstring>{L"urlclass.xml", L"urltype.ws", L"urltypedel.ws"}),
                  patchfixture::List(install.Sub(L"infopage\\urltypepatch")))
            << c.what;
        EXPECT_EQ(0u, CountLog(1, "urllibcontext", kInstalledOnDelivery)) << c.what;

        c.unblock();
        FeedPolicy(kPolicy);
        ASSERT_TRUE(WaitForLog(1, "urllibcontext", kInstalledAtPolicy, failures))
            << c.what << DumpHostLog();
        EXPECT_EQ(failures, CountLog(1, "urllibcontext", kPendingFound)) << c.what;
        ExpectInstalled(n, c.what);
    }
}

TEST_F(UpdateFailureTest, ThePatchDirectoryGoesOnlyWhenItHeldNothingButTheLibraryFiles) {
    StartWithPolicy();
    // Only urltype.ws: the two files it lacks are skipped and the directory goes.
    const std::string library = PatchFiles(1)[L"urltype.ws"];
    Deliver(MakePatch({{L"urltype.ws", library}}));
    ASSERT_TRUE(WaitForLog(1, "urllibcontext", kInstalledOnDelivery, 1)) << DumpHostLog();
    EXPECT_EQ("[UpdateFile]\r\nUpdate=0\r\n", UrlIni());
    EXPECT_FALSE(PatchDirExists());
    EXPECT_EQ(library, install.ReadFile(L"config\\urltype.ws"));
    EXPECT_EQ(oldDictionary, install.ReadFile(L"config\\urlclass.xml"));
    EXPECT_FALSE(install.Exists(L"config\\urltypedel.ws"));
    EXPECT_EQ(L"Old news", Visit(L"old.news.com"));

    // A fourth file: the three library files go, the directory stays with it.
    std::map<std::wstring, std::string> files = PatchFiles(2);
    files[L"readme.txt"] = "not a library file";
    Deliver(MakePatch(files));
    ASSERT_TRUE(WaitForLog(1, "urllibcontext", kInstalledOnDelivery, 2)) << DumpHostLog();
    EXPECT_EQ("[UpdateFile]\r\nUpdate=0\r\n", UrlIni());
    EXPECT_EQ((std::vector<std::wstring>{L"readme.txt"}),
              patchfixture::List(install.Sub(L"infopage\\urltypepatch")));
    EXPECT_FALSE(install.Exists(L"config\\readme.txt"));
    EXPECT_EQ(files[L"urltype.ws"], install.ReadFile(L"config\\urltype.ws"));
    Query(FreshHost(2));
    EXPECT_TRUE(UrlTypeTableHolds({FreshHost(2), 2, 0x02})) << DumpHostLog();
    EXPECT_EQ(L"News", Visit(L"old.news.com"));
}

// Only Update=1 is pending: files unpacked by an earlier run under any other
// mark stay where they are.
TEST_F(UpdateFailureTest, OnlyTheMarkOneIsPending) {
    for (const auto& file : PatchFiles(1))
        install.WriteFile(L"infopage\\urltypepatch\\" + file.first, file.second);
    StartModule();
    for (const char* mark : {"2", "yes"}) {
        const std::string ini = std::string("[UpdateFile]\r\nUpdate=") + mark + "\r\n";
        install.WriteFile(L"config\\url.ini", ini);
        FeedPolicy(kPolicy);  // the first one waits until the library is done
        EXPECT_EQ(0u, CountLog(1, "urllibcontext", kPendingFound)) << mark << DumpHostLog();
        EXPECT_EQ(ini, UrlIni()) << mark;
        EXPECT_EQ(3u, patchfixture::List(install.Sub(L"infopage\\urltypepatch")).size()) << mark;
        EXPECT_EQ(oldLibrary, install.ReadFile(L"config\\urltype.ws")) << mark;
        EXPECT_EQ(L"Old news", Visit(L"old.news.com")) << mark;
    }

    install.WriteFile(L"config\\url.ini", "[UpdateFile]\r\nUpdate=1\r\n");
    FeedPolicy(kPolicy);
    ASSERT_TRUE(WaitForLog(1, "urllibcontext", kInstalledAtPolicy, 1)) << DumpHostLog();
    // Had "yes" counted, its notification would have installed once more.
    EXPECT_EQ(1u, CountLog(1, "urllibcontext", kPendingFound)) << DumpHostLog();
    ExpectInstalled(1, "Update=1");
}

TEST_F(UpdateFailureTest, APolicyThatIsOffOnlyStopsTheWatch) {
    StartModule();
    FeedPolicy(kPolicy, 0);
    EXPECT_EQ(1u, StandinClientApp_UnregisterCount());
    EXPECT_EQ(0u, StandinClientApp_RegisterCount());
    EXPECT_EQ(0, StandinClientApp_IsWatching(L"urltypepatch.dat", nullptr, 0));
    // Nothing watches the patch file, so nothing is ever opened.
    Deliver(MakePatch(PatchFiles(1)));
    Sleep(300);  // thirty looks of a watcher, were there one
    EXPECT_EQ(0u, StandinClientApp_DeliveryCount(L"urltypepatch.dat"));
    EXPECT_EQ(0u, StandinCrypt_CallCount());
    EXPECT_EQ("", UrlIni());
    EXPECT_FALSE(install.Exists(L"infopage"));
    EXPECT_EQ(oldLibrary, install.ReadFile(L"config\\urltype.ws"));
    EXPECT_EQ(oldDictionary, install.ReadFile(L"config\\urlclass.xml"));

    // On again: the patch already there counts as delivered before; the next
    // one is installed.
    FeedPolicy(kPolicy);
    EXPECT_EQ(1, StandinClientApp_IsWatching(L"urltypepatch.dat", nullptr, 0));
    Deliver(MakePatch(PatchFiles(2)));
    ASSERT_TRUE(WaitForLog(1, "urllibcontext", kInstalledOnDelivery, 1)) << DumpHostLog();
    EXPECT_EQ(1u, StandinCrypt_CallCount());
    ExpectInstalled(2, "policy on again");

    // Off once more: the watch stops, nothing more is taken.
    FeedPolicy(kPolicy, 0);
    EXPECT_EQ(0, StandinClientApp_IsWatching(L"urltypepatch.dat", nullptr, 0));
    Deliver(MakePatch(PatchFiles(3)));
    Sleep(300);
    EXPECT_EQ(1u, StandinCrypt_CallCount());
    EXPECT_EQ(1u, CountLog(1, "urllibcontext", kInstalledOnDelivery));
    EXPECT_EQ(PatchFiles(2)[L"urltype.ws"], install.ReadFile(L"config\\urltype.ws"));
}

namespace {

// Runs this test program again with the command line's arguments; its exit
// code, or -1 when it did not start or had to be stopped after a minute.
int RunThisProgram(const std::wstring& arguments) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    return testsupport::RunProcess(testsupport::Quote(std::wstring(self, n)) + L" " + arguments,
                                   60000);
}

const wchar_t kEarlierInstall[] = L"WA_EARLIER_RUN_INSTALL";
const wchar_t kEarlierKey[] = L"WA_EARLIER_RUN_KEY";
const wchar_t kEarlierPatch[] = L"WA_EARLIER_RUN_PATCH";

}  // namespace

// The earlier run of the test below, started by it in a process of its own:
// the module takes a delivered patch whose copy into config\ fails, and the
// process ends with the install pending.
TEST(EarlierRun, DISABLED_LeavesItsInstallPending) {
    const std::wstring dir = Environment(kEarlierInstall);
    ASSERT_FALSE(dir.empty()) << "run by AnInstallLeftPendingByAnEarlierProcessIsCompleted...";
    StandinCommon_SetInstallPath(dir.c_str());
    StandinClientApp_SetPollInterval(10);
    StandinCrypt_SetKeyFile(Environment(kEarlierKey).c_str());
    ASSERT_EQ(0, modInitialize());
    HostPolicyFeeder feeder;
    FeedPolicyAndWait(feeder, kPolicy, 1);
    ASSERT_TRUE(MoveFileExW(Environment(kEarlierPatch).c_str(),
                            (dir + L"config\\urltypepatch.dat").c_str(),
                            MOVEFILE_REPLACE_EXISTING));
    ASSERT_TRUE(testsupport::WaitUntil(
        [] { return CountLog(2, "filelib", L"MoveFileEx failed, error code: 5\r\n") == 1; },
        kModuleWaitMs))
        << DumpHostLog();
}

TEST_F(UpdateFailureTest, AnInstallLeftPendingByAnEarlierProcessIsCompletedAtTheFirstPolicy) {
    const std::wstring patch = MakePatch(PatchFiles(1));
    const std::wstring earlierLog = work.Sub(L"earlier run.log");
    int code = -1;
    {
        testsupport::HeldOpen held(install.Sub(L"config\\urltype.ws"), FILE_SHARE_READ);
        ASSERT_TRUE(held.ok()) << held.error();
        SetEnvironmentVariableW(kEarlierInstall, install.path().c_str());
        SetEnvironmentVariableW(kEarlierKey, keys.Sub(L"patch.key").c_str());
        SetEnvironmentVariableW(kEarlierPatch, patch.c_str());
        SetEnvironmentVariableW(L"WQ_HOST_LOG", earlierLog.c_str());
        code = RunThisProgram(
            L"--gtest_also_run_disabled_tests "
            L"--gtest_filter=EarlierRun.DISABLED_LeavesItsInstallPending");
        for (const wchar_t* name : {kEarlierInstall, kEarlierKey, kEarlierPatch, L"WQ_HOST_LOG"})
            SetEnvironmentVariableW(name, nullptr);
    }
    const std::string log = testsupport::ReadWholeFile(earlierLog);
    ASSERT_EQ(0, code) << log;
    ASSERT_NE(std::string::npos, log.find("MoveFileEx failed, error code: 5")) << log;

    // What the earlier process left behind.
    EXPECT_EQ("[UpdateFile]\r\nUpdate=1\r\n", UrlIni());
    EXPECT_EQ((std::vector<std::wstring>{L"urlclass.xml", L"urltype.ws", L"urltypedel.ws"}),
              patchfixture::List(install.Sub(L"infopage\\urltypepatch")));
    EXPECT_EQ(oldLibrary, install.ReadFile(L"config\\urltype.ws"));

    StartModule();
    FeedPolicy(kPolicy);
    ASSERT_TRUE(WaitForLog(1, "urllibcontext", kInstalledAtPolicy, 1)) << DumpHostLog();
    EXPECT_EQ(1u, CountLog(1, "urllibcontext", kPendingFound));
    EXPECT_EQ(0u, StandinCrypt_CallCount()) << "nothing was delivered to this process";
    ExpectInstalled(1, "in the new process");
}

namespace {

// The threads of this process now.
size_t ThreadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    size_t threads = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++threads;
    CloseHandle(snapshot);
    return threads;
}

}  // namespace

// A library file held open (a scanner, a backup tool) while a patch is
// installed: the old library stays in force and answers, nothing it knows
// goes to the not-in-library cache, and the next policy completes the install.
TEST_F(UpdateFailureTest, WithTheLibraryHeldDuringAPatchTheOldLibraryAnswersUntilTheNextPolicy) {
    StartWithPolicy();
    {
        testsupport::HeldOpen held(install.Sub(L"config\\urltype.ws"), FILE_SHARE_READ);
        ASSERT_TRUE(held.ok()) << held.error();
        ASSERT_NO_FATAL_FAILURE(DeliverPatchRefusedAtTheMove());
        EXPECT_EQ("[UpdateFile]\r\nUpdate=1\r\n", UrlIni());
        // Before any policy: the old library's answers, each cached as one.
        EXPECT_EQ(L"Old news", Visit(L"old.news.com")) << DumpHostLog();
        Query(L"old.news.com");
        EXPECT_TRUE(UrlTypeTableHolds({L"old.news.com", 1, 0x02}));
        EXPECT_TRUE(UrlTypeTableHolds({L"gone.com", 2, 0x02}));
        const std::vector<std::string> unknown = Table(MSG_NOINURLTYPE_CACHE);
        EXPECT_EQ(unknown.end(), std::find(unknown.begin(), unknown.end(),
                                           Rows({{L"old.news.com", 0, 0x00}})[0]))
            << ::testing::PrintToString(unknown);
        EXPECT_EQ(oldLibrary, install.ReadFile(L"config\\urltype.ws"));
        EXPECT_EQ(oldDictionary, install.ReadFile(L"config\\urlclass.xml"));
    }
    FeedPolicy(kPolicy);
    ASSERT_TRUE(WaitForLog(1, "urllibcontext", kInstalledAtPolicy, 1)) << DumpHostLog();
    ExpectInstalled(1, "the next policy");
    const std::vector<std::string> unknown = Table(MSG_NOINURLTYPE_CACHE);
    EXPECT_TRUE(unknown.empty() || unknown == std::vector<std::string>{"<never sent>"})
        << ::testing::PrintToString(unknown);
}

// An unzip tool that never ends, whatever its time-out: later policies still
// reach the driver, and no thread is left waiting for each of them.
TEST_F(UpdateFailureTest, AHungUnzipHoldsUpNoPolicyAndNoThreadWaitsBehindIt) {
    // Without its library the module takes the waiting patch at the first policy.
    ASSERT_TRUE(DeleteFileW(install.Sub(L"config\\urltype.ws").c_str()));
    Deliver(MakePatch(PatchFiles(1)));
    StandinCommon_SetRunCommandHang(1);
    StartModule();
    FeedPolicy(kPolicy);
    ASSERT_TRUE(testsupport::WaitUntil([] { return StandinCommon_HungRunCommands() == 1; },
                                       kModuleWaitMs))
        << DumpHostLog();
    const size_t threads = ThreadCount();
    for (int i = 0; i < 2; ++i) FeedPolicy(kPolicy);  // each waits for its rule flags
    EXPECT_TRUE(testsupport::WaitUntil([&] { return ThreadCount() <= threads; }, kModuleWaitMs))
        << ThreadCount() << " threads, " << threads << " before the two policies";
    EXPECT_EQ(1u, StandinCommon_HungRunCommands());
    EXPECT_NE(0xFFFFFFFFu, StandinCommon_LastRunCommandTimeout()) << "the wait has a bound";

    // The tool gives up: the update fails, is logged and stays pending.
    StandinCommon_SetRunCommandHang(0);
    ASSERT_TRUE(WaitForLog(2, "updatefile", L"unzip file failed, error code:0.\r\n", 1))
        << DumpHostLog();
    EXPECT_EQ("[UpdateFile]\r\nUpdate=1\r\n", UrlIni());
    EXPECT_FALSE(PatchDirExists());
    EXPECT_EQ(0u, CountLog(1, "urllibcontext", kInstalledOnDelivery));
}

// With an install pending, a later patch whose unpack fails part way: what
// that unpack wrote is never installed, and the patch directory holds nothing
// of any earlier unpack either; the next whole patch is installed.
TEST_F(UpdateFailureTest, APartialUnpackIsNeverInstalledNotEvenWithAnInstallPending) {
    StartWithPolicy();
    {
        testsupport::HeldOpen held(install.Sub(L"config\\urltype.ws"), FILE_SHARE_READ);
        ASSERT_TRUE(held.ok()) << held.error();
        ASSERT_NO_FATAL_FAILURE(DeliverPatchRefusedAtTheMove());
        // The tool writes a short urltype.ws, then refuses the entry after it.
        Deliver(SealZip(patchfixture::StoredZip(
            {{"urltype.ws", std::string(24, 'x')}, {"..\\..\\evil.txt", "x"}})));
        ASSERT_TRUE(WaitForLog(2, "updatefile", L"unzip file failed, error code:2.\r\n", 1))
            << DumpHostLog();
    }
    EXPECT_FALSE(PatchDirExists()) << "nothing the failed unpack wrote stays";
    FeedPolicy(kPolicy);
    EXPECT_EQ(0u, CountLog(1, "urllibcontext", kInstalledAtPolicy)) << DumpHostLog();
    EXPECT_EQ(oldLibrary, install.ReadFile(L"config\\urltype.ws"));
    EXPECT_EQ("[UpdateFile]\r\nUpdate=1\r\n", UrlIni());
    EXPECT_EQ(L"Old news", Visit(L"old.news.com"));

    Deliver(MakePatch(PatchFiles(3)));
    ASSERT_TRUE(WaitForLog(1, "urllibcontext", kInstalledOnDelivery, 1)) << DumpHostLog();
    ExpectInstalled(3, "the next whole patch");
}
