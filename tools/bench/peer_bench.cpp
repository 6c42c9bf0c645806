// peer_bench: the module's half of `make bench-peer` (scripts/bench-peer.py):
// microseconds per decision of the URL library on a list of requested hosts,
// in this process, each host decided once.
//
//   peer_bench <installation dir> <host list> [--errors-only-log]
//
// --errors-only-log has the stand-in host logger drop the information lines
// unformatted, as a host logger set to record errors only would: what the
// module itself costs without the host's formatting of the three lines a new
// host writes.
//
// The installation's config\urltype.ws is the library imported from the same
// domain list the peer filter is given. A policy with one rule on that list's
// category (id 1, "bench"), as the peer's configuration blocks its one
// destination, makes every host found be cached, as in real traffic, so a
// decision here is what a new host costs: the host's key computed from its
// text (the peer parses its request line too), GetUrlType through the caches
// and the library file, and the host added to the URL-type cache, whose table
// goes to the stand-in packet service as the worker sends it while the
// driver's requests queue up (the peer too reads its requests from a queue, a
// pipe): once the oldest unsent change has waited UnsentTables::MAX_WAIT_MS,
// and after the last request. Decisions are timed in batches;
// the stand-in logger keeps lines in memory and is emptied between batches,
// outside the timing. Prints "RESULT <decisions> <seconds> <found>".
#include <windows.h>

#include <stdio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <WqCommon/wqcommon_control.h>
#include <WqLogger/wqlogger_control.h>

#include "base/hostlog.h"
#include "host/hostlibs.h"
#include "host/netservice.h"
#include "policy/qvlpolicy.h"
#include "tests/support/policybuild.h"
#include "tools/bench/benchclock.h"
#include "urllib/urllibcontext.h"
#include "urllib/urlrecord.h"

namespace {

constexpr uint8_t LIST_CATEGORY = 1;
constexpr wchar_t LIST_CATEGORY_NAME[] = L"bench";
constexpr size_t BATCH = 200;

// The hosts of a list file, one a line (ASCII), blank lines skipped.
bool ReadHosts(const std::wstring& path, std::vector<std::wstring>& hosts) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::string text;
    char buffer[65536];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr) != FALSE) && got > 0)
        text.append(buffer, got);
    CloseHandle(file);
    for (size_t at = 0; ok && at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) hosts.emplace_back(line.begin(), line.end());
        at = end + 1;
    }
    return ok;
}

std::shared_ptr<_URL_USER_POLICY> ListCategoryPolicy() {
    using namespace testsupport;
    return MakePolicy({Rule(ACTION_DROP, {Lib(LIST_CATEGORY)})});
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const bool errorsOnlyLog = argc == 4 && std::wstring(argv[3]) == L"--errors-only-log";
    if (argc != 3 && !errorsOnlyLog) {
        fprintf(stderr, "usage: peer_bench <installation dir> <host list> [--errors-only-log]\n");
        return 2;
    }
    std::wstring install = argv[1];
    if (install.empty() || install.back() != L'\\') install += L'\\';
    std::vector<std::wstring> hosts;
    if (!ReadHosts(argv[2], hosts) || hosts.empty()) {
        fprintf(stderr, "cannot read the host list\n");
        return 1;
    }
    StandinCommon_SetInstallPath(install.c_str());
    StandinLog_SetFile(nullptr);
    LoadHostModule(NETSERVICE_FILE);  // as the application manager has the host do

    QVLPolicy policy;
    UrlLibContext context(&policy, nullptr);
    context.InitCacheLib();
    context.InitFileLib();
    policy.InstallUserPolicy(ListCategoryPolicy());
    context.Update(static_cast<Subject*>(&policy));
    StandinLog_Clear();
    if (errorsOnlyLog) StandinLog_SetLowestLevel(LOG_ERROR);

    double seconds = 0;
    size_t found = 0;
    std::wstring name;
    UnsentTables unsent;
    for (size_t done = 0; done < hosts.size();) {
        const size_t n = std::min(BATCH, hosts.size() - done);
        size_t batchFound = 0;
        const double start = Now();
        for (size_t i = done; i < done + n; ++i) {
            name.clear();
            context.GetUrlType(MakeUrlQuery(hosts[i]), name, &unsent);
            context.SendUnsentTables(unsent, i + 1 < hosts.size());
            batchFound += name == LIST_CATEGORY_NAME;
        }
        seconds += Now() - start;
        found += batchFound;
        done += n;
        StandinLog_Clear();
    }
    printf("RESULT %zu %.6f %zu\n", hosts.size(), seconds, found);
    fflush(stdout);
    // The caches are never saved: the next round starts from none.
    return 0;
}
