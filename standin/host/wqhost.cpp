// The stand-in host: does what the client does with the module beside it. It
// loads webaccess.dll, calls modInitialize, hands it the installation's policy
// through the stand-in XML library, runs requests through the simulated
// driver (a capture replay, or a loopback proxy), delivers library patches,
// calls modNotifyExit and prints what happened.
//
//   wqhost [--settings <wqhost.ini>] [--proxy] [--quiet] [--<setting> <value>]...
//
// Exit code 0 when the run went through and the report agrees with the host's
// log, audit log and prompt log; 1 when the module, the installation or a file
// could not be used, or the report and the files disagree; 2 for a bad command
// line.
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
#include <WqNetService/errortext.h>
#include <WqNetService/wqnetservice_control.h>
#include <WqTask/wqtask_control.h>
#include <hostpolicy/hostpolicyfeeder.h>

#include "demoreport.h"
#include "hostinputs.h"
#include "hostsettings.h"
#include "modulelog.h"
#include "shared/console.h"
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
        // One line per request: a long host is cut at its front, keeping the domain.
        const std::string host = ShortHost(request->host, 80);
        const std::string note = *request->note ? std::string(": ") + request->note : "";
        if (request->sequence == 0)  // never reported to the module
            printf("proxy  -  %s %s%s | %s (HTTP %u)%s\n", request->method, host.c_str(),
                   request->path, outcome, request->httpStatus, note.c_str());
        else
            printf("proxy #%u %s %s%s | driver %s | %s (HTTP %u)%s\n", request->sequence,
                   request->method, host.c_str(), request->path,
                   DescribeAction(request->action).c_str(), outcome, request->httpStatus,
                   note.c_str());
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
        printf("patch: cannot place %s at %s (%s)\n", ToUtf8(patchFile).c_str(),
               ToUtf8(watched).c_str(), ToUtf8(WindowsErrorText(GetLastError())).c_str());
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

// The proxy asks whether the module is done with a request before it gives up
// waiting for a page.
int MarkerHandled(uint32_t sequence, void* context) {
    return ModuleLog::MarkerSeen(sequence, *static_cast<const uint32_t*>(context)) ? 1 : 0;
}

// Waits (bounded) until the module has handled the marker of the last request
// reported since `firstRequest`; its worker takes messages in order.
void WaitForMarkers(uint32_t firstRequest, uint32_t logMark) {
    uint32_t last = 0;
    StandinDriverRequest request;
    for (uint32_t i = firstRequest; StandinDriver_GetRequest(i, &request); ++i)
        if (request.messageType != 0) last = request.sequence;
    const DWORD start = GetTickCount();
    while (last && !ModuleLog::MarkerSeen(last, logMark) && GetTickCount() - start < 20000) Sleep(20);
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
            fprintf(stderr, "wqhost: capture: %s\n", ToUtf8(StandinDriver_LastError()).c_str());
            return 1;
        }
        if (*StandinDriver_LastError())
            printf("capture: note: %s\n", ToUtf8(StandinDriver_LastError()).c_str());
        any = true;
    }
    if (!settings.requestsFile.empty()) {
        printf("replaying the requests %s (request text, type 7)\n",
               ToUtf8(settings.requestsFile).c_str());
        fflush(stdout);
        if (StandinDriver_ReplayRequests(settings.requestsFile.c_str()) < 0) {
            fprintf(stderr, "wqhost: requests: %s\n", ToUtf8(StandinDriver_LastError()).c_str());
            return 1;
        }
        any = true;
    }
    if (!any) printf("nothing to replay: no capture and no request file set\n");
    if (watch.progressShown) fprintf(stderr, "\r  %u requests replayed\n", watch.done.load());
    watch.progressShown = false;
    WaitForMarkers(firstRequest, logMark);
    report.Collect(RequestsFrom(firstRequest), ModuleLog::Read(logMark, auditMark));
    report.Print(title, settings.quiet ? 0 : 500);
    return 0;
}

void PrintFile(const char* what, const std::wstring& path) {
    const long lines = CountFileLines(path);
    if (lines < 0) printf("  %-22s %s (not written)\n", what, ToUtf8(path).c_str());
    else printf("  %-22s %s (%ld line%s)\n", what, ToUtf8(path).c_str(), lines, lines == 1 ? "" : "s");
}

bool ReadText(const std::wstring& path, std::string* text) {
    std::vector<unsigned char> bytes;
    if (!standin::ReadWholeFile(path, &bytes, standin::kAnyFileSize)) return false;
    text->assign(bytes.begin(), bytes.end());
    return true;
}

HostFiles ReadHostFiles(const HostSettings& settings) {
    HostFiles files;
    files.hostLogWritten = ReadText(settings.logFile, &files.hostLog);
    files.auditLogWritten = ReadText(settings.auditLogFile, &files.auditLog);
    files.promptLogWritten = ReadText(settings.promptLogFile, &files.promptLog);
    return files;
}

// "1 time", "2 times": how often a table went to the driver.
std::string Times(unsigned count) {
    return std::to_string(count) + (count == 1 ? " time" : " times");
}

// Prints the tables and files and checks the report against the files;
// false when they disagree.
bool PrintEnd(const HostSettings& settings, const DemoReport& report) {
    StandinDriverTables tables;
    StandinDriver_GetTables(&tables);
    printf("\n== the driver's tables (as last sent by the module) ==\n");
    printf("  rule flags        %s: on=%u moreinfo=%u all-other=%u lib-first=%u action=%s (sent %s)\n",
           tables.ruleFlagsBytes < 0 ? "never sent" : "5 bytes", tables.ruleFlags[0],
           tables.ruleFlags[1], tables.ruleFlags[2], tables.ruleFlags[3],
           DescribeAction(tables.ruleFlags[4]).c_str(), Times(tables.sends[0]).c_str());
    printf("  custom-category   %d records (sent %s)\n", tables.sfdefRecords,
           Times(tables.sends[2]).c_str());
    printf("  URL-type          %d records (sent %s)\n", tables.urltypeRecords,
           Times(tables.sends[1]).c_str());
    printf("  not-in-library    %d records (sent %s)\n", tables.noInLibraryRecords,
           Times(tables.sends[3]).c_str());

    printf("\n== files ==\n");
    // The logger writes its file in batches: what the module has logged so far
    // must be on disk before the file is counted and read back.
    StandinLog_Flush();
    PrintFile("url-type cache", settings.installDir + L"config\\urltypecache.ws");
    PrintFile("not-in-library cache", settings.installDir + L"config\\noinurltypecache.ws");
    PrintFile("host log", settings.logFile);
    PrintFile("audit log", settings.auditLogFile);
    PrintFile("prompt log", settings.promptLogFile);
    const HostFiles files = ReadHostFiles(settings);
    const std::string disagreement = report.FirstDisagreement(files);
    if (!disagreement.empty()) {
        printf("  DISAGREEMENT: %s\n", disagreement.c_str());
        fprintf(stderr, "wqhost: the report and the host's files disagree: %s\n", disagreement.c_str());
        return false;
    }
    printf("  the report's %u page(s), %u audit message(s) and %u prompt(s) agree, request by request,\n"
           "  with the host log, the audit log and the prompt log\n",
           report.Pages(), report.Audits(), report.Prompts());
    return true;
}

// The installation must be there before the host writes anything into it: a
// wrong folder gets no logs\ of ours.
bool IsInstallation(const HostSettings& settings) {
    const std::wstring& dir = settings.installDir;
    const DWORD attributes = GetFileAttributesW(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        fprintf(stderr, "wqhost: the installation folder %s cannot be used (%s)\n",
                ToUtf8(dir).c_str(),
                attributes == INVALID_FILE_ATTRIBUTES ? ToUtf8(WindowsErrorText(GetLastError())).c_str()
                                                      : "it is a file");
        return false;
    }
    const std::wstring config = dir + L"config\\";
    if (!FileExists(config + L"urlclass.xml") && !FileExists(config + L"policy.xml")) {
        fprintf(stderr,
                "wqhost: %s is not an installation: it has no config\\urlclass.xml or "
                "config\\policy.xml\n",
                ToUtf8(dir).c_str());
        return false;
    }
    return true;
}

// The folders the module and the host write into must be writable: a
// read-only installation fails here and not in a report that says
// "(not written)".
bool CanWriteInstallation(const HostSettings& settings) {
    const std::wstring config = settings.installDir + L"config\\";
    // The module writes its caches into config\, the host its logs.
    for (const std::wstring& folder : {config, FolderOf(settings.logFile)}) {
        if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES &&
            !CreateDirectoryW(folder.c_str(), nullptr)) {
            fprintf(stderr, "wqhost: cannot create %s (%s)\n", ToUtf8(folder).c_str(),
                    ToUtf8(WindowsErrorText(GetLastError())).c_str());
            return false;
        }
        const std::wstring probe = folder + L"wqhost-write-check.tmp";
        HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "wqhost: the installation is not writable: cannot write in %s (%s)\n",
                    ToUtf8(folder).c_str(), ToUtf8(WindowsErrorText(GetLastError())).c_str());
            return false;
        }
        CloseHandle(file);
    }
    return true;
}

// Ctrl-C and closing the console end a proxy run the way its limits do, so
// that the report still comes.
BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        StandinDriver_StopProxy();
        return TRUE;
    }
    return FALSE;
}

void RemoveFile(const std::wstring& path) {
    if (!path.empty()) DeleteFileW(path.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    standin::UseUtf8Output();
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
    if (settings.policyFile.empty()) settings.policyFile = settings.installDir + L"config\\policy.xml";
    if (!IsInstallation(settings)) return 1;
    // Every input is checked before anything is written or the module starts.
    const std::wstring unusable = FirstUnusableInput(settings);
    if (!unusable.empty()) {
        fprintf(stderr, "wqhost: %s; nothing was run\n", ToUtf8(unusable).c_str());
        return 1;
    }
    if (!CanWriteInstallation(settings)) return 1;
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
        fprintf(stderr, "wqhost: cannot load webaccess.dll (%s)\n",
                ToUtf8(WindowsErrorText(GetLastError())).c_str());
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
    if (initialized != 0) {
        fprintf(stderr, "wqhost: modInitialize failed (%d); see the host log %s\n", initialized,
                ToUtf8(settings.logFile).c_str());
        return 1;
    }

    HostPolicyFeeder feeder;
    for (const HostCategory& category : settings.categories)
        feeder.categories().AddGroup(category.value, category.name.c_str(), category.addresses);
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
    const uint32_t logMark = ModuleLog::Mark();
    StandinDriver_SetHandledProbe(MarkerHandled, const_cast<uint32_t*>(&logMark));
    if (settings.proxyMode) {
        StandinProxyOptions proxy{};
        proxy.listenAddress = settings.listenAddress.c_str();
        proxy.port = static_cast<uint16_t>(settings.port);
        proxy.originAddress = settings.originAddress.empty() ? nullptr : settings.originAddress.c_str();
        proxy.originPort = static_cast<uint16_t>(settings.originPort);
        proxy.maxRequests = settings.maxRequests;
        proxy.maxSeconds = settings.maxSeconds;
        proxy.portFile = settings.portFile.empty() ? nullptr : settings.portFile.c_str();
        const std::string requestLimit = settings.maxRequests
                                             ? "after " + std::to_string(settings.maxRequests) + " request(s)"
                                             : "with no request limit";
        const std::string timeLimit = settings.maxSeconds
                                          ? "after " + std::to_string(settings.maxSeconds) + " s"
                                          : "with no time limit";
        printf("proxy: on %s, %s; stops %s, %s%s%s, or on Ctrl-C\n",
               ToUtf8(settings.listenAddress).c_str(),
               settings.originAddress.empty()
                   ? "no origin (passed requests get 502)"
                   : ("origin " + ToUtf8(settings.originAddress) + ":" +
                      std::to_string(settings.originPort)).c_str(),
               requestLimit.c_str(), timeLimit.c_str(),
               settings.stopFile.empty() ? "" : ", when the stop file appears: ",
               settings.stopFile.empty() ? "" : ToUtf8(settings.stopFile).c_str());
        fflush(stdout);
        SetConsoleCtrlHandler(OnConsoleControl, TRUE);
        const uint32_t auditMark = StandinComm_SentCount();
        std::atomic<bool> stopInbox{false};
        std::thread inbox;
        if (!settings.patchInbox.empty() || !settings.stopFile.empty())
            inbox = std::thread(WatchInbox, std::cref(settings), &stopInbox);
        const int32_t taken = StandinDriver_RunProxy(&proxy);
        stopInbox = true;
        if (inbox.joinable()) inbox.join();
        if (taken < 0) {
            fprintf(stderr, "wqhost: proxy: %s\n", ToUtf8(StandinDriver_LastError()).c_str());
            rc = 1;
        } else {
            printf("proxy: stopped after %d request(s)\n", taken);
        }
        WaitForMarkers(0, logMark);
        report.Collect(RequestsFrom(0), ModuleLog::Read(logMark, auditMark));
        report.Print("through the proxy", settings.quiet ? 0 : 500);
    } else {
        rc = Replay(settings, report, watch, settings.patchFile.empty() ? "requests" : "before the patch");
        if (rc == 0 && !settings.patchFile.empty()) {
            printf("\n");
            const bool installed = DeliverPatch(settings.patchFile, settings);
            if (installed && settings.replayAfterPatch)
                rc = Replay(settings, report, watch, "after the patch");
        }
    }
    StandinDriver_SetHandledProbe(nullptr, nullptr);
    report.PrintLegend();

    const int32_t saved = modNotifyExit();
    // The module returns what its URL library's cache save returned.
    printf("\nmodNotifyExit -> %d (%s)\n", saved,
           saved == 1 ? "the module ran its cache save, which returns 1 whatever it\n"
                        "                    wrote; the cache files are listed below"
                      : "the module has no URL library: modInitialize had not succeeded");
    if (!PrintEnd(settings, report) && rc == 0) rc = 1;
    fflush(stdout);
    return rc;
}
