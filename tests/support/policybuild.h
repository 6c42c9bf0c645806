// Policy records built in a line, for tests that hand a policy to the URL
// library or its caches without parsing one:
//   MakePolicy({Rule(ACTION_DROP, {Lib(7), AnyOther()})})
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "policy/qvlpolicy.h"

namespace testsupport {

// A rule entry for a library category.
inline _WEBSITE_TYPE Lib(uint8_t id) {
    _WEBSITE_TYPE type;
    type.id = id;
    return type;
}

// A rule entry for a custom category with its own URLs.
inline _WEBSITE_TYPE Custom(uint8_t id, const std::wstring& name,
                            const std::vector<std::wstring>& urls) {
    _WEBSITE_TYPE type;
    type.id = id;
    type.name = name;
    type.urls = urls;
    return type;
}

// The entry for every category no other rule names (255, "any").
inline _WEBSITE_TYPE AnyOther() {
    _WEBSITE_TYPE type;
    type.id = CATEGORY_ANY;
    type.name = L"any";
    return type;
}

// An enabled rule.
inline _WEBSITE_RULE Rule(uint8_t action, const std::vector<_WEBSITE_TYPE>& types) {
    _WEBSITE_RULE rule;
    rule.action = action;
    rule.enable = 1;
    rule.websitetypes = types;
    return rule;
}

// A policy record; one that is off holds no rules.
inline std::shared_ptr<_URL_USER_POLICY> MakePolicy(const std::vector<_WEBSITE_RULE>& rules,
                                                    uint32_t on = 1,
                                                    const std::wstring& logcontext = L"") {
    auto record = std::make_shared<_URL_USER_POLICY>();
    record->policyOn = on;
    record->logcontext = logcontext;
    if (on) record->websiterules = rules;
    return record;
}

}  // namespace testsupport
