// wqurllib: builds, checks and searches the category library file urltype.ws.
//
//   wqurllib build <list.txt> <urltype.ws>
//       one "<host> <category id>" a line (UTF-8, or the ANSI code page when the
//       text is not UTF-8; blank lines and lines starting with '#' are skipped);
//       ids 0 to 99. Keys are computed as the module computes them, in the
//       thread's code page. Of several hosts with one key the first is kept and
//       the others reported. Nothing is written when a line is rejected.
//   wqurllib check <urltype.ws>
//       size, record count, sort order, malformed records, duplicate keys
//   wqurllib find <urltype.ws> <host>
//       the host and its two nearest parent domains, as the module tries them
//   wqurllib generate <count> <urltype.ws>
//       a synthetic library of <count> hosts "h<i>.bench.test", category i % 100
//
// Outputs are written under a temporary name and renamed into place. Paths
// given Unix-style (/work/...) are taken through Wine's Z: drive. Exit code 0
// on success (check: the library is sound; find: found), 1 on failure (check:
// a fault; find: not found), 2 for a bad command line or an unreadable file.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <shared/files.h>
#include <shared/text.h>

#include "libformat.h"
#include "tools/shared/replacingfile.h"
#include "tools/shared/windowspath.h"
#include "urllib/librecord.h"

using libformat::Record;
using libformat::RECORD_SIZE;
using tools::WindowsPath;

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAULT = 1;
constexpr int EXIT_USAGE = 2;

// The file size is held in 32 bits by the module.
constexpr uint64_t MAX_LIBRARY_BYTES = 0xFFFFFFF0u;

// Host names and paths as the console's code page shows them.
std::string Ansi(const std::wstring& text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n,
                            nullptr, nullptr);
    return out;
}

// A list file is read whole; one of a gigabyte is not a list.
constexpr uint64_t MAX_LIST_BYTES = (1u << 30) - 1;

// Writes the records to a temporary file beside `path`, then renames it over.
class LibraryWriter {
public:
    explicit LibraryWriter(const std::wstring& path) : file_(path, L".part") {
        buffer_.reserve(BUFFER_BYTES);
    }

    bool IsOpen() const { return file_.IsOpen(); }

    bool Add(const Record& record) {
        buffer_.append(record.bytes, RECORD_SIZE);
        return buffer_.size() < BUFFER_BYTES || Flush();
    }

    bool Commit() { return Flush() && file_.Commit(); }

private:
    static constexpr size_t BUFFER_BYTES = 1 << 20;

    bool Flush() {
        const bool ok = file_.Write(buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }

    tools::ReplacingFile file_;
    std::string buffer_;
};

// Random access to a library file's records, without mapping it.
class LibraryReader {
public:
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
    LibraryReader(const LibraryReader&) = delete;
    LibraryReader& operator=(const LibraryReader&) = delete;

    bool IsOpen() const { return file_ != INVALID_HANDLE_VALUE; }
    uint64_t Size() const { return size_; }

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
    std::wstring host;
    unsigned id;
    size_t line;
    Record record;
    uint64_t sortKey;
};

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
    while (start <= text.size()) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        const std::wstring line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        const std::vector<std::wstring> words = SplitWords(line);
        if (words.empty() || words[0][0] == L'#') continue;
        if (words.size() != 2) {
            fprintf(stderr, "line %zu: expected \"<host> <category id>\", got \"%s\"\n", lineNumber,
                    Ansi(line).c_str());
            ok = false;
            continue;
        }
        const std::wstring& idText = words[1];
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
    const ListEntry* kept = nullptr;
    for (const ListEntry& entry : entries) {
        if (kept && kept->sortKey == entry.sortKey) {
            // The module would only ever find the first of them.
            ++dropped;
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
        if (!writer.Add(entry.record)) break;
        ++written;
    }
    if (written + dropped != entries.size() || !writer.Commit()) {
        fprintf(stderr, "cannot write %s (error %lu)\n", Ansi(outPath).c_str(), GetLastError());
        return EXIT_FAULT;
    }
    const uint32_t size = static_cast<uint32_t>(written * RECORD_SIZE);
    printf("wrote %s: %zu records, %u bytes, %u loads, %zu duplicates dropped\n",
           Ansi(outPath).c_str(), written, size, libformat::LoadCount(size), dropped);
    if (written == 0)
        printf("warning: the library is empty; the module cannot map it and finds nothing\n");
    return EXIT_OK;
}

// ---- check --------------------------------------------------------------------

int CmdCheck(const std::wstring& path) {
    LibraryReader reader(path);
    if (!reader.IsOpen()) {
        fprintf(stderr, "cannot open %s (error %lu)\n", Ansi(path).c_str(), GetLastError());
        return EXIT_USAGE;
    }
    const uint64_t size = reader.Size();
    const uint64_t records = size / RECORD_SIZE;
    const unsigned trailing = static_cast<unsigned>(size % RECORD_SIZE);

    uint64_t outOfOrder = 0, bad = 0, duplicates = 0;
    uint64_t firstOutOfOrder = 0, firstBad = 0, firstDuplicate = 0;
    std::string badText, orderText, duplicateText;
    Record previous{};
    std::vector<char> chunk(RECORD_SIZE * 65536);
    for (uint64_t done = 0; done < records;) {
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
            const std::string problem = libformat::RecordProblem(record);
            if (!problem.empty() && bad++ == 0) {
                firstBad = index;
                badText = problem + ": \"" + libformat::ShowRecord(record) + "\"";
            }
            if (index > 0) {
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
            memcpy(previous.bytes, record, RECORD_SIZE);
        }
        done += count;
    }

    bool faulty = false;
    printf("file: %s\n", Ansi(path).c_str());
    printf("size: %llu bytes, %llu records, %u trailing bytes\n",
           static_cast<unsigned long long>(size), static_cast<unsigned long long>(records),
           trailing);
    if (size > MAX_LIBRARY_BYTES) {
        printf("FAULT: 4 GiB or more; the module holds the size in 32 bits\n");
        faulty = true;
    } else {
        printf("loads: %u of %u bytes\n", libformat::LoadCount(static_cast<uint32_t>(size)),
               libformat::LOAD_WINDOW);
    }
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
    const uint64_t size = std::min<uint64_t>(reader.Size(), MAX_LIBRARY_BYTES);
    const uint32_t count = libformat::LoadCount(static_cast<uint32_t>(size));
    for (uint32_t pass = 0; pass < count; ++pass) {
        const uint64_t offset = static_cast<uint64_t>(pass) * libformat::LOAD_WINDOW;
        if (offset >= size) break;
        const uint64_t bytes = std::min<uint64_t>(libformat::LOAD_WINDOW, size - offset);
        uint64_t first = 0;
        uint64_t n = bytes / RECORD_SIZE;
        const uint64_t records = n;
        Record probe;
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
        if (first == records) continue;
        if (!reader.ReadAt(offset + first * RECORD_SIZE, probe.bytes, RECORD_SIZE)) return 0;
        if (libformat::CompareRecords(key.bytes, probe.bytes) == 0) {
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
    const uint32_t loads =
        libformat::LoadCount(static_cast<uint32_t>(std::min<uint64_t>(reader.Size(),
                                                                      MAX_LIBRARY_BYTES)));
    // The host, then at most its two nearest parent domains, never a form
    // without a "." (as the module's lookup shortens it).
    std::wstring form = host;
    for (int shortened = 0;; ++shortened) {
        uint32_t crc = 0;
        uint8_t length = 0;
        libformat::UrlKeyOf(form, crc, length);
        const Record key = libformat::MakeSearchKey(crc, length);
        Record found{};
        const uint32_t pass = SearchLibrary(reader, key, found);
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
    uint64_t sortKey;  // the CRC in its upper bits
    uint32_t index;
    uint8_t length;
};

std::wstring GeneratedHost(uint32_t index) { return L"h" + std::to_wstring(index) + L".bench.test"; }

int CmdGenerate(const std::wstring& countText, const std::wstring& outPath) {
    wchar_t* end = nullptr;
    const unsigned long long count = wcstoull(countText.c_str(), &end, 10);
    if (countText.empty() || *end || count == 0 || count * RECORD_SIZE > MAX_LIBRARY_BYTES) {
        fprintf(stderr, "count must be 1 to %llu\n",
                static_cast<unsigned long long>(MAX_LIBRARY_BYTES / RECORD_SIZE));
        return EXIT_USAGE;
    }
    std::vector<Generated> rows;
    rows.reserve(static_cast<size_t>(count));
    uint32_t next = 0;
    size_t skipped = 0;
    // Hosts whose key another host already has are skipped, so the library
    // holds exactly `count` distinct keys.
    while (rows.size() < count) {
        const size_t before = rows.size();
        while (rows.size() < count) {
            uint32_t crc = 0;
            uint8_t length = 0;
            libformat::UrlKeyOf(GeneratedHost(next), crc, length);
            const Record record = libformat::MakeRecord(crc, length, next % 100);
            rows.push_back(Generated{libformat::SortKey(record.bytes), next, length});
            ++next;
        }
        std::sort(rows.begin(), rows.end(), [](const Generated& a, const Generated& b) {
            return a.sortKey != b.sortKey ? a.sortKey < b.sortKey : a.index < b.index;
        });
        auto last = std::unique(rows.begin(), rows.end(), [](const Generated& a, const Generated& b) {
            return a.sortKey == b.sortKey;
        });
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
        const uint32_t crc = static_cast<uint32_t>(row.sortKey >> 8);
        if (!writer.Add(libformat::MakeRecord(crc, row.length, row.index % 100))) {
            fprintf(stderr, "cannot write %s (error %lu)\n", Ansi(outPath).c_str(), GetLastError());
            return EXIT_FAULT;
        }
    }
    if (!writer.Commit()) {
        fprintf(stderr, "cannot write %s (error %lu)\n", Ansi(outPath).c_str(), GetLastError());
        return EXIT_FAULT;
    }
    const uint32_t size = static_cast<uint32_t>(rows.size() * RECORD_SIZE);
    printf("wrote %s: %zu records, %u bytes, %u loads; hosts h0.bench.test to h%u.bench.test, "
           "category i %% 100, %zu hosts skipped for a key already taken\n",
           Ansi(outPath).c_str(), rows.size(), size, libformat::LoadCount(size), next - 1,
           skipped);
    return EXIT_OK;
}

void Usage() {
    fprintf(stderr,
            "usage: wqurllib build <list.txt> <urltype.ws>\n"
            "       wqurllib check <urltype.ws>\n"
            "       wqurllib find <urltype.ws> <host>\n"
            "       wqurllib generate <count> <urltype.ws>\n");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"build" && argc == 4) return CmdBuild(WindowsPath(argv[2]), WindowsPath(argv[3]));
    if (command == L"check" && argc == 3) return CmdCheck(WindowsPath(argv[2]));
    if (command == L"find" && argc == 4) return CmdFind(WindowsPath(argv[2]), argv[3]);
    if (command == L"generate" && argc == 4) return CmdGenerate(argv[2], WindowsPath(argv[3]));
    Usage();
    return EXIT_USAGE;
}
