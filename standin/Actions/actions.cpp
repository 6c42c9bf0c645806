// Stand-in of the host's user prompts: instead of showing a window, keeps each
// prompt in memory and writes it to the host's prompt log.
#define ACTIONS_BUILD
#include "actions_control.h"

#include <windows.h>

#include <deque>
#include <mutex>
#include <string>

namespace {

std::mutex g_mutex;
std::deque<std::wstring> g_prompts;  // a deque keeps element addresses stable
std::wstring g_filePath;
bool g_filePathChosen = false;

std::string ToUtf8(const std::wstring& text) {
    if (text.empty()) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size,
                        nullptr, nullptr);
    return out;
}

// One prompt, one line: its own line breaks shown rather than obeyed.
std::string DisplayLine(const std::wstring& text) {
    std::wstring shown;
    for (wchar_t c : text) {
        if (c == L'\r') shown += L"\\r";
        else if (c == L'\n') shown += L"\\n";
        else shown += c;
    }
    return ToUtf8(shown) + "\n";
}

void AppendToFile(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

}  // namespace

extern "C" __declspec(dllexport) int ShowPrompt(const wchar_t* text, uint32_t) {
    const std::wstring prompt = text ? text : L"";
    std::lock_guard<std::mutex> guard(g_mutex);
    if (!g_filePathChosen) {
        wchar_t buffer[MAX_PATH];
        DWORD n = GetEnvironmentVariableW(L"WQ_PROMPT_LOG", buffer, MAX_PATH);
        if (n > 0 && n < MAX_PATH) g_filePath.assign(buffer, n);
        g_filePathChosen = true;
    }
    if (!g_filePath.empty()) AppendToFile(g_filePath, DisplayLine(prompt));
    g_prompts.push_back(prompt);
    return 1;
}

ACTIONS_API void StandinPrompt_SetFile(const wchar_t* path) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_filePath = path ? path : L"";
    g_filePathChosen = true;
}

ACTIONS_API void StandinPrompt_Clear(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_prompts.clear();
}

ACTIONS_API uint32_t StandinPrompt_Count(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return static_cast<uint32_t>(g_prompts.size());
}

ACTIONS_API const wchar_t* StandinPrompt_Get(uint32_t index) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return index < g_prompts.size() ? g_prompts[index].c_str() : nullptr;
}
