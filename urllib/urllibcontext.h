// The front of the URL library: owns the verdict caches and the library file,
// holds the tables the policy in force gives rise to, answers which category a
// host belongs to, and keeps the driver's rule tables current.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/observer.h"
#include "policy/urlclass.h"
#include "urllib/urlrecord.h"

class CacheLib;
class FileLib;
class QVLPolicy;
class UpdateFile;
class UTCacheLib;
class UTFileLib;

// The name of a category the policy does not name, or of a URL nothing knows.
#define CATEGORY_NAME_OTHER L"\u5176\u4ed6"  // 其他

// What a category's rule says: its display name and the rule set's action.
struct CategoryRule {
    std::wstring name;
    uint32_t action = 0;
};

// The rule on id 255: whether the policy has one, whether it comes before any
// rule on a library category, and its action.
class AllOtherRule {
public:
    // flagsLock guards the three flags (the context's category-rule lock); it is
    // taken inside the policy lock.
    explicit AllOtherRule(QVLPolicy* policy, Locker* flagsLock = nullptr)
        : policy(policy), flagsLock_(flagsLock) {}

    // Re-reads the flags from the policy in force; false when there is none.
    bool Refresh();
    // Whether the all-other rule governs category `id`. Takes the policy lock:
    // callers that hold the category-rule lock must already hold the policy lock.
    bool Match(uint8_t id) const;

    uint8_t hasRule = 0;
    uint8_t noLibRuleFirst = 0;
    uint8_t action = 0;
    QVLPolicy* const policy;

private:
    Locker* const flagsLock_;
};

// The 5-byte MSG_RULE_FLAGS payload.
struct RuleFlags {
    uint8_t policyOn;
    uint8_t moreInfo;
    uint8_t allOtherHasRule;
    uint8_t allOtherNoLibRuleFirst;
    uint8_t allOtherAction;
};
static_assert(sizeof(RuleFlags) == 5, "MSG_RULE_FLAGS carries five bytes");

class UrlLibContext : public Observer {
public:
    UrlLibContext(QVLPolicy* policy, UpdateFile* updater);
    ~UrlLibContext() override;
    UrlLibContext(const UrlLibContext&) = delete;
    UrlLibContext& operator=(const UrlLibContext&) = delete;

    // Start-up, in this order.
    int InitCacheLib();
    int InitFileLib();

    // A new policy (from the policy) or an unpacked patch (from the updater).
    int Update(Subject* subject) override;

    // The display name of the host's category; feeds the caches on the way.
    void GetUrlType(const UrlQuery& query, std::wstring& name);

    int SaveCacheToFile();
    // Scheduler callback; context is the UrlLibContext.
    static int SaveCacheTask(void* context);

    // Sends the driver the whole table of `code`; an empty one goes as a null
    // pointer with length 0. Without the packet service nothing is sent, and the
    // next send carries the whole table again.
    static void SendDriverMessage(uint32_t code, const void* data, uint32_t lengthInBytes);

    // For the libraries, holding the category-rule lock.
    const CategoryRule* FindCategoryRule(uint8_t id);
    const AllOtherRule& GetAllOtherRule();
    LocalMutex& GetCategoryRuleLock();

    // Library files, url.ini and the patch directory.
    static int GetInstallDir(std::wstring& out);
    int GetUrlIniPath(std::wstring& out);
    int SetLibUpdateFlag();
    bool IsLibUpdateFlagSet();
    int ClearLibUpdatePatch();

private:
    void GetCategoryName(uint8_t id, std::wstring& name);
    bool FindInSfdefCache(const UrlQuery& query, std::wstring& name);
    std::shared_ptr<CacheLib> FindInCacheLibs(const UrlQuery& query);
    std::shared_ptr<FileLib> FindInFileLibs(const UrlQuery& query);

    // Rebuilds on a policy change or a library update.
    int OnPolicyChanged();
    int OnLibFileUpdated();
    int CheckLibFileUpdate();
    // Takes a pending patch over: libraries, rules, caches, then clears the mark.
    int InstallLibUpdate();
    int UpdateCategoryRules();
    int UpdateSfdefUrls();
    void SendRuleFlags();
    bool FindLibRuleAction(uint8_t libraryId, uint8_t customId, uint8_t& action);
    int UpdateFileLibs();
    int UpdateCacheLibs();
    int ApplyPolicyModeToCaches();

    // Members in the order the module's design gives them.
    UTFileLib* libFile_ = nullptr;
    std::vector<std::shared_ptr<FileLib>> fileLibs_;
    UTCacheLib* urlTypeCache_ = nullptr;
    UTCacheLib* notInLibCache_ = nullptr;
    std::vector<std::shared_ptr<CacheLib>> cacheLibs_;
    LocalMutex categoryRuleLock_;
    QVLPolicy* const policy_;
    UpdateFile* const updater_;
    UrlClass urlClass_;
    AllOtherRule allOtherRule_;
    std::map<uint8_t, CategoryRule> categoryRules_;
    std::map<uint8_t, std::wstring> categoryNames_;
    std::map<UrlKey, UrlRecord> sfdefCache_;
    LocalMutex sfdefLock_;
    // One library update at a time: the updater's thread and a policy
    // notification may both find a patch to install. Taken before every other lock.
    LocalMutex libUpdateLock_;
};
