// The lists a category library is imported from, read a line at a time: one
// entry a line, or a hosts file's "<address> <name>..." lines (0.0.0.0,
// 127.0.0.1, :: or ::1 first), in one file or mixed; '#' starts a comment at
// the start of a line or after a blank. Lines are UTF-8, or the ANSI code page
// when a line is not valid UTF-8.
#pragma once

#include <windows.h>

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "entrykey.h"

namespace libtool {

// One entry of a line (a line may hold several) or a line rejected whole.
struct ListEntry {
    uint32_t line;
    std::wstring text;  // as written, for messages
    EntryKey key;
};

// Reads the file, calling `onEntry` for every entry until it returns false;
// false when the file cannot be opened or read (then `error` says why).
bool ReadListFile(const std::wstring& path, PathRule pathRule,
                  const std::function<bool(const ListEntry&)>& onEntry, std::string& error);

// The entries of one line: its names after a hosts-file address, else the
// line's one entry; `rejectedWhole` when that entry holds blanks.
std::vector<std::wstring> LineEntries(const std::wstring& line, bool& rejectedWhole);

}  // namespace libtool
