// The record of the category library file "config\urltype.ws", the one place
// its format is written down: 16-byte 8-bit text records, no header or trailer.
//
//   offset size content
//   0      8    CRC-32 of the URL (its key), 8 hexadecimal digits
//   8      1    separator, not read (the search key has a space here)
//   9      2    the key's length byte, 2 decimal digits
//   11     1    not read
//   12     2    category id, 2 decimal digits (so ids 0 to 99)
//   14     2    not read
//
// Records are sorted by the CRC field, then the length field, each read as a
// hexadecimal number; the search relies on that order.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

constexpr size_t LIB_RECORD_SIZE = 16;
constexpr size_t LIB_CRC_OFFSET = 0, LIB_CRC_WIDTH = 8;
constexpr size_t LIB_LEN_OFFSET = 9, LIB_LEN_WIDTH = 2;
constexpr size_t LIB_ID_OFFSET = 12, LIB_ID_WIDTH = 2;

namespace librecord {

inline bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A field read as an unsigned hexadecimal number: leading blanks skipped, an
// optional "0x", digits up to the first other character. Never reads past the
// field, so at most 8 digits and no overflow.
inline uint32_t ReadHexField(const char* field, size_t width) {
    size_t i = 0;
    while (i < width && IsBlank(field[i])) ++i;
    if (i + 1 < width && field[i] == '0' && (field[i + 1] == 'x' || field[i + 1] == 'X')) i += 2;
    uint32_t value = 0;
    for (; i < width; ++i) {
        const int digit = HexDigit(field[i]);
        if (digit < 0) break;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return value;
}

// A field read as a decimal number; no digit gives 0.
inline uint32_t ReadDecimalField(const char* field, size_t width) {
    size_t i = 0;
    while (i < width && IsBlank(field[i])) ++i;
    uint32_t value = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '9'; ++i)
        value = value * 10 + static_cast<uint32_t>(field[i] - '0');
    return value;
}

// <0, 0, >0 as record a comes before, equals or comes after record b. The
// length's two decimal digits are read as hexadecimal on purpose: for two
// decimal digits that is still their decimal order, and every library file is
// sorted so.
inline int CompareRecords(const char* a, const char* b) {
    const uint32_t crcA = ReadHexField(a + LIB_CRC_OFFSET, LIB_CRC_WIDTH);
    const uint32_t crcB = ReadHexField(b + LIB_CRC_OFFSET, LIB_CRC_WIDTH);
    if (crcA != crcB) return crcA < crcB ? -1 : 1;
    const uint32_t lenA = ReadHexField(a + LIB_LEN_OFFSET, LIB_LEN_WIDTH);
    const uint32_t lenB = ReadHexField(b + LIB_LEN_OFFSET, LIB_LEN_WIDTH);
    if (lenA != lenB) return lenA < lenB ? -1 : 1;
    return 0;
}

// The category id of a record; non-digits read as 0.
inline uint8_t CategoryId(const char* record) {
    return static_cast<uint8_t>(ReadDecimalField(record + LIB_ID_OFFSET, LIB_ID_WIDTH));
}

// The search key of a URL key: "%08X %02u" at the start of a zero-filled
// record. A length of 100 or more gives three digits, of which the comparison
// reads the first two.
inline void MakeSearchKey(uint32_t crc, uint8_t length, char key[LIB_RECORD_SIZE]) {
    char text[LIB_RECORD_SIZE + 1] = {};
    snprintf(text, sizeof(text), "%08X %02u", static_cast<unsigned>(crc),
             static_cast<unsigned>(length));
    memcpy(key, text, LIB_RECORD_SIZE);
}

}  // namespace librecord
