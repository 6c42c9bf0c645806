// e2e_bench: requests per second through the whole module, from the driver's
// message to the verdict and the audit, with the floor of its design measured
// beside it.
//
//   e2e_bench [<records> [<requests>]]      default: 1000000 100000
//
// It has wqurllib.exe generate a library of <records> hosts "h<i>.bench.test"
// (category i % 100) into a scratch installation and runs each group of cases
// in a process of its own, so that each has its own peak working set: the
// module loaded through its exports, a policy handed over as the host does,
// and the driver's messages delivered through the stand-in packet service,
// which blocks while the module's queue is full. The cases:
//   cache hit, pass        a request for a host in the URL-type cache
//   cache hit, pass+log    the same with a unique URL each, audited
//   library host           a query for a host not yet cached and its logged
//                          report (the query caches it, the report hits)
//   cached host, the same  the same two messages for a host already cached,
//                          with a unique URL each as the library host's
//                          reports have (so that the audit's merge list is
//                          walked alike); timed with the library host in one
//                          process under one policy
//   unknown host           a query tried in three forms and its logged report
// Requests go in batches of BATCH, each closed by a redirect whose page marks
// that the single worker has handled everything before it; the stand-ins'
// in-memory records are emptied between batches, outside the timing. The host
// log goes to a file, as a host's does. The cases of one process take turns
// batch by batch.
//
// The floor: one message through two semaphores and a locked queue between
// two threads, as the module's queue hands it to its worker, timed in each
// case's process a batch after each of its batches, so that floor and case
// see the same machine. The last lines are the ratios and the largest peak
// working set. Beside each case's peak stands its working set once the module
// had started, before the first request: what the requests added is the
// difference.
#include <windows.h>
#include <psapi.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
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
// slot. The consumer lives as long as this object, so that a timed batch
// holds no thread's start or end.
//
//   QueueHandshake floor;
//   double seconds = floor.Seconds(1000);
class QueueHandshake {
public:
    QueueHandshake()
        : freeSlots_(CreateSemaphoreW(nullptr, CAPACITY, CAPACITY, nullptr)),
          queued_(CreateSemaphoreW(nullptr, 0, CAPACITY, nullptr)),
          stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          consumer_([this] { Consume(); }) {}
    ~QueueHandshake() {
        SetEvent(stop_);
        consumer_.join();
        CloseHandle(freeSlots_);
        CloseHandle(queued_);
        CloseHandle(stop_);
    }
    QueueHandshake(const QueueHandshake&) = delete;
    QueueHandshake& operator=(const QueueHandshake&) = delete;

    // Hands the consumer `messages` and returns, in seconds, how long until it
    // had taken them all.
    double Seconds(size_t messages) {
        const size_t target = consumed_.load() + messages;
        const double start = Now();
        const HANDLE waitFor[2] = {freeSlots_, stop_};
        for (size_t i = 0; i < messages; ++i) {
            if (WaitForMultipleObjects(2, waitFor, FALSE, INFINITE) != WAIT_OBJECT_0) break;
            {
                std::lock_guard<std::mutex> guard(lock_);
                queue_.push_back(i);
            }
            ReleaseSemaphore(queued_, 1, nullptr);
        }
        // As a case's batch ends: once the worker has handled everything.
        while (consumed_.load() < target) SwitchToThread();
        return Now() - start;
    }

private:
    static constexpr LONG CAPACITY = 1000;

    void Consume() {
        const HANDLE waitFor[2] = {queued_, stop_};
        while (WaitForMultipleObjects(2, waitFor, FALSE, INFINITE) == WAIT_OBJECT_0) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                queue_.pop_front();
            }
            ReleaseSemaphore(freeSlots_, 1, nullptr);
            consumed_.fetch_add(1);
        }
    }

    const HANDLE freeSlots_;
    const HANDLE queued_;
    const HANDLE stop_;
    std::mutex lock_;  // guards queue_
    std::deque<size_t> queue_;
    std::atomic<size_t> consumed_{0};
    std::thread consumer_;  // last: starts once everything above is made
};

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

// A case of a process: its i-th request and how long its batches took.
struct Case {
    std::string name;
    std::function<void(size_t)> send;
    size_t requests = 0;
    double seconds = 0;
};

std::vector<std::string> SplitGroup(const std::wstring& group) {
    std::vector<std::string> names;
    const std::string text = Ascii(group);
    for (size_t at = 0; at <= text.size();) {
        const size_t plus = std::min(text.find('+', at), text.size());
        names.push_back(text.substr(at, plus - at));
        at = plus + 1;
    }
    return names;
}

// The cases of `group` ("library+cached-two"), timed in turns: a batch of
// each, each drained, then a batch of the queue's floor. Prints a RESULT line
// a case and a PROCESS line.
int RunCases(const std::wstring& group, const std::wstring& install, size_t records,
             size_t requests) {
    HostPolicyFeeder feeder;
    Driver driver;
    const std::vector<std::string> names = SplitGroup(group);
    // Hosts of category 1 for the cache hits; every category for the library
    // host and its cached twin: what is found is cached.
    const std::wstring policy = names[0] == "cache-pass" ? PolicyXml(L"1", L"pass")
                                : names[0] == "cache-log" ? PolicyXml(L"1", L"pass,log")
                                                          : PolicyXml(L"631001", L"pass,log");
    if (!StartModule(install, policy, feeder)) {
        fprintf(stderr, "the module did not start with its policy\n");
        return 1;
    }
    std::vector<std::string> cached;
    for (size_t i = 1; cached.size() < CACHED_HOSTS && i < records; i += 100)
        cached.push_back(Ascii(BenchHost(i)));
    std::vector<Case> cases;
    bool cachesHosts = false;
    for (const std::string& name : names) {
        Case added{name, nullptr};
        if (name == "cache-pass") {
            added.send = [&](size_t i) {
                driver.Request(cached[i % cached.size()], "/", DRIVER_ACTION_PASS);
            };
        } else if (name == "cache-log") {
            added.send = [&](size_t i) {
                driver.Request(cached[i % cached.size()], "/r" + std::to_string(i),
                               DRIVER_ACTION_PASS | DRIVER_ACTION_LOG);
            };
        } else if (name == "library") {
            // The whole library from its start, each host once.
            added.send = [&](size_t i) {
                const std::string host = Ascii(BenchHost(i % records));
                driver.Query(host);
                driver.Request(host, "/", DRIVER_ACTION_PASS | DRIVER_ACTION_LOG);
            };
        } else if (name == "cached-two") {
            added.send = [&](size_t i) {
                const std::string& host = cached[i % cached.size()];
                driver.Query(host);
                driver.Request(host, "/r" + std::to_string(i), DRIVER_ACTION_PASS | DRIVER_ACTION_LOG);
            };
        } else if (name == "unknown") {
            added.send = [&](size_t i) {
                const std::string host = "u" + std::to_string(i) + ".b.nothere.test";
                driver.Query(host);
                driver.Request(host, "/", DRIVER_ACTION_PASS | DRIVER_ACTION_LOG);
            };
        } else {
            fprintf(stderr, "no case %s\n", name.c_str());
            return 2;
        }
        cachesHosts = cachesHosts || (name != "library" && name != "unknown");
        cases.push_back(std::move(added));
    }
    if (cachesHosts) {
        for (const std::string& host : cached) driver.Query(host);
        if (!driver.Drain()) return 1;
    }
    QueueHandshake floor;
    double floorSeconds = 0;
    size_t floorMessages = 0;
    const size_t atStart = WorkingSetBytes(false);
    bool ok = true;
    for (size_t done = 0; done < requests && ok;) {
        const size_t n = std::min(BATCH, requests - done);
        for (Case& timed : cases) {
            ForgetRecords();
            const double start = Now();
            for (size_t i = 0; i < n; ++i) timed.send(done + i);
            ok = driver.Drain() && ok;
            timed.seconds += Now() - start;
            timed.requests += n;
        }
        floorSeconds += floor.Seconds(n);
        floorMessages += n;
        done += n;
    }
    ForgetRecords();
    for (const Case& timed : cases)
        printf("RESULT %s %zu %.6f %d\n", timed.name.c_str(), timed.requests, timed.seconds,
               ok ? 1 : 0);
    printf("PROCESS %zu %zu %.6f %zu\n", WorkingSetBytes(true), atStart, floorSeconds,
           floorMessages);
    fflush(stdout);
    // The module is not stopped: its caches must not be saved into the next case.
    ExitProcess(0);
}

// ---- The parent -------------------------------------------------------------

struct Row {
    const char* name;
    const char* title;
    double micros = 0;
    double floorMicros = 0;  // the queue's floor, timed in the same process
    double peakMb = 0;
    double startMb = 0;  // once the module had started, before the first request
    bool ran = false;
};

Row* FindRow(std::vector<Row>& rows, const char* name) {
    for (Row& row : rows)
        if (strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

// Runs one group of cases in a child process and fills their rows; false
// when it failed, with what it printed shown.
bool RunGroup(const std::wstring& self, const std::wstring& install, const std::wstring& group,
              size_t records, size_t requests, std::vector<Row>& rows) {
    std::string output;
    // The directory goes without its last backslash, which would escape the quote.
    const DWORD code = Run(L"\"" + self + L"\" --case " + group + L" \"" +
                               install.substr(0, install.size() - 1) + L"\" " +
                               std::to_wstring(records) + L" " + std::to_wstring(requests),
                           &output);
    size_t peak = 0, atStart = 0, floorMessages = 0;
    double floorSeconds = 0;
    const size_t process = output.find("PROCESS ");
    if (code != 0 || process == std::string::npos ||
        sscanf(output.c_str() + process, "PROCESS %zu %zu %lf %zu", &peak, &atStart,
               &floorSeconds, &floorMessages) != 4 ||
        floorMessages == 0) {
        printf("  %-44s failed (exit %lu)\n%s", Ascii(group).c_str(), code, output.c_str());
        return false;
    }
    bool ok = true;
    for (const std::string& name : SplitGroup(group)) {
        Row* row = FindRow(rows, name.c_str());
        const size_t at = output.find("RESULT " + name + " ");
        size_t done = 0;
        double seconds = 0;
        int drained = 0;
        if (!row || at == std::string::npos ||
            sscanf(output.c_str() + at + 8 + name.size(), "%zu %lf %d", &done, &seconds,
                   &drained) != 3 ||
            !drained || done == 0) {
            printf("  %-44s failed\n%s", name.c_str(), output.c_str());
            ok = false;
            continue;
        }
        row->micros = seconds * 1e6 / static_cast<double>(done);
        row->floorMicros = floorSeconds * 1e6 / static_cast<double>(floorMessages);
        row->peakMb = static_cast<double>(peak) / (1024.0 * 1024.0);
        row->startMb = static_cast<double>(atStart) / (1024.0 * 1024.0);
        row->ran = true;
        printf("  %-44s %10.0f requests/s %9.2f us/request  peak %6.1f MB, %6.1f MB at start"
               "  (%zu requests)\n",
               row->title, 1e6 / row->micros, row->micros, row->peakMb, row->startMb, done);
    }
    printf("  %-44s %10.0f messages/s %9.2f us/message\n", "floor: queue handshake, same process",
           floorMessages / floorSeconds, floorSeconds * 1e6 / static_cast<double>(floorMessages));
    fflush(stdout);
    return ok;
}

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
        return RunCases(argv[2], std::wstring(argv[3]) + L"\\", static_cast<size_t>(_wtoi64(argv[4])),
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

    std::vector<Row> rows = {{"cache-pass", "cache hit, pass"},
                             {"cache-log", "cache hit, pass+log"},
                             {"library", "library host, query + logged report"},
                             {"cached-two", "cached host, the same two messages"},
                             {"unknown", "unknown host, query + logged report"}};
    int result = 0;
    for (const wchar_t* group : {L"cache-pass", L"cache-log", L"library+cached-two", L"unknown"}) {
        RemoveCaches(config);
        if (!RunGroup(self, install, group, records, requests, rows)) result = 1;
    }
    RemoveCaches(config);
    DeleteFileW((config + L"urltype.ws").c_str());
    DeleteFileW((config + L"urlclass.xml").c_str());
    DeleteFileW((install + L"logs\\host.log").c_str());
    scratch.RemoveFolders();

    const Row& pass = *FindRow(rows, "cache-pass");
    const Row& log = *FindRow(rows, "cache-log");
    const Row& library = *FindRow(rows, "library");
    const Row& cachedTwo = *FindRow(rows, "cached-two");
    if (pass.ran) printf("ratio e2e-cache/handshake: %.2f\n", pass.micros / pass.floorMicros);
    if (library.ran && cachedTwo.ran)
        printf("ratio e2e-library/e2e-cached-two: %.2f\n", library.micros / cachedTwo.micros);
    if (pass.ran && log.ran) printf("ratio e2e-log/e2e-pass: %.2f\n", log.micros / pass.micros);
    double peak = 0;
    for (const Row& row : rows) peak = std::max(peak, row.peakMb);
    printf("peak-mb e2e: %.1f\n", peak);
    return result;
}
