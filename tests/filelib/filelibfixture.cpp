#include "filelibfixture.h"

#include <stdio.h>

#include <WqCommon/wqcommon_control.h>

namespace filelibtest {

std::string Record(uint32_t crc, unsigned length, unsigned id) {
    char lengthText[8];
    snprintf(lengthText, sizeof(lengthText), "%02u", length);
    char text[32];
    snprintf(text, sizeof(text), "%08X %.2s %02u\r\n", static_cast<unsigned>(crc), lengthText, id);
    return std::string(text, 16);
}

std::string Filler(size_t count, uint32_t from, uint32_t to) {
    std::string bytes;
    bytes.reserve(count * 16);
    const uint64_t span = static_cast<uint64_t>(to) - from;
    for (size_t i = 0; i < count; ++i)
        bytes += Record(static_cast<uint32_t>(from + span * i / count), 10, 0);
    return bytes;
}

UrlQuery Key(uint32_t crc, uint8_t length) {
    UrlQuery query;
    query.crc = crc;
    query.len = length;
    return query;
}

std::vector<std::string> LibLog() {
    std::vector<std::string> rows;
    for (const testsupport::LogLine& line : testsupport::HostLog()) {
        if (line.source != "filelib") continue;
        std::wstring shown;
        for (wchar_t c : line.text) {
            if (c == L'\r') shown += L"\\r";
            else if (c == L'\n') shown += L"\\n";
            else shown += c;
        }
        rows.push_back("[" + std::to_string(line.level) + "] " + testsupport::ToUtf8(shown));
    }
    return rows;
}

std::string Opened(const std::wstring& path, uint32_t size, uint32_t loads) {
    return "[1] file: " + testsupport::ToUtf8(path) + ", size: " + std::to_string(size) +
           ", \u8ba1\u7b97\u5206" + std::to_string(loads) + "\u6b21load.\\r\\n";
}

std::string Found(uint32_t pass) {
    return "[1] \u5728\u7b2c" + std::to_string(pass) + "\u6b21load\u6587\u4ef6\u65f6\u627e\u5230.\\r\\n";
}

std::string Failed(const char* call, DWORD error) {
    return std::string("[2] ") + call + " failed, error code: " + std::to_string(error) + "\\r\\n";
}

ToolRun RunTool(const std::wstring& arguments) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring tool = self;
    tool = tool.substr(0, tool.find_last_of(L'\\') + 1) + L"wqurllib.exe";

    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return {~0u, "CreatePipe failed"};
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    std::wstring commandLine = L"\"" + tool + L"\" " + arguments;
    const BOOL started = CreateProcessW(tool.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        return {~0u, "cannot start " + testsupport::ToUtf8(tool)};
    }
    std::string output;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(readEnd, buffer, sizeof(buffer), &read, nullptr) && read > 0)
        output.append(buffer, read);
    CloseHandle(readEnd);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return {exitCode, output};
}

void FileLibTest::SetUp() {
    StandinCommon_SetInstallPath(dir.path().c_str());
    testsupport::ClearHostLog();
}

std::unique_ptr<UTFileLib> FileLibTest::Open(uint32_t window) {
    auto lib = std::make_unique<UTFileLib>(nullptr, nullptr);
    lib->SetLoadWindow(window);
    lib->OpenLibFile();
    return lib;
}

}  // namespace filelibtest
