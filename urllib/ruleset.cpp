#include "urllib/ruleset.h"

#include <algorithm>

#include "base/hostlog.h"

static const char kSourceName[] = "urllibcontext";

// ---- AllOtherRule ----------------------------------------------------------

AllOtherRule::AllOtherRule(std::shared_ptr<const _URL_USER_POLICY> policy)
    : policy_(std::move(policy)) {
    if (!policy_) return;
    for (const _WEBSITE_RULE& rule : policy_->websiterules) {
        for (const _WEBSITE_TYPE& type : rule.websitetypes) {
            if (type.id == CATEGORY_ANY && !hasRule) {
                hasRule = 1;
                action = rule.action;
            }
        }
    }
    if (!hasRule) return;
    // Custom categories do not count: only a library category's rule can
    // stand before the all-other rule.
    for (const _WEBSITE_RULE& rule : policy_->websiterules) {
        for (const _WEBSITE_TYPE& type : rule.websitetypes) {
            if (type.id <= CATEGORY_LIBRARY_LAST) {
                noLibRuleFirst = 0;
                return;
            }
            if (type.id == CATEGORY_ANY) {
                noLibRuleFirst = 1;
                return;
            }
        }
    }
}

bool AllOtherRule::Match(uint8_t id) const {
    if (!hasRule) return false;
    if (policy_) {
        for (const _WEBSITE_RULE& rule : policy_->websiterules) {
            for (const _WEBSITE_TYPE& type : rule.websitetypes) {
                if (type.id == id) return id == CATEGORY_ANY;
                if (type.id == CATEGORY_ANY) return true;
            }
        }
    }
    return id == CATEGORY_ANY;
}

// ---- RuleSet ---------------------------------------------------------------

const RuleSet& RuleSet::Empty() {
    static const RuleSet none;
    return none;
}

std::shared_ptr<const RuleSet> RuleSet::Build(const PolicySnapshot& policy,
                                              const std::map<uint8_t, std::wstring>& names,
                                              const LibraryCategory& libraryCategory,
                                              const RuleSet* previous) {
    auto rules = std::make_shared<RuleSet>();
    rules->sequence_ = policy.sequence;
    rules->allOther_ = AllOtherRule(policy.record);
    const _URL_USER_POLICY* record = policy.record.get();
    rules->flags_.policyOn = record ? static_cast<uint8_t>(record->policyOn) : 0;
    rules->flags_.moreInfo =
        record && record->logcontext.find(L"moreinfo") != std::wstring::npos ? 1 : 0;
    rules->flags_.allOtherHasRule = rules->allOther_.hasRule;
    rules->flags_.allOtherNoLibRuleFirst = rules->allOther_.noLibRuleFirst;
    rules->flags_.allOtherAction = rules->allOther_.action;
    if (!record && previous) rules->categoryRules_ = previous->categoryRules_;
    if (record && record->policyOn) {
        rules->AddCategoryRules(*record, names);
        rules->AddCustomUrls(*record, libraryCategory);
    }
    return rules;
}

void RuleSet::AddCategoryRules(const _URL_USER_POLICY& policy,
                               const std::map<uint8_t, std::wstring>& names) {
    for (const _WEBSITE_RULE& rule : policy.websiterules) {
        for (const _WEBSITE_TYPE& type : rule.websitetypes) {
            std::wstring name;
            auto known = names.find(type.id);
            if (known != names.end()) {
                name = known->second;
            } else if (type.id <= CATEGORY_LIBRARY_LAST) {
                HOST_LOG(LOG_ERROR, L"url type id:%u is not in urlclass.xml\r\n",
                         static_cast<unsigned>(type.id));
                break;  // the rest of this rule set is not entered
            } else {
                name = type.name;
            }
            const uint32_t action = allOther_.Match(type.id) ? allOther_.action : rule.action;
            categoryRules_.emplace(type.id, CategoryRule{name, action});  // first entry wins
        }
    }
}

std::optional<uint8_t> RuleSet::LibraryRuleFirst(const _URL_USER_POLICY& policy,
                                                 uint8_t libraryId, uint8_t customId) {
    for (const _WEBSITE_RULE& rule : policy.websiterules) {
        for (const _WEBSITE_TYPE& type : rule.websitetypes) {
            if (type.id == customId) return std::nullopt;
            if (type.id == libraryId) return rule.action;
        }
    }
    return std::nullopt;
}

void RuleSet::AddCustomUrls(const _URL_USER_POLICY& policy,
                            const LibraryCategory& libraryCategory) {
    for (const _WEBSITE_RULE& rule : policy.websiterules) {
        for (const _WEBSITE_TYPE& type : rule.websitetypes) {
            if (type.id < CATEGORY_CUSTOM_FIRST) continue;
            const bool allOther = allOther_.Match(type.id);
            for (const std::wstring& url : type.urls) {
                const UrlQuery query = MakeUrlQuery(url);
                uint8_t action = rule.action;
                if (allOther) {
                    action = allOther_.action;
                } else if (const std::optional<uint8_t> libraryId = libraryCategory(query)) {
                    // The library's own category wins when its rule comes first.
                    if (const std::optional<uint8_t> libraryAction =
                            LibraryRuleFirst(policy, *libraryId, type.id))
                        action = *libraryAction;
                }
                customUrls_.push_back(UrlRecord{query.len, type.id, action, 0, query.crc});
            }
        }
    }
    std::stable_sort(customUrls_.begin(), customUrls_.end(),
                     [](const UrlRecord& a, const UrlRecord& b) { return a.Key() < b.Key(); });
}

const CategoryRule* RuleSet::FindCategoryRule(uint8_t id) const {
    auto it = categoryRules_.find(id);
    return it == categoryRules_.end() ? nullptr : &it->second;
}

void RuleSet::CategoryName(uint8_t id, std::wstring& name) const {
    const CategoryRule* rule = FindCategoryRule(id);
    if (rule) name = rule->name;
    else name = CATEGORY_NAME_OTHER;
}

RuleSet::Verdict RuleSet::Govern(uint8_t id) const {
    if (const CategoryRule* rule = FindCategoryRule(id))
        return Verdict{true, static_cast<uint8_t>(rule->action)};
    if (allOther_.hasRule) return Verdict{true, allOther_.action};
    return Verdict{};
}

const UrlRecord* RuleSet::FindCustomUrl(const UrlKey& key) const {
    auto it = std::lower_bound(customUrls_.begin(), customUrls_.end(), key,
                               [](const UrlRecord& record, const UrlKey& k) {
                                   return record.Key() < k;
                               });
    return it != customUrls_.end() && it->Key() == key ? &*it : nullptr;
}
