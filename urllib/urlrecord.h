// The records every URL library shares: the key of a URL, the question put to
// the libraries, and the 8-byte record the driver receives.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "frame/appmgr.h"

// A URL's identity: CRC-32 of its thread-ANSI text and the low 8 bits of its
// character count. Ordered by CRC first, then length, both unsigned.
struct UrlKey {
    uint32_t crc = 0;
    uint8_t len = 0;

    friend bool operator<(const UrlKey& a, const UrlKey& b) {
        return a.crc != b.crc ? a.crc < b.crc : a.len < b.len;
    }
    friend bool operator==(const UrlKey& a, const UrlKey& b) {
        return a.crc == b.crc && a.len == b.len;
    }
};

// One URL with its category and action, as the driver's URL tables hold it.
// Layout shared with the driver: {length, category id, action, reserved, CRC}.
struct UrlRecord {
    uint8_t len;
    uint8_t id;
    uint8_t action;
    uint8_t reserved;
    uint32_t crc;  // little-endian

    UrlKey Key() const { return UrlKey{crc, len}; }
};
static_assert(sizeof(UrlRecord) == 8, "UrlRecord is an 8-byte driver record");
static_assert(offsetof(UrlRecord, id) == 1, "UrlRecord layout");
static_assert(offsetof(UrlRecord, action) == 2, "UrlRecord layout");
static_assert(offsetof(UrlRecord, crc) == 4, "UrlRecord layout");

// The question put to the libraries. The extra bytes are carried unchanged.
struct UrlQuery {
    std::wstring url;
    uint32_t crc = 0;
    uint8_t len = 0;
    uint8_t extra[16] = {};

    UrlKey Key() const { return UrlKey{crc, len}; }
};

// A query for `url` with its key computed as the driver computes it; the
// length keeps only the low 8 bits of the character count.
inline UrlQuery MakeUrlQuery(const std::wstring& url) {
    UrlQuery query;
    query.url = url;
    query.crc = GetUrlCrc(url);
    query.len = static_cast<uint8_t>(url.size());
    return query;
}
