// The caches' files through the whole module: a host that exits before its
// first policy keeps both files, and what was looked up meanwhile.
#include "module_update/moduleupdatefixture.h"

using moduleupdate::ModuleUpdateTest;
using testsupport::CacheLine;

namespace {

class CacheAtExitTest : public ModuleUpdateTest {
protected:
    void SetUp() override {
        ModuleUpdateTest::SetUp();
        WriteLibrary({{L"lib.news.com", 1}}, {{1, L"News"}});
        install.WriteFile(kUrlTypeCache, urlTypeText);
        install.WriteFile(kNotInLibCache, notInLibText);
    }

    const std::wstring kUrlTypeCache = L"config\\urltypecache.ws";
    const std::wstring kNotInLibCache = L"config\\noinurltypecache.ws";
    const std::string urlTypeText = CacheLine(0x0000000A, 3, 4, 100, 0x12, 1, "a.b") +
                                    CacheLine(0x0000000B, 3, 1, 100, 0x01, 1, "c.d");
    const std::string notInLibText = CacheLine(0x0000000C, 3, 2, 100, 0, 0, "e.f");
};

}  // namespace

TEST_F(CacheAtExitTest, ExitBeforeTheFirstPolicyKeepsBothCacheFilesByteForByte) {
    StartModule();
    EXPECT_EQ(modNotifyExit(), 1);
    EXPECT_TRUE(install.ReadFile(kUrlTypeCache) == urlTypeText) << install.ReadFile(kUrlTypeCache);
    EXPECT_TRUE(install.ReadFile(kNotInLibCache) == notInLibText)
        << install.ReadFile(kNotInLibCache);
    for (const wchar_t* left :
         {L"config\\urltypecache.ws_buf", L"config\\urltypecache.ws_tmp",
          L"config\\noinurltypecache.ws_buf", L"config\\noinurltypecache.ws_tmp"})
        EXPECT_FALSE(install.Exists(left)) << testsupport::ToUtf8(left);
}

TEST_F(CacheAtExitTest, LookupBeforeTheFirstPolicyIsSavedBesideWhatTheFileHeld) {
    StartModule();
    Query(L"unknown.example.org");  // no source knows it: the not-in-library cache
    EXPECT_EQ(modNotifyExit(), 1);
    EXPECT_TRUE(install.ReadFile(kUrlTypeCache) == urlTypeText) << install.ReadFile(kUrlTypeCache);
    const std::string saved = install.ReadFile(kNotInLibCache);
    EXPECT_NE(saved.find(notInLibText), std::string::npos) << saved;
    EXPECT_NE(saved.find(" unknown.example.org\r\n"), std::string::npos) << saved;
}
