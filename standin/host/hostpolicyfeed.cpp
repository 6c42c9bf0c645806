#include "hostpolicyfeed.h"

#include <windows.h>

#include <cstring>

#include "host/hostlibs.h"

namespace {

WebsiteGroupList* GetWebsiteGroups(uint32_t categoryValue, uint64_t contextValue) {
    auto* table = reinterpret_cast<HostCategoryTable*>(static_cast<uintptr_t>(contextValue));
    return table ? table->Find(categoryValue) : nullptr;
}

typedef int32_t (*ModParsePolicyFn)(uint32_t, uint32_t, void*, uint32_t, void*);

}  // namespace

HostCategoryTable::HostCategoryTable(const std::vector<HostCategory>& categories) {
    entries_.resize(categories.size());
    for (size_t i = 0; i < categories.size(); ++i) {
        Entry& entry = entries_[i];
        entry.value = categories[i].value;
        entry.name = categories[i].name;
        entry.addresses = categories[i].addresses;
    }
    // Pointers into the strings are taken only once every string is in place.
    for (Entry& entry : entries_) {
        for (std::wstring& address : entry.addresses)
            entry.records.push_back(WebsiteAddress{&address[0], nullptr});
        entry.group = WebsiteGroup{&entry.name[0], nullptr, entry.records.data(),
                                   static_cast<uint32_t>(entry.records.size()), 0};
        entry.list = WebsiteGroupList{0, 1, &entry.group};
    }
    context_.value = reinterpret_cast<uintptr_t>(this);
    functions_[HOST_POLICY_API_GET_WEBSITE_GROUPS] = reinterpret_cast<void*>(GetWebsiteGroups);
    api_.functions = functions_;
    api_.context = &context_;
    api_.functionCount = 4;
    static_assert(offsetof(Context, value) == HOST_POLICY_CONTEXT_VALUE_OFFSET,
                  "the context value sits where the module reads it");
}

WebsiteGroupList* HostCategoryTable::Find(uint32_t value) {
    for (Entry& entry : entries_)
        if (entry.value == value) return &entry.list;
    return nullptr;
}

bool HostPolicyFeed::Open(const std::wstring& policyFile, std::wstring* error) {
    document_ = LoadXmlFile(policyFile.c_str(), 0, "wqhost", __LINE__);
    if (!document_) {
        *error = L"cannot load the policy document " + policyFile;
        return false;
    }
    // The policy element is the root itself or a child of the root.
    policyNode_ = GotoNode(document_, L"/policy", 0);
    if (!policyNode_) policyNode_ = GotoNode(document_, L"/*/policy", 0);
    if (!policyNode_) {
        *error = L"no policy element in " + policyFile;
        return false;
    }
    memcpy(policyInfo_.data() + POLICY_INFO_NODE_OFFSET, &policyNode_, sizeof policyNode_);
    return true;
}

int32_t HostPolicyFeed::Hand(uint32_t policyOn, HostPolicyApi* api) {
    HMODULE module = GetModuleHandleW(L"webaccess.dll");
    auto parse = reinterpret_cast<ModParsePolicyFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "modParsePolicy")));
    if (!parse) return -1;
    return parse(policyOn, document_, policyInfo_.data(), 0, api);
}
