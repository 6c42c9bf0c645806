// audit_memory_bench: what logged requests with long URLs leave in the
// module's memory. The audit remembers every reported URL for merging, so
// unique long URLs are the case that can make it grow.
//
//   audit_memory_bench [<requests>]        default: 5000
//
// Runs itself twice, each run in a fresh process: one with short URLs
// ("h.bench.test/<i>.html"), one with unique URLs of 60 KB. Each run has the
// packet service deliver that many logged requests, cut into the driver's
// 300-byte fragments, to the message manager's callback; the worker reassembles
// each, looks it up and has the audit report it. Once all are reported, the run
// prints the process's private bytes: the committed memory of its own (heap,
// stacks, pool), not the mapped images. The target is under 8 MB more with
// long URLs than with short ones.
//
// The host services are the stand-in DLLs. They keep every log line and sent
// message in memory; that is the host's memory, not the module's, so they are
// emptied after every batch.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <WqCommunity/wqcommunity_control.h>
#include <WqLogger/wqlogger_control.h>
#include <WqNetService/wqnetservice_control.h>

#include "audit/audit.h"
#include "host/hostlibs.h"
#include "host/netservice.h"
#include "policy/qvlpolicy.h"
#include "traffic/msgmgr.h"

namespace {

constexpr size_t LONG_URL_BYTES = 60 * 1024;
// Requests delivered before the stand-ins are emptied. One at a time, so that
// their copies of a long URL never pile up in the heap beside the module's.
constexpr size_t BATCH = 1;
constexpr double TARGET_EXTRA_MB = 8.0;

// Seconds since the system started, at the tick's resolution: enough for a run.
double Now() { return static_cast<double>(GetTickCount64()) / 1000.0; }

double Megabytes(size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Committed private memory of this process, region by region.
size_t PrivateBytes() {
    size_t total = 0;
    MEMORY_BASIC_INFORMATION region;
    const char* at = nullptr;
    while (VirtualQuery(at, &region, sizeof region) == sizeof region) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
        at = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    }
    return total;
}

// The request text of request `index`; its URL is about `urlBytes` long, or
// short when that is 0.
std::string RequestText(size_t index, size_t urlBytes) {
    std::string path = "/" + std::to_string(index);
    if (urlBytes == 0) {
        path += ".html";
    } else {
        path += "/";
        path.resize(urlBytes, 'p');
    }
    return "GET " + path + " HTTP/1.1\r\nHost: h.bench.test\r\nUser-Agent: bench\r\n\r\n";
}

// Delivers one request as the driver does: consecutive request-text fragments.
void Deliver(const std::string& text) {
    std::vector<unsigned char> message(DRIVER_MSG_BYTES, 0);
    const uint32_t type = MSG_HTTP_DATA;
    for (size_t offset = 0; offset < text.size(); offset += DRIVER_DATA_BYTES) {
        const size_t n = std::min(DRIVER_DATA_BYTES, text.size() - offset);
        const uint32_t dataLen = static_cast<uint32_t>(n);
        memset(message.data(), 0, message.size());
        memcpy(&message[0], &type, 4);
        message[4] = ACTION_PASS | ACTION_LOG;
        memcpy(&message[8], text.data() + offset, n);
        memcpy(&message[308], &dataLen, 4);
        message[312] = offset + n >= text.size() ? 1 : 0;
        message[313] = offset == 0 ? 1 : 0;
        StandinNet_Deliver(type, message.data());
    }
}

// One run in this process: prints "<private bytes> <merge entries> <seconds>".
int RunRequests(size_t requests, size_t urlBytes) {
    StandinLog_SetFile(nullptr);
    StandinComm_SetFile(nullptr);
    LoadHostModule(NETSERVICE_FILE);  // as the application manager has the host do
    // Made as the application manager makes them; they live for the process.
    Audit* audit = new Audit(nullptr);
    if (!audit->InitMergeStrategy()) return 1;
    MsgMgr* manager = new MsgMgr(nullptr, nullptr, audit);
    if (!manager->Start()) return 1;

    const double start = Now();
    for (size_t done = 0; done < requests;) {
        const size_t batch = std::min(BATCH, requests - done);
        for (size_t i = 0; i < batch; ++i) Deliver(RequestText(done + i, urlBytes));
        // Every request of the batch reported, and nothing else in flight.
        while (StandinComm_SentCount() < batch || manager->GetPool().InUseCount() != 0) Sleep(1);
        StandinLog_Clear();
        StandinComm_Clear();
        done += batch;
    }
    printf("%zu %zu %.1f\n", PrivateBytes(), audit->MergeEntryCountForTest(), Now() - start);
    fflush(stdout);
    return 0;
}

struct RunResult {
    size_t privateBytes = 0;
    size_t mergeEntries = 0;
    double seconds = 0;
};

// Runs this program again with `arguments` and reads the line it prints.
bool RunChild(const std::wstring& arguments, RunResult& result) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" " + arguments;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return false;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    const bool started = CreateProcessW(self, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    CloseHandle(writeEnd);
    std::string output;
    if (started) {
        char buffer[256];
        DWORD got = 0;
        while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
            output.append(buffer, got);
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    CloseHandle(readEnd);
    return started && sscanf(output.c_str(), "%zu %zu %lf", &result.privateBytes,
                             &result.mergeEntries, &result.seconds) == 3;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // A run of its own: --run <requests> <URL bytes, 0 for short URLs>.
    if (argc == 4 && wcscmp(argv[1], L"--run") == 0)
        return RunRequests(static_cast<size_t>(_wtoi64(argv[2])),
                           static_cast<size_t>(_wtoi64(argv[3])));

    const size_t requests = argc > 1 ? static_cast<size_t>(_wtoi64(argv[1])) : 5000;
    printf("private bytes after %zu logged requests:\n", requests);
    fflush(stdout);
    RunResult shortUrls, longUrls;
    const std::wstring count = std::to_wstring(requests);
    if (!RunChild(L"--run " + count + L" 0", shortUrls) ||
        !RunChild(L"--run " + count + L" " + std::to_wstring(LONG_URL_BYTES), longUrls)) {
        printf("  a run failed\n");
        return 1;
    }
    printf("  short URLs            %8.1f MB  (%zu merge entries, %.1f s)\n",
           Megabytes(shortUrls.privateBytes), shortUrls.mergeEntries, shortUrls.seconds);
    printf("  unique 60 KB URLs     %8.1f MB  (%zu merge entries, %.1f s)\n",
           Megabytes(longUrls.privateBytes), longUrls.mergeEntries, longUrls.seconds);
    const double extra = Megabytes(longUrls.privateBytes) - Megabytes(shortUrls.privateBytes);
    printf("  long minus short      %8.1f MB  (target under %.0f MB: %s)\n", extra,
           TARGET_EXTRA_MB, extra < TARGET_EXTRA_MB ? "met" : "NOT MET");
    printf("merge-mb long-minus-short: %.1f\n", extra);
    return 0;
}
