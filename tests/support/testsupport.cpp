#include "support/testsupport.h"

#include <windows.h>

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
        std::wstring shown;
        for (wchar_t c : line.text) {
            if (c == L'\r') shown += L"\\r";
            else if (c == L'\n') shown += L"\\n";
            else shown += c;
        }
        out += "  [" + std::to_string(line.level) + "] " + line.source + ":" +
               std::to_string(line.line) + " " + ToUtf8(shown) + "\n";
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

std::wstring FromUtf8(const std::string& text) {
    if (text.empty()) return {};
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0);
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size);
    return out;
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
    std::wstring full = path_ + relative;
    size_t slash = full.find_last_of(L'\\');
    if (slash != std::wstring::npos) MakeDirs(full.substr(0, slash));
    HANDLE file = CreateFileW(full.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

std::string ScratchDir::ReadFile(const std::wstring& relative) const {
    HANDLE file = CreateFileW((path_ + relative).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string bytes;
    char chunk[65536];
    DWORD got = 0;
    while (::ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
    CloseHandle(file);
    return bytes;
}

bool ScratchDir::Exists(const std::wstring& relative) const {
    return GetFileAttributesW((path_ + relative).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace testsupport
