// A library patch through the running module: made and sealed by wqpatch.exe,
// delivered where the client puts it, decrypted by the host's DecryptFile,
// unpacked by wqzip.exe, installed, and in force in the driver's tables and
// the redirect page.
#include "moduleupdatefixture.h"

#include <ClientApp/clientapp_control.h>

#include "host/netservice.h"

using namespace moduleupdate;
using testsupport::CountLog;
using testsupport::DumpHostLog;

namespace {

const std::wstring kOther = L"\u5176\u4ed6";  // 其他

// Rules on library categories 1 and 2 (drop) and on 9 (redirect); the old
// dictionary knows only 1 and 2.
const std::wstring kPolicy = PolicyXml({{"1,2", "drop"}, {"9", "redirect"}});

class WholePathTest : public ModuleUpdateTest {
protected:
    void SetUp() override {
        ModuleUpdateTest::SetUp();
        // bet.com is a library host of category 9, which only the patch's
        // dictionary defines.
        WriteLibrary({{L"old.news.com", 1}, {L"gone.com", 2}, {L"bet.com", 9}},
                     {{1, L"Old news"}, {2, L"Shopping"}});
        newLibrary = LibFileBytes(
            {{L"old.news.com", 1}, {L"bet.com", 9}, {L"fresh.com", 2}, {L"later.com", 2}});
        newDictionary = UrlClassXml({{1, L"News"}, {2, L"Shopping"}, {9, L"Gambling"}});
        newDelList = DelListBytes({L"gone.com"});
    }

    std::map<std::wstring, std::string> PatchFiles() const {
        return {{L"urlclass.xml", newDictionary},
                {L"urltype.ws", newLibrary},
                {L"urltypedel.ws", newDelList}};
    }

    std::string newLibrary, newDictionary, newDelList;
};

}  // namespace

TEST_F(WholePathTest, ADeliveredPatchIsInstalledAndTakesEffectInTheDriversTables) {
    StartModule();
    FeedPolicy(kPolicy);
    EXPECT_EQ(1u, CountLog(2, "urllibcontext", L"url type id:9 is not in urlclass.xml\r\n"))
        << DumpHostLog();
    wchar_t watched[MAX_PATH] = {};
    ASSERT_EQ(1, StandinClientApp_IsWatching(L"urltypepatch.dat", watched, MAX_PATH));
    EXPECT_EQ(PatchPath(), watched);

    // Before the patch: two library hosts under rules, one library host whose
    // category has no rule, one host nobody knows.
    for (const wchar_t* host : {L"old.news.com", L"gone.com", L"bet.com", L"later.com"})
        Query(host);
    EXPECT_EQ(Rows({{L"old.news.com", 1, 0x02}, {L"gone.com", 2, 0x02}}), Table(MSG_URLTYPE_CACHE));
    EXPECT_EQ(Rows({{L"later.com", 0, 0x00}}), Table(MSG_NOINURLTYPE_CACHE));
    EXPECT_EQ(L"Old news", Visit(L"old.news.com"));
    EXPECT_EQ(kOther, Visit(L"bet.com"));

    testsupport::ClearHostLog();
    Deliver(MakePatch(PatchFiles()));
    ASSERT_TRUE(WaitForLog(1, "urllibcontext", kInstalledOnDelivery, 1)) << DumpHostLog();
    EXPECT_EQ(1u, CountLog(1, "updatefile", L"lib file updated\r\n"));
    EXPECT_EQ(0u, CountLogPrefix(2, "urllibcontext", L"")) << DumpHostLog();
    EXPECT_EQ(0u, CountLogPrefix(2, "updatefile", L"")) << DumpHostLog();
    EXPECT_EQ(0u, CountLogPrefix(2, "filelib", L"")) << DumpHostLog();

    // The files: installed, the mark cleared, the patch directory and the
    // decrypted archive gone, the delivered patch itself kept.
    EXPECT_EQ("[UpdateFile]\r\nUpdate=0\r\n", UrlIni());
    EXPECT_FALSE(PatchDirExists());
    EXPECT_FALSE(install.Exists(L"config\\urltypepatch.dat_buf"));
    EXPECT_TRUE(install.Exists(L"config\\urltypepatch.dat"));
    EXPECT_EQ(newLibrary, install.ReadFile(L"config\\urltype.ws"));
    EXPECT_EQ(newDictionary, install.ReadFile(L"config\\urlclass.xml"));
    EXPECT_EQ(newDelList, install.ReadFile(L"config\\urltypedel.ws"));

    // The withdrawn host left the URL-type table with the install itself, and
    // what nothing knew is asked of the new library again.
    EXPECT_EQ(Rows({{L"old.news.com", 1, 0x02}}), Table(MSG_URLTYPE_CACHE));
    EXPECT_EQ((std::vector<std::string>{}), Table(MSG_NOINURLTYPE_CACHE));
    EXPECT_EQ((std::vector<std::string>{}), Table(MSG_SFDEF_URLS));

    // The rule on 9 is in force now that the dictionary defines 9, a new
    // record is found, and the new names are shown.
    Query(L"bet.com");
    Query(L"fresh.com");
    EXPECT_EQ(Rows({{L"old.news.com", 1, 0x02}, {L"bet.com", 9, 0x04}, {L"fresh.com", 2, 0x02}}),
              Table(MSG_URLTYPE_CACHE));
    EXPECT_EQ(L"News", Visit(L"old.news.com"));
    EXPECT_EQ(L"Gambling", Visit(L"bet.com"));
    EXPECT_EQ(L"Shopping", Visit(L"fresh.com"));

    // The withdrawn host is now unknown.
    Query(L"gone.com");
    EXPECT_EQ(Rows({{L"gone.com", 0, 0x00}}), Table(MSG_NOINURLTYPE_CACHE));
    EXPECT_EQ(Rows({{L"old.news.com", 1, 0x02}, {L"bet.com", 9, 0x04}, {L"fresh.com", 2, 0x02}}),
              Table(MSG_URLTYPE_CACHE));

    // A host nothing knew before the patch is found in the new library.
    Query(L"later.com");
    EXPECT_EQ(Rows({{L"gone.com", 0, 0x00}}), Table(MSG_NOINURLTYPE_CACHE));
    EXPECT_EQ(Rows({{L"old.news.com", 1, 0x02}, {L"bet.com", 9, 0x04}, {L"fresh.com", 2, 0x02},
                    {L"later.com", 2, 0x02}}),
              Table(MSG_URLTYPE_CACHE));
    EXPECT_EQ(L"Shopping", Visit(L"later.com"));
    EXPECT_EQ(0u, CountLog(2, "urllibcontext", L"url type id:9 is not in urlclass.xml\r\n"));
}

// Without its library files the module installs the patch that is there at
// the first policy, on a thread of the updater's own (the notification never
// waits for the unzip tool), and watches for more at once.
TEST_F(WholePathTest, AMissingLibraryIsInstalledFromTheWaitingPatchAtTheFirstPolicy) {
    install.WriteFile(L"config\\urlclass.xml", UrlClassXml({{1, L"Old news"}}));
    ASSERT_TRUE(DeleteFileW(install.Sub(L"config\\urltype.ws").c_str()));
    Deliver(MakePatch(PatchFiles()));
    StartModule();
    FeedPolicy(kPolicy);
    ASSERT_TRUE(WaitForLog(1, "urllibcontext", kInstalledOnDelivery, 1)) << DumpHostLog();
    EXPECT_EQ(0u, CountLog(1, "updatefile", L"lib file updated\r\n")) << "no call-back was needed";
    EXPECT_EQ(1u, StandinClientApp_RegisterCount());
    EXPECT_EQ("[UpdateFile]\r\nUpdate=0\r\n", UrlIni());
    EXPECT_FALSE(PatchDirExists());
    EXPECT_EQ(newLibrary, install.ReadFile(L"config\\urltype.ws"));

    Query(L"bet.com");
    Query(L"fresh.com");
    EXPECT_EQ(Rows({{L"bet.com", 9, 0x04}, {L"fresh.com", 2, 0x02}}), Table(MSG_URLTYPE_CACHE));
    EXPECT_EQ(L"Gambling", Visit(L"bet.com"));
}
