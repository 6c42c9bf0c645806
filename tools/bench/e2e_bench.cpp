// e2e_bench: requests per second through the whole module, from the driver's
// message to the verdict and the audit, with the floor of its design measured
// beside it.
//
//   e2e_bench [<records> [<requests>]]      default: 1000000 100000
//
// It has wqurllib.exe generate a library of <records> hosts "h<i>.bench.test"
// (category i % 100) into a scratch installation and runs each case in a
// process of its own, so that each has its own peak working set: the module
// loaded through its exports, a policy handed over as the host does, and the
// driver's messages delivered through the stand-in packet service, which
// blocks while the module's queue is full. The cases:
//   cache hit, pass        a request for a host in the URL-type cache
//   cache hit, pass+log    the same with a unique URL each, audited
//   library host           a query for a host not yet cached and its logged
//                          report (the query caches it, the report hits)
//   unknown host           a query tried in three forms and its logged report
// Requests go in batches of BATCH, each closed by a redirect whose page marks
// that the single worker has handled everything before it; the stand-ins'
// in-memory records are emptied between batches, outside the timing. The host
// log goes to a file, as a host's does.
//
// The floor, measured in this run: one message through two semaphores and a
// locked queue between two threads, as the module's queue hands it to its
// worker. The last lines are the ratios and the largest peak working set.
// Beside each case's peak stands its working set once the module had started,
// before the first request: what the requests added is the difference.
#include <windows.h>
#include <psapi.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <WqCommon/wqcommon_control.h>
#include <WqCommunity/wqcommunity_control.h>
#include <WqLogger/wqlogger_control.h>
#include <WqNetService/drivermsg.h>
#include <WqNetService/wqnetservice_control.h>

#include "urllib/urlrecord.h"
#include "host/netservice.h"
#include "tools/bench/benchclock.h"
#include "tools/bench/scratchinstall.h"
#include "hostpolicy/hostpolicyfeeder.h"

extern "C" {
__declspec(dllimport) int32_t modInitialize(void);
__declspec(dllimport) int32_t modParsePolicy(uint32_t, uint32_t, void*, uint32_t, void*);
}

namespace {

constexpr size_t BATCH = 1000;
constexpr size_t CACHED_HOSTS = 1000;
constexpr DWORD POLICY_WAIT_MS = 60000;

std::wstring SelfPath() {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::wstring(self, n);
}

// Runs a command line to its end; its exit code, and what it printed in `output`.
DWORD Run(std::wstring commandLine, std::string* output = nullptr) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (output && !CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return ~0u;
    if (readEnd) SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (output) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writeEnd;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, output != nullptr,
                                        0, nullptr, nullptr, &startup, &process);
    if (writeEnd) CloseHandle(writeEnd);
    if (!started) {
        if (readEnd) CloseHandle(readEnd);
        return ~0u;
    }
    if (output) {
        char chunk[4096];
        DWORD read = 0;
        while (ReadFile(readEnd, chunk, sizeof chunk, &read, nullptr) && read) output->append(chunk, read);
        CloseHandle(readEnd);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = ~0u;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return code;
}

std::string Ascii(const std::wstring& text) { return std::string(text.begin(), text.end()); }

bool WriteBytes(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size();
    CloseHandle(file);
    return ok;
}

// ---- The floor: the module's queue handshake alone -------------------------

// One message from a producer thread to a consumer thread the way the
// module's callback hands a block to its worker: wait for a free slot, queue
// under a lock, signal; the worker waits, takes it under the lock, frees the
// slot. Microseconds per message.
double HandshakeMicros(size_t messages) {
    constexpr LONG CAPACITY = 1000;
    HANDLE freeSlots = CreateSemaphoreW(nullptr, CAPACITY, CAPACITY, nullptr);
    HANDLE queued = CreateSemaphoreW(nullptr, 0, CAPACITY, nullptr);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::mutex lock;  // guards queue
    std::deque<size_t> queue;
    size_t consumed = 0;
    std::thread worker([&] {
        const HANDLE waitFor[2] = {queued, stop};
        while (consumed < messages &&
               WaitForMultipleObjects(2, waitFor, FALSE, INFINITE) == WAIT_OBJECT_0) {
            {
                std::lock_guard<std::mutex> guard(lock);
                queue.pop_front();
            }
            ReleaseSemaphore(freeSlots, 1, nullptr);
            ++consumed;
        }
    });
    const double start = Now();
    const HANDLE waitFor[2] = {freeSlots, stop};
    for (size_t i = 0; i < messages; ++i) {
        if (WaitForMultipleObjects(2, waitFor, FALSE, INFINITE) != WAIT_OBJECT_0) break;
        {
            std::lock_guard<std::mutex> guard(lock);
            queue.push_back(i);
        }
        ReleaseSemaphore(queued, 1, nullptr);
    }
    worker.join();
    const double spent = Now() - start;
    CloseHandle(freeSlots);
    CloseHandle(queued);
    CloseHandle(stop);
    return spent * 1e6 / static_cast<double>(messages);
}

// ---- One case, in a process of its own --------------------------------------

std::wstring BenchHost(size_t i) { return L"h" + std::to_wstring(i) + L".bench.test"; }

// The driver's messages, as the stand-in packet service delivers them.
class Driver {
public:
    void Query(const std::string& host) {
        DriverQueryMsg message{};
        message.type = DRIVER_MSG_URL_QUERY;
        memcpy(message.urlText, host.data(), std::min(host.size(), sizeof message.urlText - 1));
        message.urlCrc = Crc32(reinterpret_cast<const unsigned char*>(host.data()), host.size());
        message.urlLen = static_cast<uint8_t>(host.size());
        StandinNet_Deliver(MSG_URL_QUERY, &message);
    }
    void Request(const std::string& host, const std::string& path, uint8_t action) {
        const std::string text = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        DriverFragmentMsg message{};
        message.type = DRIVER_MSG_HTTP_DATA;
        message.action = action;
        const size_t n = std::min(text.size(), sizeof message.data);
        memcpy(message.data, text.data(), n);
        message.dataLen = static_cast<uint32_t>(n);
        message.firstFragment = 1;
        message.lastFragment = 1;
        StandinNet_Deliver(MSG_HTTP_DATA, &message);
    }
    // Returns once the worker has handled every message delivered before.
    bool Drain() {
        const uint32_t before = StandinNet_RedirectCount();
        Request("drain.bench.test", "/", DRIVER_ACTION_REDIRECT);
        const double until = Now() + 60;
        while (StandinNet_RedirectCount() == before) {
            if (Now() > until) return false;
            SwitchToThread();
        }
        return true;
    }
};

// The stand-ins' records of what passed, emptied between batches.
void ForgetRecords() {
    StandinLog_Clear();
    StandinComm_Clear();
    StandinNet_Reset();
}

std::wstring PolicyXml(const wchar_t* websiteTypes, const wchar_t* control) {
    return std::wstring(
               L"<webaccess><policy promptmsg=\"\" redirect_url_context=\"\" logcontext=\"\" "
               L"logmergetype=\"\" logmergetime=\"0\"><websiterule enable=\"1\" websitetype=\"") +
           websiteTypes + L"\" control=\"" + control + L"\" action=\"\"/></policy></webaccess>";
}

bool StartModule(const std::wstring& install, const std::wstring& policy, HostPolicyFeeder& feeder) {
    StandinCommon_SetInstallPath(install.c_str());
    CreateDirectoryW((install + L"logs").c_str(), nullptr);
    StandinLog_SetFile((install + L"logs\\host.log").c_str());
    if (modInitialize() != 0) return false;
    const uint32_t flagsBefore = StandinNet_SendCount(MSG_RULE_FLAGS);
    if (!feeder.LoadPolicyString(policy) || feeder.Feed(modParsePolicy, 1) != 0) return false;
    const double until = Now() + POLICY_WAIT_MS / 1000.0;
    while (StandinNet_SendCount(MSG_RULE_FLAGS) == flagsBefore) {
        if (Now() > until) return false;
        Sleep(10);
    }
    return true;
}

size_t WorkingSetBytes(bool peak) {
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof(memory);
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof(memory));
    return static_cast<size_t>(peak ? memory.PeakWorkingSetSize : memory.WorkingSetSize);
}

struct CaseResult {
    double seconds = 0;
    size_t requests = 0;
    bool ok = true;
};

// Times `send(i)` for i = 0 .. requests-1 in batches, each drained.
CaseResult TimeBatches(Driver& driver, size_t requests,
                       const std::function<void(size_t)>& send) {
    CaseResult result;
    for (size_t done = 0; done < requests && result.ok;) {
        const size_t n = std::min(BATCH, requests - done);
        ForgetRecords();
        const double start = Now();
        for (size_t i = 0; i < n; ++i) send(done + i);
        result.ok = driver.Drain();
        result.seconds += Now() - start;
        done += n;
        result.requests = done;
    }
    ForgetRecords();
    return result;
}

int RunCase(const std::wstring& name, const std::wstring& install, size_t records, size_t requests) {
    HostPolicyFeeder feeder;
    Driver driver;
    // Hosts of category 1 for the cache cases; the library cases walk the
    // whole library from its start, each host once.
    const bool cacheCase = name.rfind(L"cache", 0) == 0;
    const std::wstring policy = cacheCase
        ? PolicyXml(L"1", name == L"cache-log" ? L"pass,log" : L"pass")
        : PolicyXml(L"631001", L"pass,log");  // every category: what is found is cached
    if (!StartModule(install, policy, feeder)) {
        fprintf(stderr, "the module did not start with its policy\n");
        return 1;
    }
    std::vector<std::string> cached;
    for (size_t i = 1; cached.size() < CACHED_HOSTS && i < records; i += 100)
        cached.push_back(Ascii(BenchHost(i)));
    std::function<void(size_t)> send;
    if (name == L"cache-pass") {
        send = [&](size_t i) { driver.Request(cached[i % cached.size()], "/", DRIVER_ACTION_PASS); };
    } else if (name == L"cache-log") {
        send = [&](size_t i) {
            driver.Request(cached[i % cached.size()], "/r" + std::to_string(i),
                           DRIVER_ACTION_PASS | DRIVER_ACTION_LOG);
        };
    } else if (name == L"library") {
        send = [&](size_t i) {
            const std::string host = Ascii(BenchHost(i % records));
            driver.Query(host);
            driver.Request(host, "/", DRIVER_ACTION_PASS | DRIVER_ACTION_LOG);
        };
    } else if (name == L"unknown") {
        send = [&](size_t i) {
            const std::string host = "u" + std::to_string(i) + ".b.nothere.test";
            driver.Query(host);
            driver.Request(host, "/", DRIVER_ACTION_PASS | DRIVER_ACTION_LOG);
        };
    } else {
        fprintf(stderr, "no case %s\n", Ascii(name).c_str());
        return 2;
    }
    if (cacheCase) {
        for (const std::string& host : cached) driver.Query(host);
        if (!driver.Drain()) return 1;
    }
    const size_t atStart = WorkingSetBytes(false);
    const CaseResult result = TimeBatches(driver, requests, send);
    printf("RESULT %zu %.6f %zu %d %zu\n", result.requests, result.seconds, WorkingSetBytes(true),
           result.ok ? 1 : 0, atStart);
    fflush(stdout);
    // The module is not stopped: its caches must not be saved into the next case.
    ExitProcess(0);
}

// ---- The parent -------------------------------------------------------------

struct Row {
    const wchar_t* name;
    const char* title;
    double micros = 0;
    double peakMb = 0;
    double startMb = 0;  // once the module had started, before the first request
    bool ran = false;
};

void RemoveCaches(const std::wstring& config) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((config + L"*cache.ws*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        DeleteFileW((config + found.cFileName).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// The category dictionary: ids 0 to 99 named "c<id>".
std::string Categories() {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<root><information>"
        "<vorunfiletype>urlclass</vorunfiletype><version>1.0</version><date>2024-01-01</date>"
        "<name>url class</name><copyright>bench</copyright></information><types>";
    for (int id = 0; id < 100; ++id)
        xml += "<type id=\"" + std::to_string(id) + "\" name=\"c" + std::to_string(id) + "\"/>";
    return xml + "</types></root>\r\n";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 6 && std::wstring(argv[1]) == L"--case")
        return RunCase(argv[2], std::wstring(argv[3]) + L"\\", static_cast<size_t>(_wtoi64(argv[4])),
                       static_cast<size_t>(_wtoi64(argv[5])));
    const size_t records = argc > 1 ? static_cast<size_t>(_wtoi64(argv[1])) : 1000000;
    const size_t requests = argc > 2 ? static_cast<size_t>(_wtoi64(argv[2])) : 100000;

    const ScratchInstall scratch(L"wa-e2e-bench-");
    const std::wstring& install = scratch.dir;
    const std::wstring& config = scratch.config;
    const std::wstring self = SelfPath();
    const std::wstring tool = self.substr(0, self.find_last_of(L'\\') + 1) + L"wqurllib.exe";
    printf("end to end, library of %zu records, %zu requests a case:\n", records, requests);
    fflush(stdout);
    if (Run(L"\"" + tool + L"\" generate " + std::to_wstring(records) + L" \"" + config +
            L"urltype.ws\"") != 0 ||
        !WriteBytes(config + L"urlclass.xml", Categories())) {
        printf("  cannot set up the installation\n");
        return 1;
    }

    const double handshake = HandshakeMicros(requests);
    printf("  %-44s %10.0f messages/s %9.2f us/message\n", "floor: queue handshake alone",
           1e6 / handshake, handshake);
    fflush(stdout);

    Row rows[] = {{L"cache-pass", "cache hit, pass"},
                  {L"cache-log", "cache hit, pass+log"},
                  {L"library", "library host, query + logged report"},
                  {L"unknown", "unknown host, query + logged report"}};
    int result = 0;
    for (Row& row : rows) {
        RemoveCaches(config);
        std::string output;
        // The directory goes without its last backslash, which would escape the quote.
        const DWORD code = Run(L"\"" + self + L"\" --case " + row.name + L" \"" +
                                   install.substr(0, install.size() - 1) + L"\" " +
                                   std::to_wstring(records) + L" " + std::to_wstring(requests),
                               &output);
        size_t done = 0, peak = 0, atStart = 0;
        double seconds = 0;
        int ok = 0;
        const size_t at = output.find("RESULT ");
        if (code != 0 || at == std::string::npos ||
            sscanf(output.c_str() + at, "RESULT %zu %lf %zu %d %zu", &done, &seconds, &peak, &ok,
                   &atStart) != 5 ||
            !ok || done == 0) {
            printf("  %-44s failed (exit %lu)\n%s", row.title, code, output.c_str());
            result = 1;
            continue;
        }
        row.micros = seconds * 1e6 / static_cast<double>(done);
        row.peakMb = static_cast<double>(peak) / (1024.0 * 1024.0);
        row.startMb = static_cast<double>(atStart) / (1024.0 * 1024.0);
        row.ran = true;
        printf("  %-44s %10.0f requests/s %9.2f us/request  peak %6.1f MB, %6.1f MB at start"
               "  (%zu requests)\n",
               row.title, 1e6 / row.micros, row.micros, row.peakMb, row.startMb, done);
        fflush(stdout);
    }
    RemoveCaches(config);
    DeleteFileW((config + L"urltype.ws").c_str());
    DeleteFileW((config + L"urlclass.xml").c_str());
    DeleteFileW((install + L"logs\\host.log").c_str());
    scratch.RemoveFolders();

    if (rows[0].ran) printf("ratio e2e-cache/handshake: %.2f\n", rows[0].micros / handshake);
    if (rows[1].ran && rows[2].ran)
        printf("ratio e2e-library/e2e-cache: %.2f\n", rows[2].micros / rows[1].micros);
    double peak = 0;
    for (const Row& row : rows) peak = std::max(peak, row.peakMb);
    printf("peak-mb e2e: %.1f\n", peak);
    return result;
}
