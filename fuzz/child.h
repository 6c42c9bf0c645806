// The child side of the fuzzing targets that restart the module: one process
// holding the running module over a scratch installation, fed one input
// through the module's exports and the stand-in host, as the host and the
// driver would feed it. A fault in the module ends the process with its
// exception code; a lookup that the worker never finishes ends it with
// kChildStalled.
#pragma once

#include <stdint.h>

#include <string>

// frames, query, policy, cache and library run in one process input after
// input (inprocess.h); restart and patch need the whole module to start again.
enum class FuzzTarget { Frames, Query, Policy, CacheFile, LibraryFile, Restart, Patch };

// Every target, in the order a run visits them.
extern const FuzzTarget kAllTargets[7];
const wchar_t* TargetName(FuzzTarget target);
bool TargetFromName(const std::wstring& name, FuzzTarget* target);

// Exit codes of a child that did not crash; apart from the C runtime's 3 (an
// abort, as a failed library assertion ends) and from exception codes.
constexpr int kChildOk = 0;
constexpr int kChildSetupFailed = 64;  // the installation did not come up: no input ran
constexpr int kChildStalled = 65;      // an input was never finished: a hang

// A restart or patch child: the installation folder holds the module's files
// (for restart, the input's cache files already in place), "patch.key" and
// "wqhost.ini"; for patch, the batch folder holds the sealed patch as
// "input-0". The batch folder may hold "hold": the name of a file of the
// installation's config folder that the child keeps open with read sharing
// ("noshare:<name>": without any sharing) while the module replaces it, so
// that the replace is refused: the cache's save at exit for restart, the
// library install for patch; "create:<name>" creates the file and holds it
// without sharing, so that the module's write of it fails.
int RunChild(FuzzTarget target, const std::wstring& installDir, const std::wstring& batchDir);

// The name of input i in a batch folder (ending in a backslash).
std::wstring InputPath(const std::wstring& batchDir, uint32_t index);
