// Stand-in of the host's XML library: documents parsed with the system's
// XmlLite reader into trees kept behind u32 handles, a small location-path
// evaluator, and writable sessions for management messages.
#define WQDOMXML_BUILD
#include "wqdomxml_control.h"

#include <windows.h>

#include <cwctype>
#include <map>
#include <string>

#include "xmldom.h"
#include "xmlhandles.h"
#include "xmlparse.h"
#include "xmlpath.h"
#include "shared/files.h"

#define XML_EXPORT extern "C" __declspec(dllexport)

namespace {

typedef std::lock_guard<std::mutex> Guard;

// Calls told to fail by StandinXml_FailCall: function name -> calls to go.
std::map<std::string, uint32_t> g_failures;

// True when this call is the one told to fail. Caller holds the mutex.
bool InjectedFailure(const char* function) {
    auto it = g_failures.find(function);
    if (it == g_failures.end()) return false;
    if (--it->second > 0) return false;
    g_failures.erase(it);
    return true;
}

// Strings leave the library LocalAlloc'ed, for WqCommon's FreePathString.
wchar_t* AllocString(const std::wstring& text) {
    auto* copy = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(wchar_t)));
    if (!copy) return nullptr;
    memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return copy;
}

// Policy and dictionary files are small; anything larger is not one.
constexpr uint64_t kMaxDocumentBytes = 256 * 1024 * 1024;

bool ParseDword(const std::wstring& text, uint32_t* value) {
    size_t i = 0;
    while (i < text.size() && std::iswspace(text[i])) ++i;
    if (i == text.size() || text[i] < L'0' || text[i] > L'9') return false;
    uint64_t number = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        number = number * 10 + static_cast<uint64_t>(text[i] - L'0');
        if (number > 0xFFFFFFFFull) return false;
    }
    while (i < text.size() && std::iswspace(text[i])) ++i;
    if (i != text.size()) return false;
    *value = static_cast<uint32_t>(number);
    return true;
}

bool ParseBool(const std::wstring& text, uint32_t* value) {
    std::wstring word;
    for (wchar_t c : text)
        if (!std::iswspace(c)) word += static_cast<wchar_t>(std::towlower(c));
    if (word == L"true" || word == L"1") *value = 1;
    else if (word == L"false" || word == L"0") *value = 0;
    else return false;
    return true;
}

// The attribute text of an element of doc, or null. Caller holds the mutex.
const std::wstring* Attribute(uint32_t doc, uint32_t node, const wchar_t* name) {
    XmlNode* element = XmlHandles::Instance().Node(doc, node);
    if (!element || element->kind != XmlNode::Element || !name) return nullptr;
    return element->FindAttribute(name);
}

// Seconds since 1970-01-01 UTC as "YYYY-MM-DD HH:MM:SS" (UTC), for any i64.
std::wstring FormatUtcTime(int64_t seconds) {
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from a day count (proleptic Gregorian calendar).
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    wchar_t text[64];
    swprintf(text, 64, L"%04I64d-%02I64d-%02I64d %02I64d:%02I64d:%02I64d", year, month, day,
             rest / 3600, rest / 60 % 60, rest % 60);
    return text;
}

}  // namespace

// ---- Reading ------------------------------------------------------------

XML_EXPORT uint32_t LoadXmlFile(const wchar_t* path, uint32_t, const char*, uint32_t) {
    {
        Guard guard(XmlHandles::Instance().Mutex());
        if (InjectedFailure("LoadXmlFile")) return 0;
    }
    if (!path) return 0;
    std::string bytes;
    if (!standin::ReadWholeFile(path, &bytes, kMaxDocumentBytes)) return 0;
    std::unique_ptr<XmlNode> document = ParseXmlBytes(bytes);
    Guard guard(XmlHandles::Instance().Mutex());
    return XmlHandles::Instance().AddDocument(std::move(document));
}

XML_EXPORT void CloseXmlDoc(uint32_t doc, const char*, uint32_t) {
    Guard guard(XmlHandles::Instance().Mutex());
    XmlHandles::Instance().CloseDocument(doc);
}

XML_EXPORT uint32_t GotoNode(uint32_t doc, const wchar_t* xpath, uint32_t contextNode) {
    XmlHandles& handles = XmlHandles::Instance();
    Guard guard(handles.Mutex());
    if (InjectedFailure("GotoNode") || !xpath) return 0;
    XmlPathResult found = SelectNodes(handles.Node(doc, contextNode), xpath);
    return found.nodes.empty() ? 0 : handles.NodeHandle(doc, found.nodes.front());
}

// A list exists when the path up to its last step reaches a node: an empty
// <types/> gives an empty list of "type" elements, a missing <types> none.
XML_EXPORT uint32_t WalkNodes(uint32_t doc, const wchar_t* xpathOrName, uint32_t contextNode) {
    XmlHandles& handles = XmlHandles::Instance();
    Guard guard(handles.Mutex());
    if (InjectedFailure("WalkNodes") || !xpathOrName) return 0;
    XmlPathResult found = SelectNodes(handles.Node(doc, contextNode), xpathOrName);
    if (!found.understood || !found.parentsFound) return 0;
    return handles.AddList(doc, std::move(found.nodes));
}

XML_EXPORT int32_t GetNodeCount(uint32_t doc, uint32_t list) {
    XmlHandles& handles = XmlHandles::Instance();
    Guard guard(handles.Mutex());
    const std::vector<XmlNode*>* nodes = handles.List(doc, list);
    return nodes ? static_cast<int32_t>(nodes->size()) : 0;
}

XML_EXPORT uint32_t WalkToNode(uint32_t doc, uint32_t list, uint32_t index) {
    XmlHandles& handles = XmlHandles::Instance();
    Guard guard(handles.Mutex());
    if (InjectedFailure("WalkToNode")) return 0;
    const std::vector<XmlNode*>* nodes = handles.List(doc, list);
    if (!nodes || index >= nodes->size()) return 0;
    return handles.NodeHandle(doc, (*nodes)[index]);
}

XML_EXPORT int GetNodeText(uint32_t doc, uint32_t node, wchar_t** text) {
    XmlHandles& handles = XmlHandles::Instance();
    Guard guard(handles.Mutex());
    if (!text) return 0;
    *text = nullptr;
    if (InjectedFailure("GetNodeText")) return 0;
    XmlNode* element = handles.Node(doc, node);
    if (!element || element->kind != XmlNode::Element) return 0;
    *text = AllocString(element->TextContent());
    return *text ? 1 : 0;
}

XML_EXPORT int GetNodeAttribute(uint32_t doc, uint32_t node, const wchar_t* name, wchar_t** text) {
    Guard guard(XmlHandles::Instance().Mutex());
    if (!text) return 0;
    *text = nullptr;
    if (InjectedFailure("GetNodeAttribute")) return 0;
    const std::wstring* value = Attribute(doc, node, name);
    if (!value) return 0;
    *text = AllocString(*value);
    return *text ? 1 : 0;
}

XML_EXPORT int GetNodeAttributeDWORD(uint32_t doc, uint32_t node, const wchar_t* name,
                                     uint32_t* value) {
    Guard guard(XmlHandles::Instance().Mutex());
    if (!value || InjectedFailure("GetNodeAttributeDWORD")) return 0;
    const std::wstring* text = Attribute(doc, node, name);
    return text && ParseDword(*text, value) ? 1 : 0;
}

XML_EXPORT int GetNodeAttributeBOOL(uint32_t doc, uint32_t node, const wchar_t* name,
                                    uint32_t* value) {
    Guard guard(XmlHandles::Instance().Mutex());
    if (!value || InjectedFailure("GetNodeAttributeBOOL")) return 0;
    const std::wstring* text = Attribute(doc, node, name);
    return text && ParseBool(*text, value) ? 1 : 0;
}

// ---- Writing into sessions ------------------------------------------------

XML_EXPORT uint32_t AddNode(uint32_t sessionId, const wchar_t* name, uint32_t objectId) {
    XmlHandles& handles = XmlHandles::Instance();
    Guard guard(handles.Mutex());
    if (!name || !IsXmlName(name) || objectId == 0) return 0;
    XmlNode* parent = handles.Node(sessionId, objectId);
    if (!parent || parent->kind != XmlNode::Element) return 0;
    return handles.NodeHandle(sessionId, parent->AddElement(name));
}

namespace {

// What the three setters share; the text is taken over, not copied again.
void SetAttributeText(uint32_t sessionId, uint32_t element, const wchar_t* name,
                      std::wstring text) {
    XmlHandles& handles = XmlHandles::Instance();
    Guard guard(handles.Mutex());
    XmlNode* node = handles.Node(sessionId, element);
    if (!node || node->kind != XmlNode::Element || !name || !IsXmlName(name)) return;
    node->SetAttribute(name, std::move(text));
}

}  // namespace

XML_EXPORT void SetNodeAttribute(uint32_t sessionId, uint32_t element, const wchar_t* name,
                                 const wchar_t* text) {
    SetAttributeText(sessionId, element, name, text ? text : L"");
}

XML_EXPORT void SetNodeAttributeDWORD(uint32_t sessionId, uint32_t element, const wchar_t* name,
                                      uint32_t value) {
    SetAttributeText(sessionId, element, name, std::to_wstring(value));
}

XML_EXPORT void SetNodeAttributeTime(uint32_t sessionId, uint32_t element, const wchar_t* name,
                                     int64_t secondsSince1970, uint32_t) {
    SetAttributeText(sessionId, element, name, FormatUtcTime(secondsSince1970));
}

// ---- Controls -------------------------------------------------------------

WQDOMXML_API uint32_t StandinXml_CreateSession(const wchar_t* rootName, uint32_t* rootObjectId) {
    if (rootObjectId) *rootObjectId = 0;
    if (!rootName || !IsXmlName(rootName)) return 0;
    auto document = std::make_unique<XmlNode>(XmlNode::Document);
    XmlNode* root = document->AddElement(rootName);
    XmlHandles& handles = XmlHandles::Instance();
    Guard guard(handles.Mutex());
    const uint32_t session = handles.AddDocument(std::move(document));
    const uint32_t rootId = handles.NodeHandle(session, root);
    if (rootObjectId) *rootObjectId = rootId;
    return session;
}

WQDOMXML_API int32_t StandinXml_SerializeSession(uint32_t sessionId, wchar_t* buffer,
                                                 uint32_t capacity) {
    XmlHandles& handles = XmlHandles::Instance();
    Guard guard(handles.Mutex());
    XmlNode* document = handles.DocumentNode(sessionId);
    if (!document) return -1;
    const XmlNode* root = document->FirstChildElement();
    // Measured first, then written straight into the caller's buffer when it
    // has room for the line and its NUL.
    const size_t length = root ? SerializedLength(*root) : 0;
    if (buffer && capacity > length) {
        if (root) SerializeInto(*root, buffer);
        else buffer[0] = L'\0';
    }
    return static_cast<int32_t>(length);
}

WQDOMXML_API void StandinXml_CloseSession(uint32_t sessionId) {
    Guard guard(XmlHandles::Instance().Mutex());
    XmlHandles::Instance().CloseDocument(sessionId);
}

WQDOMXML_API uint32_t StandinXml_LoadXmlString(const wchar_t* xml) {
    if (!xml) return 0;
    std::unique_ptr<XmlNode> document = ParseXmlText(xml);
    Guard guard(XmlHandles::Instance().Mutex());
    return XmlHandles::Instance().AddDocument(std::move(document));
}

WQDOMXML_API uint32_t StandinXml_OpenDocumentCount(void) {
    Guard guard(XmlHandles::Instance().Mutex());
    return static_cast<uint32_t>(XmlHandles::Instance().DocumentCount());
}

WQDOMXML_API void StandinXml_FailCall(const char* functionName, uint32_t occurrence) {
    if (!functionName) return;
    Guard guard(XmlHandles::Instance().Mutex());
    if (occurrence == 0) g_failures.erase(functionName);
    else g_failures[functionName] = occurrence;
}
