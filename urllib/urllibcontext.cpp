#include "urllib/urllibcontext.h"

#include "frame/hostlog.h"
#include "policy/qvlpolicy.h"
#include "urllib/cachelib.h"
#include "urllib/filelib.h"

static const char kSourceName[] = "urllibcontext";

// ---- AllOtherRule ----------------------------------------------------------

bool AllOtherRule::Refresh() {
    AutoLocker policyGuard(&policy->lock);
    uint8_t newHasRule = 0;
    uint8_t newNoLibRuleFirst = 0;
    uint8_t newAction = 0;
    const std::shared_ptr<_URL_USER_POLICY> current = policy->userPolicy;
    if (current) {
        for (const _WEBSITE_RULE& rule : current->websiterules) {
            for (const _WEBSITE_TYPE& type : rule.websitetypes) {
                if (type.id == CATEGORY_ANY && !newHasRule) {
                    newHasRule = 1;
                    newAction = rule.action;
                }
            }
        }
        if (newHasRule) {
            // Custom categories do not count: only a library category's rule can
            // stand before the all-other rule.
            bool decided = false;
            for (const _WEBSITE_RULE& rule : current->websiterules) {
                for (const _WEBSITE_TYPE& type : rule.websitetypes) {
                    if (type.id <= CATEGORY_LIBRARY_LAST) {
                        newNoLibRuleFirst = 0;
                        decided = true;
                    } else if (type.id == CATEGORY_ANY) {
                        newNoLibRuleFirst = 1;
                        decided = true;
                    }
                    if (decided) break;
                }
                if (decided) break;
            }
        }
    }
    AutoLocker flagsGuard(flagsLock_);
    hasRule = newHasRule;
    noLibRuleFirst = newNoLibRuleFirst;
    action = newAction;
    return current != nullptr;
}

bool AllOtherRule::Match(uint8_t id) const {
    if (!hasRule) return false;
    AutoLocker policyGuard(&policy->lock);
    const std::shared_ptr<_URL_USER_POLICY> current = policy->userPolicy;
    if (current) {
        for (const _WEBSITE_RULE& rule : current->websiterules) {
            for (const _WEBSITE_TYPE& type : rule.websitetypes) {
                if (type.id == id) return id == CATEGORY_ANY;
                if (type.id == CATEGORY_ANY) return true;
            }
        }
    }
    return id == CATEGORY_ANY;
}

// ---- UrlLibContext: construction and the libraries' accessors ---------------

UrlLibContext::UrlLibContext(QVLPolicy* policy, UpdateFile* updater)
    : policy_(policy), updater_(updater), allOtherRule_(policy, &categoryRuleLock_) {}

UrlLibContext::~UrlLibContext() = default;

const CategoryRule* UrlLibContext::FindCategoryRule(uint8_t id) {
    auto it = categoryRules_.find(id);
    return it == categoryRules_.end() ? nullptr : &it->second;
}

const AllOtherRule& UrlLibContext::GetAllOtherRule() { return allOtherRule_; }

LocalMutex& UrlLibContext::GetCategoryRuleLock() { return categoryRuleLock_; }

// The installation directory, asked of the host until it gives one and then
// kept for the life of the module.
int UrlLibContext::GetInstallDir(std::wstring& out) {
    static LocalMutex lock;
    static std::wstring installDir;
    AutoLocker guard(&lock);
    if (installDir.empty()) {
        wchar_t* path = nullptr;
        GetInstallPath(&path);
        if (path) {
            installDir = path;
            FreePathString(&path);
        }
    }
    out = installDir;
    return 1;
}

// Notifications are handled once the rebuild sequences are in place.
int UrlLibContext::Update(Subject* subject) {
    (void)subject;
    return 0;
}
