/*
 * Turns lists of host names into a sorted library of fixed-size records, one for each key.
 * RunImport loads the category order into a CategoryMap, resolves the sources to ListSource items,
 * reads them through a callback that keys the entries and feeds a RunSorter, then merges the
 * sorted entries through KeyGroups into a RecordWriter. Entries carry a category's rank and a
 * source's index instead of names, so neither vector may be reordered once reading starts. The
 * library is committed last, and a failure before that returns without a commit.
 */
#include "importer.h"

#include <windows.h>
#include <psapi.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include <shared/files.h>
#include <shared/text.h>

#include "entrykey.h"
#include "interruption.h"
#include "libformat.h"
#include "listfile.h"
#include "runsorter.h"
#include "tools/shared/categorydictionary.h"
#include "tools/shared/libraryfile.h"
#include "tools/shared/toolconsole.h"
#include "tools/shared/windowspath.h"

using tools::Ansi;

namespace libtool {

namespace {

// A source, mapping or dictionary that cannot be used gives EXIT_USAGE; sources that were found
// but make no library, an unknown category among them, give EXIT_FAULT.
constexpr int EXIT_OK = 0, EXIT_FAULT = 1, EXIT_USAGE = 2;
constexpr uint64_t MAX_MAPPING_BYTES = 1u << 20;
// The id field of a record is two decimal digits, so 99 is the highest id that fits.
constexpr unsigned MAX_RECORD_ID = 99;

// A category as the lists name it, with its id and its place in the order.
struct Category {
    std::wstring name;
    unsigned id;
    // Equals the category's index in the map's vector, which is why an entry's rank can be used
    // directly as a subscript into the categories.
    uint16_t rank;
    // What the import did with its entries.
    uint64_t read = 0, rejected = 0, kept = 0, duplicates = 0, lost = 0;
    bool listed = false;  // a list file of the sources names it, even an empty one
};

// Holds the categories in the order their source names them. A name occurs once, compared without
// regard to case: a mapping file that repeats one is refused, while a dictionary's later repeats
// are skipped.
class CategoryMap {
public:
    std::string rule;  // where the order comes from, for the summary

    // "<name> <id>" lines; the name may hold blanks.
    bool LoadMapping(const std::wstring& path, std::string& error) {
        std::string bytes;
        if (!standin::ReadWholeFile(path, &bytes, MAX_MAPPING_BYTES)) {
            error = "cannot read the mapping file " + Ansi(path);
            return false;
        }
        rule = "the mapping file's order";
        const std::wstring text = standin::DecodeUtf8OrAnsi(bytes);
        size_t lineNumber = 0;
        // The bound is inclusive, so the text after the last newline is handled as a line too. An
        // empty file gives one blank line, which is skipped, and the map stays empty without an
        // error.
        for (size_t start = 0; start <= text.size();) {
            size_t end = text.find(L'\n', start);
            if (end == std::wstring::npos) end = text.size();
            const std::wstring line = standin::Trim(text.substr(start, end - start));
            start = end + 1;
            // Counted before blank lines and '#' lines are skipped, so the number in an error is
            // the line's real place in the file.
            ++lineNumber;
            if (line.empty() || line[0] == L'#') continue;
            // Splitting at the last blank leaves the earlier ones to the name: "social networks
            // 12" gives the name "social networks" and the id 12. A line without a blank has no
            // name and is refused below.
            const size_t blank = line.find_last_of(L" \t");
            const std::wstring name =
                blank == std::wstring::npos ? L"" : standin::Trim(line.substr(0, blank));
            const std::wstring idText = blank == std::wstring::npos ? line : line.substr(blank + 1);
            wchar_t* rest = nullptr;
            const unsigned long id = wcstoul(idText.c_str(), &rest, 10);
            const std::string where = Ansi(path) + ":" + std::to_string(lineNumber) + ": ";
            // Three characters are let through, so an id such as 150 loads here; RunImport refuses
            // it later, and then only if a source uses that category.
            if (name.empty() || idText.empty() || *rest || idText.size() > 3) {
                error = where + "expected \"<category name> <id>\", got \"" + Ansi(line) + "\"";
                return false;
            }
            if (Find(name)) {
                error = where + "category \"" + Ansi(name) + "\" is mapped twice";
                return false;
            }
            Add(name, static_cast<unsigned>(id));
        }
        return true;
    }

    bool LoadDictionary(const std::wstring& path, std::string& error) {
        const tools::CategoryDictionary dictionary = tools::ReadCategoryDictionary(path);
        // The reader reports failure through the error text in its result, so this must be checked
        // before the types are used.
        if (!dictionary.error.empty()) {
            error = dictionary.error;
            return false;
        }
        rule = "the dictionary's order";
        for (const tools::CategoryName& type : dictionary.types)
            if (!Find(type.name)) Add(type.name, type.id);
        return true;
    }

    // Null when no category has the name (compared without regard to case).
    Category* Find(const std::wstring& name) {
        // Both sides are lower-cased on every call, a linear search that runs for names of
        // categories and folders but not for single entries. The pointer it returns goes stale
        // when Add grows the vector.
        const std::wstring lower = standin::Lower(name);
        for (Category& category : categories_)
            if (standin::Lower(category.name) == lower) return &category;
        return nullptr;
    }
    std::vector<Category>& All() { return categories_; }

private:
    void Add(const std::wstring& name, unsigned id) {
        // The size before the push is the index the new category gets, so the first has rank 0.
        // Categories are only ever appended, which keeps rank and index equal.
        categories_.push_back(Category{name, id, static_cast<uint16_t>(categories_.size())});
    }
    std::vector<Category> categories_;
};

// One file to read and the category its entries go to.
struct ListSource {
    std::wstring path;
    size_t category;  // index into the map
    // Selects the path rule when the file is read: false means a list of domains, where a path is
    // a mistake.
    bool urls;        // a "urls" file
};

bool IsDirectory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // A missing path gives false here and in IsFile, so a false answer from one does not imply the
    // other; Exists tells a missing path from one of the wrong kind.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}
bool IsFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::wstring> SubFolders(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    // A folder that cannot be listed gives the same empty result as one without subfolders.
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = found.cFileName;
        // The search also returns "." and "..", which would lead back to the folder itself and to
        // its parent.
        if (name != L"." && name != L".." && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    // Sorting makes the order of the list files, and with it their source indices, independent of
    // the order the file system returns.
    std::sort(names.begin(), names.end());
    return names;
}

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// "<category>=<list file>": the category, when the source has that form. A
// folder's path may hold a '=' too, so what reads as a path ("/x", "C:", "a\b")
// names no category; a category name may hold a '/' elsewhere.
bool SplitCategoryAndFile(const std::wstring& source, std::wstring& category,
                          std::wstring& file) {
    // The first '=' splits, so the file's path may hold more of them: "ads=lists\a=b.txt" gives
    // the category "ads" and the rest as the file. An '=' at the start leaves no category name and
    // is refused.
    const size_t equals = source.find(L'=');
    if (equals == std::wstring::npos || equals == 0) return false;
    category = source.substr(0, equals);
    // The category has already been written to the caller's variable at this point, so both
    // outputs count only when the function returns true.
    if (category[0] == L'/' || category.find_first_of(L"\\:") != std::wstring::npos) return false;
    file = tools::WindowsPath(source.substr(equals + 1));
    return true;
}

// The files of every source, each with its category; unknown categories are
// collected so that one run names them all.
bool CollectSources(const std::vector<std::wstring>& sources, CategoryMap& map,
                    std::vector<ListSource>& out, std::vector<std::string>& unknown,
                    std::string& error) {
    // Resolves a name to its index and marks the category as listed. An unknown name is added once
    // to the list and gives false, which skips the source without ending the collection.
    auto category = [&](const std::wstring& name, size_t& index) {
        Category* found = map.Find(name);
        if (!found) {
            const std::string shown = "\"" + Ansi(name) + "\"";
            if (std::find(unknown.begin(), unknown.end(), shown) == unknown.end())
                unknown.push_back(shown);
            return false;
        }
        found->listed = true;
        // The index is the distance from the start of the vector. It holds because nothing is
        // added to the map while sources are collected.
        index = static_cast<size_t>(found - map.All().data());
        return true;
    };
    for (const std::wstring& given : sources) {
        // Trailing backslashes are cut so that the paths joined below get a single separator. The
        // length limit of 3 keeps the one in "C:\", since "C:" alone means the current folder of
        // that drive.
        std::wstring source = tools::WindowsPath(given);
        while (source.size() > 3 && source.back() == L'\\') source.pop_back();
        std::wstring name, listFile;
        // An existing folder is taken as a folder even if its name holds a '='. The split works on
        // the text as given, because the part before the '=' is a category name and not a path to
        // convert.
        if (!IsDirectory(source) && SplitCategoryAndFile(given, name, listFile)) {
            if (!IsFile(listFile)) {
                error = Ansi(listFile) + ", the list file of category \"" + Ansi(name) + "\", " +
                        (IsDirectory(listFile) ? "is a folder" : "does not exist");
                return false;
            }
            size_t index = 0;
            if (category(name, index)) out.push_back({listFile, index, false});
            continue;
        }
        if (!IsDirectory(source)) {
            error = Exists(source) ? Ansi(source) + " is neither a folder of category folders nor "
                                                    "<category>=<list file>"
                                   : Ansi(source) + ": no such folder";
            return false;
        }
        for (const std::wstring& folder : SubFolders(source)) {
            const std::wstring domains = source + L"\\" + folder + L"\\domains";
            const std::wstring urls = source + L"\\" + folder + L"\\urls";
            // A folder without lists is no category (a tree may hold notes).
            if (!IsFile(domains) && !IsFile(urls)) continue;
            size_t index = 0;
            // Going on after an unknown folder lets the remaining ones be checked in the same run.
            if (!category(folder, index)) continue;
            if (IsFile(domains)) out.push_back({domains, index, false});
            if (IsFile(urls)) out.push_back({urls, index, true});
        }
    }
    // True does not mean that every category was found: the caller must also look at the unknown
    // names before it uses the sources.
    return true;
}

uint64_t TextHash(const std::wstring& text) {
    // Hashes one 16-bit unit per step instead of one byte, with the multiplication wrapping at 64
    // bits. Entries carry this hash in place of their text, and KeyGroups takes equal hashes as
    // the same host.
    uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    for (wchar_t c : text) {
        hash ^= static_cast<uint16_t>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// A line on stderr now and then on long runs, rewritten in place.
class Progress {
public:
    void Show(const char* what, uint64_t done, uint64_t total) {
        const ULONGLONG now = GetTickCount64();
        // At most one update every two seconds. As the clock starts at construction, a stage that
        // ends sooner shows nothing.
        if (now - last_ < 2000) return;
        last_ = now;
        // A total of 0 means that the number of entries is not known yet, as during reading.
        if (total)
            fprintf(stderr, "\rimport: %s %llu of %llu entries   ", what,
                    static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
        else
            fprintf(stderr, "\rimport: %s %llu entries   ", what,
                    static_cast<unsigned long long>(done));
        fflush(stderr);
        shown_ = true;
    }
    ~Progress() {
        // The progress line is rewritten with '\r' and has no newline, so this ends it before
        // other output follows.
        if (shown_) fprintf(stderr, "\n");
    }

private:
    ULONGLONG last_ = GetTickCount64();
    bool shown_ = false;
};

uint64_t PeakMemoryBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    // A failed query gives 0, so the summary then shows a peak of 0 MiB instead of failing an
    // import that is already written.
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return std::max<uint64_t>(counters.PeakWorkingSetSize, counters.PeakPagefileUsage);
}

// What the merge finds about the entries of one key.
class KeyGroups {
public:
    // Keeps references to both vectors, which must outlive this object. Take also changes the
    // per-category counts in the first one.
    KeyGroups(std::vector<Category>& categories, const std::vector<ListSource>& sources)
        : categories_(categories), sources_(sources) {}

    // Each lost entry counts once, either as a conflict (same host, another id) or as a collision
    // (another host with the same key), so these two add up to the categories' lost counts.
    uint64_t duplicates = 0, conflicts = 0, collisions = 0;

    // True when the entry is the first of its key, the one the library keeps.
    bool Take(const ImportEntry& entry) {
        // Works only if entries with equal keys arrive one after another, since a change of key
        // drops what was seen before. Whichever comes first is kept. The open_ flag is needed
        // because the initial key_ of 0 could equal a real first key.
        if (!open_ || entry.sortKey != key_) {
            open_ = true;
            key_ = entry.sortKey;
            seen_.clear();
            seen_.push_back(entry);
            return true;
        }
        const ImportEntry* sameText = nullptr;
        for (const ImportEntry& earlier : seen_) {
            if (earlier.textHash != entry.textHash) continue;
            if (!sameText) sameText = &earlier;
            // The id is compared and not the rank, so a host listed under two names that map to
            // one id is a duplicate and not a conflict.
            if (earlier.id == entry.id) {
                ++duplicates;
                ++categories_[entry.rank].duplicates;
                return false;
            }
        }
        // The message names the earlier entry with the same text if there is one, otherwise the
        // kept entry, which is the front of seen_.
        const ImportEntry& kept = sameText ? *sameText : seen_.front();
        const Category& winner = categories_[kept.rank];
        Category& loser = categories_[entry.rank];
        ++loser.lost;
        fprintf(stderr, "%s:%u: %s %s (%s:%u), which ranks first; left out of %s\n",
                Ansi(sources_[entry.source].path).c_str(), entry.line,
                sameText ? "also listed in" : "has the key of another host in",
                Ansi(winner.name).c_str(), Ansi(sources_[kept.source].path).c_str(), kept.line,
                Ansi(loser.name).c_str());
        if (sameText)
            ++conflicts;
        else
            ++collisions;
        if (seen_.size() < 64) seen_.push_back(entry);  // a key is never held by more texts
        return false;
    }

private:
    std::vector<Category>& categories_;
    const std::vector<ListSource>& sources_;
    bool open_ = false;
    uint64_t key_ = 0;
    // The kept entry comes first, followed by entries that lost. Take a host under id 5, then
    // twice under id 7: the first is kept, the second is a conflict and is stored here, and the
    // third matches it and counts as a duplicate, without a second message.
    std::vector<ImportEntry> seen_;
};

int Interrupted() {
    // Removes nothing itself: the files go when the locals of RunImport are destroyed on return.
    fprintf(stderr, "import: interrupted; no library written, its sort runs removed\n");
    return EXIT_FAULT;
}

}  // namespace

// Checks everything about categories and sources before it touches the output or earlier runs,
// then reads, merges, commits and prints the summary. Messages go to stderr; the summary goes to
// stdout and appears only after the commit.
int RunImport(const ImportOptions& options) {
    // First, so that it goes last: the runs and the partial output are gone
    // before a closing console may end the process.
    const InterruptionWatch interruption;
    CategoryMap map;
    std::string error;
    // A mapping file takes precedence: when one is given, the dictionary is not read.
    const bool loaded = !options.mapping.empty() ? map.LoadMapping(options.mapping, error)
                                                 : map.LoadDictionary(options.dictionary, error);
    if (!loaded) {
        fprintf(stderr, "%s\n", error.c_str());
        return EXIT_USAGE;
    }
    std::vector<ListSource> sources;
    std::vector<std::string> unknown;
    if (!CollectSources(options.sources, map, sources, unknown, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return EXIT_USAGE;
    }
    if (!unknown.empty()) {
        std::string names;
        for (const std::string& name : unknown) names += (names.empty() ? "" : ", ") + name;
        fprintf(stderr, "unknown categor%s %s: not in %s; no library written\n",
                unknown.size() == 1 ? "y" : "ies", names.c_str(),
                options.mapping.empty() ? "the dictionary" : "the mapping file");
        return EXIT_FAULT;
    }
    for (const ListSource& source : sources) {
        const Category& category = map.All()[source.category];
        // MakeRecord takes the id modulo 100, so id 105 would be written as category 05. Only
        // categories with a list file are checked, so higher ids elsewhere in the map do no harm.
        if (category.id > MAX_RECORD_ID) {
            fprintf(stderr,
                    "category \"%s\" has id %u; a library record holds ids 0 to 99; no "
                    "library written\n",
                    Ansi(category.name).c_str(), category.id);
            return EXIT_FAULT;
        }
    }
    // An entry stores its source index in 16 bits, which this limit keeps from wrapping.
    if (sources.empty() || sources.size() > 0xFFFF) {
        fprintf(stderr, "%s; no library written\n",
                sources.empty() ? "no list files in the sources" : "more than 65535 list files");
        return EXIT_FAULT;
    }

    // Must come before the sorter is created, so that the runs of this import cannot be among
    // those removed. The refusals above return earlier and leave old runs in place.
    if (const size_t stale = RemoveStaleRuns(options.output))
        fprintf(stderr, "import: removed %zu file%s an interrupted import of %s left\n", stale,
                stale == 1 ? "" : "s", Ansi(options.output).c_str());

    std::vector<Category>& categories = map.All();
    RunSorter sorter(options.output, options.memoryBytes);
    uint64_t read = 0, rejected = 0, pathsDropped = 0;
    uint64_t rejections[static_cast<size_t>(Rejection::Count)] = {};
    bool sortFailed = false;
    {
        Progress progress;
        for (size_t s = 0; s < sources.size() && !sortFailed && !interruption.Requested(); ++s) {
            const ListSource& source = sources[s];
            Category& category = categories[source.category];
            const PathRule rule = !source.urls           ? PathRule::DomainList
                                  : options.urlPathsByHost ? PathRule::UrlListHost
                                                           : PathRule::UrlList;
            const bool ok = ReadListFile(
                source.path, rule,
                [&](const ListEntry& entry) {
                    // Returning false ends the reading of this file; the conditions of the outer
                    // loop then keep the next one from being opened.
                    if (interruption.Requested()) return false;
                    ++read;
                    ++category.read;
                    progress.Show("read", read, 0);
                    if (entry.key.rejection != Rejection::None) {
                        ++rejected;
                        ++category.rejected;
                        ++rejections[static_cast<size_t>(entry.key.rejection)];
                        fprintf(stderr, "%s:%u: \"%s\": %s%s; left out\n",
                                Ansi(source.path).c_str(), entry.line, Ansi(entry.text).c_str(),
                                RejectionText(entry.key.rejection),
                                entry.key.rejection == Rejection::PathInUrls
                                    ? " (--url-paths host keys its host)"
                                    : "");
                        // A rejected entry is reported and counted, and reading goes on with the
                        // next one.
                        return true;
                    }
                    if (entry.key.pathDropped) ++pathsDropped;
                    ImportEntry kept{};
                    KeyOfText(entry.key.text, kept.crc, kept.length);
                    // The sort key comes from a finished record, so it reflects what the file can
                    // hold: hosts with equal CRCs and lengths of 10 and 105 both get the length
                    // digits "10" and share a key.
                    const libformat::Record record =
                        libformat::MakeRecord(kept.crc, kept.length, category.id);
                    kept.sortKey = tools::RecordSortKey(record.bytes);
                    kept.textHash = TextHash(entry.key.text);
                    kept.line = entry.line;
                    kept.source = static_cast<uint16_t>(s);
                    kept.rank = category.rank;
                    // Fits in 8 bits because ids above 99 were refused before reading began.
                    kept.id = static_cast<uint8_t>(category.id);
                    if (!sortFailed && !sorter.Add(kept)) sortFailed = true;
                    return !sortFailed;
                },
                error);
            if (!ok) {
                fprintf(stderr, "%s; no library written\n", error.c_str());
                return EXIT_USAGE;
            }
        }
    }
    // Checked ahead of the sorter's failure, so a stopped import is reported as interrupted.
    if (interruption.Requested()) return Interrupted();
    if (sortFailed) {
        fprintf(stderr, "%s; no library written\n", sorter.Error().c_str());
        return EXIT_FAULT;
    }

    tools::RecordWriter writer(options.output);
    if (!writer.IsOpen()) {
        fprintf(stderr, "cannot create %s (error %lu); no library written\n",
                Ansi(options.output).c_str(), GetLastError());
        return EXIT_FAULT;
    }
    KeyGroups groups(categories, sources);
    // A first key may itself be 0, the starting value of previous, so the order check applies only
    // once a record has been written.
    uint64_t merged = 0, previous = 0;
    bool outOfOrder = false, tooMany = false, writeFailed = false;
    {
        Progress progress;
        sorter.Merge([&](const ImportEntry& entry) {
            // Counts every entry the merge hands over, including those Take turns away, to match
            // the total from the sorter.
            progress.Show("merged", ++merged, sorter.Count());
            if (!groups.Take(entry)) return true;
            // The check before the rename: the merge must give ascending keys.
            if (writer.Count() > 0 && entry.sortKey <= previous) outOfOrder = true;
            // Equal keys count as out of order too, because Take lets one entry through for each
            // key. Entries it turned away do not reach this line.
            previous = entry.sortKey;
            if (writer.Count() >= tools::MAX_LIBRARY_RECORDS) tooMany = true;
            ++categories[entry.rank].kept;
            // Rebuilt from the same CRC and length as during reading, so the record agrees with
            // the key it was sorted by. The id has no part in that key's order.
            const libformat::Record record =
                libformat::MakeRecord(entry.crc, entry.length, entry.id);
            writeFailed = !writer.Add(record.bytes);
            return !outOfOrder && !tooMany && !writeFailed && !interruption.Requested();
        });
    }
    // The last look at the request: a Ctrl-C that arrives after this no longer stops the commit.
    if (interruption.Requested()) return Interrupted();
    if (!sorter.Error().empty() || outOfOrder || tooMany || writeFailed) {
        fprintf(stderr, "%s; no library written\n",
                !sorter.Error().empty() ? sorter.Error().c_str()
                : outOfOrder ? "the merged records are out of order (a fault of the tool)"
                : tooMany    ? "more than 268435455 records, the most a library file holds"
                             : "cannot write the library (is the disk full?)");
        return EXIT_FAULT;
    }
    if (writer.Count() == 0) {
        fprintf(stderr,
                "no entry kept; the module cannot map an empty library; no library written\n");
        return EXIT_FAULT;
    }
    const uint64_t kept = writer.Count();
    if (!writer.Commit()) {
        fprintf(stderr, "cannot write %s (error %lu); no library written\n",
                Ansi(options.output).c_str(), GetLastError());
        return EXIT_FAULT;
    }

    printf("entries read: %llu from %zu files\n", static_cast<unsigned long long>(read),
           sources.size());
    printf("kept: %llu\n", static_cast<unsigned long long>(kept));
    printf("rejected: %llu\n", static_cast<unsigned long long>(rejected));
    // Starts at 1 to pass over Rejection::None, which is not a reason.
    for (size_t r = 1; r < static_cast<size_t>(Rejection::Count); ++r)
        if (rejections[r])
            printf("  %s: %llu\n", RejectionText(static_cast<Rejection>(r)),
                   static_cast<unsigned long long>(rejections[r]));
    if (options.urlPathsByHost)
        printf("url entries keyed by their host alone (--url-paths host): %llu\n",
               static_cast<unsigned long long>(pathsDropped));
    printf("duplicates: %llu\n", static_cast<unsigned long long>(groups.duplicates));
    printf("conflicts: %llu (a host in two categories stays in the one first in %s)\n",
           static_cast<unsigned long long>(groups.conflicts), map.rule.c_str());
    printf("key collisions: %llu\n", static_cast<unsigned long long>(groups.collisions));
    // The last column holds everything Take counted as lost, key collisions included. Categories
    // with no list file get no row, while one with an empty list shows zeros.
    printf("per category: id read kept rejected duplicates lost-to-conflicts\n");
    for (const Category& category : categories)
        if (category.listed)
            printf("  %s: %u %llu %llu %llu %llu %llu\n", Ansi(category.name).c_str(), category.id,
                   static_cast<unsigned long long>(category.read),
                   static_cast<unsigned long long>(category.kept),
                   static_cast<unsigned long long>(category.rejected),
                   static_cast<unsigned long long>(category.duplicates),
                   static_cast<unsigned long long>(category.lost));
    // The record limit makes the cast fit: 268435455 records of 16 bytes are 4294967280 bytes,
    // just under 2^32, and one more would wrap to 0.
    const uint32_t size = static_cast<uint32_t>(kept * LIB_RECORD_SIZE);
    // The count is the size divided by the window, plus one, so 327679 records take 1 load and
    // 327680, exactly 0x500000 bytes, take 2.
    const uint32_t loads = libformat::LoadCount(size);
    // One is added to Runs(), so a count of 0 prints as "1 run" and a count of 1 as "2 runs".
    printf("wrote %s: %llu record%s, %u bytes, %u load%s, sorted in %zu run%s\n",
           Ansi(options.output).c_str(), static_cast<unsigned long long>(kept),
           kept == 1 ? "" : "s", size, loads, loads == 1 ? "" : "s", sorter.Runs() + 1,
           sorter.Runs() ? "s" : "");
    printf("memory: peak %llu MiB, budget %llu MiB\n",
           static_cast<unsigned long long>(PeakMemoryBytes() >> 20),
           static_cast<unsigned long long>(options.memoryBytes >> 20));
    return EXIT_OK;
}

}  // namespace libtool
