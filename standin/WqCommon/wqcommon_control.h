// Controls of the stand-in WqCommon.dll for tests and the demo host. The module
// never uses them.
#pragma once

#include <stdint.h>

#ifdef WQCOMMON_BUILD
#define WQCOMMON_API extern "C" __declspec(dllexport)
#else
#define WQCOMMON_API extern "C" __declspec(dllimport)
#endif

// The directory GetInstallPath reports ('\' is appended when missing); null
// makes it report none. Until set, the environment variable WQ_INSTALL_DIR.
WQCOMMON_API void StandinCommon_SetInstallPath(const wchar_t* directory);
// LoadHostModule then loads nothing for this file and GetModuleProc finds nothing
// in it, as if the DLL were missing; hidden = 0 undoes it.
WQCOMMON_API void StandinCommon_HideModule(const wchar_t* moduleFile, int hidden);
// GetModuleProc returns null for this one export.
WQCOMMON_API void StandinCommon_HideExport(const wchar_t* moduleFile, const char* exportName,
                                           int hidden);
// Makes RunCommand report "did not run" (ran = 0) or a forced exit code without
// starting anything; ran < 0 restores real runs.
WQCOMMON_API void StandinCommon_SetRunCommandResult(int ran, uint32_t exitCode);
// hang != 0: every RunCommand from now on never returns, whatever its time-out,
// until hang = 0 lets the waiting ones return 0 (did not run to its end).
WQCOMMON_API void StandinCommon_SetRunCommandHang(int hang);
// How many RunCommand calls are hanging now.
WQCOMMON_API uint32_t StandinCommon_HungRunCommands(void);
// The time-out the last RunCommand was given, in milliseconds.
WQCOMMON_API uint32_t StandinCommon_LastRunCommandTimeout(void);

// Every host call is recorded as one readable text, e.g.
// L"LoadHostModule(WqNetService.dll)" or L"RunCommand(...)".
WQCOMMON_API void StandinCommon_ClearCalls(void);
WQCOMMON_API uint32_t StandinCommon_CallCount(void);
// Pointer valid until the next clear; null past the end.
WQCOMMON_API const wchar_t* StandinCommon_Call(uint32_t index);

// A copy of text allocated the way every stand-in returns strings, for other
// stand-ins and test hosts; release it with FreePathString.
WQCOMMON_API wchar_t* StandinCommon_AllocString(const wchar_t* text);
