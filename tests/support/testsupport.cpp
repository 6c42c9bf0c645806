#include "support/testsupport.h"

#include <windows.h>

#include <thread>

#include <WqCommon/wqcommon_control.h>
#include <WqLogger/wqlogger_control.h>

namespace testsupport {

std::vector<LogLine> HostLog() {
    std::vector<LogLine> lines;
    StandinLogRecord record;
    for (uint32_t i = 0; StandinLog_Get(i, &record); ++i)
        lines.push_back({record.level, record.source, record.line, record.threadId, record.text});
    return lines;
}

void ClearHostLog() { StandinLog_Clear(); }

size_t CountLog(uint32_t level, const std::string& source, const std::wstring& text) {
    size_t count = 0;
    for (const LogLine& line : HostLog())
        if (line.level == level && line.source == source && line.text == text) ++count;
    return count;
}

std::string DumpHostLog() {
    std::string out;
    for (const LogLine& line : HostLog()) {
        out += "  [" + std::to_string(line.level) + "] " + line.source + ":" +
               std::to_string(line.line) + " " + ToUtf8(ShowLineBreaks(line.text)) + "\n";
    }
    return out;
}

std::vector<std::wstring> CommonCalls() {
    std::vector<std::wstring> calls;
    for (uint32_t i = 0; const wchar_t* call = StandinCommon_Call(i); ++i) calls.push_back(call);
    return calls;
}

static std::string Narrow(const std::wstring& text, UINT codePage) {
    if (text.empty()) return {};
    int size = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), &out[0], size,
                        nullptr, nullptr);
    return out;
}

std::string ToUtf8(const std::wstring& text) { return Narrow(text, CP_UTF8); }
std::string ToAnsi(const std::wstring& text) { return Narrow(text, CP_THREAD_ACP); }

static std::wstring Widen(const std::string& text, UINT codePage) {
    if (text.empty()) return {};
    int size = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0);
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), &out[0], size);
    return out;
}

std::wstring FromUtf8(const std::string& text) { return Widen(text, CP_UTF8); }
std::wstring FromAnsi(const std::string& text) { return Widen(text, CP_THREAD_ACP); }

std::wstring ShowLineBreaks(const std::wstring& text) {
    std::wstring shown;
    for (wchar_t c : text) {
        if (c == L'\r') shown += L"\\r";
        else if (c == L'\n') shown += L"\\n";
        else shown += c;
    }
    return shown;
}

std::wstring Environment(const wchar_t* name) {
    wchar_t value[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(name, value, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(value, n) : std::wstring();
}

std::string ReadWholeFile(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string bytes;
    char chunk[65536];
    DWORD got = 0;
    while (::ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0)
        bytes.append(chunk, got);
    CloseHandle(file);
    return bytes;
}

bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok =
        ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
        written == bytes.size();
    CloseHandle(file);
    return ok;
}

bool PathExists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

HeldOpen::HeldOpen(const std::wstring& path, unsigned long shareMode, bool createIfMissing)
    : handle_(CreateFileW(path.c_str(), GENERIC_READ, shareMode, nullptr,
                          createIfMissing ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr)),
      error_(handle_ == INVALID_HANDLE_VALUE ? GetLastError() : 0) {}

HeldOpen::~HeldOpen() {
    if (ok()) CloseHandle(handle_);
}

bool HeldOpen::ok() const { return handle_ != INVALID_HANDLE_VALUE; }

std::wstring BinDir() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::wstring full(path, n);
    return full.substr(0, full.find_last_of(L'\\') + 1);
}

std::wstring Quote(const std::wstring& argument) {
    std::wstring quoted = L"\"" + argument;
    for (size_t i = argument.size(); i > 0 && argument[i - 1] == L'\\'; --i) quoted += L'\\';
    return quoted + L"\"";
}

int RunProcess(const std::wstring& commandLine, unsigned long timeoutMs, std::string* output) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (output) {
        output->clear();
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
            *output = "CreatePipe failed, error " + std::to_string(GetLastError());
            return -1;
        }
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writeEnd;
        startup.hStdError = writeEnd;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr,
                                        output ? TRUE : FALSE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &startup, &process);
    const DWORD startError = started ? 0 : GetLastError();
    if (writeEnd) CloseHandle(writeEnd);  // the child holds its own copy
    if (!started) {
        if (readEnd) CloseHandle(readEnd);
        if (output)
            *output = "cannot start " + ToUtf8(commandLine) + ", error " +
                      std::to_string(startError);
        return -1;
    }
    CloseHandle(process.hThread);
    // The pipe is drained while the process runs, so that a full pipe never
    // stalls it; the reader ends when the process's end of the pipe closes.
    std::thread reader;
    if (output) {
        reader = std::thread([readEnd, output] {
            char buffer[4096];
            DWORD got = 0;
            while (::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
                output->append(buffer, got);
        });
    }
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process.hProcess, &code);
    } else {
        TerminateProcess(process.hProcess, static_cast<UINT>(-1));
        WaitForSingleObject(process.hProcess, INFINITE);
        code = static_cast<DWORD>(-1);
    }
    CloseHandle(process.hProcess);
    if (reader.joinable()) reader.join();
    if (readEnd) CloseHandle(readEnd);
    return static_cast<int>(code);
}

bool WaitUntil(const std::function<bool()>& condition, unsigned timeoutMs) {
    for (unsigned waited = 0; waited < timeoutMs; waited += 10) {
        if (condition()) return true;
        Sleep(10);
    }
    return condition();
}

void RemoveTree(const std::wstring& path) {
    std::wstring base = path;
    if (!base.empty() && base.back() == L'\\') base.pop_back();
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((base + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring child = base + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(child);
            } else {
                SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(base.c_str());
}

static void MakeDirs(const std::wstring& path) {
    for (size_t i = 3; i < path.size(); ++i)
        if (path[i] == L'\\') CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
    CreateDirectoryW(path.c_str(), nullptr);
}

ScratchDir::ScratchDir(const std::wstring& name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    path_ = std::wstring(temp) + L"wa-test-" + name + L"-" +
            std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount()) + L"\\";
    RemoveTree(path_);
    MakeDirs(path_.substr(0, path_.size() - 1));
}

ScratchDir::~ScratchDir() { RemoveTree(path_); }

void ScratchDir::MakeDir(const std::wstring& relative) const { MakeDirs(path_ + relative); }

void ScratchDir::WriteFile(const std::wstring& relative, const std::string& bytes) const {
    const std::wstring full = path_ + relative;
    const size_t slash = full.find_last_of(L'\\');
    if (slash != std::wstring::npos) MakeDirs(full.substr(0, slash));
    WriteWholeFile(full, bytes);
}

std::string ScratchDir::ReadFile(const std::wstring& relative) const {
    return ReadWholeFile(path_ + relative);
}

bool ScratchDir::Exists(const std::wstring& relative) const { return PathExists(path_ + relative); }

}  // namespace testsupport
