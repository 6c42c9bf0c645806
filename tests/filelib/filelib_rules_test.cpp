// After a library hit: the lookup caches the host (and the parent form that
// hit) only when the rule set it answers with governs the hit's category; the
// library file itself only answers keys.
#include "filelibfixture.h"

#include "policy/qvlpolicy.h"
#include "support/libfiles.h"
#include "support/policybuild.h"
#include "urllib/urllibcontext.h"

namespace filelibtest {
namespace {

std::shared_ptr<_URL_USER_POLICY> PolicyWith(uint8_t categoryId) {
    using namespace testsupport;
    return MakePolicy(
        {Rule(ACTION_DROP, {categoryId == CATEGORY_ANY ? AnyOther() : Lib(categoryId)})});
}

// The cache's hits logged so far.
size_t CacheHits() {
    size_t hits = 0;
    for (const testsupport::LogLine& line : testsupport::HostLog())
        if (line.source == "cachelib" && line.text.rfind(L"find it in cache lib", 0) == 0) ++hits;
    return hits;
}

TEST_F(FileLibTest, ALibraryHitIsCachedOnlyWhenThePolicyGovernsItsCategory) {
    struct Case {
        const char* what;
        uint8_t ruleOn;
        const wchar_t* host;
        bool cached;
        std::vector<std::string> log;
    } cases[] = {
        {"rule on the hit's category", 7, L"a.news.com", true,
         {"[1] \u5728\u6587\u4ef6\u4e2d, id:7\\r\\n"}},
        {"rule on another category", 7, L"a.games.com", false,
         {"[1] \u5728\u6587\u4ef6\u4e2d, id:8\\r\\n"}},
        {"all-other rule: every category, id not logged", CATEGORY_ANY, L"b.games.com", true, {}},
    };
    dir.WriteFile(L"config\\urlclass.xml", testsupport::UrlClassXml({{7, L"News"}, {8, L"Games"}}));
    WriteLib(testsupport::LibFileBytes({{L"news.com", 7}, {L"games.com", 8}}));
    QVLPolicy policy;
    UrlLibContext context(&policy, nullptr);
    ASSERT_EQ(1, context.InitCacheLib());
    ASSERT_EQ(1, context.InitFileLib());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        policy.InstallUserPolicy(PolicyWith(c.ruleOn));
        context.Update(static_cast<Subject*>(&policy));
        testsupport::ClearHostLog();
        std::wstring name;
        // The parent domain hits; the asked host and that parent are cached.
        context.GetUrlType(MakeUrlQuery(c.host), name);
        std::vector<std::string> hitLines;
        for (const std::string& row : LibLog())
            if (row.find("\u5728\u6587\u4ef6\u4e2d") != std::string::npos) hitLines.push_back(row);
        EXPECT_EQ(c.log, hitLines);
        const size_t before = CacheHits();
        context.GetUrlType(MakeUrlQuery(c.host), name);
        EXPECT_EQ(c.cached ? before + 1 : before, CacheHits()) << testsupport::DumpHostLog();
    }
}

}  // namespace
}  // namespace filelibtest
