// urllib_bench: lookups per second of the URL library on big library files.
//
//   urllib_bench [<records>...]        default: 1000000 10000000
//
// For each size it has wqurllib.exe (beside it) generate a library of that
// many hosts "h<i>.bench.test" into a scratch installation, then measures:
//   the library file alone (UTFileLib::FindUrl): a hit in the first window, a
//   hit in the last window, a miss; the same with the file's windows out of
//   order (every window searched, as an unsorted library is); and its floor,
//   the same binary search in one view of the file with nothing else done;
//   the whole lookup (UrlLibContext::GetUrlType): a library hit in the first
//   and in the last window (no policy, so nothing is cached), a miss tried in
//   three forms that goes to the not-in-library cache (cache filling from
//   empty, then over its last 5000 entries), the same addition with the
//   cache at its 40960 entries, and a URL-type cache hit.
// The host services are the stand-in DLLs (the logger keeps lines in memory
// and is emptied between batches, outside the timing). The scratch directory
// and its libraries are deleted at the end. The last lines compare, for the
// last library, a library hit with its floor and with a cache hit.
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
#include "tools/libtool/libformat.h"
#include "urllib/cachelib.h"
#include "urllib/filelib.h"
#include "urllib/librecord.h"
#include "urllib/urllibcontext.h"
#include "urllib/urlrecord.h"

using libformat::LOAD_WINDOW;

namespace {

constexpr size_t SAMPLE_HOSTS = 1000;

// Runs `lookup(i)` for i = 0, 1, ... in batches until `seconds` have passed
// (or `maxLookups` are done), prints the rate and returns microseconds per lookup.
double Measure(const char* row, const std::function<void(size_t)>& lookup, double seconds = 1.0,
             size_t maxLookups = SIZE_MAX) {
    const size_t batch = 200;
    size_t done = 0;
    double spent = 0;
    while (spent < seconds && done < maxLookups) {
        StandinLog_Clear();
        const size_t n = std::min(batch, maxLookups - done);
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

// The figures the closing ratios are made of, from the last library measured.
struct RatioFigures {
    double findUrlLast = 0;    // FindUrl, hit in the last window
    double viewFloor = 0;      // the same hosts searched in one view, nothing else
    double libraryHit = 0;     // GetUrlType, library hit in the last window
    double cacheHit = 0;       // GetUrlType, URL-type cache hit
};
RatioFigures g_ratios;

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

void BenchCaches(const std::wstring& config) {
    printf("verdict caches:\n");
    fflush(stdout);
    BenchCacheLoad(config);
    BenchCacheAdditions();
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

// Hosts of the library whose records lie in its first and in its last load window.
struct Samples {
    std::vector<UrlQuery> first;
    std::vector<UrlQuery> last;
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
                                       samples.last.size() < SAMPLE_HOSTS);
         ++i) {
        const UrlQuery query = MakeUrlQuery(Host(i));
        // Strictly inside, so that equal neighbours across a boundary cannot matter.
        if (CompareToRecord(query, endOfFirst) < 0 && samples.first.size() < SAMPLE_HOSTS)
            samples.first.push_back(query);
        if (CompareToRecord(query, startOfLast) > 0 && samples.last.size() < SAMPLE_HOSTS)
            samples.last.push_back(query);
    }
    return samples.first.size() == SAMPLE_HOSTS && samples.last.size() == SAMPLE_HOSTS;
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
    _WEBSITE_TYPE any;
    any.id = CATEGORY_ANY;
    any.name = L"any";
    _WEBSITE_RULE rule;
    rule.action = ACTION_PASS | ACTION_LOG;
    rule.enable = 1;
    rule.websitetypes.push_back(any);
    auto record = std::make_shared<_URL_USER_POLICY>();
    record->policyOn = 1;
    record->websiterules.push_back(rule);
    return record;
}

// The floor of a library lookup: the same binary search over one read-only
// view of the whole file, mapped once, with no lock, log line or last hit.
void BenchViewFloor(const std::wstring& libPath, const Samples& samples) {
    HANDLE file = CreateFileW(libPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER size{};
    GetFileSizeEx(file, &size);
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const char* view =
        mapping ? static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)) : nullptr;
    if (view) {
        const size_t records = static_cast<size_t>(size.QuadPart) / LIB_RECORD_SIZE;
        size_t found = 0;
        g_ratios.viewFloor = Measure("floor: binary search in one view, hit in the last window",
                                     [&](size_t i) {
            const UrlQuery& query = samples.last[i % SAMPLE_HOSTS];
            char key[LIB_RECORD_SIZE];
            librecord::MakeSearchKey(query.crc, query.len, key);
            size_t first = 0, count = records;
            while (count > 0) {
                const size_t half = count / 2;
                if (librecord::CompareRecords(view + (first + half) * LIB_RECORD_SIZE, key) < 0) {
                    first += half + 1;
                    count -= half + 1;
                } else {
                    count = half;
                }
            }
            if (first < records &&
                librecord::CompareRecords(view + first * LIB_RECORD_SIZE, key) == 0)
                ++found;
        });
        if (found == 0) printf("  WARNING: the floor found nothing\n");
        UnmapViewOfFile(view);
    }
    if (mapping) CloseHandle(mapping);
    CloseHandle(file);
}

void BenchFileLib(const std::wstring& libPath, const Samples& samples) {
    std::string found;
    {
        UTFileLib lib(nullptr);
        lib.SetLoadWindow(LOAD_WINDOW);
        lib.OpenLibFile();
        Measure("FindUrl, hit in the first window", [&](size_t i) {
            if (!lib.FindUrl(samples.first[i % SAMPLE_HOSTS])) found = "first-window miss";
        });
        g_ratios.findUrlLast = Measure("FindUrl, hit in the last window", [&](size_t i) {
            if (!lib.FindUrl(samples.last[i % SAMPLE_HOSTS])) found = "last-window miss";
        });
        Measure("FindUrl, miss", [&](size_t i) {
            if (lib.FindUrl(MakeUrlQuery(L"m" + std::to_wstring(i) + L".nothere.test")))
                found = "unexpected hit";
        });
    }
    // The same searches over every window in file order, as for a library whose
    // windows are out of order: its first record made the largest key.
    char original[LIB_RECORD_SIZE];
    HANDLE file = CreateFileW(libPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool read = file != INVALID_HANDLE_VALUE && ReadRecord(file, 0, original);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (read && samples.loads > 1 && PatchFirstRecord(libPath, "FFFFFFFF 99 00\r\n")) {
        {
            UTFileLib lib(nullptr);
            lib.SetLoadWindow(LOAD_WINDOW);
            lib.OpenLibFile();
            Measure("FindUrl, hit in the last window, windows out of order", [&](size_t i) {
                if (!lib.FindUrl(samples.last[i % SAMPLE_HOSTS])) found = "unsorted last miss";
            });
            Measure("FindUrl, miss, windows out of order", [&](size_t i) {
                lib.FindUrl(MakeUrlQuery(L"m" + std::to_wstring(i) + L".nothere.test"));
            });
        }
        PatchFirstRecord(libPath, original);
    }
    if (!found.empty()) printf("  WARNING: %s\n", found.c_str());
}

void BenchLookup(const Samples& samples) {
    QVLPolicy policy;
    UrlLibContext context(&policy, nullptr);
    context.InitCacheLib();
    context.InitFileLib();
    std::wstring name;
    // No policy yet: nothing is cached, every library hit reaches the file.
    Measure("GetUrlType, library hit in the first window", [&](size_t i) {
        name.clear();
        context.GetUrlType(samples.first[i % SAMPLE_HOSTS], name);
    });
    g_ratios.libraryHit = Measure("GetUrlType, library hit in the last window", [&](size_t i) {
        name.clear();
        context.GetUrlType(samples.last[i % SAMPLE_HOSTS], name);
    });
    // Unknown hosts of four labels: three forms each, then the not-in-library cache.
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

    // A rule on all other categories: library hits go into the URL-type cache.
    policy.InstallUserPolicy(AllOtherPolicy());
    context.Update(static_cast<Subject*>(&policy));
    for (const UrlQuery& query : samples.first) context.GetUrlType(query, name);
    g_ratios.cacheHit = Measure("GetUrlType, URL-type cache hit", [&](size_t i) {
        name.clear();
        context.GetUrlType(samples.first[i % SAMPLE_HOSTS], name);
    });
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
        BenchFileLib(libPath, samples);
        BenchViewFloor(libPath, samples);
        BenchLookup(samples);
        // The caches' files are never saved here; only the library is left.
        DeleteFileW(libPath.c_str());
    }
    DeleteFileW(libPath.c_str());
    BenchCaches(config);
    scratch.RemoveFolders();
    if (g_ratios.viewFloor > 0)
        printf("ratio findurl/view-floor: %.2f\n", g_ratios.findUrlLast / g_ratios.viewFloor);
    if (g_ratios.cacheHit > 0)
        printf("ratio library-hit/cache-hit: %.2f\n", g_ratios.libraryHit / g_ratios.cacheHit);
    return result;
}
