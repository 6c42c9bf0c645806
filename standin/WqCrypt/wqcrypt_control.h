// Controls of the stand-in WqCrypt.dll for tests and the demo host. The module
// never uses them.
#pragma once

#include <stdint.h>

#ifdef WQCRYPT_BUILD
#define WQCRYPT_API extern "C" __declspec(dllexport)
#else
#define WQCRYPT_API extern "C" __declspec(dllimport)
#endif

// The key file DecryptFile reads (64 hex digits; format in patchformat.h). Null
// goes back to the default, the file named by the environment variable
// WQ_PATCH_KEY_FILE. The key itself never passes through here.
WQCRYPT_API void StandinCrypt_SetKeyFile(const wchar_t* path);
// Calls of DecryptFile so far.
WQCRYPT_API uint32_t StandinCrypt_CallCount(void);
