// The library file urltype.ws as the tool reads and writes it: 16-byte text
// records without header or trailer, sorted as the module's search expects.
//
//   offset size content
//   0      8    CRC-32 of the URL, 8 uppercase hexadecimal digits
//   8      1    ' '                      (never read by the module)
//   9      2    the key's length byte, 2 decimal digits; lengths of 100 and more
//               keep their first two digits, the only ones the module compares
//   11     1    ' '                      (never read)
//   12     2    category id, 2 decimal digits (0 to 99)
//   14     2    "\r\n", so that the file also reads as lines (never read)
//
// Order: the CRC field read as hexadecimal, then the length field read as
// hexadecimal (for two decimal digits that is their decimal order).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace libformat {

constexpr size_t RECORD_SIZE = 16;
// The module maps the file in views of this size; its log calls each a "load".
constexpr uint32_t LOAD_WINDOW = 0x500000;

struct Record {
    char bytes[RECORD_SIZE];
};

// <0, 0, >0 as record a comes before, equals or comes after record b.
int CompareRecords(const char* a, const char* b);
// A single number with the same order as CompareRecords, for sorting many.
uint64_t SortKey(const char* record);

// The record of a URL key and a category id (0 to 99).
Record MakeRecord(uint32_t crc, uint8_t length, unsigned id);
// The module's search key, "%08X %02u" in a zero-filled record.
Record MakeSearchKey(uint32_t crc, uint8_t length);

// The record's 14 meaningful characters, control bytes shown as '.'.
std::string ShowRecord(const char* record);

// The key of a URL exactly as the module computes it, in the thread's code page.
void UrlKeyOf(const std::wstring& url, uint32_t& crc, uint8_t& length);

// The load passes the module counts for a file of this size.
inline uint32_t LoadCount(uint32_t fileSize) { return fileSize / LOAD_WINDOW + 1; }

}  // namespace libformat
