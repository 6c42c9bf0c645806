// Text as the stand-ins and the tools read and write it: UTF-16 to and from
// UTF-8, files that an editor may have saved as UTF-8 or in the ANSI code page,
// and the trimming and lower-casing of settings and names.
#pragma once

#include <windows.h>

#include <cwctype>
#include <string>
#include <vector>

namespace standin {

inline std::string ToUtf8(const std::wstring& text) {
    if (text.empty()) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size,
                        nullptr, nullptr);
    return out;
}

// Invalid sequences become U+FFFD.
inline std::wstring FromUtf8(const std::string& text) {
    if (text.empty()) return {};
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0);
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size);
    return out;
}

// UTF-8 (its byte-order mark dropped) when the bytes are valid UTF-8, else the
// ANSI code page, so that files saved by either kind of editor read right.
// Empty when neither decodes.
inline std::wstring DecodeUtf8OrAnsi(const std::string& bytes) {
    const size_t mark = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    const char* body = bytes.data() + mark;
    const int length = static_cast<int>(bytes.size() - mark);
    if (length == 0) return {};
    for (UINT codePage : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_ACP)}) {
        const DWORD flags = codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
        const int size = MultiByteToWideChar(codePage, flags, body, length, nullptr, 0);
        if (size <= 0) continue;
        std::wstring text(static_cast<size_t>(size), L'\0');
        MultiByteToWideChar(codePage, flags, body, length, &text[0], size);
        return text;
    }
    return {};
}

// Without the white space at either end.
inline std::wstring Trim(const std::wstring& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::iswspace(text[begin])) ++begin;
    while (end > begin && std::iswspace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// "a, b,,c " -> {"a", "b", "c"}: the pieces between commas, trimmed, empty
// ones left out.
inline std::vector<std::wstring> SplitCommaList(const std::wstring& text) {
    std::vector<std::wstring> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(L',', start);
        if (comma == std::wstring::npos) comma = text.size();
        std::wstring piece = Trim(text.substr(start, comma - start));
        if (!piece.empty()) pieces.push_back(piece);
        start = comma + 1;
    }
    return pieces;
}

// Only A to Z lowered, whatever the locale.
inline std::wstring AsciiLower(std::wstring text) {
    for (wchar_t& c : text)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return text;
}

// Null reads as "".
inline std::wstring AsciiLower(const wchar_t* text) {
    return AsciiLower(std::wstring(text ? text : L""));
}

// Every character lowered as the C runtime's towlower does.
inline std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

}  // namespace standin
