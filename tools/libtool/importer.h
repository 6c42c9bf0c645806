// wqurllib import: a category library from the lists maintainers keep, either
// a tree with one folder per category holding "domains" and "urls" files, or
// hosts files and plain domain lists each given with its category. Category
// names map to ids through the dictionary urlclass.xml or a mapping file, and
// the order of either settles a host listed in two categories: the category
// named first keeps it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace libtool {

struct ImportOptions {
    std::vector<std::wstring> sources;  // folders, or "<category>=<file>"
    std::wstring output;
    std::wstring dictionary;  // --classes
    std::wstring mapping;     // --map
    uint64_t memoryBytes = 1024ull << 20;
};

// Exit code: 0 when the library was written, 1 when the lists make no
// library (nothing is written), 2 when a source or mapping cannot be read.
int RunImport(const ImportOptions& options);

}  // namespace libtool
