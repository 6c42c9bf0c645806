#include "urllib/ruleset.h"

#include <windows.h>
#include <string.h>

#include <algorithm>

#include "base/hostlog.h"

static const char kSourceName[] = "urllibcontext";

namespace {

// The keys of custom URLs, each the key MakeUrlQuery gives, computed into
// one buffer that every URL reuses: a policy of thousands of URLs is applied
// while the worker looks URLs up, and two strings a URL (the query's copy of
// the text and its thread-ANSI form) would have the rebuild queue for the
// process heap with every request.
class CustomUrlKeys {
public:
    UrlKey KeyOf(const std::wstring& url) {
        // As GetUrlCrc reads it: as many bytes of the thread-ANSI text as the
        // URL has characters, the missing ones zero.
        const size_t n = url.size();
        UrlKey key;
        key.len = static_cast<uint8_t>(n);  // the low 8 bits, as the driver keeps them
        if (n == 0) return key;
        if (std::all_of(url.begin(), url.end(), [](wchar_t c) { return c < 0x80; })) {
            key.crc = CrcOfAscii(url);
            return key;
        }
        const int units = static_cast<int>(n);
        const int size =
            WideCharToMultiByte(CP_THREAD_ACP, 0, url.data(), units, nullptr, 0, nullptr, nullptr);
        const size_t ansiSize = size > 0 ? static_cast<size_t>(size) : 0;
        // Grows only to the longest URL of the policy, which the policy holds already.
        if (bytes_.size() < std::max(ansiSize, n)) bytes_.resize(std::max(ansiSize, n));
        if (ansiSize > 0)
            WideCharToMultiByte(CP_THREAD_ACP, 0, url.data(), units,
                                reinterpret_cast<char*>(bytes_.data()), size, nullptr, nullptr);
        if (ansiSize < n) memset(bytes_.data() + ansiSize, 0, n - ansiSize);
        key.crc = Crc32(bytes_.data(), n);
        return key;
    }

private:
    // An ASCII text is its own thread-ANSI form in every ANSI code page.
    static uint32_t CrcOfAscii(const std::wstring& url) {
        uint32_t crc = 0xFFFFFFFFu;
        for (const wchar_t c : url)
            crc = urlkey_detail::kCrcTable[(crc ^ static_cast<unsigned char>(c)) & 0xFF] ^ (crc >> 8);
        return crc ^ 0xFFFFFFFFu;
    }

    std::vector<unsigned char> bytes_;
};

}  // namespace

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
    size_t count = 0;
    for (const _WEBSITE_RULE& rule : policy.websiterules) {
        for (const _WEBSITE_TYPE& type : rule.websitetypes)
            if (type.id >= CATEGORY_CUSTOM_FIRST) count += type.urls.size();
    }
    customUrls_.reserve(count);
    CustomUrlKeys keys;
    for (const _WEBSITE_RULE& rule : policy.websiterules) {
        for (const _WEBSITE_TYPE& type : rule.websitetypes) {
            if (type.id < CATEGORY_CUSTOM_FIRST) continue;
            const bool allOther = allOther_.Match(type.id);
            for (const std::wstring& url : type.urls) {
                const UrlKey key = keys.KeyOf(url);
                uint8_t action = rule.action;
                if (allOther) {
                    action = allOther_.action;
                } else if (const std::optional<uint8_t> libraryId = libraryCategory(key)) {
                    // The library's own category wins when its rule comes first.
                    if (const std::optional<uint8_t> libraryAction =
                            LibraryRuleFirst(policy, *libraryId, type.id))
                        action = *libraryAction;
                }
                customUrls_.push_back(UrlRecord{key.len, type.id, action, 0, key.crc});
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
