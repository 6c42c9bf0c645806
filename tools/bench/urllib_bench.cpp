// urllib_bench: lookups per second of the URL library on big library files.
//
//   urllib_bench [<records>...]        default: 1000000 10000000
//
// For each size it has wqurllib.exe (beside it) generate a library of that
// many hosts "h<i>.bench.test" into a scratch installation, then measures,
// timed together in rounds (one batch of each row a round, so that a slower
// or faster spell of a shared machine weighs on a row and on its floor alike):
//   the library file alone (UTFileLib::FindUrl): a hit in the first window, a
//   hit in the last window, a miss; and its floors, the same binary search in
//   one view of the file with nothing else done, on the records' text as the
//   file holds it and on integer keys read from it once beforehand;
//   the whole lookup (UrlLibContext::GetUrlType): a library hit in the first
//   and in the last window with no policy (nothing is cached), a URL-type
//   cache hit, and a library hit in the last window that a policy on every
//   category caches into a full URL-type cache, each host once (the costly
//   part in real traffic, where a new host is always cached), its table sent
//   after each lookup or, as the worker sends it with requests queued, once a
//   change has waited UnsentTables::MAX_WAIT_MS.
// Then, each on its own: the same FindUrl searches with the file's windows out
// of order (every window searched, as an unsorted library is); a miss tried in
// three forms that goes to the not-in-library cache (cache filling from
// empty, then over its last 5000 entries), and the same addition with the
// cache at its 40960 entries.
// The host services are the stand-in DLLs (the logger keeps lines in memory
// and is emptied between batches, outside the timing). The scratch directory
// and its libraries are deleted at the end. The last lines compare, for the
// last library, FindUrl with its floor, a library hit with the floor and a
// cache hit together, and a library hit cached into a full cache (its table
// sent as queued requests have it sent) with the same hit uncached.
#include <windows.h>

#include <stdio.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <WqCommon/wqcommon_control.h>
#include <WqLogger/wqlogger_control.h>

#include "host/hostlibs.h"
#include "host/netservice.h"
#include "tools/bench/benchclock.h"
#include "tools/bench/scratchinstall.h"
#include "policy/qvlpolicy.h"
#include "tests/support/policybuild.h"
#include "tools/libtool/libformat.h"
#include "urllib/cachelib.h"
#include "urllib/filelib.h"
#include "urllib/libhost.h"
#include "urllib/librecord.h"
#include "urllib/urllibcontext.h"
#include "urllib/urlrecord.h"

using libformat::LOAD_WINDOW;

namespace {

// The library file searched in the module's load windows.
LibFileLayout BenchLayout() {
    LibFileLayout layout;
    layout.loadWindow = LOAD_WINDOW;
    return layout;
}

constexpr size_t SAMPLE_HOSTS = 1000;
// Hosts of the last window each looked up once by the row that caches them:
// the rows' rounds end when they are used up.
constexpr size_t POOL_HOSTS = 100000;
constexpr size_t BATCH = 200;

// Runs `lookup(i)` for i = 0, 1, ... in batches until `seconds` have passed
// (or `maxLookups` are done), prints the rate and returns microseconds per lookup.
double Measure(const char* row, const std::function<void(size_t)>& lookup, double seconds = 1.0,
             size_t maxLookups = SIZE_MAX) {
    size_t done = 0;
    double spent = 0;
    while (spent < seconds && done < maxLookups) {
        StandinLog_Clear();
        const size_t n = std::min(BATCH, maxLookups - done);
        const double start = Now();
        for (size_t i = 0; i < n; ++i) lookup(done + i);
        spent += Now() - start;
        done += n;
    }
    StandinLog_Clear();
    printf("  %-62s %10.0f lookups/s %9.2f us/lookup  (%zu lookups)\n", row, done / spent,
           spent * 1e6 / done, done);
    fflush(stdout);
    return spent * 1e6 / done;
}

// Rows timed together: each round runs one batch of every row that has
// lookups left, so that a bound and what it bounds see the same machine.
// Timed apart, seconds from each other, a ratio of two rows swings with the
// load of whatever else runs on it.
//
//   InterleavedRows rows;
//   const size_t floor = rows.Add("floor", [&](size_t i) { ... });
//   rows.Run(4.0);  // prints every row
//   rows.MicrosPerLookup(floor);
class InterleavedRows {
public:
    // A row of at most `maxLookups` lookups (for one whose lookups use
    // something up); its index.
    size_t Add(const char* title, std::function<void(size_t)> lookup,
               size_t maxLookups = SIZE_MAX) {
        rows_.push_back(Row{title, std::move(lookup), maxLookups});
        return rows_.size() - 1;
    }

    // Rounds until `seconds` have passed or a row has no lookups left, so that
    // every row is timed over the same spell; then prints each row.
    void Run(double seconds) {
        const double until = Now() + seconds;
        bool allLeft = true;
        while (allLeft && Now() < until) {
            for (Row& row : rows_) {
                StandinLog_Clear();
                const size_t n = std::min(BATCH, row.maxLookups - row.done);
                const double start = Now();
                for (size_t i = 0; i < n; ++i) row.lookup(row.done + i);
                row.spent += Now() - start;
                row.done += n;
                allLeft = allLeft && row.done < row.maxLookups;
            }
        }
        StandinLog_Clear();
        for (const Row& row : rows_)
            printf("  %-62s %10.0f lookups/s %9.2f us/lookup  (%zu lookups)\n", row.title,
                   row.done / row.spent, MicrosPerLookup(row), row.done);
        fflush(stdout);
    }

    double MicrosPerLookup(size_t row) const { return MicrosPerLookup(rows_[row]); }

private:
    struct Row {
        const char* title;
        std::function<void(size_t)> lookup;
        size_t maxLookups;
        size_t done = 0;
        double spent = 0;
    };
    static double MicrosPerLookup(const Row& row) {
        return row.done ? row.spent * 1e6 / static_cast<double>(row.done) : 0;
    }

    std::vector<Row> rows_;
};

// The figures the closing ratios are made of, from the last library measured,
// all from one set of interleaved rows.
struct RatioFigures {
    double findUrlLast = 0;        // FindUrl, hit in the last window
    double viewFloor = 0;          // the same hosts searched in one view, nothing else
    double libraryHit = 0;         // GetUrlType, library hit in the last window
    double cacheHit = 0;           // GetUrlType, URL-type cache hit
    double cachedLibraryHit = 0;   // the library hit, cached into a full cache
    double cachedLibraryHitSentEach = 0;  // the same, its table sent at once
};

std::wstring Host(size_t i) { return L"h" + std::to_wstring(i) + L".bench.test"; }

// What one line costs the caller of the stand-in host logger, the line a
// library hit writes, with its file off (as in the rows below) and on.
void BenchHostLog(const std::wstring& config) {
    printf("stand-in host logger:\n");
    fflush(stdout);
    const unsigned pass = 4;
    Measure("WriteLog, a library hit's line, no file", [&](size_t) {
        WriteLog(1, 0, 0, "filelib", 310, L"在第%u次load文件时找到.\r\n", pass);
    });
    const std::wstring log = config + L"benchhost.log";
    StandinLog_SetFile(log.c_str());
    Measure("WriteLog, a library hit's line, to a file", [&](size_t) {
        WriteLog(1, 0, 0, "filelib", 310, L"在第%u次load文件时找到.\r\n", pass);
    });
    StandinLog_SetFile(nullptr);
    DeleteFileW(log.c_str());
}

// ---- The verdict caches: a big cache file loaded, additions filling and full.

// Microseconds per call of `add(i)` over `count` calls, the log emptied
// between batches outside the timing.
double MicrosecondsPerAddition(size_t count, const std::function<void(size_t)>& add) {
    double spent = 0;
    for (size_t done = 0; done < count;) {
        StandinLog_Clear();
        const size_t n = std::min<size_t>(200, count - done);
        const double start = Now();
        for (size_t i = 0; i < n; ++i) add(done + i);
        spent += Now() - start;
        done += n;
    }
    StandinLog_Clear();
    return spent * 1e6 / static_cast<double>(count);
}

// A cache file of `lines` lines in the writer's form, touched over the last
// nine hours, written to `path`.
bool WriteCacheFile(const std::wstring& path, size_t lines) {
    std::string text;
    text.reserve(lines * 48);
    const long long now = _time64(nullptr);
    char row[128];
    for (size_t i = 0; i < lines; ++i) {
        const int n =
            _snprintf(row, sizeof row, "%08X %02u %08X %I64d %02X %02u c%u.bench.test\r\n",
                      static_cast<unsigned>(i * 2654435761u), 16u,
                      static_cast<unsigned>(i % 977 + 1), now - static_cast<long long>(i % 32400),
                      0u, 0u, static_cast<unsigned>(i));
        text.append(row, static_cast<size_t>(n));
    }
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
        written == text.size();
    CloseHandle(file);
    return ok;
}

// The lines of a file, each ended by LF; 0 when it cannot be read.
size_t CountLines(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    size_t lines = 0;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        lines += static_cast<size_t>(std::count(buffer, buffer + got, '\n'));
    CloseHandle(file);
    return lines;
}

void BenchCacheLoad(const std::wstring& config) {
    const size_t lines = 1000000;
    const std::wstring name = L"benchcache.ws";
    if (!WriteCacheFile(config + name, lines)) {
        printf("  cannot write the cache file\n");
        return;
    }
    UTCacheLib cache(name, MSG_NOINURLTYPE_CACHE, 0, 0);
    const double start = Now();
    cache.OnPolicyUpdate();
    const double loading = Now() - start;
    StandinLog_Clear();
    const double saveStart = Now();
    const int saved = cache.SaveCache();
    const double saving = Now() - saveStart;
    printf("  %-62s %10.2f s (target under 2 s)\n", "cache load, a 1000000-line cache file",
           loading);
    printf("  %-62s %10.2f s, %s, %u entries (target 40960)\n",
           "cache save of the loaded table (20 ms pause a 1000 lines)", saving,
           saved ? "replaced" : "FAILED", static_cast<unsigned>(CountLines(config + name)));
    fflush(stdout);
    StandinLog_Clear();
    DeleteFileW((config + name).c_str());
}

// Additions to the not-in-library cache as a miss makes them: the entry, then
// the whole table to the driver.
void BenchCacheAdditions() {
    const size_t count = 5000;
    UTCacheLib cache(L"benchadd.ws", MSG_NOINURLTYPE_CACHE, 0, 0);
    size_t next = 0;
    auto add = [&](size_t) {
        cache.AddUnknownUrl(MakeUrlQuery(L"a" + std::to_wstring(next++) + L".bench.test"));
    };
    auto addAndSend = [&](size_t i) {
        add(i);
        cache.SendToDriver();
    };
    const double filling = MicrosecondsPerAddition(count, add);
    const double fillingSent = MicrosecondsPerAddition(count, addAndSend);
    while (next < UTCacheLib::MAX_ENTRIES) add(0);
    StandinLog_Clear();
    const double full = MicrosecondsPerAddition(count, add);
    const double fullSent = MicrosecondsPerAddition(count, addAndSend);
    printf("  %-62s %10.2f us/addition\n", "AddUnknownUrl, not-in-library cache filling", filling);
    printf("  %-62s %10.2f us/addition\n", "AddUnknownUrl, not-in-library cache full (40960)",
           full);
    printf("  %-62s %10.2f us/addition\n", "AddUnknownUrl and SendToDriver, cache filling",
           fillingSent);
    printf("  %-62s %10.2f us/addition\n", "AddUnknownUrl and SendToDriver, cache full (40960)",
           fullSent);
    printf("  %-62s %10.2f (target under 2)\n", "ratio full / filling, addition alone",
           full / filling);
    printf("  %-62s %10.2f (target under 2)\n", "ratio full / filling, with the driver table",
           fullSent / fillingSent);
    fflush(stdout);
}

// Microseconds per call of `pass` over `count` calls, the log emptied before
// each call outside the timing.
double MicrosecondsPerPass(size_t count, const std::function<void()>& pass) {
    double spent = 0;
    for (size_t i = 0; i < count; ++i) {
        StandinLog_Clear();
        const double start = Now();
        pass();
        spent += Now() - start;
    }
    StandinLog_Clear();
    return spent * 1e6 / static_cast<double>(count);
}

std::shared_ptr<_URL_USER_POLICY> AllOtherPolicy();

// A full URL-type cache after many evictions, so that its entries were added
// in no particular key order: what a lookup, a policy's new actions and the
// driver table collected whole cost there. (cache_memory_bench counts the
// memory such a cache holds.)
void BenchFullCachePasses() {
    const std::shared_ptr<const RuleSet> rules = RuleSet::Build(
        PolicySnapshot{AllOtherPolicy(), 1}, {},
        [](const UrlKey&) { return std::optional<uint8_t>(); }, nullptr);
    UTCacheLib cache(L"benchfull.ws", MSG_URLTYPE_CACHE, 1, 0);
    std::vector<UrlQuery> added;
    const size_t additions = UTCacheLib::MAX_ENTRIES + 20000;
    added.reserve(additions);
    for (size_t i = 0; i < additions; ++i) {
        added.push_back(MakeUrlQuery(L"f" + std::to_wstring(i) + L".bench.test"));
        cache.AddLibUrl(added.back(), static_cast<uint8_t>(i % 100), *rules);
        if (i % 200 == 0) StandinLog_Clear();
    }
    StandinLog_Clear();
    size_t next = 0, hits = 0;
    const double lookup = MicrosecondsPerAddition(20000, [&](size_t) {
        // The later additions are the ones still held.
        if (cache.FindUrl(added[additions - 1 - (next++ * 7919) % 30000])) ++hits;
    });
    const double policy = MicrosecondsPerPass(50, [&]() { cache.OnPolicyUpdate(*rules); });
    const double collect = MicrosecondsPerPass(50, [&]() {
        cache.OnPolicyUpdate(*rules);
        cache.SendToDriver();
    }) - policy;
    printf("  %-62s %10.2f us/lookup (%u of 20000 hit)\n", "FindUrl, a full URL-type cache",
           lookup, static_cast<unsigned>(hits));
    printf("  %-62s %10.0f us/policy\n", "OnPolicyUpdate, actions of a full cache refreshed",
           policy);
    printf("  %-62s %10.0f us/send\n", "SendToDriver, a full table collected whole", collect);
    fflush(stdout);
}

void BenchCaches(const std::wstring& config) {
    printf("verdict caches:\n");
    fflush(stdout);
    BenchCacheLoad(config);
    BenchCacheAdditions();
    BenchFullCachePasses();
}

// <0, 0, >0 as the query's search key comes before, equals or comes after the
// record in the library's order.
int CompareToRecord(const UrlQuery& query, const char* record) {
    char key[LIB_RECORD_SIZE];
    librecord::MakeSearchKey(query.crc, query.len, key);
    return librecord::CompareRecords(key, record);
}

bool ReadRecord(HANDLE file, uint64_t index, char out[LIB_RECORD_SIZE]) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(index * LIB_RECORD_SIZE);
    DWORD read = 0;
    return ReadFile(file, out, LIB_RECORD_SIZE, &read, &at) && read == LIB_RECORD_SIZE;
}

bool RunTool(const std::wstring& arguments) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring tool = self;
    tool = tool.substr(0, tool.find_last_of(L'\\') + 1) + L"wqurllib.exe";
    std::wstring commandLine = L"\"" + tool + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(tool.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process))
        return false;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return exitCode == 0;
}

// Hosts of the library: some whose records lie in its first load window, up
// to POOL_HOSTS in its last, and as many as a full cache holds from elsewhere.
struct Samples {
    std::vector<UrlQuery> first;    // SAMPLE_HOSTS
    std::vector<UrlQuery> last;     // SAMPLE_HOSTS to POOL_HOSTS
    std::vector<UrlQuery> filling;  // UTCacheLib::MAX_ENTRIES, none of them in `last`
    uint32_t loads = 0;
};

bool PickSamples(const std::wstring& path, size_t records, Samples& samples) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const uint64_t perWindow = LOAD_WINDOW / LIB_RECORD_SIZE;
    const uint32_t size = static_cast<uint32_t>(records * LIB_RECORD_SIZE);
    samples.loads = libformat::LoadCount(size);
    const uint64_t lastPassStart =
        (size % LOAD_WINDOW ? size / LOAD_WINDOW : size / LOAD_WINDOW - 1) * perWindow;
    char endOfFirst[LIB_RECORD_SIZE], startOfLast[LIB_RECORD_SIZE];
    const bool ok = ReadRecord(file, std::min<uint64_t>(perWindow, records) - 1, endOfFirst) &&
                    ReadRecord(file, lastPassStart, startOfLast);
    CloseHandle(file);
    if (!ok) return false;
    for (size_t i = 0; i < records && (samples.first.size() < SAMPLE_HOSTS ||
                                       samples.last.size() < POOL_HOSTS ||
                                       samples.filling.size() < UTCacheLib::MAX_ENTRIES);
         ++i) {
        UrlQuery query = MakeUrlQuery(Host(i));
        // Strictly inside, so that equal neighbours across a boundary cannot matter.
        const bool inFirst = CompareToRecord(query, endOfFirst) < 0;
        const bool inLast = CompareToRecord(query, startOfLast) > 0;
        bool taken = false;
        if (inFirst && samples.first.size() < SAMPLE_HOSTS) {
            samples.first.push_back(query);
            taken = true;
        }
        if (inLast && samples.last.size() < POOL_HOSTS) {
            samples.last.push_back(query);
            taken = true;
        }
        if (!taken && samples.filling.size() < UTCacheLib::MAX_ENTRIES)
            samples.filling.push_back(std::move(query));
    }
    return samples.first.size() == SAMPLE_HOSTS && samples.last.size() >= SAMPLE_HOSTS &&
           samples.filling.size() == UTCacheLib::MAX_ENTRIES;
}

// Overwrites the first record so that the file's windows are out of order (or
// restores it).
bool PatchFirstRecord(const std::wstring& path, const char record[LIB_RECORD_SIZE]) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED at{};
    DWORD written = 0;
    const bool ok =
        WriteFile(file, record, LIB_RECORD_SIZE, &written, &at) && written == LIB_RECORD_SIZE;
    CloseHandle(file);
    return ok;
}

std::shared_ptr<_URL_USER_POLICY> AllOtherPolicy() {
    using namespace testsupport;
    return MakePolicy({Rule(ACTION_PASS | ACTION_LOG, {AnyOther()})});
}

// A read-only view of a whole library file, for the floors.
class LibraryView {
public:
    explicit LibraryView(const std::wstring& path) {
        file_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file_ == INVALID_HANDLE_VALUE) return;
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file_, &size)) return;
        mapping_ = CreateFileMappingW(file_, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (!mapping_) return;
        data_ = static_cast<const char*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
        if (data_) records_ = static_cast<size_t>(size.QuadPart) / LIB_RECORD_SIZE;
    }
    ~LibraryView() {
        if (data_) UnmapViewOfFile(data_);
        if (mapping_) CloseHandle(mapping_);
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    }
    LibraryView(const LibraryView&) = delete;
    LibraryView& operator=(const LibraryView&) = delete;

    bool IsOpen() const { return data_ != nullptr; }
    const char* Record(size_t i) const { return data_ + i * LIB_RECORD_SIZE; }
    size_t records() const { return records_; }

private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
    HANDLE mapping_ = nullptr;
    const char* data_ = nullptr;
    size_t records_ = 0;
};

// A record's CRC and length fields as one integer in the library's order.
uint64_t IntegerKey(const char* record) {
    return static_cast<uint64_t>(librecord::ReadHexField(record + LIB_CRC_OFFSET, LIB_CRC_WIDTH))
               << 8 |
           librecord::ReadHexField(record + LIB_LEN_OFFSET, LIB_LEN_WIDTH);
}

// The floor of the module's search: a binary search with the library's text
// comparator over one view, no lock, log line or last hit. True when found.
bool FindInView(const LibraryView& view, const UrlQuery& query) {
    char key[LIB_RECORD_SIZE];
    librecord::MakeSearchKey(query.crc, query.len, key);
    size_t first = 0, count = view.records();
    while (count > 0) {
        const size_t half = count / 2;
        if (librecord::CompareRecords(view.Record(first + half), key) < 0) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return first < view.records() && librecord::CompareRecords(view.Record(first), key) == 0;
}

// The floor of a binary search itself: the same search on integer keys read
// from the file beforehand. Beside the text floor it shows what the
// comparator's reading of hexadecimal text costs.
bool FindInIntegerKeys(const std::vector<uint64_t>& keys, const UrlQuery& query) {
    char text[LIB_RECORD_SIZE];
    librecord::MakeSearchKey(query.crc, query.len, text);
    const uint64_t key = IntegerKey(text);
    const auto at = std::lower_bound(keys.begin(), keys.end(), key);
    return at != keys.end() && *at == key;
}

// A context of the scratch installation's library with the policy of its own.
struct LookupContext {
    explicit LookupContext(std::shared_ptr<_URL_USER_POLICY> record) : context(&policy, nullptr) {
        context.InitCacheLib();
        context.InitFileLib();
        if (record) {
            policy.InstallUserPolicy(std::move(record));
            context.Update(static_cast<Subject*>(&policy));
        }
    }
    QVLPolicy policy;
    UrlLibContext context;
};

// The rows timed together: the library file, its floors and the whole lookup.
RatioFigures BenchInterleaved(const std::wstring& libPath, const Samples& samples) {
    RatioFigures figures;
    const LibraryView view(libPath);
    if (!view.IsOpen()) {
        printf("  cannot map the library\n");
        return figures;
    }
    std::vector<uint64_t> integerKeys(view.records());
    for (size_t i = 0; i < view.records(); ++i) integerKeys[i] = IntegerKey(view.Record(i));

    const UTFileLib lib(LibFilePath(), BenchLayout());
    // No policy: nothing is cached, every library hit reaches the file.
    LookupContext uncached(nullptr);
    // A rule on all other categories: library hits go into the URL-type cache.
    LookupContext cacheHits(AllOtherPolicy());
    LookupContext fullCache(AllOtherPolicy());
    std::wstring name;
    for (const UrlQuery& query : samples.first) cacheHits.context.GetUrlType(query, name);
    const double fillStart = Now();
    for (size_t i = 0; i < samples.filling.size(); ++i) {
        if (i % BATCH == 0) StandinLog_Clear();
        fullCache.context.GetUrlType(samples.filling[i], name);
    }
    StandinLog_Clear();
    printf("  (URL-type cache filled with %zu library hosts in %.1f s)\n", samples.filling.size(),
           Now() - fillStart);
    fflush(stdout);

    const size_t pool = samples.last.size();
    std::string fault;
    InterleavedRows rows;
    rows.Add("FindUrl, hit in the first window", [&](size_t i) {
        if (!lib.FindUrl(samples.first[i % SAMPLE_HOSTS])) fault = "first-window miss";
    });
    const size_t findUrlLast = rows.Add("FindUrl, hit in the last window", [&](size_t i) {
        if (!lib.FindUrl(samples.last[i % pool])) fault = "last-window miss";
    });
    rows.Add("FindUrl, miss", [&](size_t i) {
        if (lib.FindUrl(MakeUrlQuery(L"m" + std::to_wstring(i) + L".nothere.test")))
            fault = "unexpected hit";
    });
    const size_t viewFloor =
        rows.Add("floor: binary search in one view, hit in the last window", [&](size_t i) {
            if (!FindInView(view, samples.last[i % pool])) fault = "the view floor missed";
        });
    rows.Add("floor: binary search on integer keys, the same hits", [&](size_t i) {
        if (!FindInIntegerKeys(integerKeys, samples.last[i % pool]))
            fault = "the integer floor missed";
    });
    rows.Add("GetUrlType, library hit in the first window", [&](size_t i) {
        name.clear();
        uncached.context.GetUrlType(samples.first[i % SAMPLE_HOSTS], name);
    });
    const size_t libraryHit = rows.Add("GetUrlType, library hit in the last window", [&](size_t i) {
        name.clear();
        uncached.context.GetUrlType(samples.last[i % pool], name);
    });
    const size_t cacheHit = rows.Add("GetUrlType, URL-type cache hit", [&](size_t i) {
        name.clear();
        cacheHits.context.GetUrlType(samples.first[i % SAMPLE_HOSTS], name);
    });
    // Each host once (a second lookup would be a cache hit): the even ones
    // with the table sent after each lookup, the odd ones with the tables sent
    // as the worker sends them while the driver's requests queue up (once the
    // oldest change has waited UnsentTables::MAX_WAIT_MS; the rest at the end).
    const size_t cachedHitSentEach = rows.Add(
        "GetUrlType, the last-window hit cached into a full cache, each table sent",
        [&](size_t i) {
            name.clear();
            fullCache.context.GetUrlType(samples.last[2 * i], name);
        },
        pool / 2);
    UnsentTables unsent;
    const size_t cachedHit = rows.Add(
        "GetUrlType, the last-window hit cached into a full cache, sent as queued",
        [&](size_t i) {
            name.clear();
            fullCache.context.GetUrlType(samples.last[2 * i + 1], name, &unsent);
            fullCache.context.SendUnsentTables(unsent, true);
        },
        pool / 2);
    rows.Run(8.0);
    fullCache.context.SendUnsentTables(unsent, false);
    if (!fault.empty()) printf("  WARNING: %s\n", fault.c_str());
    figures.findUrlLast = rows.MicrosPerLookup(findUrlLast);
    figures.viewFloor = rows.MicrosPerLookup(viewFloor);
    figures.libraryHit = rows.MicrosPerLookup(libraryHit);
    figures.cacheHit = rows.MicrosPerLookup(cacheHit);
    figures.cachedLibraryHit = rows.MicrosPerLookup(cachedHit);
    figures.cachedLibraryHitSentEach = rows.MicrosPerLookup(cachedHitSentEach);
    return figures;
}

// The same searches over every window in file order, as for a library whose
// windows are out of order: its first record made the largest key.
void BenchUnsortedWindows(const std::wstring& libPath, const Samples& samples) {
    if (samples.loads < 2) return;
    char original[LIB_RECORD_SIZE];
    HANDLE file = CreateFileW(libPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool read = file != INVALID_HANDLE_VALUE && ReadRecord(file, 0, original);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (!read || !PatchFirstRecord(libPath, "FFFFFFFF 99 00\r\n")) {
        printf("  cannot put the windows out of order\n");
        return;
    }
    bool missed = false;
    {
        const UTFileLib lib(LibFilePath(), BenchLayout());
        Measure("FindUrl, hit in the last window, windows out of order", [&](size_t i) {
            if (!lib.FindUrl(samples.last[i % samples.last.size()])) missed = true;
        });
        Measure("FindUrl, miss, windows out of order", [&](size_t i) {
            lib.FindUrl(MakeUrlQuery(L"m" + std::to_wstring(i) + L".nothere.test"));
        });
    }
    PatchFirstRecord(libPath, original);
    if (missed) printf("  WARNING: unsorted last miss\n");
}

// Unknown hosts of four labels: three forms each, then the not-in-library cache.
void BenchMisses() {
    LookupContext lookups(nullptr);
    UrlLibContext& context = lookups.context;
    std::wstring name;
    size_t unknown = 0;
    auto addUnknown = [&](size_t) {
        name.clear();
        context.GetUrlType(
            MakeUrlQuery(L"a" + std::to_wstring(unknown) + L".b.nothere" +
                         std::to_wstring(unknown) + L".test"),
            name);
        ++unknown;
    };
    Measure("GetUrlType, miss in three forms, not-in-library cache filling", addUnknown, 60.0,
            5000);
    // The same additions just before the cache is full: every miss sends the
    // driver the whole table, which grows with the cache, so this row beside
    // the full one shows what eviction adds.
    while (unknown < UTCacheLib::MAX_ENTRIES - 5000) {
        StandinLog_Clear();
        for (int i = 0; i < 200 && unknown < UTCacheLib::MAX_ENTRIES - 5000; ++i) addUnknown(0);
    }
    const double nearlyFull =
        Measure("GetUrlType, miss in three forms, cache filling, its last 5000", addUnknown,
                60.0, 5000);
    while (unknown < UTCacheLib::MAX_ENTRIES) {
        StandinLog_Clear();
        for (int i = 0; i < 200; ++i) addUnknown(0);
    }
    const double full = Measure("GetUrlType, miss in three forms, not-in-library cache full (40960)",
                                addUnknown, 60.0, 5000);
    printf("  %-62s %10.2f (target under 2)\n", "ratio miss full / miss filling, its last 5000",
           full / nearlyFull);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<size_t>(_wtoi64(argv[i])));
    if (sizes.empty()) sizes = {1000000, 10000000};

    const ScratchInstall scratch(L"wa-urllib-bench-");
    const std::wstring& config = scratch.config;
    const std::wstring libPath = config + L"urltype.ws";
    // The context reads the installation directory once for the whole process.
    StandinCommon_SetInstallPath(scratch.dir.c_str());
    StandinLog_SetFile(nullptr);
    LoadHostModule(NETSERVICE_FILE);  // as the application manager has the host do
    BenchHostLog(config);

    int result = 0;
    RatioFigures ratios;
    for (size_t records : sizes) {
        printf("library of %zu records (%zu bytes):\n", records, records * LIB_RECORD_SIZE);
        fflush(stdout);
        const double start = Now();
        if (!RunTool(L"generate " + std::to_wstring(records) + L" \"" + libPath + L"\"")) {
            printf("  cannot generate the library\n");
            result = 1;
            break;
        }
        printf("  (generated in %.1f s)\n", Now() - start);
        Samples samples;
        if (!PickSamples(libPath, records, samples)) {
            printf("  cannot pick hosts in the first and last windows\n");
            result = 1;
            break;
        }
        printf("  %u loads of %u bytes\n", samples.loads, LOAD_WINDOW);
        ratios = BenchInterleaved(libPath, samples);
        BenchUnsortedWindows(libPath, samples);
        BenchMisses();
        // The caches' files are never saved here; only the library is left.
        DeleteFileW(libPath.c_str());
    }
    DeleteFileW(libPath.c_str());
    BenchCaches(config);
    scratch.RemoveFolders();
    if (ratios.viewFloor > 0)
        printf("ratio findurl/view-floor: %.2f\n", ratios.findUrlLast / ratios.viewFloor);
    if (ratios.viewFloor > 0 && ratios.cacheHit > 0)
        printf("ratio library-hit/view-floor+cache-hit: %.2f\n",
               ratios.libraryHit / (ratios.viewFloor + ratios.cacheHit));
    if (ratios.libraryHit > 0)
        printf("ratio cached-library-hit/library-hit: %.2f\n"
               "  (with each table sent at once: %.2f)\n",
               ratios.cachedLibraryHit / ratios.libraryHit,
               ratios.cachedLibraryHitSentEach / ratios.libraryHit);
    return result;
}
