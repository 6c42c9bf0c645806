#include "xmldom.h"

XmlNode* XmlNode::AddElement(const std::wstring& name) {
    children.push_back(std::make_unique<XmlNode>(Element, name));
    children.back()->parent = this;
    return children.back().get();
}

void XmlNode::AddText(const std::wstring& text) {
    // Adjacent pieces (text, then an entity, then text) make one text node.
    if (!children.empty() && children.back()->kind == Text) {
        children.back()->value += text;
        return;
    }
    children.push_back(std::make_unique<XmlNode>(Text, text));
    children.back()->parent = this;
}

const std::wstring* XmlNode::FindAttribute(const std::wstring& name) const {
    for (const auto& attribute : attributes)
        if (attribute.first == name) return &attribute.second;
    return nullptr;
}

void XmlNode::SetAttribute(const std::wstring& name, const std::wstring& text) {
    for (auto& attribute : attributes) {
        if (attribute.first == name) {
            attribute.second = text;
            return;
        }
    }
    attributes.emplace_back(name, text);
}

std::vector<XmlNode*> XmlNode::ChildElements() const {
    std::vector<XmlNode*> elements;
    for (const auto& child : children)
        if (child->kind == Element) elements.push_back(child.get());
    return elements;
}

std::wstring XmlNode::TextContent() const {
    if (kind == Text) return value;
    std::wstring text;
    for (const auto& child : children) text += child->TextContent();
    return text;
}

namespace {

void AppendEscaped(std::wstring* out, const std::wstring& text, bool inAttribute) {
    for (wchar_t c : text) {
        switch (c) {
            case L'&': *out += L"&amp;"; break;
            case L'<': *out += L"&lt;"; break;
            case L'>': *out += L"&gt;"; break;
            case L'"':
                if (inAttribute) *out += L"&quot;";
                else *out += c;
                break;
            case L'\r': *out += L"&#13;"; break;
            case L'\n': *out += L"&#10;"; break;
            case L'\t': *out += L"&#9;"; break;
            default: *out += c;
        }
    }
}

void AppendElement(std::wstring* out, const XmlNode& element) {
    *out += L'<';
    *out += element.value;
    for (const auto& attribute : element.attributes) {
        *out += L' ';
        *out += attribute.first;
        *out += L"=\"";
        AppendEscaped(out, attribute.second, true);
        *out += L'"';
    }
    if (element.children.empty()) {
        *out += L"/>";
        return;
    }
    *out += L'>';
    for (const auto& child : element.children) {
        if (child->kind == XmlNode::Element) AppendElement(out, *child);
        else AppendEscaped(out, child->value, false);
    }
    *out += L"</";
    *out += element.value;
    *out += L'>';
}

bool IsNameStart(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_' || c == L':' ||
           c >= 0x80;
}

}  // namespace

std::wstring SerializeElement(const XmlNode& element) {
    std::wstring out;
    AppendElement(&out, element);
    return out;
}

bool IsXmlName(const std::wstring& name) {
    if (name.empty() || !IsNameStart(name[0])) return false;
    for (wchar_t c : name)
        if (!IsNameStart(c) && !(c >= L'0' && c <= L'9') && c != L'-' && c != L'.') return false;
    return true;
}
