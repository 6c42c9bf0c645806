// The stand-in host: does what the client does with the module beside it. It
// loads webaccess.dll, calls modInitialize, hands it the installation's policy
// through the stand-in XML library, runs requests through the simulated
// driver (a capture replay, or a loopback proxy), delivers library patches,
// calls modNotifyExit and prints what happened.
//
//   wqhost [--settings <wqhost.ini>] [--proxy] [--quiet] [--<setting> <value>]...
//
// Exit code 0 when the run went through, 1 when the module or a file could not
// be used, 2 for a bad command line.
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include <Actions/actions_control.h>
#include <ClientApp/clientapp_control.h>
#include <WqCommon/wqcommon_control.h>
#include <WqCommunity/wqcommunity_control.h>
#include <WqCrypt/wqcrypt_control.h>
#include <WqLogger/wqlogger_control.h>
#include <WqNetService/driversim_control.h>
#include <WqNetService/wqnetservice_control.h>
#include <WqTask/wqtask_control.h>
#include <hostpolicy/hostpolicyfeeder.h>

#include "demoreport.h"
#include "hostsettings.h"
#include "modulelog.h"
#include "shared/files.h"
#include "shared/text.h"

using standin::FileExists;
using standin::ToUtf8;

namespace {

typedef int32_t (*ModVoidFn)(void);

constexpr uint32_t kRuleFlagsCode = 0x12C84C;
const wchar_t kPatchName[] = L"urltypepatch.dat";

// Requests seen so far, for progress on long runs and live lines in the proxy.
struct RunWatch {
    bool live = false;      // print each request as it completes (proxy)
    bool quiet = false;
    std::atomic<uint32_t> done{0};
    bool progressShown = false;
};

void OnRequest(const StandinDriverRequest* request, void* context) {
    auto* watch = static_cast<RunWatch*>(context);
    const uint32_t done = ++watch->done;
    if (watch->live && !watch->quiet) {
        static const char* const kOutcomes[] = {"",        "reported",      "page served",
                                                "no page", "refused",       "forwarded",
                                                "origin unreachable", "not taken"};
        const char* outcome = request->outcome < 8 ? kOutcomes[request->outcome] : "?";
        if (request->sequence == 0)  // never reported to the module
            printf("proxy  -  %s %s%s | %s (HTTP %u)\n", request->method, request->host,
                   request->path, outcome, request->httpStatus);
        else
            printf("proxy #%u %s %s%s | driver %s | %s (HTTP %u)\n", request->sequence,
                   request->method, request->host, request->path,
                   DescribeAction(request->action).c_str(), outcome, request->httpStatus);
        fflush(stdout);
    } else if (done % 100 == 0) {
        // Long replays show that they move; the report follows at the end.
        fprintf(stderr, "\r  %u requests replayed", done);
        watch->progressShown = true;
    }
}

std::vector<StandinDriverRequest> RequestsFrom(uint32_t first) {
    std::vector<StandinDriverRequest> out;
    StandinDriverRequest request;
    for (uint32_t i = first; StandinDriver_GetRequest(i, &request); ++i) out.push_back(request);
    return out;
}

// Waits until the notification of the policy just handed over has reached
// the driver's rule flags and the module has gone quiet.
void WaitForPolicy(uint32_t ruleFlagsBefore) {
    const DWORD start = GetTickCount();
    while (StandinNet_SendCount(kRuleFlagsCode) == ruleFlagsBefore && GetTickCount() - start < 10000)
        Sleep(20);
    if (StandinNet_SendCount(kRuleFlagsCode) == ruleFlagsBefore)
        printf("note: the module sent the driver no rule flags within 10 s\n");
    ModuleLog::WaitQuiet(300, 5000);
}

// Places the patch where the client's update mechanism puts it; the stand-in
// ClientApp notices and calls the module back. Waits for the module's verdict.
bool DeliverPatch(const std::wstring& patchFile, const HostSettings& settings) {
    wchar_t watched[MAX_PATH] = L"";
    if (!StandinClientApp_IsWatching(kPatchName, watched, MAX_PATH)) {
        printf("patch: the module does not watch for %s (policy off?); not delivered\n",
               ToUtf8(kPatchName).c_str());
        return false;
    }
    const uint32_t mark = ModuleLog::Mark();
    const std::wstring temporary = settings.installDir + L"config\\urltypepatch.dat.part";
    if (!CopyFileW(patchFile.c_str(), temporary.c_str(), FALSE) ||
        !MoveFileExW(temporary.c_str(), watched, MOVEFILE_REPLACE_EXISTING)) {
        printf("patch: cannot place %s at %s (error %lu)\n", ToUtf8(patchFile).c_str(),
               ToUtf8(watched).c_str(), GetLastError());
        return false;
    }
    printf("patch: delivered %s to %s\n", ToUtf8(patchFile).c_str(), ToUtf8(watched).c_str());
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < 30000) {
        if (ModuleLog::Count(L"update file and cache ruels ok", mark)) {
            printf("patch: the module installed the library update\n");
            ModuleLog::WaitQuiet(200, 3000);
            return true;
        }
        if (ModuleLog::Count(L"decrypt zip failed", mark) ||
            ModuleLog::Count(L"unzip file failed", mark)) {
            printf("patch: the module could not open the patch (see the host log)\n");
            return false;
        }
        Sleep(50);
    }
    printf("patch: the module did not finish the update within 30 s\n");
    return false;
}

// Proxy runs: a patch dropped into the inbox folder is delivered at once, and
// the stop file ends the run.
void WatchInbox(const HostSettings& settings, std::atomic<bool>* stop) {
    std::wstring inbox;
    if (!settings.patchInbox.empty())
        inbox = settings.patchInbox + (settings.patchInbox.back() == L'\\' ? L"" : L"\\") + kPatchName;
    while (!*stop) {
        if (!settings.stopFile.empty() && FileExists(settings.stopFile)) {
            printf("proxy: stop file found\n");
            fflush(stdout);
            StandinDriver_StopProxy();
        }
        if (!inbox.empty() && FileExists(inbox)) {
            const std::wstring taken = inbox + L".delivered";
            if (MoveFileExW(inbox.c_str(), taken.c_str(), MOVEFILE_REPLACE_EXISTING)) {
                DeliverPatch(taken, settings);
                fflush(stdout);
            }
        }
        Sleep(100);
    }
}

int Replay(const HostSettings& settings, DemoReport& report, RunWatch& watch, const char* title) {
    const uint32_t firstRequest = StandinDriver_RequestCount();
    const uint32_t logMark = ModuleLog::Mark();
    const uint32_t auditMark = StandinComm_SentCount();
    bool any = false;
    if (!settings.captureFile.empty()) {
        printf("replaying the capture %s (frames, type 5)\n", ToUtf8(settings.captureFile).c_str());
        fflush(stdout);
        if (StandinDriver_ReplayPcap(settings.captureFile.c_str()) < 0) {
            printf("capture: %s\n", ToUtf8(StandinDriver_LastError()).c_str());
            return 1;
        }
        any = true;
    }
    if (!settings.requestsFile.empty()) {
        printf("replaying the requests %s (request text, type 7)\n",
               ToUtf8(settings.requestsFile).c_str());
        fflush(stdout);
        if (StandinDriver_ReplayRequests(settings.requestsFile.c_str()) < 0) {
            printf("requests: %s\n", ToUtf8(StandinDriver_LastError()).c_str());
            return 1;
        }
        any = true;
    }
    if (!any) printf("nothing to replay: no capture and no request file set\n");
    if (watch.progressShown) fprintf(stderr, "\r  %u requests replayed\n", watch.done.load());
    watch.progressShown = false;
    ModuleLog::WaitQuiet(400, 20000);
    report.Collect(RequestsFrom(firstRequest), ModuleLog::Read(logMark, auditMark));
    report.Print(title, settings.quiet ? 0 : 500);
    return 0;
}

void PrintFile(const char* what, const std::wstring& path) {
    const long lines = CountFileLines(path);
    if (lines < 0) printf("  %-22s %s (not written)\n", what, ToUtf8(path).c_str());
    else printf("  %-22s %s (%ld line%s)\n", what, ToUtf8(path).c_str(), lines, lines == 1 ? "" : "s");
}

void PrintEnd(const HostSettings& settings, const DemoReport* report) {
    StandinDriverTables tables;
    StandinDriver_GetTables(&tables);
    printf("\n== the driver's tables (as last sent by the module) ==\n");
    printf("  rule flags        %s: on=%u moreinfo=%u all-other=%u lib-first=%u action=%s (sent %u times)\n",
           tables.ruleFlagsBytes < 0 ? "never sent" : "5 bytes", tables.ruleFlags[0],
           tables.ruleFlags[1], tables.ruleFlags[2], tables.ruleFlags[3],
           DescribeAction(tables.ruleFlags[4]).c_str(), tables.sends[0]);
    printf("  sfdef URLs        %d records (sent %u times)\n", tables.sfdefRecords, tables.sends[2]);
    printf("  url-type cache    %d records (sent %u times)\n", tables.urltypeRecords, tables.sends[1]);
    printf("  not-in-library    %d records (sent %u times)\n", tables.noInLibraryRecords,
           tables.sends[3]);

    printf("\n== files ==\n");
    PrintFile("url-type cache", settings.installDir + L"config\\urltypecache.ws");
    PrintFile("not-in-library cache", settings.installDir + L"config\\noinurltypecache.ws");
    PrintFile("host log", settings.logFile);
    PrintFile("audit log", settings.auditLogFile);
    PrintFile("prompt log", settings.promptLogFile);
    const uint32_t pages = ModuleLog::Count(L"send redirect url:", 0);
    const uint32_t audits = StandinComm_SentCount();
    const uint32_t prompts = StandinPrompt_Count();
    printf("  the host log holds %u page(s) served, %u audit message(s) sent, %u prompt(s)\n",
           pages, ModuleLog::Count(L"send audit msg, url:", 0),
           ModuleLog::Count(L"Send Prompt msg:", 0));
    printf("  the audit log holds %u message(s), the prompt log %u prompt(s)\n", audits, prompts);
    if (!report) return;
    if (report->Pages() != pages || report->Audits() != audits || report->Prompts() != prompts)
        printf("  MISMATCH: the report counted %u page(s), %u audit(s), %u prompt(s)\n",
               report->Pages(), report->Audits(), report->Prompts());
    else
        printf("  the report's totals (%u pages, %u audits, %u prompts) agree with them\n",
               pages, audits, prompts);
}

void RemoveFile(const std::wstring& path) {
    if (!path.empty()) DeleteFileW(path.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::wstring(argv[i]) == L"--help") {
            fputs(HostUsage(), stdout);
            return 0;
        }
    HostSettings settings;
    std::wstring error;
    if (!LoadHostSettings(argc, argv, &settings, &error)) {
        fprintf(stderr, "wqhost: %s\n%s", ToUtf8(error).c_str(), HostUsage());
        return 2;
    }
    if (settings.logFile.empty()) settings.logFile = settings.installDir + L"logs\\host.log";
    if (settings.auditLogFile.empty()) settings.auditLogFile = settings.installDir + L"logs\\audit.log";
    if (settings.promptLogFile.empty()) settings.promptLogFile = settings.installDir + L"logs\\prompt.log";
    for (const std::wstring* file : {&settings.logFile, &settings.auditLogFile, &settings.promptLogFile}) {
        CreateDirectoryW(FolderOf(*file).c_str(), nullptr);
        RemoveFile(*file);  // each run's files tell of that run alone
    }

    StandinCommon_SetInstallPath(settings.installDir.c_str());
    StandinLog_SetFile(settings.logFile.c_str());
    StandinComm_SetFile(settings.auditLogFile.c_str());
    StandinPrompt_SetFile(settings.promptLogFile.c_str());
    if (!settings.patchKeyFile.empty()) StandinCrypt_SetKeyFile(settings.patchKeyFile.c_str());
    StandinTask_SetTimeScale(settings.taskTimeScale);
    const StandinDriverOptions driverOptions{settings.queryWaitMs, settings.redirectWaitMs, 1};
    StandinDriver_SetOptions(&driverOptions);
    RunWatch watch;
    watch.live = settings.proxyMode;
    watch.quiet = settings.quiet;
    StandinDriver_SetEventCallback(OnRequest, &watch);

    printf("installation: %s\n", ToUtf8(settings.installDir).c_str());
    if (!settings.settingsFile.empty()) printf("settings:     %s\n", ToUtf8(settings.settingsFile).c_str());

    HMODULE module = LoadLibraryW(L"webaccess.dll");
    if (!module) {
        fprintf(stderr, "wqhost: cannot load webaccess.dll (error %lu)\n", GetLastError());
        return 1;
    }
    auto modInitialize = reinterpret_cast<ModVoidFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "modInitialize")));
    auto modNotifyExit = reinterpret_cast<ModVoidFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "modNotifyExit")));
    if (!modInitialize || !modNotifyExit) {
        fprintf(stderr, "wqhost: webaccess.dll lacks its exports\n");
        return 1;
    }
    const int32_t initialized = modInitialize();
    printf("modInitialize -> %d; packet service callbacks for %u message type(s)\n", initialized,
           StandinNet_RegistrationCount());
    if (initialized != 0) return 1;

    HostPolicyFeeder feeder;
    for (const HostCategory& category : settings.categories)
        feeder.categories().AddGroup(category.value, category.name.c_str(), category.addresses);
    if (settings.policyFile.empty()) settings.policyFile = settings.installDir + L"config\\policy.xml";
    if (!feeder.LoadPolicyFile(settings.policyFile)) {
        fprintf(stderr, "wqhost: cannot load the policy document %s (an XML file with a %s element)\n",
                ToUtf8(settings.policyFile).c_str(), ToUtf8(HOST_POLICY_ELEMENT_XPATH).c_str());
        return 1;
    }
    auto modParsePolicy = reinterpret_cast<ParsePolicyFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "modParsePolicy")));
    if (!modParsePolicy) {
        fprintf(stderr, "wqhost: webaccess.dll lacks modParsePolicy\n");
        return 1;
    }
    const uint32_t ruleFlagsBefore = StandinNet_SendCount(kRuleFlagsCode);
    feeder.Feed(modParsePolicy, settings.policyOn);
    printf("modParsePolicy: policy %s from %s, %u custom categor%s from the host's settings\n",
           settings.policyOn ? "on" : "off", ToUtf8(settings.policyFile).c_str(),
           static_cast<unsigned>(settings.categories.size()),
           settings.categories.size() == 1 ? "y" : "ies");
    WaitForPolicy(ruleFlagsBefore);

    DemoReport report(settings);
    int rc = 0;
    if (settings.proxyMode) {
        StandinProxyOptions proxy{};
        proxy.listenAddress = settings.listenAddress.c_str();
        proxy.port = static_cast<uint16_t>(settings.port);
        proxy.originAddress = settings.originAddress.empty() ? nullptr : settings.originAddress.c_str();
        proxy.originPort = static_cast<uint16_t>(settings.originPort);
        proxy.maxRequests = settings.maxRequests;
        proxy.maxSeconds = settings.maxSeconds;
        proxy.portFile = settings.portFile.empty() ? nullptr : settings.portFile.c_str();
        printf("proxy: on %s, %s; stops after %u request(s) / %u s (0: no limit)\n",
               ToUtf8(settings.listenAddress).c_str(),
               settings.originAddress.empty()
                   ? "no origin (passed requests get 502)"
                   : ("origin " + ToUtf8(settings.originAddress) + ":" +
                      std::to_string(settings.originPort)).c_str(),
               settings.maxRequests, settings.maxSeconds);
        fflush(stdout);
        std::atomic<bool> stopInbox{false};
        std::thread inbox;
        if (!settings.patchInbox.empty() || !settings.stopFile.empty())
            inbox = std::thread(WatchInbox, std::cref(settings), &stopInbox);
        const int32_t taken = StandinDriver_RunProxy(&proxy);
        stopInbox = true;
        if (inbox.joinable()) inbox.join();
        if (taken < 0) {
            printf("proxy: %s\n", ToUtf8(StandinDriver_LastError()).c_str());
            rc = 1;
        } else {
            printf("proxy: stopped after %d request(s)\n", taken);
        }
        ModuleLog::WaitQuiet(300, 5000);
    } else {
        rc = Replay(settings, report, watch, settings.patchFile.empty() ? "requests" : "before the patch");
        if (rc == 0 && !settings.patchFile.empty()) {
            printf("\n");
            const bool installed = DeliverPatch(settings.patchFile, settings);
            if (installed && settings.replayAfterPatch)
                rc = Replay(settings, report, watch, "after the patch");
        }
    }

    const int32_t saved = modNotifyExit();
    printf("\nmodNotifyExit -> %d\n", saved);
    PrintEnd(settings, settings.proxyMode ? nullptr : &report);
    fflush(stdout);
    return rc;
}
