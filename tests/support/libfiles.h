// The library's files as tests write them: library files, category
// dictionaries, deletion lists and cache lines, each keyed as the driver keys
// a URL. Every URL named here is remembered, so that a key shows as its URL.
//
//   dir.WriteFile(L"config\\urltype.ws", LibFileBytes({{L"c.d.e", 7}}));
//   dir.WriteFile(L"config\\urlclass.xml", UrlClassXml({{7, L"News"}}));
//   EXPECT_EQ("c.d.e", ShowKey(MakeUrlQuery(L"c.d.e").Key()));
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "urllib/urlrecord.h"

namespace testsupport {

// One URL of a library file and its category (0 to 99).
struct LibEntry {
    std::wstring url;
    unsigned id;
};
// The bytes of a library file: 16-byte records "%08X %02u %02u  " sorted by
// CRC, then by length, as the library's search expects them.
std::string LibFileBytes(const std::vector<LibEntry>& entries);

// One category of a dictionary.
struct UrlType {
    unsigned id;
    std::wstring name;
};
// A category dictionary holding these categories, as UTF-8 XML.
std::string UrlClassXml(const std::vector<UrlType>& types);
// The same document around `typeElements` taken as they are, for tests of
// odd or faulty <type> elements.
std::string UrlClassDocument(const std::string& typeElements);
// The dictionary's <information> element, for documents built by hand.
extern const char kUrlClassInformation[];

// A deletion list naming these URLs, one "%08X %u\r\n" line each.
std::string DelListBytes(const std::vector<std::wstring>& urls);

// One cache file line as a save writes it:
// "%08X %02u %08X %I64d %02X %02u %s\r\n" (key, refcount, time, action, id, URL).
std::string CacheLine(uint32_t crc, unsigned len, uint32_t refcount, int64_t time,
                      unsigned action, unsigned id, const std::string& url);

// MakeUrlQuery, remembering the URL for ShowKey.
UrlQuery RememberUrl(const std::wstring& url);
// A key as the URL remembered for it (UTF-8), else as "%08X/%u".
std::string ShowKey(const UrlKey& key);

}  // namespace testsupport
