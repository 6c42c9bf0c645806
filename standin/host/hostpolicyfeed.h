// How the demo host hands its policy to the module: the policy file opened in
// the stand-in XML library, the policy-info record pointing at its policy
// element, and a HostPolicyApi that answers custom categories from the host's
// settings.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "host/hostrecords.h"
#include "hostsettings.h"

// The records GetWebsiteGroups returns, one list per custom category, built
// once and kept for the life of the host (the module only reads them).
class HostCategoryTable {
public:
    explicit HostCategoryTable(const std::vector<HostCategory>& categories);
    HostCategoryTable(const HostCategoryTable&) = delete;
    HostCategoryTable& operator=(const HostCategoryTable&) = delete;

    // The host's record of functions; GetWebsiteGroups is functions[3].
    HostPolicyApi* Api() { return &api_; }
    WebsiteGroupList* Find(uint32_t value);

private:
    struct Entry {
        uint32_t value;
        std::wstring name;
        std::vector<std::wstring> addresses;
        std::vector<WebsiteAddress> records;
        WebsiteGroup group;
        WebsiteGroupList list;
    };
    std::vector<Entry> entries_;
    // The context record: its 8-byte value at offset 24 comes back to
    // GetWebsiteGroups, and points at this table.
    struct Context {
        uint8_t unused[24];
        uint64_t value;
    } context_{};
    void* functions_[4] = {};
    HostPolicyApi api_{};
};

class HostPolicyFeed {
public:
    // Opens the policy file; false with a reason.
    bool Open(const std::wstring& policyFile, std::wstring* error);
    // modParsePolicy with the document, the record and the API.
    int32_t Hand(uint32_t policyOn, HostPolicyApi* api);

private:
    uint32_t document_ = 0;
    uint32_t policyNode_ = 0;
    std::vector<uint8_t> policyInfo_ = std::vector<uint8_t>(1024, 0);
};
