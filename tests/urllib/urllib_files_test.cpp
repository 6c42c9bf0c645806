// The installation directory, the pending-update mark in url.ini and the
// removal of an installed patch's files.
#include "urllibfixture.h"

#include <atomic>
#include <thread>

using namespace urllibtest;

namespace {

const wchar_t kPatchDir[] = L"infopage\\urltypepatch";

// The paths Windows will delete at the next restart (delete-at-restart entries
// have an empty target).
std::vector<std::wstring> PendingDeletes() {
    std::vector<std::wstring> paths;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                      0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return paths;
    }
    DWORD type = 0;
    DWORD bytes = 0;
    if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, nullptr, &bytes) ==
        ERROR_SUCCESS) {
        std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 2, L'\0');
        RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type,
                         reinterpret_cast<BYTE*>(text.data()), &bytes);
        // Pairs of source and target, each NUL-terminated.
        const wchar_t* p = text.data();
        const wchar_t* end = text.data() + bytes / sizeof(wchar_t);
        while (p < end && *p) {
            std::wstring source = p;
            p += source.size() + 1;
            std::wstring target = p < end ? p : L"";
            p += target.size() + 1;
            if (target.empty()) paths.push_back(source);
        }
    }
    RegCloseKey(key);
    return paths;
}

bool IsPendingDelete(const std::wstring& path) {
    for (const std::wstring& pending : PendingDeletes()) {
        // Windows keeps them as NT paths ("\??\C:\...").
        if (pending.size() >= path.size() &&
            _wcsicmp(pending.c_str() + pending.size() - path.size(), path.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

class FilesTest : public UrlLibTest {
protected:
    void SetUp() override {
        UrlLibTest::SetUp();
        StartContext();
    }
};

TEST_F(FilesTest, UrlIniCountsOnlyUpdateOneAsPending) {
    struct Case {
        const char* what;
        const char* text;  // nullptr: no url.ini
        bool pending;
    };
    const Case cases[] = {
        {"no url.ini", nullptr, false},
        {"Update=1", "[UpdateFile]\r\nUpdate=1\r\n", true},
        {"Update=0", "[UpdateFile]\r\nUpdate=0\r\n", false},
        {"Update=2", "[UpdateFile]\r\nUpdate=2\r\n", false},
        {"Update=yes", "[UpdateFile]\r\nUpdate=yes\r\n", false},
        {"the key in another section", "[Other]\r\nUpdate=1\r\n", false},
        {"an empty file", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileW(dir.Sub(L"config\\url.ini").c_str());
        if (c.text) dir.WriteFile(L"config\\url.ini", c.text);
        EXPECT_EQ(c.pending, ctx->IsLibUpdateFlagSet());
    }
}

TEST_F(FilesTest, SettingTheFlagCreatesUrlIni) {
    ASSERT_FALSE(dir.Exists(L"config\\url.ini"));
    EXPECT_EQ(1, ctx->SetLibUpdateFlag());
    EXPECT_TRUE(ctx->IsLibUpdateFlagSet());
    EXPECT_EQ(L"[UpdateFile]\r\nUpdate=1\r\n", UrlIni());
}

TEST_F(FilesTest, UrlIniLiesInConfigUnderTheInstallationDirectory) {
    std::wstring path;
    EXPECT_EQ(1, ctx->GetUrlIniPath(path));
    EXPECT_EQ(dir.Sub(L"config\\url.ini"), path);
}

TEST_F(FilesTest, ClearingAPatchOfOnlyTheLibraryFileRemovesTheDirectory) {
    dir.WriteFile(L"config\\url.ini", "[UpdateFile]\r\nUpdate=1\r\n");
    dir.WriteFile(std::wstring(kPatchDir) + L"\\urltype.ws", "0123456789ABCDEF");

    EXPECT_EQ(1, ctx->ClearLibUpdatePatch());
    EXPECT_FALSE(ctx->IsLibUpdateFlagSet());
    EXPECT_EQ(L"[UpdateFile]\r\nUpdate=0\r\n", UrlIni());
    EXPECT_FALSE(dir.Exists(kPatchDir));
    EXPECT_TRUE(dir.Exists(L"infopage"));
    // The two files the patch did not hold are left to the next restart.
    EXPECT_TRUE(IsPendingDelete(dir.Sub(L"infopage\\urltypepatch\\urlclass.xml")));
    EXPECT_TRUE(IsPendingDelete(dir.Sub(L"infopage\\urltypepatch\\urltypedel.ws")));
    EXPECT_FALSE(IsPendingDelete(dir.Sub(L"infopage\\urltypepatch\\urltype.ws")));
}

TEST_F(FilesTest, AFileThePatchDidNotNameKeepsTheDirectory) {
    for (const wchar_t* name : {L"urlclass.xml", L"urltype.ws", L"urltypedel.ws", L"readme.txt"}) {
        dir.WriteFile(std::wstring(kPatchDir) + L"\\" + name, "x");
    }
    EXPECT_EQ(1, ctx->ClearLibUpdatePatch());
    EXPECT_FALSE(dir.Exists(std::wstring(kPatchDir) + L"\\urlclass.xml"));
    EXPECT_FALSE(dir.Exists(std::wstring(kPatchDir) + L"\\urltype.ws"));
    EXPECT_FALSE(dir.Exists(std::wstring(kPatchDir) + L"\\urltypedel.ws"));
    EXPECT_TRUE(dir.Exists(std::wstring(kPatchDir) + L"\\readme.txt"));
    EXPECT_FALSE(IsPendingDelete(dir.Sub(L"infopage\\urltypepatch\\urltype.ws")));
}

TEST_F(FilesTest, AFileInUseIsLeftToTheNextRestart) {
    const std::wstring path = dir.Sub(L"infopage\\urltypepatch\\urltype.ws");
    dir.WriteFile(L"infopage\\urltypepatch\\urltype.ws", "x");
    {
        testsupport::HeldOpen held(path, FILE_SHARE_READ);
        ASSERT_TRUE(held.ok()) << held.error();
        EXPECT_EQ(1, ctx->ClearLibUpdatePatch());
    }
    EXPECT_TRUE(IsPendingDelete(path));
    EXPECT_EQ(L"[UpdateFile]\r\nUpdate=0\r\n", UrlIni());
}

}  // namespace

// Without a fixture: the module-wide directory must start empty.
TEST(InstallDirTest, AskedAgainWhileTheHostGivesNoneThenKept) {
    testsupport::ScratchDir first(L"installdir-a");
    testsupport::ScratchDir second(L"installdir-b");
    StandinCommon_SetInstallPath(nullptr);
    std::wstring out = L"stale";
    EXPECT_EQ(1, UrlLibContext::GetInstallDir(out));
    EXPECT_EQ(L"", out);

    StandinCommon_SetInstallPath(first.path().c_str());
    EXPECT_EQ(1, UrlLibContext::GetInstallDir(out));
    EXPECT_EQ(first.path(), out);

    StandinCommon_SetInstallPath(second.path().c_str());
    StandinCommon_ClearCalls();
    EXPECT_EQ(1, UrlLibContext::GetInstallDir(out));
    EXPECT_EQ(first.path(), out);
    EXPECT_EQ(std::vector<std::wstring>{}, testsupport::CommonCalls());
}

TEST(InstallDirTest, ThreadsAskingAtOnceSeeOneCompleteDirectory) {
    testsupport::ScratchDir install(L"installdir-threads");
    StandinCommon_SetInstallPath(install.path().c_str());
    std::atomic<bool> go{false};
    std::vector<std::wstring> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            UrlLibContext::GetInstallDir(seen[i]);
        });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    for (const std::wstring& dir : seen) EXPECT_EQ(install.path(), dir);
}
