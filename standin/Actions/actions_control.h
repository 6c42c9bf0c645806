// Controls of the stand-in Actions.dll for tests and the demo host. The module
// never uses them.
#pragma once

#include <stdint.h>

#ifdef ACTIONS_BUILD
#define ACTIONS_API extern "C" __declspec(dllexport)
#else
#define ACTIONS_API extern "C" __declspec(dllimport)
#endif

// Also appends every prompt, as one UTF-8 line ("\r" and "\n" of the text shown
// as \r and \n), to this file (null: no file). The default is the file named by
// the environment variable WQ_PROMPT_LOG, if set.
ACTIONS_API void StandinPrompt_SetFile(const wchar_t* path);
// Forgets the prompts kept in memory; pointers from StandinPrompt_Get become invalid.
ACTIONS_API void StandinPrompt_Clear(void);
// The prompts shown since the last clear, oldest first, exactly as ShowPrompt
// received them; null past the end.
ACTIONS_API uint32_t StandinPrompt_Count(void);
ACTIONS_API const wchar_t* StandinPrompt_Get(uint32_t index);
