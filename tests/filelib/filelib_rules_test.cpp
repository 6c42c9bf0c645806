// After a hit: whether the policy governs the hit's category, and adding the
// URL to the cache the library file was built with.
#include "filelibfixture.h"

#include "policy/qvlpolicy.h"
#include "support/libfiles.h"
#include "support/policybuild.h"
#include "urllib/cachelib.h"
#include "urllib/urllibcontext.h"

namespace filelibtest {
namespace {

constexpr uint32_t CRC_ID7 = 0x10000000;
constexpr uint32_t CRC_ID8 = 0x20000000;

// Records what the library file adds; answers `result`.
class RecordingCache : public CacheLib {
public:
    explicit RecordingCache(int result) : CacheLib(L"recording.ws", 0), result_(result) {}

    void SetRules(std::shared_ptr<const RuleSet>) override {}
    std::optional<CacheHit> FindUrl(const UrlQuery&) override { return std::nullopt; }
    int AddLibUrl(const UrlQuery& query, uint8_t categoryId) override {
        added.push_back(testsupport::ToUtf8(query.url) + " id=" + std::to_string(categoryId));
        return result_;
    }
    int AddUnknownUrl(const UrlQuery&) override { return 0; }
    int OnPolicyUpdate() override { return 1; }
    void SendToDriver() override {}
    int SaveCache() override { return 1; }
    int ParseLine(const char*) override { return 0; }
    int ApplyDelList() override { return 1; }

    std::vector<std::string> added;

private:
    const int result_;
};

std::shared_ptr<_URL_USER_POLICY> PolicyWith(uint8_t categoryId) {
    using namespace testsupport;
    return MakePolicy(
        {Rule(ACTION_DROP, {categoryId == CATEGORY_ANY ? AnyOther() : Lib(categoryId)})});
}

class FileLibRulesTest : public FileLibTest {
protected:
    void SetUp() override {
        FileLibTest::SetUp();
        dir.WriteFile(L"config\\urlclass.xml",
                      testsupport::UrlClassXml({{7, L"News"}, {8, L"Games"}}));
        WriteLib(Record(CRC_ID7, 20, 7) + Record(CRC_ID8, 20, 8));
    }
    // The context's tables as the policy with one rule on `categoryId` makes them.
    void ApplyPolicy(uint8_t categoryId) {
        policy.InstallUserPolicy(PolicyWith(categoryId));
        context.Update(static_cast<Subject*>(&policy));
    }

    QVLPolicy policy;
    UrlLibContext context{&policy, nullptr};
};

TEST_F(FileLibRulesTest, ShouldCacheWhenThePolicyGovernsTheHitsCategory) {
    struct Case {
        const char* what;
        uint8_t ruleOn;
        uint32_t hitCrc;
        int expected;
        std::vector<std::string> log;
    } cases[] = {
        {"rule on the hit's category", 7, CRC_ID7, 1, {"[1] \u5728\u6587\u4ef6\u4e2d, id:7\\r\\n"}},
        {"rule on another category", 7, CRC_ID8, 0, {"[1] \u5728\u6587\u4ef6\u4e2d, id:8\\r\\n"}},
        {"all-other rule: every category, id not logged", CATEGORY_ANY, CRC_ID8, 1, {}},
    };
    RecordingCache cache(1);
    UTFileLib lib(&cache);
    lib.SetLoadWindow(WINDOW);
    lib.OpenLibFile();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ApplyPolicy(c.ruleOn);
        const std::optional<UrlRecord> hit = lib.FindUrl(Key(c.hitCrc, 20));
        ASSERT_TRUE(hit);
        testsupport::ClearHostLog();
        EXPECT_EQ(c.expected, lib.ShouldCache(*hit, *context.Rules()));
        EXPECT_EQ(c.log, LibLog());
    }
}

TEST_F(FileLibRulesTest, AddToCacheAddsUnderTheHitsCategory) {
    RecordingCache cache(1);
    UTFileLib lib(&cache);
    lib.SetLoadWindow(WINDOW);
    lib.OpenLibFile();
    // A parent domain's hit, added under both forms as a lookup adds them.
    const std::optional<UrlRecord> hit = lib.FindUrl(Key(CRC_ID8, 20));
    ASSERT_TRUE(hit);
    EXPECT_EQ(1, lib.AddToCache(MakeUrlQuery(L"b.example.com"), *hit));
    EXPECT_EQ(1, lib.AddToCache(MakeUrlQuery(L"a.b.example.com"), *hit));
    EXPECT_EQ((std::vector<std::string>{"b.example.com id=8", "a.b.example.com id=8"}), cache.added);

    RecordingCache refusing(0);
    UTFileLib refused(&refusing);
    refused.SetLoadWindow(WINDOW);
    refused.OpenLibFile();
    const std::optional<UrlRecord> refusedHit = refused.FindUrl(Key(CRC_ID7, 20));
    ASSERT_TRUE(refusedHit);
    EXPECT_EQ(0, refused.AddToCache(MakeUrlQuery(L"c.example.com"), *refusedHit))
        << "the cache's answer";

    UTFileLib uncached(nullptr);
    EXPECT_EQ(0, uncached.AddToCache(MakeUrlQuery(L"d.example.com"), *refusedHit));
}

}  // namespace
}  // namespace filelibtest
