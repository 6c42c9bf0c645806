// Stand-in of the host's common services: a real module loader, threads, the
// installation path, string splitting and running commands.
#define WQCOMMON_BUILD
#include "wqcommon_control.h"

#include <windows.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shared/files.h"
#include "shared/text.h"

using standin::AsciiLower;

#define COMMON_EXPORT extern "C" __declspec(dllexport)

namespace {

struct LoadedModule {
    std::string initExport;
    std::string deinitExport;
    HMODULE handle = nullptr;
};

std::mutex g_mutex;
std::map<std::wstring, LoadedModule> g_modules;  // keyed by lower-case file name
std::set<std::wstring> g_hiddenModules;
std::set<std::pair<std::wstring, std::string>> g_hiddenExports;
std::deque<std::wstring> g_calls;
std::wstring g_installPath;
bool g_installPathChosen = false;
int g_forcedRunResult = -1;
uint32_t g_forcedExitCode = 0;
uint32_t g_lastRunTimeout = 0;
uint32_t g_hungRuns = 0;  // RunCommand calls waiting on g_release now
// Set while RunCommand returns at once; reset while it hangs.
HANDLE g_release = CreateEventW(nullptr, TRUE, TRUE, nullptr);

// The split result as the host's contract lays it out.
struct SplitItemShape {
    wchar_t* piece;
    void* unused;
};
struct HostSplitResultShape {
    SplitItemShape* items;
    uint32_t count;
};

std::wstring Widen(const char* text) {
    std::wstring out;
    for (const char* p = text ? text : ""; *p; ++p) out += static_cast<wchar_t>(*p);
    return out;
}

void Record(const std::wstring& call) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_calls.push_back(call);
}

wchar_t* AllocString(const std::wstring& text) {
    auto* copy = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(wchar_t)));
    if (!copy) return nullptr;
    memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return copy;
}

typedef unsigned (*ThreadProc)(void* parameter);

struct ThreadStart {
    ThreadProc proc;
    void* parameter;
};

DWORD WINAPI RunThread(LPVOID start) {
    ThreadStart copy = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    return copy.proc(copy.parameter);
}

}  // namespace

COMMON_EXPORT int SetModuleInitProc(const wchar_t* moduleFile, const char* exportName) {
    Record(L"SetModuleInitProc(" + std::wstring(moduleFile ? moduleFile : L"") + L"," +
           Widen(exportName) + L")");
    std::lock_guard<std::mutex> guard(g_mutex);
    g_modules[AsciiLower(moduleFile)].initExport = exportName ? exportName : "";
    return 1;
}

COMMON_EXPORT int SetModuleDeinitProc(const wchar_t* moduleFile, const char* exportName) {
    Record(L"SetModuleDeinitProc(" + std::wstring(moduleFile ? moduleFile : L"") + L"," +
           Widen(exportName) + L")");
    std::lock_guard<std::mutex> guard(g_mutex);
    g_modules[AsciiLower(moduleFile)].deinitExport = exportName ? exportName : "";
    return 1;
}

// Loads the DLL from the usual search path (the host's own directory first) and
// runs the init export named for it.
COMMON_EXPORT int LoadHostModule(const wchar_t* moduleFile) {
    Record(L"LoadHostModule(" + std::wstring(moduleFile ? moduleFile : L"") + L")");
    if (!moduleFile) return 0;
    const std::wstring key = AsciiLower(moduleFile);
    std::string initExport;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        if (g_hiddenModules.count(key)) return 0;
        LoadedModule& module = g_modules[key];
        if (module.handle) return 1;
        module.handle = LoadLibraryW(moduleFile);
        if (!module.handle) return 0;
        initExport = module.initExport;
    }
    if (!initExport.empty()) {
        HMODULE handle;
        {
            std::lock_guard<std::mutex> guard(g_mutex);
            handle = g_modules[key].handle;
        }
        auto init = reinterpret_cast<int (*)(void)>(
            reinterpret_cast<void*>(GetProcAddress(handle, initExport.c_str())));
        if (init) init();
    }
    return 1;
}

COMMON_EXPORT void* GetModuleProc(const wchar_t* moduleFile, const char* exportName) {
    if (!moduleFile || !exportName) return nullptr;
    const std::wstring key = AsciiLower(moduleFile);
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_hiddenModules.count(key) || g_hiddenExports.count({key, exportName})) return nullptr;
    auto it = g_modules.find(key);
    if (it == g_modules.end() || !it->second.handle) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(it->second.handle, exportName));
}

COMMON_EXPORT int StartThread(uint32_t, ThreadProc proc, void* parameter, uint32_t,
                              const char* source, uint32_t line) {
    Record(L"StartThread(" + Widen(source) + L":" + std::to_wstring(line) + L")");
    if (!proc) return 0;
    auto* start = new ThreadStart{proc, parameter};
    HANDLE thread = CreateThread(nullptr, 0, RunThread, start, 0, nullptr);
    if (!thread) {
        delete start;
        return 0;
    }
    CloseHandle(thread);
    return 1;
}

COMMON_EXPORT int GetInstallPath(wchar_t** path) {
    if (!path) return 0;
    std::wstring directory;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        if (!g_installPathChosen) {
            const std::wstring fromEnvironment = standin::EnvironmentPath(L"WQ_INSTALL_DIR");
            if (!fromEnvironment.empty()) g_installPath = fromEnvironment;
        }
        directory = g_installPath;
    }
    Record(L"GetInstallPath()");
    if (directory.empty()) {
        *path = nullptr;
        return 0;
    }
    if (directory.back() != L'\\') directory += L'\\';
    *path = AllocString(directory);
    return *path != nullptr;
}

COMMON_EXPORT void FreePathString(wchar_t** text) {
    if (!text || !*text) return;
    LocalFree(*text);
    *text = nullptr;
}

// Splits at every separator; empty pieces are kept, an empty text gives none.
COMMON_EXPORT int SplitString(const wchar_t* text, HostSplitResultShape* result, uint32_t separator) {
    if (!result) return 0;
    result->items = nullptr;
    result->count = 0;
    if (!text || !*text) return 1;
    std::vector<std::wstring> pieces(1);
    for (const wchar_t* p = text; *p; ++p) {
        if (static_cast<uint32_t>(*p) == separator) pieces.emplace_back();
        else pieces.back() += *p;
    }
    auto* items = static_cast<SplitItemShape*>(
        LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, pieces.size() * sizeof(SplitItemShape)));
    if (!items) return 0;
    for (size_t i = 0; i < pieces.size(); ++i) items[i].piece = AllocString(pieces[i]);
    result->items = items;
    result->count = static_cast<uint32_t>(pieces.size());
    return 1;
}

COMMON_EXPORT void FreeSplitString(HostSplitResultShape* result) {
    if (!result || !result->items) return;
    for (uint32_t i = 0; i < result->count; ++i)
        if (result->items[i].piece) LocalFree(result->items[i].piece);
    LocalFree(result->items);
    result->items = nullptr;
    result->count = 0;
}

// Starts the command line as a process without a console window and waits for
// it; non-zero when it ran to its end within the time-out.
COMMON_EXPORT int RunCommand(uint32_t, const wchar_t* commandLine, uint32_t, uint32_t timeoutMs,
                             uint32_t* exitCode) {
    Record(L"RunCommand(" + std::wstring(commandLine ? commandLine : L"") + L")");
    int forced;
    uint32_t forcedExit;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        forced = g_forcedRunResult;
        forcedExit = g_forcedExitCode;
        g_lastRunTimeout = timeoutMs;
    }
    if (WaitForSingleObject(g_release, 0) != WAIT_OBJECT_0) {
        // A tool that never ends, whatever the time-out: the call returns only
        // when the test lets it, as a run that did not end.
        {
            std::lock_guard<std::mutex> guard(g_mutex);
            ++g_hungRuns;
        }
        WaitForSingleObject(g_release, INFINITE);
        std::lock_guard<std::mutex> guard(g_mutex);
        --g_hungRuns;
        return 0;
    }
    if (forced >= 0) {
        if (forced && exitCode) *exitCode = forcedExit;
        return forced;
    }
    if (!commandLine) return 0;
    std::vector<wchar_t> mutableLine(commandLine, commandLine + wcslen(commandLine) + 1);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process))
        return 0;
    CloseHandle(process.hThread);
    DWORD waited = WaitForSingleObject(process.hProcess, timeoutMs);
    int ran = 0;
    if (waited == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        if (exitCode) *exitCode = code;
        ran = 1;
    } else {
        TerminateProcess(process.hProcess, 1);
    }
    CloseHandle(process.hProcess);
    return ran;
}

WQCOMMON_API void StandinCommon_SetInstallPath(const wchar_t* directory) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_installPath = directory ? directory : L"";
    g_installPathChosen = true;
}

WQCOMMON_API void StandinCommon_HideModule(const wchar_t* moduleFile, int hidden) {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (hidden) g_hiddenModules.insert(AsciiLower(moduleFile));
    else g_hiddenModules.erase(AsciiLower(moduleFile));
}

WQCOMMON_API void StandinCommon_HideExport(const wchar_t* moduleFile, const char* exportName,
                                           int hidden) {
    std::lock_guard<std::mutex> guard(g_mutex);
    auto key = std::make_pair(AsciiLower(moduleFile), std::string(exportName ? exportName : ""));
    if (hidden) g_hiddenExports.insert(key);
    else g_hiddenExports.erase(key);
}

WQCOMMON_API void StandinCommon_SetRunCommandResult(int ran, uint32_t exitCode) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_forcedRunResult = ran;
    g_forcedExitCode = exitCode;
}

WQCOMMON_API void StandinCommon_SetRunCommandHang(int hang) {
    if (hang) ResetEvent(g_release);
    else SetEvent(g_release);
}

WQCOMMON_API uint32_t StandinCommon_HungRunCommands(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_hungRuns;
}

WQCOMMON_API uint32_t StandinCommon_LastRunCommandTimeout(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_lastRunTimeout;
}

WQCOMMON_API void StandinCommon_ClearCalls(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_calls.clear();
}

WQCOMMON_API uint32_t StandinCommon_CallCount(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return static_cast<uint32_t>(g_calls.size());
}

WQCOMMON_API const wchar_t* StandinCommon_Call(uint32_t index) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return index < g_calls.size() ? g_calls[index].c_str() : nullptr;
}

WQCOMMON_API wchar_t* StandinCommon_AllocString(const wchar_t* text) {
    return AllocString(text ? text : L"");
}
