// What the stand-ins that keep a readable log of their own (the logger, the
// audit channel, the prompts) share: one UTF-8 line per entry, appended to a
// file the host's settings name.
#pragma once

#include <windows.h>

#include <string>

#include "files.h"
#include "text.h"

namespace standin {

// The text's own line breaks shown rather than obeyed, so that an entry stays
// one line and a missing or doubled "\r\n" stays visible.
inline std::wstring ShowLineBreaks(const std::wstring& text) {
    std::wstring shown;
    for (wchar_t c : text) {
        if (c == L'\r') shown += L"\\r";
        else if (c == L'\n') shown += L"\\n";
        else shown += c;
    }
    return shown;
}

inline void AppendToFile(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

// Which file a stand-in's log goes to: the one the host's control call chose,
// or else the one the environment variable names, looked up once at the first
// entry. No file, no log. The caller serialises.
//
//   LogFileSetting g_file(L"WQ_HOST_LOG");  ...  g_file.Append(line);
class LogFileSetting {
public:
    explicit LogFileSetting(const wchar_t* variable) : variable_(variable) {}
    LogFileSetting(const LogFileSetting&) = delete;
    LogFileSetting& operator=(const LogFileSetting&) = delete;

    // Null or "" switches the log off; the environment is not looked at again.
    void Choose(const wchar_t* path) {
        path_ = path ? path : L"";
        chosen_ = true;
    }

    void Append(const std::string& bytes) {
        if (!chosen_) {
            path_ = EnvironmentPath(variable_);
            chosen_ = true;
        }
        if (!path_.empty()) AppendToFile(path_, bytes);
    }

private:
    const wchar_t* const variable_;
    std::wstring path_;
    bool chosen_ = false;
};

}  // namespace standin
