/*
 * Builds, compares and shows the library's 16-byte records. Comparison, sort keys, search keys and
 * URL keys are passed on to shared helpers, while MakeRecord lays out the text itself.
 */
#include "libformat.h"

#include <stdio.h>
#include <string.h>

#include "tools/shared/libraryfile.h"
#include "urllib/librecord.h"
#include "urllib/urlrecord.h"

namespace libformat {

int CompareRecords(const char* a, const char* b) { return librecord::CompareRecords(a, b); }

uint64_t SortKey(const char* record) { return tools::RecordSortKey(record); }

Record MakeRecord(uint32_t crc, uint8_t length, unsigned id) {
    char lengthText[8];
    // Printed in full here, then cut by "%.2s" below: 7 becomes "07" and 105 becomes "10".
    snprintf(lengthText, sizeof(lengthText), "%02u", static_cast<unsigned>(length));
    char text[32];
    // Callers reject ids over 99; the modulo only keeps the record 16 bytes long.
    snprintf(text, sizeof(text), "%08X %.2s %02u\r\n", static_cast<unsigned>(crc), lengthText,
             id % 100);
    Record record;
    // The text is exactly 16 characters, so the copy leaves out the terminating zero.
    memcpy(record.bytes, text, RECORD_SIZE);
    return record;
}

Record MakeSearchKey(uint32_t crc, uint8_t length) {
    Record key;
    librecord::MakeSearchKey(crc, length, key.bytes);
    return key;
}


std::string ShowRecord(const char* record) {
    // Stops before the "\r\n" at offset 14.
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
