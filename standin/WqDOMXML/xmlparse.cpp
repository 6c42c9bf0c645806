#include "xmlparse.h"

#include <windows.h>
#include <initguid.h>
#include <objidl.h>
#include <shlwapi.h>
#include <xmllite.h>

#include <vector>

#include "shared/text.h"

namespace {

// A COM pointer released when it goes.
template <typename T>
class ComRef {
public:
    ComRef() = default;
    ~ComRef() {
        if (ptr_) ptr_->Release();
    }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    T* get() const { return ptr_; }
    T** out() { return &ptr_; }
    T* operator->() const { return ptr_; }

private:
    T* ptr_ = nullptr;
};

typedef HRESULT(WINAPI* CreateXmlReaderFn)(REFIID riid, void** object, IMalloc* malloc);

// MinGW ships no import library for xmllite.dll; the DLL stays loaded for the
// life of the process once found.
CreateXmlReaderFn ReaderFactory() {
    static CreateXmlReaderFn factory = [] {
        // From the system directory only, never from wherever the host runs.
        wchar_t path[MAX_PATH];
        const UINT length = GetSystemDirectoryW(path, MAX_PATH);
        if (length == 0 || length + 14 > MAX_PATH) return static_cast<CreateXmlReaderFn>(nullptr);
        wcscat(path, L"\\xmllite.dll");
        HMODULE module = LoadLibraryW(path);
        return module ? reinterpret_cast<CreateXmlReaderFn>(reinterpret_cast<void*>(
                            GetProcAddress(module, "CreateXmlReader")))
                      : nullptr;
    }();
    return factory;
}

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

// One reference at text[at] == '&': a predefined entity or a character
// reference of a valid character. Sets *end past its ';'.
bool ReferenceWellFormed(const std::wstring& text, size_t at, size_t* end) {
    const size_t semicolon = text.find(L';', at);
    if (semicolon == std::wstring::npos || semicolon - at > 12) return false;
    const std::wstring name = text.substr(at + 1, semicolon - at - 1);
    *end = semicolon + 1;
    if (name == L"amp" || name == L"lt" || name == L"gt" || name == L"quot" || name == L"apos")
        return true;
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
    return IsXmlChar(value);
}

// The reader in use lets undeclared entities through as text; without a
// document type only the predefined ones and character references exist.
bool ReferencesWellFormed(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto skipTo = [&](const wchar_t* close, size_t from) {
            const size_t found = text.find(close, from);
            return found == std::wstring::npos ? text.size() : found + wcslen(close);
        };
        if (text.compare(i, 9, L"<![CDATA[") == 0) {
            i = skipTo(L"]]>", i + 9);
        } else if (text.compare(i, 4, L"<!--") == 0) {
            i = skipTo(L"-->", i + 4);
        } else if (text.compare(i, 2, L"<?") == 0) {
            i = skipTo(L"?>", i + 2);
        } else if (text[i] == L'&') {
            if (!ReferenceWellFormed(text, i, &i)) return false;
        } else {
            ++i;
        }
    }
    return true;
}

class TreeBuilder {
public:
    // Deeper documents are refused: the tree is walked recursively, and no
    // policy or dictionary nests more than a few levels.
    static constexpr size_t kMaxDepth = 256;

    TreeBuilder(IXmlReader* reader, size_t inputLength)
        : reader_(reader), maxNodes_(inputLength + 2) {}

    std::unique_ptr<XmlNode> Build() {
        auto document = std::make_unique<XmlNode>(XmlNode::Document);
        std::vector<XmlNode*> open = {document.get()};
        size_t roots = 0;
        XmlNodeType type;
        HRESULT hr;
        while ((hr = reader_->Read(&type)) == S_OK) {
            if (Stalled(type)) return nullptr;
            switch (type) {
                case XmlNodeType_Element: {
                    if (open.size() == 1 && ++roots > 1) return nullptr;
                    if (open.size() > kMaxDepth) return nullptr;
                    const bool empty = reader_->IsEmptyElement();
                    XmlNode* element = open.back()->AddElement(QualifiedName());
                    if (!ReadAttributes(element)) return nullptr;
                    if (!empty) open.push_back(element);
                    break;
                }
                case XmlNodeType_EndElement:
                    // The reader checks the pairing too; a mismatch here means a
                    // reader that does not, and the document is malformed.
                    if (open.size() < 2 || open.back()->value != QualifiedName()) return nullptr;
                    open.pop_back();
                    break;
                case XmlNodeType_Text:
                case XmlNodeType_CDATA:
                    if (open.size() < 2) return nullptr;
                    open.back()->AddText(Value());
                    break;
                case XmlNodeType_DocumentType:
                    return nullptr;
                default:  // declaration, comments, processing instructions, white space
                    break;
            }
        }
        if (FAILED(hr) || open.size() != 1 || roots != 1) return nullptr;
        return document;
    }

private:
    // Some readers, at the end of a truncated document, keep reporting the last
    // node instead of an error. Every real node moves the reader on and takes at
    // least one character, so a repeat or more nodes than characters is that.
    bool Stalled(XmlNodeType type) {
        UINT line = 0, column = 0;
        reader_->GetLineNumber(&line);
        reader_->GetLinePosition(&column);
        const bool repeated = nodes_ > 0 && type == lastType_ && line == lastLine_ &&
                              column == lastColumn_;
        lastType_ = type;
        lastLine_ = line;
        lastColumn_ = column;
        return repeated || ++nodes_ > maxNodes_;
    }

    std::wstring QualifiedName() {
        const WCHAR* name = nullptr;
        UINT length = 0;
        if (FAILED(reader_->GetQualifiedName(&name, &length)) || !name) return std::wstring();
        return std::wstring(name, length);
    }

    std::wstring Value() {
        const WCHAR* value = nullptr;
        UINT length = 0;
        if (FAILED(reader_->GetValue(&value, &length)) || !value) return std::wstring();
        return std::wstring(value, length);
    }

    bool ReadAttributes(XmlNode* element) {
        HRESULT hr = reader_->MoveToFirstAttribute();
        while (hr == S_OK) {
            std::wstring name = QualifiedName();
            if (element->FindAttribute(name)) return false;  // duplicates are malformed
            element->attributes.emplace_back(name, Value());
            hr = reader_->MoveToNextAttribute();
        }
        if (FAILED(hr)) return false;
        return SUCCEEDED(reader_->MoveToElement());
    }

    IXmlReader* const reader_;
    const size_t maxNodes_;
    size_t nodes_ = 0;
    XmlNodeType lastType_ = XmlNodeType_None;
    UINT lastLine_ = 0;
    UINT lastColumn_ = 0;
};

}  // namespace

std::unique_ptr<XmlNode> ParseXmlText(const std::wstring& decoded) {
    CreateXmlReaderFn factory = ReaderFactory();
    if (!factory) return nullptr;
    // The reader is handed UTF-16 behind a byte-order mark; a declaration that
    // named the original encoding must now name that one.
    if (!ReferencesWellFormed(decoded)) return nullptr;
    std::wstring text = decoded;
    size_t begin, end;
    if (FindDeclaredEncoding(text, &begin, &end)) text.replace(begin, end - begin, L"UTF-16");
    std::vector<BYTE> buffer;
    buffer.reserve((text.size() + 1) * 2);
    buffer.push_back(0xFF);
    buffer.push_back(0xFE);
    for (wchar_t c : text) {
        buffer.push_back(static_cast<BYTE>(c & 0xFF));
        buffer.push_back(static_cast<BYTE>((c >> 8) & 0xFF));
    }

    ComRef<IStream> stream;
    *stream.out() = SHCreateMemStream(buffer.data(), static_cast<UINT>(buffer.size()));
    if (!stream.get()) return nullptr;
    ComRef<IXmlReader> reader;
    if (FAILED(factory(IID_IXmlReader, reinterpret_cast<void**>(reader.out()), nullptr)))
        return nullptr;
    if (FAILED(reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit)) ||
        FAILED(reader->SetInput(stream.get())))
        return nullptr;
    return TreeBuilder(reader.get(), text.size()).Build();
}

std::unique_ptr<XmlNode> ParseXmlBytes(const std::string& bytes) {
    std::wstring text;
    if (!Decode(bytes, &text)) return nullptr;
    return ParseXmlText(text);
}
