// wqurllib stats: what a library holds, per category: its keys and their
// share, as a table and, for a maintainer to open, as an HTML page with a bar
// chart drawn in inline SVG (nothing is fetched).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/shared/categorydictionary.h"

namespace libtool {

struct CategoryCount {
    unsigned id;
    std::wstring name;  // empty when the dictionary does not name the id
    uint64_t keys;
};

struct LibraryStats {
    uint64_t records = 0;
    uint64_t keys = 0;                      // distinct keys: what the module can find
    uint64_t repeats = 0;                   // records repeating the key before them
    std::vector<CategoryCount> categories;  // by id, only those with keys
};

// The page: a title, the totals, the chart (categories by their keys, most
// first) and the table. UTF-8.
std::string StatsPage(const std::wstring& libraryName, const LibraryStats& stats);

// Exit code: 0 after the table (and the page) was written, 1 when the library
// is faulty or the page cannot be written, 2 when it cannot be read. Names
// come from the dictionary, which may be empty.
int RunStats(const std::wstring& library, const tools::CategoryDictionary& dictionary,
             const std::wstring& htmlPage);

}  // namespace libtool
