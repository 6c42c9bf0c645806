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
    // --url-paths host: a "urls" entry with a path is keyed by its host
    // (the module looks up no path); otherwise it is rejected.
    bool urlPathsByHost = false;
};

// Exit code: 0 when the library was written, 1 when the lists make no
// library or the import was interrupted (nothing is written, its sort runs
// are removed), 2 when a source or mapping cannot be read. Sources are paths
// as given on the command line.
int RunImport(const ImportOptions& options);

}  // namespace libtool
