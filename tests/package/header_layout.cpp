// The shipped C header against the module's own declarations: every record
// the same size with its fields at the same offsets, every host function of
// the same type once the header's record types stand for the module's. A
// difference fails the build, naming the record or the function.
#include "host/hostlibs.h"
#include "host/hostrecords.h"
#include "host/netservice.h"
#include "traffic/msgmgr.h"
#include "urllib/ruleset.h"
#include "urllib/urlrecord.h"

#include <stddef.h>

#include <type_traits>

#include "host/webaccess.h"

namespace {

#define SAME_LAYOUT(module, shipped) \
    static_assert(sizeof(module) == sizeof(shipped), #shipped " differs in size from " #module)
#define SAME_FIELD(module, shipped, field)                                 \
    static_assert(offsetof(module, field) == offsetof(shipped, field) &&     \
                      sizeof(module::field) == sizeof(shipped::field),       \
                  #shipped "::" #field " lies elsewhere than in " #module)

SAME_LAYOUT(WebsiteAddress, WaWebsiteAddress);
SAME_FIELD(WebsiteAddress, WaWebsiteAddress, text);
SAME_LAYOUT(WebsiteGroup, WaWebsiteGroup);
SAME_FIELD(WebsiteGroup, WaWebsiteGroup, name);
SAME_FIELD(WebsiteGroup, WaWebsiteGroup, addresses);
SAME_FIELD(WebsiteGroup, WaWebsiteGroup, addressCount);
SAME_LAYOUT(WebsiteGroupList, WaWebsiteGroupList);
SAME_FIELD(WebsiteGroupList, WaWebsiteGroupList, groupCount);
SAME_FIELD(WebsiteGroupList, WaWebsiteGroupList, groups);
SAME_LAYOUT(HostPolicyApi, WaHostPolicyApi);
SAME_FIELD(HostPolicyApi, WaHostPolicyApi, functions);
SAME_FIELD(HostPolicyApi, WaHostPolicyApi, context);
SAME_FIELD(HostPolicyApi, WaHostPolicyApi, functionCount);
static_assert(POLICY_INFO_NODE_OFFSET == WA_POLICY_INFO_NODE_OFFSET, "policy node offset");
static_assert(HOST_POLICY_API_GET_WEBSITE_GROUPS == WA_GET_WEBSITE_GROUPS_INDEX,
              "GetWebsiteGroups' index in the host's table");
static_assert(HOST_POLICY_CONTEXT_VALUE_OFFSET == WA_HOST_POLICY_CONTEXT_VALUE_OFFSET,
              "context value offset");

SAME_LAYOUT(HostSplitItem, WaSplitItem);
SAME_FIELD(HostSplitItem, WaSplitItem, piece);
SAME_LAYOUT(HostSplitResult, WaSplitResult);
SAME_FIELD(HostSplitResult, WaSplitResult, items);
SAME_FIELD(HostSplitResult, WaSplitResult, count);
SAME_LAYOUT(TaskSchedule, WaTaskSchedule);
SAME_FIELD(TaskSchedule, WaTaskSchedule, v0);
SAME_FIELD(TaskSchedule, WaTaskSchedule, v8);
SAME_FIELD(TaskSchedule, WaTaskSchedule, v16);
SAME_FIELD(TaskSchedule, WaTaskSchedule, v24);
SAME_FIELD(TaskSchedule, WaTaskSchedule, v32);
SAME_FIELD(TaskSchedule, WaTaskSchedule, v36);
static_assert(COMM_MSG_SESSION_ID_OFFSET == WA_COMM_MSG_SESSION_ID_OFFSET, "session id offset");
static_assert(COMM_MSG_OBJECT_ID_OFFSET == WA_COMM_MSG_OBJECT_ID_OFFSET, "object id offset");

SAME_LAYOUT(DriverMsg, WaDriverMsg);
SAME_FIELD(DriverMsg, WaDriverMsg, type);
SAME_FIELD(DriverMsg, WaDriverMsg, action);
SAME_FIELD(DriverMsg, WaDriverMsg, data);
SAME_FIELD(DriverMsg, WaDriverMsg, dataLen);
SAME_FIELD(DriverMsg, WaDriverMsg, lastFragment);
SAME_FIELD(DriverMsg, WaDriverMsg, firstFragment);
SAME_FIELD(DriverMsg, WaDriverMsg, zero);
SAME_FIELD(DriverMsg, WaDriverMsg, arrivalTime);
static_assert(DRIVER_MSG_BYTES == WA_DRIVER_MSG_BYTES, "the driver's part of the block");
SAME_FIELD(DriverUrlQuery, WaDriverUrlQuery, urlText);
SAME_FIELD(DriverUrlQuery, WaDriverUrlQuery, urlCrc);
SAME_FIELD(DriverUrlQuery, WaDriverUrlQuery, urlLen);
static_assert(offsetof(DriverMsg, query) == offsetof(WaDriverMsg, data),
              "a URL query lies at the message's data");
static_assert(MSG_HTTP_PACKET == WA_MSG_HTTP_PACKET && MSG_URL_QUERY == WA_MSG_URL_QUERY &&
                  MSG_HTTP_DATA == WA_MSG_HTTP_DATA,
              "driver message types");

SAME_LAYOUT(UrlRecord, WaUrlRecord);
SAME_FIELD(UrlRecord, WaUrlRecord, len);
SAME_FIELD(UrlRecord, WaUrlRecord, id);
SAME_FIELD(UrlRecord, WaUrlRecord, action);
SAME_FIELD(UrlRecord, WaUrlRecord, crc);
SAME_LAYOUT(RuleFlags, WaRuleFlags);
SAME_FIELD(RuleFlags, WaRuleFlags, policyOn);
SAME_FIELD(RuleFlags, WaRuleFlags, moreInfo);
SAME_FIELD(RuleFlags, WaRuleFlags, allOtherHasRule);
SAME_FIELD(RuleFlags, WaRuleFlags, allOtherNoLibRuleFirst);
SAME_FIELD(RuleFlags, WaRuleFlags, allOtherAction);
static_assert(MSG_RULE_FLAGS == WA_MSG_RULE_FLAGS && MSG_URLTYPE_CACHE == WA_MSG_URLTYPE_CACHE &&
                  MSG_SFDEF_URLS == WA_MSG_SFDEF_URLS &&
                  MSG_NOINURLTYPE_CACHE == WA_MSG_NOINURLTYPE_CACHE,
              "codes of the driver's tables");

// A function type of the module's, written with the header's record types.
template <typename T>
struct Shipped {
    using type = T;
};
template <>
struct Shipped<HostSplitResult*> {
    using type = WaSplitResult*;
};
template <>
struct Shipped<WebsiteGroupList*> {
    using type = WaWebsiteGroupList*;
};
template <>
struct Shipped<const TaskSchedule*> {
    using type = const WaTaskSchedule*;
};
template <typename R, typename... A>
struct Shipped<R(A...)> {
    using type = typename Shipped<R>::type(typename Shipped<A>::type...);
};
template <typename R, typename... A>
struct Shipped<R(A..., ...)> {
    using type = typename Shipped<R>::type(typename Shipped<A>::type..., ...);
};

#define SAME_FUNCTION(name)                                                                \
    static_assert(std::is_same<Shipped<decltype(::name)>::type, Wa##name>::value,        \
                  "the header's Wa" #name " is not the type of the module's " #name)
#define SAME_PROC(module, shipped)                                                         \
    static_assert(std::is_same<Shipped<std::remove_pointer_t<module>>::type, shipped>::value, \
                  "the header's " #shipped " is not the module's " #module)

SAME_FUNCTION(WriteLog);
SAME_FUNCTION(SetModuleInitProc);
SAME_FUNCTION(SetModuleDeinitProc);
SAME_FUNCTION(LoadHostModule);
SAME_FUNCTION(GetModuleProc);
SAME_FUNCTION(StartThread);
SAME_FUNCTION(GetInstallPath);
SAME_FUNCTION(FreePathString);
SAME_FUNCTION(SplitString);
SAME_FUNCTION(FreeSplitString);
SAME_FUNCTION(RunCommand);
SAME_FUNCTION(LoadXmlFile);
SAME_FUNCTION(CloseXmlDoc);
SAME_FUNCTION(GotoNode);
SAME_FUNCTION(WalkNodes);
SAME_FUNCTION(GetNodeCount);
SAME_FUNCTION(WalkToNode);
SAME_FUNCTION(GetNodeText);
SAME_FUNCTION(GetNodeAttribute);
SAME_FUNCTION(GetNodeAttributeDWORD);
SAME_FUNCTION(GetNodeAttributeBOOL);
SAME_FUNCTION(AddNode);
SAME_FUNCTION(SetNodeAttribute);
SAME_FUNCTION(SetNodeAttributeDWORD);
SAME_FUNCTION(SetNodeAttributeTime);
SAME_FUNCTION(RegisterTask);
SAME_FUNCTION(UnregisterTask);
SAME_FUNCTION(CreateCommMsg);
SAME_FUNCTION(SendCommMsg);
SAME_FUNCTION(FreeCommMsg);
SAME_FUNCTION(DecryptFile);
SAME_FUNCTION(RegisterUpdateFileCallback);
SAME_FUNCTION(UnregisterUpdateFileCallback);
SAME_FUNCTION(ShowPrompt);

SAME_PROC(GetWebsiteGroupsFn, WaGetWebsiteGroups);
SAME_PROC(HostThreadProc, WaHostThreadProc);
SAME_PROC(TaskCallback, WaTaskCallback);
SAME_PROC(UpdateFileCallback, WaUpdateFileCallback);
SAME_PROC(DriverMsgCallbackFn, WaDriverMsgCallback);
SAME_PROC(WqRegisterNdisMsgCallBackFnProc, WaWqRegisterNdisMsgCallBackFn);
SAME_PROC(SendMsgToDriverProc, WaSendMsgToDriver);
SAME_PROC(LocalUrlRedirectProc, WaLocalUrlRedirect);
SAME_PROC(UseIpPacketProc, WaUseIpPacket);

}  // namespace
