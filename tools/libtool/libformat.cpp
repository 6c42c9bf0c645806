#include "libformat.h"

#include <stdio.h>
#include <string.h>

#include "urllib/librecord.h"
#include "urllib/urlrecord.h"

namespace libformat {

using librecord::HexDigit;
using librecord::ReadDecimalField;
using librecord::ReadHexField;

constexpr size_t CRC_OFFSET = LIB_CRC_OFFSET, CRC_WIDTH = LIB_CRC_WIDTH;
constexpr size_t LEN_OFFSET = LIB_LEN_OFFSET, LEN_WIDTH = LIB_LEN_WIDTH;
constexpr size_t ID_OFFSET = LIB_ID_OFFSET, ID_WIDTH = LIB_ID_WIDTH;

namespace {

bool AllDecimal(const char* field, size_t width) {
    for (size_t i = 0; i < width; ++i)
        if (field[i] < '0' || field[i] > '9') return false;
    return true;
}

}  // namespace

int CompareRecords(const char* a, const char* b) { return librecord::CompareRecords(a, b); }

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
    Record key;
    librecord::MakeSearchKey(crc, length, key.bytes);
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
