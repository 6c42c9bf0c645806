// A list entry turned into the text the module is asked about: what the
// driver sends for a request is the Host header as a browser writes it, so a
// host name is lower-cased, loses a trailing dot and takes its ASCII
// (punycode) form; a URL entry is that host followed by its path as written.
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
    NoHost,         // "/x", "."
    TooLong,        // a host name over 255 bytes
    NotAHostName,   // characters no host name holds, empty labels, a failed IDN conversion
    LocalName,      // "localhost" and the other names every hosts file maps to itself
    LineTooLong,
    Count
};
const char* RejectionText(Rejection reason);

struct EntryKey {
    Rejection rejection = Rejection::None;
    std::wstring text;  // the keyed text when not rejected
};

// `entry` is one entry without blanks around it; `allowPath` for URL lists.
EntryKey KeyEntry(const std::wstring& entry, bool allowPath);

// The module's key of a keyed text: CRC-32 of its thread-ANSI form, the low
// 8 bits of its length in characters.
void KeyOfText(const std::wstring& text, uint32_t& crc, uint8_t& length);

}  // namespace libtool
