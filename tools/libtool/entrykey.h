// A list entry turned into the text the module is asked about: what the
// driver sends for a request is the Host header as a browser writes it, so a
// host name is lower-cased, loses a trailing dot and takes its ASCII
// (punycode) form. The module looks that host up alone, never with a path, so
// a URL entry with a path can never match as written: it is rejected, or keyed
// by its host when the maintainer asks for that.
#pragma once

#include <stdint.h>

#include <string>

namespace libtool {

// Why an entry can never match, in the order the import's summary lists them.
enum class Rejection {
    None,
    Scheme,         // "http://a.com": the driver sends no scheme
    Port,           // "a.com:8080": nor a port
    Blanks,         // "a.com b.com" where one entry was expected
    PathInDomains,  // "a.com/x" in a list of domains
    PathInUrls,     // "a.com/x" in a URL list: the module looks up "a.com" alone
    NoHost,         // "/x", "."
    TooLong,        // a host name over 255 bytes
    NotAHostName,   // characters no host name holds, empty labels, a failed IDN conversion
    LocalName,      // "localhost" and the other names every hosts file maps to itself
    LineTooLong,
    Count
};
const char* RejectionText(Rejection reason);

// Where an entry comes from, which settles what its path does.
enum class PathRule {
    DomainList,   // a path is a mistake: Rejection::PathInDomains
    UrlList,      // a path never matches: Rejection::PathInUrls; "a.com/" is a.com
    UrlListHost,  // the path is dropped and the host keyed (pathDropped)
};

struct EntryKey {
    Rejection rejection = Rejection::None;
    std::wstring text;         // the keyed text (a host name) when not rejected
    bool pathDropped = false;  // UrlListHost: the entry had a path
};

// `entry` is one entry without blanks around it.
EntryKey KeyEntry(const std::wstring& entry, PathRule rule);

// The module's key of a keyed text: CRC-32 of its thread-ANSI form, the low
// 8 bits of its length in characters.
void KeyOfText(const std::wstring& text, uint32_t& crc, uint8_t& length);

}  // namespace libtool
