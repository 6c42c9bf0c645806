// The records every URL library shares: the key of a URL and its CRC as the
// driver computes it, the question put to the libraries, and the 8-byte record
// the driver receives.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/ansitext.h"

namespace urlkey_detail {
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();
}  // namespace urlkey_detail

// CRC-32 (as zlib computes it) over raw bytes.
inline uint32_t Crc32(const unsigned char* bytes, size_t count) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i)
        crc = urlkey_detail::kCrcTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// The CRC half of a URL's key, computed the way the driver computes it: over
// the first n bytes of the thread-ANSI form, where n is the number of UTF-16
// units. For a text whose ANSI form is longer (GBK takes two bytes a character)
// the tail is deliberately left out; shorter forms are padded with zeros.
inline uint32_t GetUrlCrc(const std::wstring& url) {
    const size_t n = url.size();
    if (n == 0) return 0;
    std::vector<unsigned char> buffer(n + 1, 0);
    const std::string ansi = ToThreadAnsi(url);
    std::copy(ansi.begin(), ansi.begin() + static_cast<ptrdiff_t>(std::min(n, ansi.size())),
              buffer.begin());
    return Crc32(buffer.data(), n);
}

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
