/* A host's first use of the shipped header, in strict C and linked against
 * webaccess.dll itself: the link resolves each export by the name the header
 * declares, and the calls below go through the header's prototypes. Before
 * modInitialize the exports do nothing and say so; the program checks each
 * result and exits 0 when all are as the integration guide says.
 *
 * It also declares a host's own call-backs with the header's function types,
 * as a host library would, so that a type the compiler cannot use fails here. */
#include <stdio.h>
#include <string.h>

#include "webaccess.h"

static WaWebsiteAddress g_addresses[1];
static WaWebsiteGroup g_group;
static WaWebsiteGroupList g_list;

static WaGetWebsiteGroups HostWebsiteGroups;
static WaWebsiteGroupList* HostWebsiteGroups(uint32_t categoryValue, uint64_t contextValue) {
    (void)contextValue;
    if (categoryValue != 631002u) return NULL;
    g_addresses[0].text = L"example.com";
    g_group.name = L"custom";
    g_group.addresses = g_addresses;
    g_group.addressCount = 1;
    g_list.groupCount = 1;
    g_list.groups = &g_group;
    return &g_list;
}

static WaWriteLog HostWriteLog;
static int HostWriteLog(uint32_t level, uint32_t zero1, uint32_t zero2, const char* source,
                        uint32_t line, const wchar_t* format, ...) {
    (void)level, (void)zero1, (void)zero2, (void)source, (void)line, (void)format;
    return 0;
}

static int Expect(const char* call, int32_t got, int32_t expected) {
    if (got == expected) return 0;
    printf("%s returned %ld, expected %ld\n", call, (long)got, (long)expected);
    return 1;
}

int main(void) {
    unsigned char policyInfo[WA_POLICY_INFO_NODE_OFFSET + 4];
    void* functions[4] = {NULL, NULL, NULL, NULL};
    WaHostPolicyApi api;
    WaModRun* run = &modRun;
    /* Named so that the link resolves all four, though it is not called. */
    WaModInitialize* volatile initialize = &modInitialize;
    WaGetWebsiteGroups* groups = &HostWebsiteGroups;
    int failures = 0;

    memset(policyInfo, 0, sizeof policyInfo);
    /* The host's table holds data pointers; ISO C converts none to a function
     * pointer, so its bytes are copied, as the module reads them. */
    memcpy(&functions[WA_GET_WEBSITE_GROUPS_INDEX], &groups, sizeof groups);
    api.functions = functions;
    api.context = NULL;
    api.functionCount = 4;
    if (!initialize || HostWebsiteGroups(631002u, 0) != &g_list ||
        HostWriteLog(1, 0, 0, "x", 1, L"") != 0)
        failures++;

    failures += Expect("modRun", run(), 0);
    failures += Expect("modParsePolicy before modInitialize",
                       modParsePolicy(1, 0, policyInfo, 0, &api), 0);
    failures += Expect("modNotifyExit before modInitialize", modNotifyExit(), 0);
    if (failures == 0) printf("ok\n");
    return failures == 0 ? 0 : 1;
}
