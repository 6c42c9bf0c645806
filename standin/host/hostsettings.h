// The demo host's settings: a UTF-8 INI file (the bundled demo's wqhost.ini by
// default), then the command line over it.
//
//   [host]      install, policy, policy_on, patch_key_file, task_time_scale,
//               log, audit_log, prompt_log
//   [driver]    query_wait_ms, redirect_wait_ms
//   [replay]    capture, requests, patch, replay_after_patch
//   [proxy]     listen, port, origin, max_requests, max_seconds, port_file,
//               patch_inbox, stop_file
//   [category N] name, addresses   (N a custom category number, 631002 or above)
//
// Relative paths in the file are taken from the file's own folder; relative
// paths on the command line from the current directory. Paths may be written
// Unix-style (/work/...), which Wine reaches through its Z: drive.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

// One custom website category the host answers GetWebsiteGroups with.
struct HostCategory {
    uint32_t value = 0;  // the number the policy's "websitetype" list uses
    std::wstring name;
    std::vector<std::wstring> addresses;
};

struct HostSettings {
    std::wstring settingsFile;
    std::wstring installDir;  // ends in a backslash
    std::wstring policyFile;
    uint32_t policyOn = 1;
    std::wstring patchKeyFile;
    double taskTimeScale = 1.0;
    std::wstring logFile, auditLogFile, promptLogFile;

    uint32_t queryWaitMs = 1500;
    uint32_t redirectWaitMs = 3000;

    std::wstring captureFile;   // pcap, replayed as frames (type 5)
    std::wstring requestsFile;  // request texts, replayed as type 7
    std::wstring patchFile;     // delivered after the first replay / from the inbox
    bool replayAfterPatch = true;

    bool proxyMode = false;
    std::wstring listenAddress = L"127.0.0.1";
    uint32_t port = 0;
    std::wstring originAddress;
    uint32_t originPort = 0;
    uint32_t maxRequests = 0;
    uint32_t maxSeconds = 600;
    std::wstring portFile;
    std::wstring patchInbox;  // proxy: a folder where a new urltypepatch.dat is picked up
    std::wstring stopFile;    // proxy: stops once this file exists

    bool quiet = false;  // per-request lines off
    std::vector<HostCategory> categories;
};

// Reads the settings; false with a reason on stderr-worthy text in `error`.
bool LoadHostSettings(int argc, wchar_t** argv, HostSettings* settings, std::wstring* error);

// The usage text for --help and bad command lines.
const char* HostUsage();

// A path as Windows takes it: '/' becomes '\', a Unix absolute path goes
// through Z:, and a relative one is joined to `base` (which ends in '\').
std::wstring ResolvePath(const std::wstring& path, const std::wstring& base);
std::wstring FolderOf(const std::wstring& path);  // with its trailing backslash
