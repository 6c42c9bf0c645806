// What the module did with each request, read back from the lines it wrote
// through the host's logger. The simulated driver follows every request with a
// marker message naming the request's sequence number, which the module logs
// as "unexcept msg type:<1000000000 + n>." and discards. The module handles
// messages one at a time on its worker thread, so the worker's lines after one
// marker up to the next belong to the request the next marker names: the
// pairing goes by that number, never by order or host name.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

struct ModuleHandling {
    bool isQuery = false;      // a type-6 query, not a reported request
    bool foundUrl = true;      // false: the module found no URL ("url is null.")
    std::wstring host;
    uint32_t crc = 0;          // the key it logged
    uint32_t len = 0;
    uint32_t libraryId = 0;    // the library's category, when it found the host there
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
    std::wstring pageUrl;      // the URL of "send redirect url:"
    std::wstring auditUrl;     // the URL of "send audit msg, url:"
    uint32_t auditIndex = 0;   // which audit message of the run (when auditSent)
};

// What the worker logged for one request of the driver: the query it asked
// first, if any, and the request itself.
struct MessageTrail {
    bool hasQuery = false;
    ModuleHandling query;
    bool hasRequest = false;   // a look-up line or "url is null."
    ModuleHandling request;
    std::vector<std::wstring> otherErrors;  // other error lines, e.g. "pkt len is 0."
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

    // True once the marker of that request was logged.
    static bool MarkerSeen(uint32_t sequence, uint32_t since);

    // The trails of the requests whose markers were logged since `since`, by
    // the driver's sequence number. Audit indexes count from `firstAudit`.
    static std::map<uint32_t, MessageTrail> Read(uint32_t since, uint32_t firstAudit);
};
