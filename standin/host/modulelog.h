// What the module did with each request, read back from the lines it wrote
// through the host's logger. The module handles driver messages one at a time
// on its worker thread, so the worker's lines from one "要查询的URL信息：" line
// to the next belong to one message.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct ModuleHandling {
    bool isQuery = false;      // a type-6 query, not a reported request
    bool foundUrl = true;      // false: the module found no URL ("url is null.")
    std::wstring host;
    uint32_t action = 0;       // the flags the module read (requests only)
    bool sfdef = false;        // answered from the custom-category URLs
    bool cacheHit = false;     // from one of its caches
    bool libraryHit = false;   // from the library file
    bool notInLibrary = false; // queued as not in the library
    bool added = false;        // a URL entered the URL-type cache
    bool pageSent = false;
    bool auditSent = false;
    bool promptShown = false;
    bool merged = false;
    std::wstring promptText;
    uint32_t auditIndex = 0;   // which audit message of the run (when auditSent)
};

// The module's log as the stand-in logger kept it, from one line on.
class ModuleLog {
public:
    // Lines kept now; a later Read starts after them.
    static uint32_t Mark();
    // Waits until no line has come for quietMs (at most maxMs).
    static void WaitQuiet(uint32_t quietMs, uint32_t maxMs);
    // True once a line holding `text` (from `since` on) was written, waiting up to maxMs.
    static bool WaitFor(const std::wstring& text, uint32_t since, uint32_t maxMs);
    static uint32_t Count(const std::wstring& text, uint32_t since);

    // The handlings of the worker's messages written since `since`, in order.
    // Audit indexes count from `firstAudit`.
    static std::vector<ModuleHandling> Read(uint32_t since, uint32_t firstAudit);
};
