#include "xmlparse.h"

#include <windows.h>

#include <new>
#include <vector>

#include "shared/text.h"

namespace {

// Code page of an encoding name as declarations write it; 0 when unknown.
UINT CodePageOf(const std::wstring& encoding) {
    const std::wstring name = standin::Lower(encoding);
    static const struct {
        const wchar_t* name;
        UINT codePage;
    } kKnown[] = {
        {L"utf-8", CP_UTF8},       {L"utf8", CP_UTF8},          {L"gbk", 936},
        {L"gb2312", 936},          {L"cp936", 936},             {L"windows-936", 936},
        {L"gb18030", 54936},       {L"us-ascii", 20127},        {L"ascii", 20127},
        {L"iso-8859-1", 28591},    {L"latin1", 28591},          {L"windows-1252", 1252},
        {L"big5", 950},            {L"shift_jis", 932},         {L"utf-16", 1200},
    };
    for (const auto& known : kKnown)
        if (name == known.name) return known.codePage;
    return 0;
}

// Where the value of the declaration's encoding pseudo-attribute stands, as
// [begin, end) in `text`; false when the text has no declaration naming one.
template <typename String>
bool FindDeclaredEncoding(const String& text, size_t* begin, size_t* end) {
    using Char = typename String::value_type;
    const Char prefix[] = {'<', '?', 'x', 'm', 'l'};
    if (text.size() < 6) return false;
    for (size_t i = 0; i < 5; ++i)
        if (text[i] != prefix[i]) return false;
    size_t close = text.find(static_cast<Char>('?'), 5);
    if (close == String::npos) return false;
    const Char word[] = {'e', 'n', 'c', 'o', 'd', 'i', 'n', 'g', 0};
    size_t at = text.find(word, 5);
    if (at == String::npos || at > close) return false;
    size_t p = at + 8;
    while (p < close && (text[p] == ' ' || text[p] == '=' || text[p] == '\t')) ++p;
    if (p >= close || (text[p] != '"' && text[p] != '\'')) return false;
    const Char quote = text[p];
    size_t valueEnd = text.find(quote, p + 1);
    if (valueEnd == String::npos || valueEnd > close) return false;
    *begin = p + 1;
    *end = valueEnd;
    return true;
}

bool Decode(const std::string& bytes, std::wstring* text) {
    auto utf16 = [&](size_t skip, bool bigEndian) {
        if ((bytes.size() - skip) % 2) return false;
        text->clear();
        for (size_t i = skip; i + 1 < bytes.size(); i += 2) {
            unsigned char a = static_cast<unsigned char>(bytes[i]);
            unsigned char b = static_cast<unsigned char>(bytes[i + 1]);
            text->push_back(static_cast<wchar_t>(bigEndian ? (a << 8) | b : (b << 8) | a));
        }
        return true;
    };
    auto starts = [&](const char* prefix, size_t n) { return bytes.compare(0, n, prefix, n) == 0; };
    if (starts("\xFF\xFE", 2)) return utf16(2, false);
    if (starts("\xFE\xFF", 2)) return utf16(2, true);
    if (starts("<\0?\0", 4)) return utf16(0, false);
    if (starts("\0<\0?", 4)) return utf16(0, true);

    size_t skip = 0;
    UINT codePage = CP_UTF8;
    if (starts("\xEF\xBB\xBF", 3)) {
        skip = 3;
    } else {
        size_t begin, end;
        if (FindDeclaredEncoding(bytes, &begin, &end)) {
            std::wstring name(bytes.begin() + static_cast<ptrdiff_t>(begin),
                              bytes.begin() + static_cast<ptrdiff_t>(end));
            codePage = CodePageOf(name);
            // Without a byte-order mark, UTF-16 cannot be what the bytes are.
            if (codePage == 0 || codePage == 1200) return false;
        }
    }
    text->clear();
    if (bytes.size() == skip) return true;
    const char* data = bytes.data() + skip;
    const int size = static_cast<int>(bytes.size() - skip);
    int needed = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, data, size, nullptr, 0);
    if (needed <= 0) return false;
    text->resize(static_cast<size_t>(needed));
    return MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, data, size, &(*text)[0],
                               needed) == needed;
}

bool IsXmlChar(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r'; }

bool IsNameChar(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
           c == L'_' || c == L':' || c == L'-' || c == L'.' || c >= 0x80;
}

// Line ends become "\n" before anything else is read, as XML requires, and
// every character must be one XML allows, surrogates in pairs. False for a
// character outside that set.
bool NormalizeLineEnds(const std::wstring& in, std::wstring* out) {
    out->clear();
    out->reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const wchar_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
            out->push_back(c);
            out->push_back(in[++i]);
            continue;
        }
        if (!IsXmlChar(static_cast<uint32_t>(c))) return false;
        if (c == L'\r') {
            out->push_back(L'\n');
            if (i + 1 < in.size() && in[i + 1] == L'\n') ++i;
        } else {
            out->push_back(c);
        }
    }
    return true;
}

// A well-formedness parser over decoded text that builds the tree as it goes.
// It never recurses (nesting is bounded by kMaxDepth all the same) and never
// reads past the text, so no document can crash or stall it: every step
// consumes at least one character or fails.
class DocumentParser {
public:
    // Deeper documents are refused: the tree is walked recursively, and no
    // policy or dictionary nests more than a few levels.
    static constexpr size_t kMaxDepth = 256;

    explicit DocumentParser(const std::wstring& text) : ok_(NormalizeLineEnds(text, &text_)) {}

    std::unique_ptr<XmlNode> Parse() {
        if (!ok_) return nullptr;
        if (Starts(L"<?xml") && pos_ + 5 < text_.size() && IsSpace(text_[pos_ + 5]) &&
            !Declaration())
            return nullptr;
        if (!Misc()) return nullptr;
        // A document type could declare entities that expand without bound.
        if (pos_ >= text_.size() || text_[pos_] != L'<' || Starts(L"<!")) return nullptr;
        auto document = std::make_unique<XmlNode>(XmlNode::Document);
        if (!RootElement(document.get()) || !Misc() || pos_ != text_.size()) return nullptr;
        return document;
    }

private:
    bool Starts(const wchar_t* prefix) const {
        return text_.compare(pos_, wcslen(prefix), prefix) == 0;
    }
    bool AtEnd() const { return pos_ >= text_.size(); }
    void SkipSpace() {
        while (!AtEnd() && IsSpace(text_[pos_])) ++pos_;
    }

    bool Name(std::wstring* name) {
        const size_t begin = pos_;
        while (!AtEnd() && IsNameChar(text_[pos_])) ++pos_;
        *name = text_.substr(begin, pos_ - begin);
        return IsXmlName(*name);
    }

    // A quoted value with `&` references resolved; in an attribute white
    // space is normalized to spaces, as the XML rules for attributes say.
    bool QuotedValue(std::wstring* value) {
        if (AtEnd() || (text_[pos_] != L'"' && text_[pos_] != L'\'')) return false;
        const wchar_t quote = text_[pos_++];
        value->clear();
        while (!AtEnd() && text_[pos_] != quote) {
            const wchar_t c = text_[pos_];
            if (c == L'<') return false;
            if (c == L'&') {
                if (!Reference(value)) return false;
                continue;
            }
            value->push_back(IsSpace(c) ? L' ' : c);
            ++pos_;
        }
        if (AtEnd()) return false;
        ++pos_;
        return true;
    }

    // One reference at text_[pos_] == '&': a predefined entity or a character
    // reference of a valid character, appended to out.
    bool Reference(std::wstring* out) {
        const size_t semicolon = text_.find(L';', pos_);
        if (semicolon == std::wstring::npos || semicolon - pos_ > 12) return false;
        const std::wstring name = text_.substr(pos_ + 1, semicolon - pos_ - 1);
        pos_ = semicolon + 1;
        static const struct {
            const wchar_t* name;
            wchar_t c;
        } kPredefined[] = {{L"amp", L'&'}, {L"lt", L'<'}, {L"gt", L'>'}, {L"quot", L'"'},
                           {L"apos", L'\''}};
        for (const auto& entity : kPredefined) {
            if (name == entity.name) {
                out->push_back(entity.c);
                return true;
            }
        }
        if (name.size() < 2 || name[0] != L'#') return false;
        const bool hex = name[1] == L'x';
        const size_t first = hex ? 2 : 1;
        if (first >= name.size()) return false;
        uint32_t value = 0;
        for (size_t i = first; i < name.size(); ++i) {
            const wchar_t c = name[i];
            uint32_t digit;
            if (c >= L'0' && c <= L'9') digit = static_cast<uint32_t>(c - L'0');
            else if (hex && c >= L'a' && c <= L'f') digit = static_cast<uint32_t>(c - L'a' + 10);
            else if (hex && c >= L'A' && c <= L'F') digit = static_cast<uint32_t>(c - L'A' + 10);
            else return false;
            value = value * (hex ? 16 : 10) + digit;
            if (value > 0x10FFFF) return false;
        }
        if (!IsXmlChar(value)) return false;
        if (value >= 0x10000) {
            value -= 0x10000;
            out->push_back(static_cast<wchar_t>(0xD800 + (value >> 10)));
            out->push_back(static_cast<wchar_t>(0xDC00 + (value & 0x3FF)));
        } else {
            out->push_back(static_cast<wchar_t>(value));
        }
        return true;
    }

    // <?xml version="1.0" encoding="..." standalone="..."?>, version first.
    bool Declaration() {
        pos_ += 5;
        bool first = true;
        for (;;) {
            const size_t before = pos_;
            SkipSpace();
            if (Starts(L"?>")) {
                pos_ += 2;
                return !first;
            }
            if (pos_ == before) return false;  // pseudo-attributes are separated by space
            std::wstring name, value;
            if (!Name(&name)) return false;
            if (first ? name != L"version"
                      : name != L"encoding" && name != L"standalone")
                return false;
            SkipSpace();
            if (AtEnd() || text_[pos_++] != L'=') return false;
            SkipSpace();
            if (!QuotedValue(&value) || value.empty()) return false;
            first = false;
        }
    }

    bool Comment() {
        pos_ += 4;
        const size_t close = text_.find(L"--", pos_);
        if (close == std::wstring::npos || text_.compare(close, 3, L"-->") != 0) return false;
        pos_ = close + 3;
        return true;
    }

    bool ProcessingInstruction() {
        pos_ += 2;
        std::wstring target;
        if (!Name(&target)) return false;
        // The declaration stands only at the very start.
        if (target.size() == 3 && (target[0] | 0x20) == L'x' && (target[1] | 0x20) == L'm' &&
            (target[2] | 0x20) == L'l')
            return false;
        if (!Starts(L"?>") && (AtEnd() || !IsSpace(text_[pos_]))) return false;
        const size_t close = text_.find(L"?>", pos_);
        if (close == std::wstring::npos) return false;
        pos_ = close + 2;
        return true;
    }

    // Comments, processing instructions and white space around the root.
    bool Misc() {
        for (;;) {
            SkipSpace();
            if (Starts(L"<!--")) {
                if (!Comment()) return false;
            } else if (Starts(L"<?")) {
                if (!ProcessingInstruction()) return false;
            } else {
                return true;
            }
        }
    }

    // A start tag at text_[pos_] == '<': the element is added under parent,
    // *empty says whether it closed itself.
    bool StartTag(XmlNode* parent, XmlNode** element, bool* empty) {
        ++pos_;
        std::wstring name;
        if (!Name(&name)) return false;
        *element = parent->AddElement(name);
        for (;;) {
            const size_t before = pos_;
            SkipSpace();
            if (Starts(L"/>")) {
                pos_ += 2;
                *empty = true;
                return true;
            }
            if (Starts(L">")) {
                ++pos_;
                *empty = false;
                return true;
            }
            if (pos_ == before) return false;  // attributes are separated by space
            std::wstring attribute, value;
            if (!Name(&attribute)) return false;
            SkipSpace();
            if (AtEnd() || text_[pos_++] != L'=') return false;
            SkipSpace();
            if (!QuotedValue(&value)) return false;
            if ((*element)->FindAttribute(attribute)) return false;  // duplicates are malformed
            (*element)->attributes.emplace_back(std::move(attribute), std::move(value));
        }
    }

    bool EndTag(const XmlNode* element) {
        pos_ += 2;
        std::wstring name;
        if (!Name(&name) || name != element->value) return false;
        SkipSpace();
        if (AtEnd() || text_[pos_] != L'>') return false;
        ++pos_;
        return true;
    }

    // Character data up to the next markup. A run of white space alone is
    // layout between elements and is not kept.
    bool CharacterData(XmlNode* element) {
        std::wstring data;
        bool onlySpace = true;
        while (!AtEnd() && text_[pos_] != L'<') {
            const wchar_t c = text_[pos_];
            if (c == L'&') {
                if (!Reference(&data)) return false;
                onlySpace = false;
                continue;
            }
            if (c == L']' && Starts(L"]]>")) return false;
            if (!IsSpace(c)) onlySpace = false;
            data.push_back(c);
            ++pos_;
        }
        if (!onlySpace) element->AddText(data);
        return true;
    }

    bool CData(XmlNode* element) {
        pos_ += 9;
        const size_t close = text_.find(L"]]>", pos_);
        if (close == std::wstring::npos) return false;
        element->AddText(text_.substr(pos_, close - pos_));
        pos_ = close + 3;
        return true;
    }

    // The root and everything inside it, with an explicit stack of the
    // elements open.
    bool RootElement(XmlNode* document) {
        std::vector<XmlNode*> open;
        XmlNode* element = nullptr;
        bool empty = false;
        if (!StartTag(document, &element, &empty)) return false;
        if (!empty) open.push_back(element);
        while (!open.empty()) {
            if (AtEnd()) return false;  // truncated
            XmlNode* current = open.back();
            if (text_[pos_] != L'<') {
                if (!CharacterData(current)) return false;
            } else if (Starts(L"</")) {
                if (!EndTag(current)) return false;
                open.pop_back();
            } else if (Starts(L"<!--")) {
                if (!Comment()) return false;
            } else if (Starts(L"<![CDATA[")) {
                if (!CData(current)) return false;
            } else if (Starts(L"<?")) {
                if (!ProcessingInstruction()) return false;
            } else if (Starts(L"<!")) {
                return false;
            } else {
                if (open.size() >= kMaxDepth) return false;
                if (!StartTag(current, &element, &empty)) return false;
                if (!empty) open.push_back(element);
            }
        }
        return true;
    }

    std::wstring text_;
    const bool ok_;
    size_t pos_ = 0;
};
}  // namespace

std::unique_ptr<XmlNode> ParseXmlText(const std::wstring& text) {
    // The callers are the host's exports: running out of memory on a huge
    // document is a document that does not load, never an exception.
    try {
        return DocumentParser(text).Parse();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::unique_ptr<XmlNode> ParseXmlBytes(const std::string& bytes) {
    try {
        std::wstring text;
        if (!Decode(bytes, &text)) return nullptr;
        return DocumentParser(text).Parse();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
