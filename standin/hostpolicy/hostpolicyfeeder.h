// Hands a policy document to the module the way the host does: the document
// loaded into the host's XML library, the 600-byte policy-info record with the
// policy element's node at byte 524, and a HostPolicyApi whose GetWebsiteGroups
// (function 3 of 4) answers from the host's own custom categories.
//
//   HostPolicyFeeder feeder;
//   feeder.categories().LoadIni(L"C:\\client\\wqhost.ini");
//   if (feeder.LoadPolicyFile(L"C:\\client\\config\\policy.xml"))
//       feeder.Feed(modParsePolicy, 1);
#pragma once

#include <stdint.h>

#include <array>
#include <string>

#include "host/hostrecords.h"
#include "hostpolicy/hostcategories.h"

// modParsePolicy's signature, for a module reached by GetProcAddress or import.
typedef int32_t (*ParsePolicyFn)(uint32_t policyOn, uint32_t xmlDoc, void* policyInfo,
                                 uint32_t reserved, void* hostApi);

// Where the host keeps its policy element in the documents it hands over.
constexpr wchar_t HOST_POLICY_ELEMENT_XPATH[] = L"/webaccess/policy";
constexpr size_t HOST_POLICY_INFO_SIZE = 600;

class HostPolicyFeeder {
public:
    HostPolicyFeeder();
    // Closes the document it loaded.
    ~HostPolicyFeeder();
    HostPolicyFeeder(const HostPolicyFeeder&) = delete;
    HostPolicyFeeder& operator=(const HostPolicyFeeder&) = delete;

    // Loads the document (replacing one loaded before) and locates its policy
    // element; false when the file is no XML document or has no such element.
    bool LoadPolicyFile(const std::wstring& path,
                        const std::wstring& policyXPath = HOST_POLICY_ELEMENT_XPATH);
    // The same from text in memory.
    bool LoadPolicyString(const std::wstring& xml,
                          const std::wstring& policyXPath = HOST_POLICY_ELEMENT_XPATH);

    // Calls modParsePolicy (or anything of its shape) with this feeder's
    // document, record and API; returns its result.
    int32_t Feed(ParsePolicyFn parsePolicy, uint32_t policyOn);

    HostCategories& categories() { return categories_; }
    uint32_t document() const { return document_; }
    uint32_t policyNode() const { return policyNode_; }
    // The record and the API as handed over; tests may alter them (e.g. the
    // node, or functionCount) to play a host that does.
    void* policyInfo() { return policyInfo_.data(); }
    void SetPolicyNode(uint32_t node);
    HostPolicyApi* hostApi() { return &hostApi_; }

private:
    bool Locate(uint32_t document, const std::wstring& policyXPath);
    void Close();

    // The host's context record: its 8-byte value at byte 24 is what
    // GetWebsiteGroups receives, here the address of categories_.
    struct ApiContext {
        unsigned char reserved[HOST_POLICY_CONTEXT_VALUE_OFFSET];
        uint64_t value;
    };
    static_assert(offsetof(ApiContext, value) == HOST_POLICY_CONTEXT_VALUE_OFFSET,
                  "the context value stands at byte 24");

    HostCategories categories_;
    uint32_t document_ = 0;
    uint32_t policyNode_ = 0;
    std::array<unsigned char, HOST_POLICY_INFO_SIZE> policyInfo_;
    void* functions_[4];
    ApiContext context_;
    HostPolicyApi hostApi_;
};
