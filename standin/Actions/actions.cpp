// Stand-in of the host's user prompts: instead of showing a window, keeps each
// prompt in memory and writes it to the host's prompt log.
#define ACTIONS_BUILD
#include "actions_control.h"

#include <windows.h>

#include <deque>
#include <mutex>
#include <string>

#include "shared/textlog.h"

namespace {

std::mutex g_mutex;
std::deque<std::wstring> g_prompts;  // a deque keeps element addresses stable
standin::LogFileSetting g_file(L"WQ_PROMPT_LOG");

}  // namespace

extern "C" __declspec(dllexport) int ShowPrompt(const wchar_t* text, uint32_t) {
    const std::wstring prompt = text ? text : L"";
    std::lock_guard<std::mutex> guard(g_mutex);
    g_file.Append(standin::ToUtf8(standin::ShowLineBreaks(prompt)) + "\n");
    g_prompts.push_back(prompt);
    return 1;
}

ACTIONS_API void StandinPrompt_SetFile(const wchar_t* path) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_file.Choose(path);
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
