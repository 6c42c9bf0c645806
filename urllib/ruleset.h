// The rules of one policy as the URL library applies them: built once per
// policy (and per library update) from the policy's record and the category
// dictionary, never changed afterwards, and handed whole to whoever needs
// them. It is the one place that says which rule governs a category.
//
//   std::shared_ptr<const RuleSet> rules = RuleSet::Build(snapshot, names, libraryCategory);
//   RuleSet::Verdict verdict = rules->Govern(id);   // the action a cache entry takes
//   rules->CategoryName(id);                        // the name a lookup answers
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "policy/qvlpolicy.h"
#include "urllib/urlrecord.h"

// The name of a category the policy does not name, or of a URL nothing knows.
#define CATEGORY_NAME_OTHER L"\u5176\u4ed6"  // 其他

// What a category's rule says: its display name and the rule set's action.
struct CategoryRule {
    std::wstring name;
    uint32_t action = 0;
};

// The rule on id 255: whether the policy has one, whether it comes before any
// rule on a library category, and its action. Derived from one policy record,
// which it keeps for Match.
class AllOtherRule {
public:
    AllOtherRule() = default;
    explicit AllOtherRule(std::shared_ptr<const _URL_USER_POLICY> policy);

    // Whether the all-other rule governs category `id`: it comes before any
    // entry of the category itself.
    bool Match(uint8_t id) const;

    uint8_t hasRule = 0;
    uint8_t noLibRuleFirst = 0;
    uint8_t action = 0;

private:
    std::shared_ptr<const _URL_USER_POLICY> policy_;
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

class RuleSet {
public:
    // The library category of a URL's key, when the library file holds it.
    using LibraryCategory = std::function<std::optional<uint8_t>(const UrlKey&)>;

    // No policy: no rule governs anything, every name is "other".
    RuleSet() = default;
    RuleSet(const RuleSet&) = delete;
    RuleSet& operator=(const RuleSet&) = delete;
    // The one set of no policy, for changes made before the first.
    static const RuleSet& Empty();

    // The rules of `policy` with the dictionary's `names`. Custom URLs are
    // looked up with `libraryCategory`, which runs without any policy lock
    // held, by their keys alone: the keys are computed into one buffer, with
    // no allocation per URL. Logs a library id that the dictionary lacks. A snapshot without a
    // record keeps the category rules of `previous` (the set it replaces),
    // and nothing else of it.
    static std::shared_ptr<const RuleSet> Build(const PolicySnapshot& policy,
                                                const std::map<uint8_t, std::wstring>& names,
                                                const LibraryCategory& libraryCategory,
                                                const RuleSet* previous);

    // The sequence number of the policy the set was built from (0: none).
    uint64_t sequence() const { return sequence_; }

    // The rule of a category the policy names, or null.
    const CategoryRule* FindCategoryRule(uint8_t id) const;
    const AllOtherRule& allOther() const { return allOther_; }
    // The display name of category `id`: its rule's, else "other". Assigned,
    // so that the caller's buffer is reused.
    void CategoryName(uint8_t id, std::wstring& name) const;

    // Whether a rule governs URLs of category `id`, and the action it gives:
    // the category's own rule, else the all-other rule, else none (the action
    // is then 0 and an entry keeps its own).
    struct Verdict {
        bool governed = false;
        uint8_t action = 0;
    };
    Verdict Govern(uint8_t id) const;

    // The custom categories' URLs with their category and action, in key
    // order, a key listed as often as the policy lists it.
    const std::vector<UrlRecord>& customUrls() const { return customUrls_; }
    // The first custom URL with this key, or null.
    const UrlRecord* FindCustomUrl(const UrlKey& key) const;

    RuleFlags Flags() const { return flags_; }

private:
    void AddCategoryRules(const _URL_USER_POLICY& policy,
                          const std::map<uint8_t, std::wstring>& names);
    void AddCustomUrls(const _URL_USER_POLICY& policy, const LibraryCategory& libraryCategory);
    // The action of the rule on library category `libraryId` when it comes
    // before any entry of `customId`.
    static std::optional<uint8_t> LibraryRuleFirst(const _URL_USER_POLICY& policy,
                                                   uint8_t libraryId, uint8_t customId);

    uint64_t sequence_ = 0;
    AllOtherRule allOther_;
    std::map<uint8_t, CategoryRule> categoryRules_;
    std::vector<UrlRecord> customUrls_;
    RuleFlags flags_{};
};
