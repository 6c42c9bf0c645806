#include "entrykey.h"

#include <windows.h>

#include <vector>

#include "urllib/urlrecord.h"

namespace libtool {

namespace {

constexpr size_t MAX_HOST_BYTES = 255;

bool IsAscii(const std::wstring& text) {
    for (wchar_t c : text)
        if (c >= 0x80) return false;
    return true;
}

void LowerAscii(std::wstring& text) {
    for (wchar_t& c : text)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
}

// Letters, digits, '-' and '_' (which real lists hold and browsers send) in
// labels that are not empty.
bool IsHostName(const std::wstring& host) {
    size_t label = 0;
    for (wchar_t c : host) {
        if (c == L'.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok =
            (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'-' || c == L'_';
        if (!ok) return false;
        ++label;
    }
    return label > 0;
}

bool ToAsciiName(std::wstring& host) {
    const int n = IdnToAscii(0, host.c_str(), static_cast<int>(host.size()), nullptr, 0);
    if (n <= 0) return false;
    std::wstring out(static_cast<size_t>(n), L'\0');
    if (IdnToAscii(0, host.c_str(), static_cast<int>(host.size()), &out[0], n) != n) return false;
    host = out;
    return true;
}

bool IsLocalName(const std::wstring& host) {
    static const wchar_t* const kLocal[] = {
        L"localhost",     L"localhost.localdomain", L"local",  L"broadcasthost",
        L"ip6-localhost", L"ip6-loopback",          L"0.0.0.0"};
    for (const wchar_t* name : kLocal)
        if (host == name) return true;
    return false;
}

}  // namespace

const char* RejectionText(Rejection reason) {
    switch (reason) {
        case Rejection::None:
            return "kept";
        case Rejection::Scheme:
            return "has a scheme";
        case Rejection::Port:
            return "has a port";
        case Rejection::Blanks:
            return "has blanks";
        case Rejection::PathInDomains:
            return "has a path in a domain list";
        case Rejection::PathInUrls:
            return "has a path, which the module never looks up";
        case Rejection::NoHost:
            return "has no host name";
        case Rejection::TooLong:
            return "host name over 255 bytes";
        case Rejection::NotAHostName:
            return "not a host name";
        case Rejection::LocalName:
            return "a local name";
        case Rejection::LineTooLong:
            return "line over 64 KiB";
        case Rejection::Count:
            break;
    }
    return "?";
}

EntryKey KeyEntry(const std::wstring& entry, PathRule rule) {
    EntryKey key;
    auto reject = [&key](Rejection why) {
        key.rejection = why;
        key.text.clear();
        return key;
    };
    for (wchar_t c : entry)
        if (c == L' ' || c == L'\t' || c == 0x3000) return reject(Rejection::Blanks);
    if (entry.find(L"://") != std::wstring::npos) return reject(Rejection::Scheme);
    const size_t slash = entry.find(L'/');
    std::wstring host = entry.substr(0, slash);
    std::wstring path = slash == std::wstring::npos ? L"" : entry.substr(slash);
    // A URL list's "a.com/" is the whole site, which is what the host's key finds.
    if (rule != PathRule::DomainList && path == L"/") path.clear();
    if (!path.empty()) {
        if (rule == PathRule::DomainList) return reject(Rejection::PathInDomains);
        if (rule == PathRule::UrlList) return reject(Rejection::PathInUrls);
        key.pathDropped = true;
    }
    if (host.find(L':') != std::wstring::npos) return reject(Rejection::Port);
    if (!host.empty() && host.back() == L'.') host.pop_back();
    if (host.empty()) return reject(Rejection::NoHost);
    LowerAscii(host);
    if (!IsAscii(host)) {
        if (!ToAsciiName(host)) return reject(Rejection::NotAHostName);
        LowerAscii(host);
    }
    if (host.size() > MAX_HOST_BYTES) return reject(Rejection::TooLong);
    if (!IsHostName(host)) return reject(Rejection::NotAHostName);
    if (IsLocalName(host)) return reject(Rejection::LocalName);
    key.text = host;
    return key;
}

void KeyOfText(const std::wstring& text, uint32_t& crc, uint8_t& length) {
    length = static_cast<uint8_t>(text.size());
    if (!IsAscii(text)) {
        crc = GetUrlCrc(text);
        return;
    }
    // The thread-ANSI form of ASCII is its bytes; skipping the conversion
    // keeps a ten-million-entry import fast.
    unsigned char bytes[512];
    if (text.size() > sizeof bytes) {
        crc = GetUrlCrc(text);
        return;
    }
    for (size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<unsigned char>(text[i]);
    crc = Crc32(bytes, text.size());
}

}  // namespace libtool
