#include "hostpolicy/hostpolicyfeeder.h"

#include <string.h>

#include <WqDOMXML/wqdomxml_control.h>

#include "host/hostlibs.h"

static const char kSourceName[] = "hostpolicyfeeder";

static_assert(POLICY_INFO_NODE_OFFSET + sizeof(uint32_t) <= HOST_POLICY_INFO_SIZE,
              "the node fits in the policy-info record");

namespace {

// The host's other policy functions; the module never calls them.
void* UnusedHostFunction(uint32_t, uint64_t) { return nullptr; }

WebsiteGroupList* GetWebsiteGroups(uint32_t categoryValue, uint64_t contextValue) {
    auto* categories = reinterpret_cast<const HostCategories*>(static_cast<uintptr_t>(contextValue));
    if (!categories) return nullptr;
    // The module only reads the records.
    return const_cast<WebsiteGroupList*>(categories->Find(categoryValue));
}

}  // namespace

HostPolicyFeeder::HostPolicyFeeder() {
    policyInfo_.fill(0);
    memset(&context_, 0, sizeof context_);
    context_.value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&categories_));
    for (void*& function : functions_) function = reinterpret_cast<void*>(&UnusedHostFunction);
    functions_[HOST_POLICY_API_GET_WEBSITE_GROUPS] = reinterpret_cast<void*>(&GetWebsiteGroups);
    hostApi_.functions = functions_;
    hostApi_.context = &context_;
    hostApi_.functionCount = 4;
}

HostPolicyFeeder::~HostPolicyFeeder() { Close(); }

void HostPolicyFeeder::Close() {
    if (document_) CloseXmlDoc(document_, kSourceName, __LINE__);
    document_ = 0;
    SetPolicyNode(0);
}

void HostPolicyFeeder::SetPolicyNode(uint32_t node) {
    policyNode_ = node;
    memcpy(policyInfo_.data() + POLICY_INFO_NODE_OFFSET, &node, sizeof node);
}

bool HostPolicyFeeder::Locate(uint32_t document, const std::wstring& policyXPath) {
    Close();
    if (!document) return false;
    document_ = document;
    SetPolicyNode(GotoNode(document_, policyXPath.c_str(), 0));
    return policyNode_ != 0;
}

bool HostPolicyFeeder::LoadPolicyFile(const std::wstring& path, const std::wstring& policyXPath) {
    return Locate(LoadXmlFile(path.c_str(), 0, kSourceName, __LINE__), policyXPath);
}

bool HostPolicyFeeder::LoadPolicyString(const std::wstring& xml, const std::wstring& policyXPath) {
    return Locate(StandinXml_LoadXmlString(xml.c_str()), policyXPath);
}

int32_t HostPolicyFeeder::Feed(ParsePolicyFn parsePolicy, uint32_t policyOn) {
    if (!parsePolicy) return 0;
    return parsePolicy(policyOn, document_, policyInfo_.data(), 0, &hostApi_);
}
