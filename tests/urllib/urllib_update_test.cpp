// Installing an unpacked library patch: new names, new records and withdrawn
// URLs reach the driver's tables; a failed install stays pending in url.ini and
// the next policy notification, also in a new process, completes it.
#include "urllibfixture.h"

#include <thread>

using namespace urllibtest;
using testsupport::CountLog;
using testsupport::DumpHostLog;

namespace {

const wchar_t kPatchDir[] = L"infopage\\urltypepatch\\";
const wchar_t kInstalledByUpdater[] = L"update file and cache ruels ok\r\n";
const wchar_t kPendingFound[] = L"Url lib file changed, need update cache rules.\r\n";
const wchar_t kInstalledAtPolicy[] = L"update cache rules ok\r\n";

class UpdateTest : public UrlLibTest {
protected:
    void SetUp() override {
        UrlLibTest::SetUp();
        WriteUrlClass({{1, L"Old name"}});
        WriteLibFile({{L"a.com", 1}, {L"gone.com", 1}});
    }

    // A patch that renames 1, adds 2 with new.com, and withdraws gone.com.
    void WritePatch() {
        patchLibrary = LibFileBytes({{L"a.com", 1}, {L"new.com", 2}});
        dir.WriteFile(std::wstring(kPatchDir) + L"urlclass.xml",
                      UrlClassXml({{1, L"Renamed"}, {2, L"Brand new"}}));
        dir.WriteFile(std::wstring(kPatchDir) + L"urltype.ws", patchLibrary);
        dir.WriteFile(std::wstring(kPatchDir) + L"urltypedel.ws", DelListBytes({L"gone.com"}));
    }

    void StartWithCachedUrls() {
        StartContext(&updater);
        NotifyPolicy(ThePolicy());
        ASSERT_EQ(L"Old name", Lookup(L"a.com"));
        ASSERT_EQ(L"Old name", Lookup(L"gone.com"));
        ASSERT_EQ(ShowSorted({Rec(L"a.com", 1, 0x02), Rec(L"gone.com", 1, 0x02)}),
                  DriverTable(MSG_URLTYPE_CACHE));
    }

    static std::shared_ptr<_URL_USER_POLICY> ThePolicy() {
        return MakePolicy({Rule(0x02, {Lib(1)}), Rule(0x10, {Lib(2)})});
    }

    // What every completed install shows.
    void ExpectInstalled() {
        EXPECT_EQ(L"[UpdateFile]\r\nUpdate=0\r\n", UrlIni());
        EXPECT_FALSE(dir.Exists(L"infopage\\urltypepatch")) << DumpHostLog();
        EXPECT_EQ(patchLibrary, dir.ReadFile(L"config\\urltype.ws"));
        EXPECT_EQ(Show({Rec(L"a.com", 1, 0x02)}), DriverTable(MSG_URLTYPE_CACHE));
        EXPECT_EQ(L"Renamed", Lookup(L"a.com"));
        EXPECT_EQ(L"Brand new", Lookup(L"new.com")) << DumpHostLog();
        EXPECT_EQ(ShowSorted({Rec(L"a.com", 1, 0x02), Rec(L"new.com", 2, 0x10)}),
                  DriverTable(MSG_URLTYPE_CACHE));
        EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0, 0}), DriverBytes(MSG_RULE_FLAGS));
    }

    // Keeps the installed library file from being overwritten while held.
    std::unique_ptr<testsupport::HeldOpen> HoldLibraryFile() {
        return std::make_unique<testsupport::HeldOpen>(dir.Sub(L"config\\urltype.ws"),
                                                       FILE_SHARE_READ);
    }

    void ExpectStillPending() {
        EXPECT_EQ(L"[UpdateFile]\r\nUpdate=1\r\n", UrlIni());
        EXPECT_TRUE(dir.Exists(std::wstring(kPatchDir) + L"urltype.ws"));
        EXPECT_TRUE(dir.Exists(std::wstring(kPatchDir) + L"urltypedel.ws"));
        EXPECT_NE(patchLibrary, dir.ReadFile(L"config\\urltype.ws"));
        EXPECT_EQ(0u, CountLog(LOG_INFO, "urllibcontext", kInstalledByUpdater)) << DumpHostLog();
    }

    UpdateFile updater{&policy};
    std::string patchLibrary;
};

TEST_F(UpdateTest, AnUnpackedPatchTakesEffectInTheDriversTables) {
    StartWithCachedUrls();
    WritePatch();
    const uint32_t flagSends = StandinNet_SendCount(MSG_RULE_FLAGS);

    ctx->Update(static_cast<Subject*>(&updater));

    EXPECT_EQ(1u, CountLog(LOG_INFO, "urllibcontext", kInstalledByUpdater)) << DumpHostLog();
    EXPECT_EQ(flagSends + 1, StandinNet_SendCount(MSG_RULE_FLAGS));
    ExpectInstalled();
}

TEST_F(UpdateTest, AFailedCopyStaysPendingAndTheNextPolicyCompletesIt) {
    StartWithCachedUrls();
    WritePatch();
    auto held = HoldLibraryFile();
    ASSERT_TRUE(held->ok()) << held->error();
    ctx->Update(static_cast<Subject*>(&updater));
    held.reset();
    ExpectStillPending();

    testsupport::ClearHostLog();
    NotifyPolicy(ThePolicy());
    EXPECT_EQ(1u, CountLog(LOG_INFO, "urllibcontext", kPendingFound)) << DumpHostLog();
    EXPECT_EQ(1u, CountLog(LOG_INFO, "urllibcontext", kInstalledAtPolicy));
    ExpectInstalled();
}

// The mark that cannot be cleared (url.ini held at the end of the install)
// keeps the update pending, with the new library in force: the next policy
// does the install again and clears it.
TEST_F(UpdateTest, AMarkThatCannotBeClearedKeepsTheUpdatePendingUntilTheNextPolicy) {
    StartWithCachedUrls();
    WritePatch();
    ASSERT_EQ(1, ctx->SetLibUpdateFlag());  // as the updater does before its decrypt
    // Read as ever, never replaced.
    auto held =
        std::make_unique<testsupport::HeldOpen>(dir.Sub(L"config\\url.ini"), FILE_SHARE_READ);
    ASSERT_TRUE(held->ok()) << held->error();
    testsupport::ClearHostLog();
    ctx->Update(static_cast<Subject*>(&updater));
    held.reset();

    // The replacing move of url.ini is the one refused (with the system's code).
    const std::string log = DumpHostLog();
    const size_t refused = log.find("MoveFileEx failed");
    ASSERT_NE(std::string::npos, refused) << log;
    const size_t lineStart = log.rfind('\n', refused) == std::string::npos ? 0 : log.rfind('\n', refused);
    EXPECT_NE(std::string::npos, log.substr(lineStart, refused - lineStart).find("updatefile:"))
        << log;
    EXPECT_EQ(0u, CountLog(LOG_INFO, "urllibcontext", kInstalledByUpdater));
    EXPECT_EQ(L"[UpdateFile]\r\nUpdate=1\r\n", UrlIni());
    EXPECT_TRUE(dir.Exists(std::wstring(kPatchDir) + L"urltype.ws"));
    EXPECT_EQ(patchLibrary, dir.ReadFile(L"config\\urltype.ws")) << "moved in, and in force";

    testsupport::ClearHostLog();
    NotifyPolicy(ThePolicy());
    EXPECT_EQ(1u, CountLog(LOG_INFO, "urllibcontext", kInstalledAtPolicy)) << DumpHostLog();
    ExpectInstalled();
}

TEST_F(UpdateTest, AnInstallLeftPendingIsCompletedByTheNextProcess) {
    StartWithCachedUrls();
    WritePatch();
    auto held = HoldLibraryFile();
    ASSERT_TRUE(held->ok()) << held->error();
    ctx->Update(static_cast<Subject*>(&updater));
    ctx->SaveCacheToFile();  // gone.com goes to the cache file
    ctx.reset();
    held.reset();
    ExpectStillPending();

    // A new context over the same directory, as after a restart.
    testsupport::ClearHostLog();
    StartContext(&updater);
    NotifyPolicy(ThePolicy());
    EXPECT_EQ(1u, CountLog(LOG_INFO, "urllibcontext", kPendingFound)) << DumpHostLog();
    EXPECT_EQ(1u, CountLog(LOG_INFO, "urllibcontext", kInstalledAtPolicy));
    ExpectInstalled();
}

// Policy notifications, patch installs and lookups on three threads, as the
// module runs them: every lock is taken in the one order, so all three finish.
TEST_F(UpdateTest, InstallsPoliciesAndLookupsAtTheSameTimeAllFinish) {
    StartWithCachedUrls();
    WritePatch();
    std::thread policies([&] {
        for (int i = 0; i < 20; ++i) NotifyPolicy(ThePolicy());
    });
    std::thread installs([&] {
        for (int i = 0; i < 5; ++i) ctx->Update(static_cast<Subject*>(&updater));
    });
    std::thread lookups([&] {
        for (int i = 0; i < 300; ++i) {
            Lookup(L"a.com");
            Lookup(L"www.unknown" + std::to_wstring(i % 7) + L".org");
        }
    });
    policies.join();
    installs.join();
    lookups.join();

    EXPECT_EQ(L"[UpdateFile]\r\nUpdate=0\r\n", UrlIni());
    EXPECT_FALSE(dir.Exists(L"infopage\\urltypepatch"));
    EXPECT_EQ(L"Renamed", Lookup(L"a.com"));
    EXPECT_EQ(L"Brand new", Lookup(L"new.com")) << DumpHostLog();
}

TEST_F(UpdateTest, WithNothingPendingAPolicyInstallsNothing) {
    StartWithCachedUrls();
    WritePatch();  // unpacked, but the updater has not announced it
    NotifyPolicy(ThePolicy());
    EXPECT_EQ(0u, CountLog(LOG_INFO, "urllibcontext", kPendingFound));
    EXPECT_TRUE(dir.Exists(std::wstring(kPatchDir) + L"urltype.ws"));
    EXPECT_EQ(L"Old name", Lookup(L"a.com"));
}

}  // namespace
