#include "xmldom.h"

XmlNode* XmlNode::AddElement(std::wstring name) {
    children.push_back(std::make_unique<XmlNode>(Element, std::move(name)));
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

void XmlNode::SetAttribute(std::wstring name, std::wstring text) {
    for (auto& attribute : attributes) {
        if (attribute.first == name) {
            attribute.second = std::move(text);
            return;
        }
    }
    // A written element gets a handful of attributes: room for them at once.
    if (attributes.empty()) attributes.reserve(8);
    attributes.emplace_back(std::move(name), std::move(text));
}

std::vector<XmlNode*> XmlNode::ChildElements() const {
    std::vector<XmlNode*> elements;
    for (const auto& child : children)
        if (child->kind == Element) elements.push_back(child.get());
    return elements;
}

const XmlNode* XmlNode::FirstChildElement() const {
    for (const auto& child : children)
        if (child->kind == Element) return child.get();
    return nullptr;
}

std::wstring XmlNode::TextContent() const {
    if (kind == Text) return value;
    std::wstring text;
    for (const auto& child : children) text += child->TextContent();
    return text;
}

namespace {

// Where serialised text goes: counted only, or written to memory. One writer
// serves both, so that the length a caller is told is the length written.
struct CountingSink {
    size_t length = 0;
    void Put(wchar_t) { ++length; }
    void Put(const wchar_t*, size_t n) { length += n; }
    void Put(const std::wstring& text) { length += text.size(); }
};

struct BufferSink {
    wchar_t* out;
    void Put(wchar_t c) { *out++ = c; }
    void Put(const wchar_t* text, size_t n) {
        for (size_t i = 0; i < n; ++i) *out++ = text[i];
    }
    void Put(const std::wstring& text) { Put(text.data(), text.size()); }
};

template <size_t N>
void PutLiteral(CountingSink& sink, const wchar_t (&)[N]) {
    sink.length += N - 1;
}
template <size_t N>
void PutLiteral(BufferSink& sink, const wchar_t (&text)[N]) {
    sink.Put(text, N - 1);
}

template <typename Sink>
void PutEscaped(Sink& sink, const std::wstring& text, bool inAttribute) {
    for (wchar_t c : text) {
        switch (c) {
            case L'&': PutLiteral(sink, L"&amp;"); break;
            case L'<': PutLiteral(sink, L"&lt;"); break;
            case L'>': PutLiteral(sink, L"&gt;"); break;
            case L'"':
                if (inAttribute) PutLiteral(sink, L"&quot;");
                else sink.Put(c);
                break;
            case L'\r': PutLiteral(sink, L"&#13;"); break;
            case L'\n': PutLiteral(sink, L"&#10;"); break;
            case L'\t': PutLiteral(sink, L"&#9;"); break;
            default: sink.Put(c);
        }
    }
}

template <typename Sink>
void PutElement(Sink& sink, const XmlNode& element) {
    sink.Put(L'<');
    sink.Put(element.value);
    for (const auto& attribute : element.attributes) {
        sink.Put(L' ');
        sink.Put(attribute.first);
        PutLiteral(sink, L"=\"");
        PutEscaped(sink, attribute.second, true);
        sink.Put(L'"');
    }
    if (element.children.empty()) {
        PutLiteral(sink, L"/>");
        return;
    }
    sink.Put(L'>');
    for (const auto& child : element.children) {
        if (child->kind == XmlNode::Element) PutElement(sink, *child);
        else PutEscaped(sink, child->value, false);
    }
    PutLiteral(sink, L"</");
    sink.Put(element.value);
    sink.Put(L'>');
}

bool IsNameStart(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_' || c == L':' ||
           c >= 0x80;
}

}  // namespace

size_t SerializedLength(const XmlNode& element) {
    CountingSink sink;
    PutElement(sink, element);
    return sink.length;
}

void SerializeInto(const XmlNode& element, wchar_t* out) {
    BufferSink sink{out};
    PutElement(sink, element);
    *sink.out = L'\0';
}

std::wstring SerializeElement(const XmlNode& element) {
    std::wstring out(SerializedLength(element), L'\0');
    SerializeInto(element, &out[0]);  // writes the NUL the string keeps after its text
    return out;
}

bool IsXmlName(std::wstring_view name) {
    if (name.empty() || !IsNameStart(name[0])) return false;
    for (wchar_t c : name)
        if (!IsNameStart(c) && !(c >= L'0' && c <= L'9') && c != L'-' && c != L'.') return false;
    return true;
}
