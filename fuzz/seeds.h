// What the mutations start from, per target: the demo installation's requests,
// policy, library and the cache files a run of it saved, the demo patch's
// files, and the tokens each format is made of.
#pragma once

#include <string>
#include <vector>

#include "child.h"

struct SeedSet {
    std::vector<std::string> inputs;
    std::vector<std::string> tokens;
};

// The demo request texts ("capture\requests.txt" of the installation), one a
// request, each ending in its empty line.
std::vector<std::string> DemoRequests(const std::wstring& installDir);

// Driver messages of one request: type-7 fragments of its text, or type-5
// fragments of a captured frame (link, IPv4 and TCP headers, then the text).
std::string FragmentMessages(const std::string& request, uint32_t type, uint8_t action);

// A type-6 message asking for `host`, its key computed as the driver does.
std::string QueryMessage(const std::wstring& host);

// Seeds of a target. `installDir` is the demo installation, `patchDir` the
// folder of the demo patch's files, `savedCaches` the cache files a run of the
// module saved over the demo installation.
SeedSet SeedsFor(FuzzTarget target, const std::wstring& installDir, const std::wstring& patchDir,
                 const std::vector<std::string>& savedCaches);
