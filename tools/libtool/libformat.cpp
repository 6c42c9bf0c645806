#include "libformat.h"

#include <stdio.h>
#include <string.h>

#include "frame/appmgr.h"
#include "urllib/urlrecord.h"

namespace libformat {

namespace {

constexpr size_t CRC_OFFSET = 0, CRC_WIDTH = 8;
constexpr size_t LEN_OFFSET = 9, LEN_WIDTH = 2;
constexpr size_t ID_OFFSET = 12, ID_WIDTH = 2;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool AllDecimal(const char* field, size_t width) {
    for (size_t i = 0; i < width; ++i)
        if (field[i] < '0' || field[i] > '9') return false;
    return true;
}

}  // namespace

uint32_t ReadHexField(const char* field, size_t width) {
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

uint32_t ReadDecimalField(const char* field, size_t width) {
    size_t i = 0;
    while (i < width && IsBlank(field[i])) ++i;
    uint32_t value = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '9'; ++i)
        value = value * 10 + static_cast<uint32_t>(field[i] - '0');
    return value;
}

int CompareRecords(const char* a, const char* b) {
    const uint64_t keyA = SortKey(a);
    const uint64_t keyB = SortKey(b);
    return keyA < keyB ? -1 : keyA > keyB ? 1 : 0;
}

uint64_t SortKey(const char* record) {
    // Two hexadecimal digits fit in 8 bits.
    return static_cast<uint64_t>(ReadHexField(record + CRC_OFFSET, CRC_WIDTH)) << 8 |
           ReadHexField(record + LEN_OFFSET, LEN_WIDTH);
}

Record MakeRecord(uint32_t crc, uint8_t length, unsigned id) {
    char lengthText[8];
    snprintf(lengthText, sizeof(lengthText), "%02u", static_cast<unsigned>(length));
    char text[32];
    // Callers reject ids over 99; the modulo only keeps the record 16 bytes long.
    snprintf(text, sizeof(text), "%08X %.2s %02u\r\n", static_cast<unsigned>(crc), lengthText,
             id % 100);
    Record record;
    memcpy(record.bytes, text, RECORD_SIZE);
    return record;
}

Record MakeSearchKey(uint32_t crc, uint8_t length) {
    char text[RECORD_SIZE + 1] = {};
    snprintf(text, sizeof(text), "%08X %02u", static_cast<unsigned>(crc),
             static_cast<unsigned>(length));
    Record key;
    memcpy(key.bytes, text, RECORD_SIZE);
    return key;
}

std::string RecordProblem(const char* record) {
    for (size_t i = CRC_OFFSET; i < CRC_OFFSET + CRC_WIDTH; ++i)
        if (HexDigit(record[i]) < 0) return "CRC field is not 8 hexadecimal digits";
    if (!AllDecimal(record + LEN_OFFSET, LEN_WIDTH)) return "length field is not 2 decimal digits";
    if (!AllDecimal(record + ID_OFFSET, ID_WIDTH))
        return "category id is not 2 decimal digits (the module reads it as " +
               std::to_string(ReadDecimalField(record + ID_OFFSET, ID_WIDTH)) + ")";
    return "";
}

std::string ShowRecord(const char* record) {
    std::string shown(record, 14);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '.';
    return shown;
}

void UrlKeyOf(const std::wstring& url, uint32_t& crc, uint8_t& length) {
    const UrlQuery query = MakeUrlQuery(url);
    crc = query.crc;
    length = query.len;
}

}  // namespace libformat
