// The stand-in host: loads the module beside it, drives its exports the way the
// client does and prints what happened.
//
//   wqhost [--install <dir>] [--log <file>]
//
// A directory given as a Unix path (/work/...) is taken through Wine's Z: drive.
#include <windows.h>

#include <cstdio>
#include <string>

#include <WqCommon/wqcommon_control.h>
#include <WqLogger/wqlogger_control.h>
#include <WqNetService/wqnetservice_control.h>

namespace {

typedef int32_t (*ModVoidFn)(void);

std::wstring WindowsPath(std::wstring path) {
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    if (!path.empty() && path[0] == L'\\') path = L"Z:" + path;
    return path;
}

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n,
                        nullptr, nullptr);
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring installDir, logFile;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::wstring option = argv[i];
        if (option == L"--install") installDir = WindowsPath(argv[i + 1]);
        else if (option == L"--log") logFile = WindowsPath(argv[i + 1]);
        else {
            fprintf(stderr, "unknown option %s\n", Utf8(option).c_str());
            return 2;
        }
    }
    if (!installDir.empty()) StandinCommon_SetInstallPath(installDir.c_str());
    if (!logFile.empty()) StandinLog_SetFile(logFile.c_str());

    HMODULE module = LoadLibraryW(L"webaccess.dll");
    if (!module) {
        fprintf(stderr, "cannot load webaccess.dll (error %lu)\n", GetLastError());
        return 1;
    }
    auto modInitialize = reinterpret_cast<ModVoidFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "modInitialize")));
    auto modNotifyExit = reinterpret_cast<ModVoidFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "modNotifyExit")));
    if (!modInitialize || !modNotifyExit) {
        fprintf(stderr, "webaccess.dll lacks its exports\n");
        return 1;
    }

    printf("installation: %s\n", installDir.empty() ? "(none)" : Utf8(installDir).c_str());
    int32_t initialized = modInitialize();
    printf("modInitialize -> %d\n", initialized);
    printf("host calls made by the module:\n");
    for (uint32_t i = 0; i < StandinCommon_CallCount(); ++i)
        printf("  %s\n", Utf8(StandinCommon_Call(i)).c_str());
    printf("packet service: initialised %u time(s), %u callback registration(s)",
           StandinNet_InitCount(), StandinNet_RegistrationCount());
    for (uint32_t i = 0; i < StandinNet_RegistrationCount(); ++i)
        printf("%s%u", i ? ", " : " for types ", StandinNet_RegisteredType(i));
    printf("\n");
    printf("log lines written: %u\n", StandinLog_Count());
    int32_t saved = modNotifyExit();
    printf("modNotifyExit -> %d\n", saved);
    return initialized == 0 ? 0 : 1;
}
