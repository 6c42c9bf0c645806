// A library install ended by TerminateProcess at random moments: each time the
// installation must hold the old or the new version of every file, whole, and
// the next start of the URL library must complete what url.ini says is pending.
//
// The install runs in a child process (this program again, with one disabled
// test selected) so that it can be ended at any instruction; the restart runs
// here, as a fresh URL library context notified of a policy.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <stdio.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <ClientApp/clientapp_control.h>
#include <WqCommon/wqcommon_control.h>
#include <WqCrypt/wqcrypt_control.h>

#include "base/winhandle.h"
#include "policy/qvlpolicy.h"
#include "support/libfiles.h"
#include "support/patchfixture.h"
#include "support/policybuild.h"
#include "support/testsupport.h"
#include "urllib/filelib.h"
#include "urllib/libhost.h"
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
// How long a child may take to get ready, or to end or reach its moment, and a
// tool it left to end: a whole install takes a second or two.
constexpr DWORD CHILD_WAIT_MS = 60000;

// Waits until `child` is ready (or has ended) and returns it; ends it and
// returns null when it is neither in CHILD_WAIT_MS.
HANDLE WhenReady(HANDLE child, HANDLE ready) {
    const HANDLE either[] = {ready, child};
    if (WaitForMultipleObjects(2, either, FALSE, CHILD_WAIT_MS) == WAIT_TIMEOUT) {
        TerminateProcess(child, 9);
        WaitForSingleObject(child, CHILD_WAIT_MS);
        CloseHandle(child);
        return nullptr;
    }
    return child;
}

// Starts this program again running only the disabled test `test`, with
// `environment` set for it and kChildReady naming an event it sets when it is
// about to begin, and waits for that; the child's process handle, or null when
// it could not be started or got no further. A child that ends before it is
// ready fails its caller's checks.
HANDLE StartReadyChild(const wchar_t* test,
                       std::vector<std::pair<const wchar_t*, std::wstring>> environment) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring commandLine = testsupport::Quote(std::wstring(self, n)) +
                               L" --gtest_also_run_disabled_tests --gtest_filter=" + test;
    const std::wstring readyName = L"wa-killed-child-" + std::to_wstring(GetCurrentProcessId());
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
    if (!ready) return nullptr;
    environment.emplace_back(kChildReady, readyName);
    for (const auto& variable : environment)
        SetEnvironmentVariableW(variable.first, variable.second.c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    for (const auto& variable : environment) SetEnvironmentVariableW(variable.first, nullptr);
    if (!started) {
        CloseHandle(ready);
        return nullptr;
    }
    CloseHandle(process.hThread);
    HANDLE child = WhenReady(process.hProcess, ready);
    CloseHandle(ready);
    return child;
}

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

// Waits for a whole run of `child` (null when it did not start) and closes
// it: how long the run took, which sets the range of the kill moments; 0 when
// it did not start, did not end or failed.
DWORD WholeRunMs(HANDLE child) {
    if (!child) return 0;
    const DWORD started = GetTickCount();
    const bool ended = WaitForSingleObject(child, 120000) == WAIT_OBJECT_0;
    DWORD code = 1;
    GetExitCodeProcess(child, &code);
    CloseHandle(child);
    EXPECT_TRUE(ended) << "a whole run did not end in two minutes";
    EXPECT_EQ(0u, code) << "a whole run failed";
    return ended && code == 0 ? std::max<DWORD>(GetTickCount() - started, 1) : 0;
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
    // process handle, or null when it could not be started or got no further.
    HANDLE StartChild() {
        return StartReadyChild(L"KilledInstall.DISABLED_TakesThePatchOver",
                               {{kChildInstall, install.path()}});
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
    const DWORD runMs = WholeRunMs(StartChild());
    ASSERT_NE(0u, runMs);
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
            const UTFileLib lib(LibFilePath(), LibFileLayout{});
            const std::optional<UrlRecord> hit = lib.FindUrl(KeyOf(LIBRARY_BYTES / 16 - 1, 2));
            ASSERT_TRUE(hit);
            EXPECT_EQ(2u, hit->id);
        }
    }
    printf("%d of %d kills left an install pending for the restart\n", cutMidway, KILLS);
}

// ---- A delivered patch, from its decrypt to the caches' files ----------------
//
// The child takes a delivered urltypepatch.dat as the updater does (mark,
// decrypt, unpack, install, caches saved) and is ended at random moments and
// at chosen ones, seen from here in the installation's files. The next start
// (a new context and updater told of a policy) must end with the old library
// and caches or the new ones, and with the new ones whenever the patch was
// marked pending.

const wchar_t kDeliveryKey[] = L"WA_KILLED_DELIVERY_KEY";
constexpr size_t DELIVERY_HOSTS = 400000;

// Library `version` (1 old, 2 new): filler hosts of category `version`, and
// the three hosts the checks ask for.
std::vector<testsupport::LibEntry> DeliveryEntries(unsigned version) {
    std::vector<testsupport::LibEntry> entries;
    entries.reserve(DELIVERY_HOSTS + 3);
    for (size_t i = 0; i < DELIVERY_HOSTS; ++i)
        entries.push_back({L"h" + std::to_wstring(i) + L".kill.test", version});
    entries.push_back({L"kept.test", 1});
    // The patch moves gone.test to category 2 (its old verdict is withdrawn)
    // and adds fresh.test, which the not-in-library cache holds until then.
    entries.push_back({L"gone.test", version == 1 ? 1u : 2u});
    if (version == 2) entries.push_back({L"fresh.test", 2});
    return entries;
}

std::shared_ptr<_URL_USER_POLICY> DeliveryPolicy() {
    return testsupport::MakePolicy(
        {testsupport::Rule(ACTION_DROP, {testsupport::Lib(1), testsupport::Lib(2)})});
}

// The child: the module has looked up gone.test and fresh.test and saved its
// caches; then the patch is delivered.
TEST(KilledDelivery, DISABLED_TakesTheDeliveredPatch) {
    const std::wstring dir = testsupport::Environment(kChildInstall);
    ASSERT_FALSE(dir.empty()) << "run by ADeliveredPatchEndsOldOrNewAndIsInstalledOnceMarked";
    StandinCommon_SetInstallPath(dir.c_str());
    StandinCrypt_SetKeyFile(testsupport::Environment(kDeliveryKey).c_str());
    QVLPolicy policy;
    UpdateFile updater(&policy);
    UrlLibContext context(&policy, &updater);
    static_cast<Subject&>(updater).Attach(&context);
    ASSERT_EQ(1, context.InitCacheLib());
    ASSERT_EQ(1, context.InitFileLib());
    updater.InitPaths();
    policy.InstallUserPolicy(DeliveryPolicy());
    context.Update(static_cast<Subject*>(&policy));
    std::wstring name;
    context.GetUrlType(MakeUrlQuery(L"gone.test"), name);
    context.GetUrlType(MakeUrlQuery(L"fresh.test"), name);
    context.SaveCacheToFile();
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, testsupport::Environment(kChildReady).c_str());
    ASSERT_NE(nullptr, ready);
    SetEvent(ready);
    CloseHandle(ready);
    updater.ProcessPatch();
    EXPECT_FALSE(LibUpdatePending()) << testsupport::DumpHostLog();
}

class KilledDeliveryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One patch for every run: made once, copied in at each reset.
        shared_ = new Shared;
        ASSERT_TRUE(patchfixture::MakeKey(shared_->keys.Sub(L"patch.key")));
        shared_->work.WriteFile(L"patch\\urltype.ws", testsupport::LibFileBytes(DeliveryEntries(2)));
        shared_->work.WriteFile(L"patch\\urlclass.xml",
                                testsupport::UrlClassXml({{1, L"New one"}, {2, L"New two"}}));
        shared_->work.WriteFile(L"patch\\urltypedel.ws", testsupport::DelListBytes({L"gone.test"}));
        ASSERT_EQ(0, patchfixture::PackPatch(shared_->work.Sub(L"patch"),
                                             shared_->work.Sub(L"patch.dat"),
                                             shared_->keys.Sub(L"patch.key")));
        shared_->oldLibrary = testsupport::LibFileBytes(DeliveryEntries(1));
        shared_->newLibrary = shared_->work.ReadFile(L"patch\\urltype.ws");
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(nullptr, shared_);
        StandinCommon_SetInstallPath(install.path().c_str());
        StandinCrypt_SetKeyFile(shared_->keys.Sub(L"patch.key").c_str());
        StandinClientApp_SetPollInterval(10);
    }
    void TearDown() override { StandinClientApp_Reset(); }

    // The old installation with the patch delivered, nothing pending.
    void Reset() {
        // The tool stays: Wine may still hold the file of a program just ended.
        testsupport::RemoveTree(install.Sub(L"config"));
        testsupport::RemoveTree(install.Sub(L"infopage"));
        install.WriteFile(L"config\\urltype.ws", shared_->oldLibrary);
        install.WriteFile(L"config\\urlclass.xml",
                          testsupport::UrlClassXml({{1, L"Old one"}, {2, L"Old two"}}));
        ASSERT_TRUE(CopyFileW(shared_->work.Sub(L"patch.dat").c_str(),
                              install.Sub(L"config\\urltypepatch.dat").c_str(), FALSE));
        if (!install.Exists(L"wqzip.exe")) {
            ASSERT_TRUE(CopyFileW((testsupport::BinDir() + L"wqzip.exe").c_str(),
                                  install.Sub(L"wqzip.exe").c_str(), FALSE));
        }
    }
    bool Exists(const wchar_t* relative) const {
        return GetFileAttributesW(install.Sub(relative).c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    // Starts the child and waits until it is about to take the patch; null
    // when it could not be started or got no further.
    HANDLE StartChild() {
        return StartReadyChild(L"KilledDelivery.DISABLED_TakesTheDeliveredPatch",
                               {{kChildInstall, install.path()},
                                {kDeliveryKey, shared_->keys.Sub(L"patch.key")}});
    }
    bool Pending() { return LibUpdatePending(); }

    // "old", "new" or "torn" for the library and the dictionary.
    std::string ConfigState() {
        const std::string library = install.ReadFile(L"config\\urltype.ws");
        const std::string classes = install.ReadFile(L"config\\urlclass.xml");
        const char* lib = library == shared_->oldLibrary   ? "old"
                          : library == shared_->newLibrary ? "new"
                                                           : "torn";
        const char* dictionary = classes.find("Old one") != std::string::npos   ? "old"
                                 : classes.find("New one") != std::string::npos ? "new"
                                                                                : "torn";
        return std::string("urltype.ws=") + lib + " urlclass.xml=" + dictionary;
    }

    // The next start: a context and an updater told of the first policy, the
    // patch thread (if the updater takes the patch again) waited for. Then
    // what the three hosts are answered, "kept gone fresh".
    std::wstring RestartAndAsk() {
        QVLPolicy policy;
        UpdateFile updater(&policy);
        UrlLibContext context(&policy, &updater);
        static_cast<Subject&>(updater).Attach(&context);
        EXPECT_EQ(1, context.InitCacheLib());
        EXPECT_EQ(1, context.InitFileLib());
        updater.InitPaths();
        policy.InstallUserPolicy(DeliveryPolicy());
        // In the order the module attaches them: the updater first.
        updater.Update(static_cast<Subject*>(&policy));
        context.Update(static_cast<Subject*>(&policy));
        updater.WaitForPatchThread();
        StandinClientApp_Reset();
        std::wstring answers;
        for (const wchar_t* host : {L"kept.test", L"gone.test", L"fresh.test"}) {
            std::wstring name;
            context.GetUrlType(MakeUrlQuery(host), name);
            answers += (answers.empty() ? L"" : L", ") + name;
        }
        return answers;
    }

    struct Shared {
        testsupport::ScratchDir keys{L"killed delivery keys"};
        testsupport::ScratchDir work{L"killed delivery work"};
        std::string oldLibrary, newLibrary;
    };
    static Shared* shared_;
    testsupport::ScratchDir install{L"killed delivery"};
};

KilledDeliveryTest::Shared* KilledDeliveryTest::shared_ = nullptr;

// The processes a killed child started. The unzip tool goes on to its end, as
// it would after the host died, and is waited for. A process the child had
// created but not yet resumed (CreateProcess starts one suspended and resumes
// it as its last step) never runs at all: it stays suspended, as a dead
// host's would, through the restart, and is ended with the rest when this goes.
class ChildrenLeft {
public:
    // False when one of them still runs after CHILD_WAIT_MS.
    bool WaitFor(HANDLE parent) {
        UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD, 0));
        if (!snapshot.valid()) return false;
        const DWORD parentId = GetProcessId(parent);
        const ULONGLONG parentStarted = StartTime(parent);
        bool ended = true;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof(entry);
        for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
             more = Process32NextW(snapshot.get(), &entry)) {
            if (entry.th32ParentProcessID != parentId) continue;
            HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE |
                                             PROCESS_QUERY_LIMITED_INFORMATION,
                                         FALSE, entry.th32ProcessID);
            if (!process) continue;  // ended already
            // Process IDs are reused: one started before the child is the
            // child of an earlier process with its ID (services.exe, say).
            if (StartTime(process) < parentStarted) {
                CloseHandle(process);
                continue;
            }
            left_.push_back(process);
            if (NeverResumed(snapshot.get(), entry.th32ProcessID)) continue;
            if (WaitForSingleObject(process, CHILD_WAIT_MS) != WAIT_OBJECT_0) ended = false;
        }
        return ended;
    }

    ~ChildrenLeft() {
        for (HANDLE process : left_) {
            TerminateProcess(process, 9);
            WaitForSingleObject(process, CHILD_WAIT_MS);
            CloseHandle(process);
        }
    }

private:
    static ULONGLONG StartTime(HANDLE process) {
        FILETIME created, exited, kernel, user;
        if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
        return static_cast<ULONGLONG>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
    }

    // True when every thread of the process is suspended: nobody is left to
    // resume it. Each is suspended once more to read its count, then resumed.
    static bool NeverResumed(HANDLE snapshot, DWORD processId) {
        int threads = 0;
        bool suspended = true;
        THREADENTRY32 thread{};
        thread.dwSize = sizeof(thread);
        for (BOOL more = Thread32First(snapshot, &thread); more;
             more = Thread32Next(snapshot, &thread)) {
            if (thread.th32OwnerProcessID != processId) continue;
            ++threads;
            UniqueHandle handle(OpenThread(THREAD_SUSPEND_RESUME, FALSE, thread.th32ThreadID));
            const DWORD failed = static_cast<DWORD>(-1);
            const DWORD before = handle.valid() ? SuspendThread(handle.get()) : failed;
            if (before == failed) return false;
            ResumeThread(handle.get());
            if (before == 0) suspended = false;
        }
        return threads > 0 && suspended;
    }

    std::vector<HANDLE> left_;
};

const wchar_t kOldAnswers[] = L"Old one, Old one, \u5176\u4ed6";
const wchar_t kNewAnswers[] = L"New one, New two, New two";

TEST_F(KilledDeliveryTest, ADeliveredPatchEndsOldOrNewAndIsInstalledOnceMarked) {
    // A whole run sets the range of the random moments.
    Reset();
    const DWORD runMs = WholeRunMs(StartChild());
    ASSERT_NE(0u, runMs);
    ASSERT_EQ("urltype.ws=new urlclass.xml=new", ConfigState());
    ASSERT_EQ(std::wstring(kNewAnswers), RestartAndAsk());

    // The moments chosen, each as the installation's files show it; then
    // random ones.
    const std::wstring buf = L"config\\urltypepatch.dat_buf";
    const std::wstring patchDir = L"infopage\\urltypepatch";
    struct Moment {
        const char* what;
        std::function<bool()> reached;
    };
    std::vector<Moment> moments = {
        {"during the decrypt", [&] { return Exists(buf.c_str()) && !Exists(patchDir.c_str()); }},
        {"during the unpack", [&] { return Exists(buf.c_str()) && Exists(patchDir.c_str()); }},
        {"copying urlclass.xml",
         [&] { return Exists(L"config\\urlclass.xml_new") && !Exists(L"config\\urltype.ws_new"); }},
        {"copying urltype.ws",
         [&] { return Exists(L"config\\urltype.ws_new") && !Exists(L"config\\urltypedel.ws_new"); }},
        {"copying urltypedel.ws",
         [&] { return Exists(L"config\\urltypedel.ws_new") && Exists(L"config\\urltype.ws_new"); }},
        {"between the moves",
         [&] { return Exists(L"config\\urltypedel.ws_new") && !Exists(L"config\\urltype.ws_new"); }},
        {"after the mark is cleared",
         [&] {
             return Exists(patchDir.c_str()) && !Exists(buf.c_str()) &&
                    !Exists(L"infopage\\urltypepatch\\urlclass.xml");
         }},
    };
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<DWORD> moment(0, runMs);
    for (int kill = 0; kill < 8; ++kill) {
        const DWORD at = moment(random);
        moments.push_back({"at random", [at, started = std::make_shared<DWORD>(0)] {
                               if (!*started) *started = GetTickCount();
                               return GetTickCount() - *started >= at;
                           }});
    }
    int reached = 0, installed = 0;
    for (const Moment& m : moments) {
        Reset();
        SCOPED_TRACE(std::string(m.what) + ", seed " + std::to_string(seed));
        HANDLE child = StartChild();
        ASSERT_NE(nullptr, child);
        // An install that neither reaches the moment nor ends is ended and
        // reported: the loop waits for one or the other only so long.
        const ULONGLONG deadline = GetTickCount64() + CHILD_WAIT_MS;
        bool hit = false, stuck = false;
        while (WaitForSingleObject(child, 0) == WAIT_TIMEOUT) {
            if (m.reached()) {
                TerminateProcess(child, 9);
                hit = true;
                break;
            }
            if (GetTickCount64() >= deadline) {
                TerminateProcess(child, 9);
                stuck = true;
                break;
            }
            Sleep(0);
        }
        const DWORD childEnded = WaitForSingleObject(child, CHILD_WAIT_MS);
        ChildrenLeft left;
        const bool toolsEnded = left.WaitFor(child);
        CloseHandle(child);
        ASSERT_FALSE(stuck) << "the install neither reached the moment nor ended in "
                            << CHILD_WAIT_MS << " ms";
        ASSERT_EQ(WAIT_OBJECT_0, childEnded);
        ASSERT_TRUE(toolsEnded) << "a tool the child started still runs after " << CHILD_WAIT_MS
                                << " ms";
        if (hit) ++reached;

        const std::string before = ConfigState();
        EXPECT_EQ(std::string::npos, before.find("torn")) << before;
        const bool pending = Pending();
        const std::wstring answers = RestartAndAsk();
        const std::string after = ConfigState();
        EXPECT_FALSE(Pending()) << "after the restart";
        // From its decrypt on, the delivered patch is always installed in the
        // end, caches too; only a random kill may come before the mark.
        const bool chosen = std::string(m.what) != "at random";
        if (chosen || pending || before.find("new") != std::string::npos) {
            EXPECT_EQ("urltype.ws=new urlclass.xml=new", after) << "before it " << before;
            EXPECT_EQ(std::wstring(kNewAnswers), answers) << testsupport::DumpHostLog();
        } else {
            EXPECT_TRUE(after == "urltype.ws=old urlclass.xml=old" ||
                        after == "urltype.ws=new urlclass.xml=new")
                << after;
            EXPECT_EQ(after.find("new") != std::string::npos ? std::wstring(kNewAnswers)
                                                             : std::wstring(kOldAnswers),
                      answers)
                << after;
        }
        if (after.find("new") != std::string::npos) ++installed;
    }
    printf("%d of %zu kills came at their moment; %d ended with the new library\n", reached,
           moments.size(), installed);
}

}  // namespace
