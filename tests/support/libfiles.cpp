#include "support/libfiles.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>

#include "support/testsupport.h"

namespace testsupport {

namespace {

// Every URL a test named, by key.
std::map<UrlKey, std::wstring>& KnownUrls() {
    static std::map<UrlKey, std::wstring> urls;
    return urls;
}

}  // namespace

UrlQuery RememberUrl(const std::wstring& url) {
    UrlQuery query = MakeUrlQuery(url);
    KnownUrls()[query.Key()] = url;
    return query;
}

std::string ShowKey(const UrlKey& key) {
    auto known = KnownUrls().find(key);
    if (known != KnownUrls().end()) return ToUtf8(known->second);
    char shown[32];
    snprintf(shown, sizeof shown, "%08X/%u", static_cast<unsigned>(key.crc),
             static_cast<unsigned>(key.len));
    return shown;
}

std::string LibFileBytes(const std::vector<LibEntry>& entries) {
    struct Row {
        UrlKey key;
        unsigned id;
    };
    std::vector<Row> rows;
    for (const LibEntry& entry : entries) rows.push_back({RememberUrl(entry.url).Key(), entry.id});
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.key < b.key; });
    std::string bytes;
    for (const Row& row : rows) {
        char record[32];
        snprintf(record, sizeof record, "%08X %02u %02u  ", static_cast<unsigned>(row.key.crc),
                 static_cast<unsigned>(row.key.len), row.id);
        EXPECT_EQ(16u, strlen(record)) << "library record for length " << unsigned(row.key.len);
        bytes.append(record, 16);
    }
    return bytes;
}

const char kUrlClassInformation[] =
    "<information><vorunfiletype>urlclass</vorunfiletype><version>1.0</version>"
    "<date>2024-01-01</date><name>url class</name><copyright>test</copyright></information>";

std::string UrlClassDocument(const std::string& typeElements) {
    return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<root>") +
           kUrlClassInformation + "<types>" + typeElements + "</types></root>\r\n";
}

std::string UrlClassXml(const std::vector<UrlType>& types) {
    std::string elements;
    for (const UrlType& type : types)
        elements += "<type id=\"" + std::to_string(type.id) + "\" name=\"" + ToUtf8(type.name) +
                    "\"/>";
    return UrlClassDocument(elements);
}

std::string DelListBytes(const std::vector<std::wstring>& urls) {
    std::string bytes;
    for (const std::wstring& url : urls) {
        const UrlQuery query = RememberUrl(url);
        char line[32];
        snprintf(line, sizeof line, "%08X %u\r\n", static_cast<unsigned>(query.crc),
                 static_cast<unsigned>(query.len));
        bytes += line;
    }
    return bytes;
}

std::string CacheLine(uint32_t crc, unsigned len, uint32_t refcount, int64_t time,
                      unsigned action, unsigned id, const std::string& url) {
    char fields[96];
    _snprintf(fields, sizeof fields, "%08X %02u %08X %I64d %02X %02u ", crc, len, refcount,
              static_cast<long long>(time), action, id);
    return fields + url + "\r\n";
}

}  // namespace testsupport
