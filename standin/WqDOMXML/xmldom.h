// The in-memory tree behind every document handle: a document node whose one
// element child is the root, elements with attributes in the order they were
// written, and the character data between them.
//
//   XmlNode doc(XmlNode::Document);
//   XmlNode* root = doc.AddElement(L"urlmsg");
//   root->SetAttribute(L"url", L"a.com");
//   std::wstring line = SerializeElement(*root);   // <urlmsg url="a.com"/>
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class XmlNode {
public:
    enum Kind { Document, Element, Text };

    explicit XmlNode(Kind kind, std::wstring nameOrText = std::wstring())
        : kind(kind), value(std::move(nameOrText)) {}
    XmlNode(const XmlNode&) = delete;
    XmlNode& operator=(const XmlNode&) = delete;

    XmlNode* AddElement(std::wstring name);
    void AddText(const std::wstring& text);

    // Null when the element has no attribute of that name.
    const std::wstring* FindAttribute(const std::wstring& name) const;
    // Replaces the value of an existing attribute in place, else appends one.
    // Both texts are taken over, not copied.
    void SetAttribute(std::wstring name, std::wstring text);

    // The element children, in document order.
    std::vector<XmlNode*> ChildElements() const;
    // The first of them, or null.
    const XmlNode* FirstChildElement() const;
    // All character data below the node, in document order.
    std::wstring TextContent() const;

    const Kind kind;
    std::wstring value;  // element name, or the text of a text node
    std::vector<std::pair<std::wstring, std::wstring>> attributes;
    std::vector<std::unique_ptr<XmlNode>> children;
    XmlNode* parent = nullptr;
    uint32_t handle = 0;  // the handle XmlHandles gave the node, 0 until its first use
};

// The element and everything below it as one line of XML: attributes in their
// order, empty elements as "<a/>", and line breaks and tabs written as character
// references so that the result never spans lines.
std::wstring SerializeElement(const XmlNode& element);
// The length of that line in characters, and the line itself written to `out`,
// which holds at least that many characters and a NUL after them.
size_t SerializedLength(const XmlNode& element);
void SerializeInto(const XmlNode& element, wchar_t* out);

// True for a name the writer may use for an element or an attribute.
bool IsXmlName(std::wstring_view name);
