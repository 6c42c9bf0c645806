// wqurllib: builds, imports, checks, compares and searches the category
// library file urltype.ws. `wqurllib --help` and `wqurllib <command> --help`
// describe every command.
//
// Outputs are written under a temporary name, flushed and renamed into place.
// Paths given Unix-style (/work/...) are taken through Wine's Z: drive. Exit
// code 0 on success (check: the library is sound; find: found), 1 on failure
// (check: a fault; find: not found), 2 for a bad command line or an unreadable
// file.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <shared/files.h>
#include <shared/text.h>

#include "entrykey.h"
#include "libformat.h"
#include "importer.h"
#include "libstats.h"
#include "tools/shared/categorydictionary.h"
#include "tools/shared/librarydiff.h"
#include "tools/shared/libraryfile.h"
#include "tools/shared/replacingfile.h"
#include "tools/shared/toolconsole.h"
#include "tools/shared/windowspath.h"
#include "urllib/librecord.h"

using libformat::Record;
using libformat::RECORD_SIZE;
using tools::Ansi;
using tools::WindowsPath;

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAULT = 1;
constexpr int EXIT_USAGE = 2;

using tools::MAX_LIBRARY_BYTES;

// A list file is read whole; one of a gigabyte is not a list.
constexpr uint64_t MAX_LIST_BYTES = (1u << 30) - 1;

using LibraryWriter = tools::RecordWriter;

// Random access to a library file's records, without mapping it.
class LibraryReader {
public:
    // Sharing for reading only keeps others from opening the file for writing while this reader
    // holds it, so the size taken here stays true. If the size cannot be read it stays 0, and the
    // file is treated as one without records.
    explicit LibraryReader(const std::wstring& path) {
        file_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        LARGE_INTEGER size{};
        if (file_ != INVALID_HANDLE_VALUE && GetFileSizeEx(file_, &size))
            size_ = static_cast<uint64_t>(size.QuadPart);
    }
    ~LibraryReader() {
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    }
    // Not copyable: two readers with one handle would both close it.
    LibraryReader(const LibraryReader&) = delete;
    LibraryReader& operator=(const LibraryReader&) = delete;

    bool IsOpen() const { return file_ != INVALID_HANDLE_VALUE; }
    uint64_t Size() const { return size_; }

    // The offset travels with the call in the OVERLAPPED, split into two 32-bit halves, so no
    // separate seek is needed and the calls may come in any order. A short read counts as a
    // failure, so callers keep the range within Size().
    bool ReadAt(uint64_t offset, void* out, DWORD bytes) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD read = 0;
        return ::ReadFile(file_, out, bytes, &read, &at) && read == bytes;
    }

private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
    uint64_t size_ = 0;
};

// ---- build --------------------------------------------------------------------

struct ListEntry {
    // As the list spells it, for the messages and for telling a repeated host from two hosts that
    // share a key.
    std::wstring host;
    unsigned id;
    size_t line;
    Record record;
    // Derived from `record` once, so that sorting and the search for duplicates compare plain
    // integers.
    uint64_t sortKey;
};

// Splits at runs of white space and never returns an empty word. The '\r' of a CRLF line end is
// white space too, so it does not stick to the category id.
std::vector<std::wstring> SplitWords(const std::wstring& line) {
    std::vector<std::wstring> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && iswspace(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !iswspace(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Parses the list; every rejected line is reported. False when any was.
bool ParseList(const std::wstring& text, std::vector<ListEntry>& entries) {
    bool ok = true;
    size_t lineNumber = 0;
    size_t start = 0;
    // The loop also runs with `start` at the very end: text ending in a newline then yields one
    // more empty line, which is skipped as blank. Without a final newline `end` becomes the size
    // and `start` the size plus one, which ends the loop.
    while (start <= text.size()) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        const std::wstring line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        const std::vector<std::wstring> words = SplitWords(line);
        // A '#' makes a comment only as the first character of the first word. In "a.com 5 # news"
        // it does not: the line has four words and is rejected below.
        if (words.empty() || words[0][0] == L'#') continue;
        if (words.size() != 2) {
            fprintf(stderr, "line %zu: expected \"<host> <category id>\", got \"%s\"\n", lineNumber,
                    Ansi(line).c_str());
            ok = false;
            // Parsing goes on after a bad line, so that one run reports all of them; `ok`
            // remembers that nothing may be written.
            continue;
        }
        const std::wstring& idText = words[1];
        // Nine digits reach at most 999999999, which fits in 32 bits, so the conversion below
        // cannot overflow. The word is not empty, because SplitWords returns no empty words.
        const bool digits = idText.size() <= 9 &&
                            std::all_of(idText.begin(), idText.end(),
                                        [](wchar_t c) { return c >= L'0' && c <= L'9'; });
        if (!digits) {
            fprintf(stderr, "line %zu: category id \"%s\" of %s is not a number\n", lineNumber,
                    Ansi(idText).c_str(), Ansi(words[0]).c_str());
            ok = false;
            continue;
        }
        const unsigned id = static_cast<unsigned>(wcstoul(idText.c_str(), nullptr, 10));
        if (id > 99) {
            fprintf(stderr,
                    "line %zu: category id %u of %s is out of range: a library record holds "
                    "two digits, 0 to 99\n",
                    lineNumber, id, Ansi(words[0]).c_str());
            ok = false;
            continue;
        }
        // The host goes into the key as the list spells it, without the KeyEntry step that CmdFind
        // applies to what is typed.
        ListEntry entry{words[0], id, lineNumber, {}, 0};
        uint32_t crc = 0;
        uint8_t length = 0;
        libformat::UrlKeyOf(entry.host, crc, length);
        entry.record = libformat::MakeRecord(crc, length, id);
        entry.sortKey = libformat::SortKey(entry.record.bytes);
        entries.push_back(entry);
    }
    return ok;
}

// Reading, parsing, the size limit and sorting all come before the output is opened, so a rejected
// line or a list that is too long leaves an existing library as it was.
int CmdBuild(const std::wstring& listPath, const std::wstring& outPath) {
    std::string bytes;
    if (!standin::ReadWholeFile(listPath, &bytes, MAX_LIST_BYTES)) {
        fprintf(stderr, "cannot read %s (error %lu)\n", Ansi(listPath).c_str(), GetLastError());
        return EXIT_USAGE;
    }
    std::vector<ListEntry> entries;
    if (!ParseList(standin::DecodeUtf8OrAnsi(bytes), entries)) {
        fprintf(stderr, "no library written\n");
        return EXIT_FAULT;
    }
    // This bound also lets the byte count be held in 32 bits for the summary at the end.
    if (entries.size() * RECORD_SIZE > MAX_LIBRARY_BYTES) {
        fprintf(stderr, "%zu hosts make a library of 4 GiB or more; no library written\n",
                entries.size());
        return EXIT_FAULT;
    }
    // Stable, so that of equal keys the first of the list comes first.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ListEntry& a, const ListEntry& b) { return a.sortKey < b.sortKey; });

    LibraryWriter writer(outPath);
    if (!writer.IsOpen()) {
        fprintf(stderr, "cannot create %s (error %lu)\n", Ansi(outPath).c_str(), GetLastError());
        return EXIT_FAULT;
    }
    size_t written = 0;
    size_t dropped = 0;
    // Points into `entries`, which must not be changed during the loop. It stays on the first host
    // of a run of equal keys, so with three equal keys the second and the third are both reported
    // against the first.
    const ListEntry* kept = nullptr;
    for (const ListEntry& entry : entries) {
        if (kept && kept->sortKey == entry.sortKey) {
            // The module would only ever find the first of them.
            ++dropped;
            // The ids play no part here: a host listed twice with different categories keeps the
            // category of its earlier line.
            if (kept->host == entry.host)
                fprintf(stderr, "line %zu: duplicate of line %zu (%s), dropped\n", entry.line,
                        kept->line, Ansi(entry.host).c_str());
            else
                fprintf(stderr, "line %zu: %s has the same key (%.11s) as %s of line %zu, dropped\n",
                        entry.line, Ansi(entry.host).c_str(), entry.record.bytes,
                        Ansi(kept->host).c_str(), kept->line);
            continue;
        }
        kept = &entry;
        // Leaving the loop early makes `written` + `dropped` fall short of the number of entries,
        // which the test below takes as a failed write.
        if (!writer.Add(entry.record.bytes)) break;
        ++written;
    }
    // The left side guards Commit: a library that lacks records is not put in place.
    if (written + dropped != entries.size() || !writer.Commit()) {
        fprintf(stderr, "cannot write %s (error %lu)\n", Ansi(outPath).c_str(), GetLastError());
        return EXIT_FAULT;
    }
    const uint32_t size = static_cast<uint32_t>(written * RECORD_SIZE);
    const uint32_t loads = libformat::LoadCount(size);
    printf("wrote %s: %zu record%s, %u bytes, %u load%s, %zu duplicates dropped\n",
           Ansi(outPath).c_str(), written, written == 1 ? "" : "s", size, loads,
           loads == 1 ? "" : "s", dropped);
    if (written == 0)
        printf("warning: the library is empty; the module cannot map it and finds nothing\n");
    return EXIT_OK;
}

// ---- check --------------------------------------------------------------------

int CmdCheck(const std::wstring& path) {
    // Reads the whole file block by block and counts each kind of problem, but keeps the position
    // and text of only the first of a kind, so the report stays short however many records are
    // affected. A file that cannot be read ends with code 2, before any result is printed.
    LibraryReader reader(path);
    if (!reader.IsOpen()) {
        fprintf(stderr, "cannot open %s (error %lu)\n", Ansi(path).c_str(), GetLastError());
        return EXIT_USAGE;
    }
    const uint64_t size = reader.Size();
    // Only whole records are examined; leftover bytes at the end are counted in `trailing` and
    // reported as a fault of their own.
    const uint64_t records = size / RECORD_SIZE;
    const unsigned trailing = static_cast<unsigned>(size % RECORD_SIZE);

    uint64_t outOfOrder = 0, bad = 0, duplicates = 0;
    uint64_t firstOutOfOrder = 0, firstBad = 0, firstDuplicate = 0;
    std::string badText, orderText, duplicateText;
    // Lives outside the block loop, so the first record of a block is compared with the last one
    // of the block before.
    Record previous{};
    std::vector<char> chunk(RECORD_SIZE * 65536);
    for (uint64_t done = 0; done < records;) {
        // The last block may be shorter. Asking for a full one there would make ReadAt fail, since
        // it treats a short read as an error.
        const uint64_t count = std::min<uint64_t>(records - done, 65536);
        if (!reader.ReadAt(done * RECORD_SIZE, chunk.data(),
                           static_cast<DWORD>(count * RECORD_SIZE))) {
            fprintf(stderr, "cannot read %s at offset %llu (error %lu)\n", Ansi(path).c_str(),
                    static_cast<unsigned long long>(done * RECORD_SIZE), GetLastError());
            return EXIT_USAGE;
        }
        for (uint64_t k = 0; k < count; ++k) {
            const uint64_t index = done + k;
            const char* record = chunk.data() + k * RECORD_SIZE;
            const std::string problem = tools::RecordProblem(record);
            // The increment counts the record and, through the old value, picks out the first. It
            // runs only when there is a problem, because && stops at an empty one. The two
            // counters below use the same form.
            if (!problem.empty() && bad++ == 0) {
                firstBad = index;
                badText = problem + ": \"" + libformat::ShowRecord(record) + "\"";
            }
            if (index > 0) {
                // Each record is compared with its direct predecessor, so this counts the steps
                // downwards, not the records that are misplaced: in the order 1, 5, 3, 4 only the
                // 3 is counted. The first record has no predecessor and is left out.
                const int order = libformat::CompareRecords(previous.bytes, record);
                if (order > 0 && outOfOrder++ == 0) {
                    firstOutOfOrder = index;
                    orderText = "\"" + libformat::ShowRecord(previous.bytes) + "\" before \"" +
                                libformat::ShowRecord(record) + "\"";
                }
                if (order == 0 && duplicates++ == 0) {
                    firstDuplicate = index;
                    duplicateText = "\"" + libformat::ShowRecord(record) + "\"";
                }
            }
            // Taken over even from a malformed or misplaced record, so the next comparison is
            // again with the direct neighbour.
            memcpy(previous.bytes, record, RECORD_SIZE);
        }
        done += count;
    }

    bool faulty = false;
    printf("file: %s\n", Ansi(path).c_str());
    printf("size: %llu bytes, %llu records, %u trailing bytes\n",
           static_cast<unsigned long long>(size), static_cast<unsigned long long>(records),
           trailing);
    // The size is narrowed to 32 bits only in the other branch, where it is known to fit.
    if (size > MAX_LIBRARY_BYTES) {
        printf("FAULT: 4 GiB or more; the module holds the size in 32 bits\n");
        faulty = true;
    } else {
        printf("loads: %u of %u bytes\n", libformat::LoadCount(static_cast<uint32_t>(size)),
               libformat::LOAD_WINDOW);
    }
    // The faults are tested one after another and do not exclude each other, so one file can show
    // several.
    if (records == 0) {
        printf("FAULT: no records; the module cannot map the file and finds nothing\n");
        faulty = true;
    }
    if (trailing) {
        printf("FAULT: the size is not a multiple of %zu; the last %u bytes are ignored\n",
               RECORD_SIZE, trailing);
        faulty = true;
    }
    if (outOfOrder) {
        printf("FAULT: NOT SORTED: %llu records come before their predecessor, the first is "
               "record %llu (offset %llu): %s; the module's binary search misses such keys\n",
               static_cast<unsigned long long>(outOfOrder),
               static_cast<unsigned long long>(firstOutOfOrder),
               static_cast<unsigned long long>(firstOutOfOrder * RECORD_SIZE), orderText.c_str());
        faulty = true;
    } else {
        printf("order: sorted\n");
    }
    if (bad) {
        printf("FAULT: %llu malformed records, the first is record %llu (offset %llu): %s\n",
               static_cast<unsigned long long>(bad), static_cast<unsigned long long>(firstBad),
               static_cast<unsigned long long>(firstBad * RECORD_SIZE), badText.c_str());
        faulty = true;
    }
    // Repeated keys are a warning: they leave `faulty` alone, so a library whose only finding is
    // repeats still ends in OK and exit code 0.
    if (duplicates) {
        printf("warning: %llu records repeat the key before them, the first is record %llu: %s; "
               "the module finds only the first of equal keys\n",
               static_cast<unsigned long long>(duplicates),
               static_cast<unsigned long long>(firstDuplicate), duplicateText.c_str());
    }
    printf("result: %s\n", faulty ? "FAULTY" : "OK");
    return faulty ? EXIT_FAULT : EXIT_OK;
}

// ---- find ---------------------------------------------------------------------

// The module's search: every load window in file order, a binary search in
// each; the pass number (from 1) of the first that holds the key, or 0.
uint32_t SearchLibrary(LibraryReader& reader, const Record& key, Record& found) {
    // Capped so that the conversion to 32 bits for LoadCount loses nothing; records beyond the cap
    // are not searched.
    const uint64_t size = std::min<uint64_t>(reader.Size(), MAX_LIBRARY_BYTES);
    const uint32_t count = libformat::LoadCount(static_cast<uint32_t>(size));
    for (uint32_t pass = 0; pass < count; ++pass) {
        const uint64_t offset = static_cast<uint64_t>(pass) * libformat::LOAD_WINDOW;
        // Also keeps `size - offset` below from wrapping around, both being unsigned.
        if (offset >= size) break;
        const uint64_t bytes = std::min<uint64_t>(libformat::LOAD_WINDOW, size - offset);
        uint64_t first = 0;
        // The division rounds down, so an incomplete record at the end is never probed.
        uint64_t n = bytes / RECORD_SIZE;
        const uint64_t records = n;
        Record probe;
        // Finds the first record not below the key. Records before `first` are below it, and those
        // from `first + n` on are not. With 5 records and the key at index 3: index 2 is below, so
        // first = 3 and n = 2; index 4 is not, so n = 1; index 3 is not, so n = 0, and `first`
        // stays at 3. Of equal keys this finds the first.
        while (n > 0) {
            const uint64_t half = n / 2;
            if (!reader.ReadAt(offset + (first + half) * RECORD_SIZE, probe.bytes, RECORD_SIZE))
                return 0;
            if (libformat::CompareRecords(probe.bytes, key.bytes) < 0) {
                first += half + 1;
                n -= half + 1;
            } else {
                n = half;
            }
        }
        // All records of this window are below the key, so there is none at `first` to read; the
        // next window is tried.
        if (first == records) continue;
        if (!reader.ReadAt(offset + first * RECORD_SIZE, probe.bytes, RECORD_SIZE)) return 0;
        // The loop ends at the place where the key would stand, which may hold a larger one, so
        // equality is tested separately.
        if (libformat::CompareRecords(key.bytes, probe.bytes) == 0) {
            // The stored record is handed back, not the search key, because the caller reads the
            // category from it.
            found = probe;
            return pass + 1;
        }
    }
    return 0;
}

int CmdFind(const std::wstring& path, const std::wstring& host) {
    LibraryReader reader(path);
    if (!reader.IsOpen()) {
        fprintf(stderr, "cannot open %s (error %lu)\n", Ansi(path).c_str(), GetLastError());
        return EXIT_USAGE;
    }
    // Used only in the message. The size is capped as in SearchLibrary, so that in "load 2 of 3"
    // both numbers count the same windows.
    const uint32_t loads =
        libformat::LoadCount(static_cast<uint32_t>(std::min<uint64_t>(reader.Size(),
                                                                      MAX_LIBRARY_BYTES)));
    // The host as the import keys it, which is how a browser sends it: what
    // the maintainer typed ("Stake.com", "bücher.example") is not the key.
    const libtool::EntryKey normal = libtool::KeyEntry(host, libtool::PathRule::UrlListHost);
    std::wstring form = normal.text;
    if (normal.rejection == libtool::Rejection::LocalName) {
        // The import leaves such names out of lists, but a library may hold them.
        form = standin::AsciiLower(host);
    } else if (normal.rejection != libtool::Rejection::None) {
        fprintf(stderr, "wqurllib: \"%s\" %s; no host name the module looks up\n",
                Ansi(host).c_str(), libtool::RejectionText(normal.rejection));
        return EXIT_USAGE;
    }
    // Says what is really looked up whenever it differs from what was typed, a difference in case
    // included.
    if (form != host)
        printf("%s: looked up as %s%s\n", Ansi(host).c_str(), Ansi(form).c_str(),
               normal.pathDropped ? " (the module looks up the host alone, never a path)"
                                  : ", as the import keys it");
    // The host, then at most its two nearest parent domains, never a form
    // without a "." (as the module's lookup shortens it).
    for (int shortened = 0;; ++shortened) {
        uint32_t crc = 0;
        uint8_t length = 0;
        libformat::UrlKeyOf(form, crc, length);
        const Record key = libformat::MakeSearchKey(crc, length);
        Record found{};
        const uint32_t pass = SearchLibrary(reader, key, found);
        // The nearest form wins: once the host itself is found, its parent domains are not tried.
        if (pass) {
            printf("%s: key \"%.11s\": found in load %u of %u: \"%s\", category %u\n",
                   Ansi(form).c_str(), key.bytes, pass, loads,
                   libformat::ShowRecord(found.bytes).c_str(),
                   librecord::CategoryId(found.bytes));
            return EXIT_OK;
        }
        printf("%s: key \"%.11s\": not in the library\n", Ansi(form).c_str(), key.bytes);
        const size_t firstDot = form.find(L'.');
        if (firstDot == std::wstring::npos || firstDot == form.rfind(L'.') || shortened == 2) break;
        form.erase(0, firstDot + 1);
    }
    return EXIT_FAULT;
}

// ---- generate -----------------------------------------------------------------

struct Generated {
    // A row keeps just what is needed to sort it and to rebuild its record, since there may be
    // very many rows; the host's text is made from `index` when it is needed and not stored.
    uint64_t sortKey;  // the CRC in its upper bits
    // The number in the host name and, modulo 100, the category.
    uint32_t index;
    uint8_t length;
};

// GeneratedHost(7) is "h7.bench.test". The name depends on nothing but the index, so equal counts
// give equal hosts.
std::wstring GeneratedHost(uint32_t index) { return L"h" + std::to_wstring(index) + L".bench.test"; }

int CmdGenerate(const std::wstring& countText, const std::wstring& outPath) {
    wchar_t* end = nullptr;
    const unsigned long long count = wcstoull(countText.c_str(), &end, 10);
    // `*end` is not zero when something follows the digits, so "10x" is refused instead of being
    // read as 10.
    if (countText.empty() || *end || count == 0 || count * RECORD_SIZE > MAX_LIBRARY_BYTES) {
        fprintf(stderr, "count must be 1 to %llu\n",
                static_cast<unsigned long long>(MAX_LIBRARY_BYTES / RECORD_SIZE));
        return EXIT_USAGE;
    }
    std::vector<Generated> rows;
    // `rows` never holds more than `count` elements, so this one allocation serves every round of
    // the loop.
    rows.reserve(static_cast<size_t>(count));
    uint32_t next = 0;
    size_t skipped = 0;
    // Hosts whose key another host already has are skipped, so the library
    // holds exactly `count` distinct keys.
    while (rows.size() < count) {
        // Remembered to notice a round that adds nothing.
        const size_t before = rows.size();
        // Fills up to `count`, after which the duplicates are taken out and the outer loop fills
        // the gap. If 2 of 1000 keys collide, 998 rows remain, and the next round adds h1000 and
        // h1001 and sorts again.
        while (rows.size() < count) {
            uint32_t crc = 0;
            uint8_t length = 0;
            libformat::UrlKeyOf(GeneratedHost(next), crc, length);
            const Record record = libformat::MakeRecord(crc, length, next % 100);
            rows.push_back(Generated{libformat::SortKey(record.bytes), next, length});
            ++next;
        }
        // Sorting has to come before std::unique, which removes only neighbours. Among equal keys
        // the lower index comes first and is the one kept, so a host added in a later round never
        // replaces an earlier one.
        std::sort(rows.begin(), rows.end(), [](const Generated& a, const Generated& b) {
            return a.sortKey != b.sortKey ? a.sortKey < b.sortKey : a.index < b.index;
        });
        auto last = std::unique(rows.begin(), rows.end(), [](const Generated& a, const Generated& b) {
            return a.sortKey == b.sortKey;
        });
        // Must be counted before the erase, which invalidates `last`.
        skipped += static_cast<size_t>(rows.end() - last);
        rows.erase(last, rows.end());
        if (rows.size() == before) break;  // cannot happen with 2^40 keys; never loop
    }

    LibraryWriter writer(outPath);
    if (!writer.IsOpen()) {
        fprintf(stderr, "cannot create %s (error %lu)\n", Ansi(outPath).c_str(), GetLastError());
        return EXIT_FAULT;
    }
    for (const Generated& row : rows) {
        // Takes the CRC back out of the sort key by dropping its low 8 bits: 0x1234567805 gives
        // 0x12345678. The layout has to agree with libformat::SortKey.
        const uint32_t crc = static_cast<uint32_t>(row.sortKey >> 8);
        // The record is built again from the row, with the same modulo as when its key was
        // computed.
        if (!writer.Add(libformat::MakeRecord(crc, row.length, row.index % 100).bytes)) {
            fprintf(stderr, "cannot write %s (error %lu)\n", Ansi(outPath).c_str(), GetLastError());
            return EXIT_FAULT;
        }
    }
    if (!writer.Commit()) {
        fprintf(stderr, "cannot write %s (error %lu)\n", Ansi(outPath).c_str(), GetLastError());
        return EXIT_FAULT;
    }
    const uint32_t size = static_cast<uint32_t>(rows.size() * RECORD_SIZE);
    const uint32_t loads = libformat::LoadCount(size);
    // `next - 1` is the highest index tried. The range includes the skipped hosts, so with 2
    // skipped out of 1000 wanted it ends at h1001.
    printf("wrote %s: %zu record%s, %u bytes, %u load%s; hosts h0.bench.test to h%u.bench.test, "
           "category i %% 100, %zu hosts skipped for a key already taken\n",
           Ansi(outPath).c_str(), rows.size(), rows.size() == 1 ? "" : "s", size, loads,
           loads == 1 ? "" : "s", next - 1, skipped);
    return EXIT_OK;
}

// ---- diff ---------------------------------------------------------------------

// The deletion list written through a buffer under a temporary name.
class DeletionListFile {
public:
    explicit DeletionListFile(const std::wstring& path) : file_(path, L".part") {}
    bool IsOpen() const { return file_.IsOpen(); }
    // Appends the lines of one withdrawn key, which may be several, and writes the buffer out once
    // it has reached 1 MiB. False means that such a write failed.
    bool Add(const char* record) {
        ++keys_;
        tools::AppendDeletionLines(record, buffer_);
        return buffer_.size() < (1u << 20) || Flush();
    }
    // The rest of the buffer has to go out first; if that fails, the file is not committed.
    bool Commit() { return Flush() && file_.Commit(); }
    uint64_t Keys() const { return keys_; }
    // Counted while flushing, so the number is complete only after Commit; CmdDiff prints it after
    // that.
    uint64_t Lines() const { return lines_; }

private:
    bool Flush() {
        // Counts line ends rather than records, as one key can take several lines. The buffer is
        // cleared after each flush, so no line is counted twice.
        lines_ += static_cast<uint64_t>(std::count(buffer_.begin(), buffer_.end(), '\n'));
        // An empty buffer skips the write and counts as success, so a list without keys can still
        // be committed.
        const bool ok = buffer_.empty() || file_.Write(buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }
    tools::ReplacingFile file_;
    std::string buffer_;
    uint64_t keys_ = 0, lines_ = 0;
};

// Compares two libraries and prints the totals and the changes per category. The deletion list is
// optional: with an empty `deletionPath` the pointer stays null and the withdrawn keys are only
// counted.
int CmdDiff(const std::wstring& oldPath, const std::wstring& newPath,
            const std::wstring& deletionPath, const tools::CategoryDictionary& dictionary) {
    std::unique_ptr<DeletionListFile> list;
    if (!deletionPath.empty()) {
        list.reset(new DeletionListFile(deletionPath));
        // Opened before the comparison, so a path that cannot be written is reported before both
        // libraries are read through.
        if (!list->IsOpen()) {
            fprintf(stderr, "cannot create %s (error %lu)\n", Ansi(deletionPath).c_str(),
                    GetLastError());
            return EXIT_FAULT;
        }
    }
    uint64_t withdrawn = 0;
    const tools::LibraryDiff diff =
        tools::DiffLibraries(oldPath, newPath, [&](const char* record) {
            // Counted here as well as in the list, because without a list this is the only number
            // there is to print.
            ++withdrawn;
            return !list || list->Add(record);
        });
    if (!diff.error.empty()) {
        fprintf(stderr, "%s; no deletion list written\n", diff.error.c_str());
        // The exit code hangs on the wording: a message that begins with "cannot" means an
        // unreadable library and gives 2, any other gives 1. Whoever rewords the messages of
        // DiffLibraries has to keep that first word.
        const bool unreadable = diff.error.compare(0, 6, "cannot") == 0;
        return unreadable ? EXIT_USAGE : EXIT_FAULT;
    }
    // Reached only after a comparison without error, so a list cut short by one is not put in
    // place.
    if (list && !list->Commit()) {
        fprintf(stderr, "cannot write %s (error %lu)\n", Ansi(deletionPath).c_str(),
                GetLastError());
        return EXIT_FAULT;
    }
    // The format %llu wants exactly unsigned long long, which uint64_t need not be.
    auto count = [](uint64_t n) { return static_cast<unsigned long long>(n); };
    printf("added: %llu, removed: %llu, moved: %llu, unchanged: %llu\n", count(diff.added),
           count(diff.removed), count(diff.moved), count(diff.unchanged));
    if (diff.oldRepeats || diff.newRepeats)
        printf("repeated keys, compared by their first record: %llu old, %llu new\n",
               count(diff.oldRepeats), count(diff.newRepeats));
    printf("per category: id before after added removed moved-in moved-out\n");
    for (unsigned id = 0; id < tools::LIBRARY_CATEGORIES; ++id) {
        const tools::CategoryChanges& c = diff.categories[id];
        // Categories without keys on either side are left out; one that was emptied or newly
        // filled is still shown.
        if (!c.before && !c.after) continue;
        // Null when the dictionary does not name the id, as without --classes; the line then ends
        // after the numbers.
        const std::wstring* name = dictionary.NameOf(id);
        printf("  %u: %llu %llu %llu %llu %llu %llu%s%s\n", id, count(c.before), count(c.after),
               count(c.added), count(c.removed), count(c.movedIn), count(c.movedOut),
               name ? " " : "", name ? Ansi(*name).c_str() : "");
    }
    if (list)
        printf("wrote %s: %llu keys withdrawn, %llu lines\n", Ansi(deletionPath).c_str(),
               count(list->Keys()), count(list->Lines()));
    else
        printf("keys to withdraw: %llu\n", count(withdrawn));
    return EXIT_OK;
}

// ---- command line -------------------------------------------------------------

struct Command {
    // Compared exactly, case included, with the first word of the command line.
    const wchar_t* name;
    const char* synopsis;
    const char* help;
};

// Serves the lookup of the command and the help texts only. What a command runs, and with which
// options and how many words, is decided by the tests at the end of wmain, so a new command needs
// an entry here and a test there.
const Command kCommands[] = {
    {L"build", "wqurllib build <list.txt> <urltype.ws>",
     "  One \"<host> <category id>\" a line (UTF-8, or the ANSI code page when the\n"
     "  text is not UTF-8; blank lines and lines starting with '#' are skipped);\n"
     "  ids 0 to 99. Keys are computed as the module computes them. Of several\n"
     "  hosts with one key the first is kept and the others reported. Nothing is\n"
     "  written when a line is rejected.\n"},
    {L"import",
     "wqurllib import (--classes <urlclass.xml> | --map <mapping>) [--memory-mb <n>]\n"
     "                [--url-paths reject|host] <source>... <urltype.ws>",
     "  Builds a library from the lists maintainers keep. A <source> is either a\n"
     "  folder holding one folder per category, each with a \"domains\" and/or a\n"
     "  \"urls\" file, or <category>=<file> for a hosts file (\"0.0.0.0 name\",\n"
     "  \"127.0.0.1 name\") or a plain list of domains. One entry a line; '#' starts\n"
     "  a comment. Category names map to ids through the dictionary's type names\n"
     "  (--classes) or a mapping file of \"<category name> <id>\" lines (--map);\n"
     "  an unknown category is an error and nothing is written.\n"
     "  Entries are keyed as the module keys what the driver sends: host names\n"
     "  lower-cased, without a trailing dot, internationalised names in their\n"
     "  ASCII (punycode) form. The module looks up the host alone, never a path:\n"
     "  a \"urls\" entry with a path (\"a.com/x\"; \"a.com/\" is a.com) is rejected,\n"
     "  or keyed by its host with --url-paths host. Entries the module could never\n"
     "  match are reported with file and line and left out; the summary counts\n"
     "  them by reason: has a scheme, has a port, has blanks, has a path in a\n"
     "  domain list, has a path, which the module never looks up, has no host\n"
     "  name, host name over 255 bytes, not a host name (characters no host name\n"
     "  holds), a local name (localhost and the other names a hosts file maps to\n"
     "  itself), line over 64 KiB. A host in two categories stays in the one\n"
     "  named first in the mapping file (or the dictionary). The summary counts\n"
     "  entries read, kept, rejected by reason, duplicates, conflicts, and per\n"
     "  category (every category a list file names, even an empty one).\n"
     "  --memory-mb   what the sort may hold in memory (default 1024); more entries\n"
     "                are sorted in runs beside the output and merged.\n"
     "  --url-paths   reject (the default) or host: what a \"urls\" entry with a\n"
     "                path becomes.\n"
     "  Ctrl-C stops the import: nothing is written, the sort runs are removed and\n"
     "  the exit code is 1. Runs an import that was killed left beside the output\n"
     "  are removed by the next import to that output.\n"},
    {L"check", "wqurllib check <urltype.ws>",
     "  Size, record count, sort order, malformed records, duplicate keys.\n"},
    {L"find", "wqurllib find <urltype.ws> <host>",
     "  The host keyed as the import keys it (lower case, no trailing dot,\n"
     "  internationalised names in their punycode form, a path dropped), then\n"
     "  its two nearest parent domains, as the module tries them; each line names\n"
     "  the form and its key. Exit code 0 when one is found, 1 when none is.\n"},
    {L"diff", "wqurllib diff <old urltype.ws> <new urltype.ws> [--del-list <urltypedel.ws>]\n"
              "              [--classes <urlclass.xml>]",
     "  Keys added, removed and moved between categories, per category (named\n"
     "  from the dictionary with --classes). With --del-list, writes the deletion\n"
     "  list that withdraws from the caches every key the new library removes or\n"
     "  moves. Lengths of 10 to 25 are listed with the three-digit lengths that\n"
     "  share their two digits, since the library keeps only two.\n"},
    {L"stats", "wqurllib stats <urltype.ws> [--classes <urlclass.xml>] [--html <page.html>]",
     "  Per category, the keys and their share, as a table; with --html also a\n"
     "  page with a bar chart (inline SVG, nothing fetched).\n"},
    {L"generate", "wqurllib generate <count> <urltype.ws>",
     "  A synthetic library of <count> hosts \"h<i>.bench.test\", category i % 100.\n"},
};

// The caller picks the stream: stdout when help was asked for, stderr after a mistake, so that the
// text does not mix with a command's output.
void Usage(FILE* to) {
    fprintf(to, "usage:\n");
    for (const Command& command : kCommands) fprintf(to, "  %s\n", command.synopsis);
    fprintf(to, "wqurllib <command> --help describes a command. Exit code 0 on success,\n"
                "1 on failure, 2 for a bad command line or an unreadable file.\n");
}

// Returns the exit code, so that a caller can report and leave in a single return statement.
int BadCommandLine(const std::string& why) {
    fprintf(stderr, "wqurllib: %s\n", why.c_str());
    Usage(stderr);
    return EXIT_USAGE;
}

// The words of a command line with its "--name value" options taken out.
struct Arguments {
    // Everything that is neither an option nor its value, in the order given; the commands tell
    // the words apart by position.
    std::vector<std::wstring> words;
    std::vector<std::pair<std::wstring, std::wstring>> options;
    // Empty when the command line could be parsed; wmain tests it before using the rest.
    std::string error;

    // Null when the option was not given. The pointer leads into `options`, so it is good only as
    // long as this object is.
    const std::wstring* Option(const wchar_t* name) const {
        for (const auto& option : options)
            if (option.first == name) return &option.second;
        return nullptr;
    }
};

// Starts at 2, after the program and the command. Options may stand before, between or after the
// words. `known` covers the options of all commands; whether one suits the command at hand is
// tested in wmain.
Arguments ParseArguments(int argc, wchar_t** argv, std::initializer_list<const wchar_t*> known) {
    Arguments parsed;
    for (int i = 2; i < argc; ++i) {
        const std::wstring word = argv[i];
        // A bare "--" and words with a single dash do not count as options and end up in `words`.
        if (word.size() > 2 && word.compare(0, 2, L"--") == 0) {
            const bool isKnown = std::any_of(known.begin(), known.end(),
                                             [&](const wchar_t* k) { return word == k; });
            // The order of the tests decides which message appears when several apply. `++i` takes
            // the next word as the value whatever it looks like: in "--html --classes" the second
            // word is the value of the first. The first error ends the parsing.
            if (!isKnown) parsed.error = "unknown option " + Ansi(word);
            else if (i + 1 >= argc) parsed.error = Ansi(word) + " wants a value";
            else if (parsed.Option(word.c_str())) parsed.error = Ansi(word) + " given twice";
            else parsed.options.push_back({word, argv[++i]});
            if (!parsed.error.empty()) return parsed;
        } else {
            parsed.words.push_back(word);
        }
    }
    return parsed;
}

// An empty result stands for an option that was not given, and callers test for that.
std::wstring PathOption(const Arguments& arguments, const wchar_t* name) {
    const std::wstring* value = arguments.Option(name);
    return value ? WindowsPath(*value) : L"";
}

// The dictionary --classes names, for the commands that show category names;
// empty without the option.
bool ReadDictionaryOption(const Arguments& arguments, tools::CategoryDictionary& dictionary) {
    // Without the option the dictionary stays as it was and the result is true, so the command
    // runs without category names. False comes only after the error has been printed, which leaves
    // the caller just the exit code to return.
    const std::wstring path = PathOption(arguments, L"--classes");
    if (path.empty()) return true;
    dictionary = tools::ReadCategoryDictionary(path);
    if (dictionary.error.empty()) return true;
    fprintf(stderr, "%s\n", dictionary.error.c_str());
    return false;
}

}  // namespace

// Settles the command line in steps: general help, the command's name, its own help, the options,
// and last the command whose words and options fit. Each step returns by itself when it has
// settled the matter.
int wmain(int argc, wchar_t** argv) {
    // Comes before anything is printed, so that it holds for the help and error texts too.
    standin::UseUtf8Output();
    const std::wstring command = argc > 1 ? argv[1] : L"";
    // Tested before the table, in which "help" is not a command and would be reported as unknown.
    if (command == L"--help" || command == L"-h" || command == L"help") {
        Usage(stdout);
        return EXIT_OK;
    }
    const Command* known = nullptr;
    for (const Command& c : kCommands)
        if (command == c.name) known = &c;
    if (!known)
        return BadCommandLine(command.empty() ? "no command" : "unknown command " + Ansi(command));
    // Looked for before the arguments are parsed: ParseArguments does not know --help, and
    // "wqurllib diff --help" has too few words for a diff.
    for (int i = 2; i < argc; ++i)
        if (std::wstring(argv[i]) == L"--help" || std::wstring(argv[i]) == L"-h") {
            printf("usage: %s\n%s", known->synopsis, known->help);
            return EXIT_OK;
        }

    // Has to name the options of every command; one missing here is refused as unknown before its
    // command is reached.
    const Arguments arguments =
        ParseArguments(argc, argv, {L"--classes", L"--map", L"--memory-mb", L"--del-list",
                                    L"--html", L"--url-paths"});
    if (!arguments.error.empty()) return BadCommandLine(arguments.error);
    const std::vector<std::wstring>& words = arguments.words;
    // True when each given option is among the allowed ones, and so also without options. It
    // catches an option that belongs to another command: "stats" with --map passes the parser but
    // not this test.
    auto onlyOptions = [&](std::initializer_list<const wchar_t*> allowed) {
        for (const auto& option : arguments.options)
            if (std::none_of(allowed.begin(), allowed.end(),
                             [&](const wchar_t* a) { return option.first == a; }))
                return false;
        return true;
    };
    const bool plain = arguments.options.empty();

    // Each test covers the name, the options and the number of words together. One that fails in
    // any of them falls through to the message at the end.
    if (command == L"build" && plain && words.size() == 2)
        return CmdBuild(WindowsPath(words[0]), WindowsPath(words[1]));
    if (command == L"check" && plain && words.size() == 1) return CmdCheck(WindowsPath(words[0]));
    // The second word is a host, not a path, so it is not taken through WindowsPath.
    if (command == L"find" && plain && words.size() == 2)
        return CmdFind(WindowsPath(words[0]), words[1]);
    if (command == L"generate" && plain && words.size() == 2)
        return CmdGenerate(words[0], WindowsPath(words[1]));
    // Filled by ReadDictionaryOption inside the conditional expressions below, which run it first
    // and choose the command only when it succeeded.
    tools::CategoryDictionary dictionary;
    if (command == L"diff" && onlyOptions({L"--del-list", L"--classes"}) && words.size() == 2)
        return !ReadDictionaryOption(arguments, dictionary)
                   ? EXIT_USAGE
                   : CmdDiff(WindowsPath(words[0]), WindowsPath(words[1]),
                             PathOption(arguments, L"--del-list"), dictionary);
    if (command == L"stats" && onlyOptions({L"--classes", L"--html"}) && words.size() == 1)
        return !ReadDictionaryOption(arguments, dictionary)
                   ? EXIT_USAGE
                   : libtool::RunStats(WindowsPath(words[0]), dictionary,
                                       PathOption(arguments, L"--html"));
    // At least two words, one source and the output. The upper end is open, since the sources may
    // be many.
    if (command == L"import" &&
        onlyOptions({L"--classes", L"--map", L"--memory-mb", L"--url-paths"}) &&
        words.size() >= 2) {
        libtool::ImportOptions options;
        options.dictionary = PathOption(arguments, L"--classes");
        options.mapping = PathOption(arguments, L"--map");
        // Equal when both options are missing and also when both are given, so exactly one of them
        // passes.
        if (options.dictionary.empty() == options.mapping.empty())
            return BadCommandLine("import wants one of --classes and --map");
        if (const std::wstring* memory = arguments.Option(L"--memory-mb")) {
            wchar_t* end = nullptr;
            const unsigned long long mb = wcstoull(memory->c_str(), &end, 10);
            // The upper bound is 1048576 MiB, so the shift below stays far within 64 bits: 1024
            // becomes 1073741824 bytes. A number too large for wcstoull comes back as its maximum
            // and is refused here as well.
            if (memory->empty() || *end || mb == 0 || mb > (1u << 20))
                return BadCommandLine("--memory-mb wants a number of MiB, 1 to 1048576");
            options.memoryBytes = mb << 20;
        }
        if (const std::wstring* paths = arguments.Option(L"--url-paths")) {
            // Without the option the default of ImportOptions stands. A misspelt value is an
            // error, not a silent return to that default.
            if (*paths != L"reject" && *paths != L"host")
                return BadCommandLine("--url-paths wants reject or host");
            options.urlPathsByHost = *paths == L"host";
        }
        // As given: a "<category>=<list file>" source is split before its
        // path is taken through WindowsPath.
        for (size_t i = 0; i + 1 < words.size(); ++i) options.sources.push_back(words[i]);
        // The last word is the output and all before it are sources, which is why the loop above
        // stops one short of the end.
        options.output = WindowsPath(words.back());
        return libtool::RunImport(options);
    }
    // Reached by a known command whose words or options did not fit.
    return BadCommandLine("wrong arguments for " + Ansi(command));
}
