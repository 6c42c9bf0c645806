// Records the host hands to modParsePolicy. Plain layouts shared with the host.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The u32 at this offset of the policy-info record is the policy element's node.
constexpr size_t POLICY_INFO_NODE_OFFSET = 524;

typedef struct {
    wchar_t* text;
    void* unused;
} WebsiteAddress;
static_assert(sizeof(WebsiteAddress) == 16, "WebsiteAddress layout");

typedef struct {
    wchar_t* name;
    void* unused1;
    WebsiteAddress* addresses;
    uint32_t addressCount;
    uint32_t unused2;
} WebsiteGroup;
static_assert(sizeof(WebsiteGroup) == 32, "WebsiteGroup layout");
static_assert(offsetof(WebsiteGroup, addresses) == 16, "WebsiteGroup layout");
static_assert(offsetof(WebsiteGroup, addressCount) == 24, "WebsiteGroup layout");

typedef struct {
    uint32_t unused;
    uint32_t groupCount;
    WebsiteGroup* groups;
} WebsiteGroupList;
static_assert(offsetof(WebsiteGroupList, groupCount) == 4, "WebsiteGroupList layout");
static_assert(offsetof(WebsiteGroupList, groups) == 8, "WebsiteGroupList layout");

typedef WebsiteGroupList* (*GetWebsiteGroupsFn)(uint32_t categoryValue, uint64_t contextValue);

// functions[3] is GetWebsiteGroups, used only when functionCount >= 4; its
// context value is the 8-byte value at byte 24 of *context.
typedef struct {
    void** functions;
    void* context;
    int32_t functionCount;
} HostPolicyApi;
static_assert(offsetof(HostPolicyApi, context) == 8, "HostPolicyApi layout");
static_assert(offsetof(HostPolicyApi, functionCount) == 16, "HostPolicyApi layout");

constexpr int32_t HOST_POLICY_API_GET_WEBSITE_GROUPS = 3;
constexpr size_t HOST_POLICY_CONTEXT_VALUE_OFFSET = 24;
