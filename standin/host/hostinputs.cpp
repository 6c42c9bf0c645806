#include "hostinputs.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <vector>

#include <WqNetService/capture.h>
#include <WqNetService/errortext.h>

#include "shared/files.h"

namespace {

// Empty when the file opens for reading.
std::wstring Unreadable(const wchar_t* what, const std::wstring& path) {
    const standin::FileReader file(path);
    if (file.IsOpen()) return std::wstring();
    return L"cannot read the " + std::wstring(what) + L" " + path + L" (" +
           WindowsErrorText(GetLastError()) + L")";
}

// Empty when listenAddress:port can be bound now.
std::wstring PortProblem(const std::wstring& listenAddress, uint32_t port) {
    if (port == 0) return std::wstring();  // any free port
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::wstring();  // the proxy will say
    std::wstring problem;
    in_addr ip{};
    const std::string address(listenAddress.begin(), listenAddress.end());
    const SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (probe != INVALID_SOCKET && inet_pton(AF_INET, address.c_str(), &ip) == 1) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr = ip;
        at.sin_port = htons(static_cast<u_short>(port));
        if (bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            const DWORD code = static_cast<DWORD>(WSAGetLastError());
            problem = L"proxy: cannot listen on " + listenAddress + L":" + std::to_wstring(port) +
                      L" (" + (code == WSAEADDRINUSE ? L"address already in use, " : L"") +
                      WindowsErrorText(code) + L")";
        }
    }
    if (probe != INVALID_SOCKET) closesocket(probe);
    WSACleanup();
    return problem;
}

}  // namespace

std::wstring FirstUnusableInput(const HostSettings& settings) {
    std::wstring problem = Unreadable(L"policy document", settings.policyFile);
    if (!problem.empty()) return problem;
    if (settings.proxyMode) {
        if (!settings.patchInbox.empty()) {
            const DWORD attributes = GetFileAttributesW(settings.patchInbox.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
                return L"the patch inbox " + settings.patchInbox + L" is not a folder";
        }
        return PortProblem(settings.listenAddress, settings.port);
    }
    if (!settings.captureFile.empty()) {
        std::vector<CapturedRequest> requests;
        std::wstring error;
        if (!ReadPcapRequests(settings.captureFile, &requests, &error)) return L"capture: " + error;
    }
    if (!settings.requestsFile.empty()) {
        std::vector<std::string> requests;
        std::wstring error;
        if (!ReadRequestTexts(settings.requestsFile, &requests, &error)) return L"requests: " + error;
    }
    if (!settings.patchFile.empty()) return Unreadable(L"patch", settings.patchFile);
    return std::wstring();
}
