// policy_wait_bench: how long a request waits while a new policy is applied.
//
//   policy_wait_bench [<custom urls>]      default: 4000
//
// A library of LIB_HOSTS hosts "h<i>.bench.test" is written into a scratch
// installation. A policy whose first rule names a custom category of <custom
// urls> URLs (every other one also in the library, so that its own category's
// rule is looked up) and whose second rule names a library category is
// applied again and again on a thread of its own, as each modParsePolicy has
// its notification thread do, in turns: once with nothing else running, once
// while this thread makes requests as the module's worker does (the policy
// read under its lock, as the redirect page and the audit read it, and the
// URL's category looked up). The rows are the time one application takes,
// alone and while requests run (median and range), and the longest single
// request while a policy was being applied (target under 10 ms), beside the
// longest with no policy being applied.
#include <windows.h>

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <WqCommon/wqcommon_control.h>
#include <WqLogger/wqlogger_control.h>

#include "host/hostlibs.h"
#include "host/netservice.h"
#include "policy/qvlpolicy.h"
#include "tools/bench/benchclock.h"
#include "tools/bench/requestwaits.h"
#include "tools/bench/scratchinstall.h"
#include "urllib/urllibcontext.h"
#include "urllib/urlrecord.h"

namespace {

constexpr size_t LIB_HOSTS = 200000;
constexpr int APPLICATIONS = 10;
constexpr uint8_t CUSTOM_ID = 150;
constexpr uint8_t LIB_CATEGORY = 5;

std::wstring Host(size_t i) { return L"h" + std::to_wstring(i) + L".bench.test"; }

// The library file: one 16-byte record a host, sorted by key.
bool WriteLibrary(const std::wstring& path) {
    std::vector<UrlKey> keys;
    keys.reserve(LIB_HOSTS);
    for (size_t i = 0; i < LIB_HOSTS; ++i) {
        const UrlQuery query = MakeUrlQuery(Host(i));
        keys.push_back(query.Key());
    }
    std::sort(keys.begin(), keys.end());
    std::string text;
    text.reserve(LIB_HOSTS * 16);
    char row[32];
    for (size_t i = 0; i < keys.size(); ++i) {
        snprintf(row, sizeof row, "%08X %02u %02u\r\n", static_cast<unsigned>(keys[i].crc),
                 static_cast<unsigned>(keys[i].len), static_cast<unsigned>(i % 100));
        text.append(row, 16);
    }
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written,
                              nullptr) &&
                    written == text.size();
    CloseHandle(file);
    return ok;
}

std::shared_ptr<_URL_USER_POLICY> LargeCustomPolicy(size_t customUrls) {
    auto record = std::make_shared<_URL_USER_POLICY>();
    record->policyOn = 1;
    _WEBSITE_TYPE custom;
    custom.id = CUSTOM_ID;
    custom.name = L"bench custom";
    for (size_t i = 0; i < customUrls; ++i)
        custom.urls.push_back(i % 2 ? Host(i) : L"c" + std::to_wstring(i) + L".custom.test");
    _WEBSITE_RULE first;
    first.action = ACTION_DROP;
    first.enable = 1;
    first.websitetypes.push_back(custom);
    _WEBSITE_TYPE library;
    library.id = LIB_CATEGORY;
    _WEBSITE_RULE second;
    second.action = ACTION_PASS;
    second.enable = 1;
    second.websitetypes.push_back(library);
    record->websiterules = {first, second};
    return record;
}

// The median and range of some times, in milliseconds.
struct Spread {
    double median = 0, least = 0, most = 0;
};
Spread SpreadOf(std::vector<double> seconds) {
    Spread spread;
    if (seconds.empty()) return spread;
    std::sort(seconds.begin(), seconds.end());
    spread.median = seconds[seconds.size() / 2] * 1e3;
    spread.least = seconds.front() * 1e3;
    spread.most = seconds.back() * 1e3;
    return spread;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const size_t customUrls = argc > 1 ? static_cast<size_t>(_wtoi64(argv[1])) : 4000;
    const ScratchInstall scratch(L"wa-policy-bench-");
    const std::wstring& config = scratch.config;
    StandinCommon_SetInstallPath(scratch.dir.c_str());
    StandinLog_SetFile(nullptr);
    LoadHostModule(NETSERVICE_FILE);
    if (!WriteLibrary(config + L"urltype.ws")) {
        printf("cannot write the library\n");
        return 1;
    }

    int result = 0;
    {
        QVLPolicy policy;
        UrlLibContext context(&policy, nullptr);
        context.InitCacheLib();
        context.InitFileLib();

        size_t next = 0;
        std::wstring name;
        auto request = [&]() {
            const double start = Now();
            {
                const PolicySnapshot current = policy.Snapshot();
                if (current.record) name = current.record->redirect_url_context;
            }
            context.GetUrlType(MakeUrlQuery(Host((next++ * 7919) % LIB_HOSTS)), name);
            return Now() - start;
        };

        // Every library page touched once before anything is timed.
        for (size_t i = 0; i < LIB_HOSTS / 20; ++i) request();
        StandinLog_Clear();
        Waits idle;
        const double idleUntil = Now() + 0.5;
        while (Now() < idleUntil) {
            idle.Add(request());
            if (idle.requests() % 200 == 0) StandinLog_Clear();
        }

        Waits busy;
        std::vector<double> alone, applyingBusy;
        // One application on the notification thread while `meanwhile` runs
        // until it is done; its seconds.
        auto apply = [&](const std::function<void(const std::atomic<bool>&)>& meanwhile) {
            policy.InstallUserPolicy(LargeCustomPolicy(customUrls));
            std::atomic<bool> done{false};
            double took = 0;
            std::thread notifier([&] {
                const double start = Now();
                context.Update(static_cast<Subject*>(&policy));
                took = Now() - start;
                done = true;
            });
            meanwhile(done);
            notifier.join();
            StandinLog_Clear();
            return took;
        };
        for (int run = 0; run < APPLICATIONS; ++run) {
            alone.push_back(apply([](const std::atomic<bool>&) {}));
            applyingBusy.push_back(apply([&](const std::atomic<bool>& done) {
                while (!done) {
                    busy.Add(request());
                    if (busy.requests() % 200 == 0) StandinLog_Clear();
                }
            }));
        }
        const Spread aloneMs = SpreadOf(alone), busyMs = SpreadOf(applyingBusy);
        printf("policy application, %zu custom urls (%d times each):\n", customUrls, APPLICATIONS);
        printf("  %-62s %10.2f ms (%.2f to %.2f)\n", "application of the policy, nothing else running",
               aloneMs.median, aloneMs.least, aloneMs.most);
        printf("  %-62s %10.2f ms (%.2f to %.2f; target under 25)\n",
               "application of the policy while requests run", busyMs.median, busyMs.least,
               busyMs.most);
        printf("  %-62s %10.2f ms, 99.9%% within %.2f ms (%zu requests)\n",
               "longest request, no policy being applied", idle.longest() * 1e3,
               idle.Percentile999() * 1e3, idle.requests());
        printf("  %-62s %10.2f ms, 99.9%% within %.2f ms (%zu requests; target under 10)\n",
               "longest request while a policy is applied", busy.longest() * 1e3,
               busy.Percentile999() * 1e3, busy.requests());
        printf("policy-ms alone: %.2f\n", aloneMs.median);
        printf("policy-ms busy: %.2f\n", busyMs.median);
        printf("policy-wait-ms busy: %.2f\n", busy.longest() * 1e3);
        fflush(stdout);
        if (busy.requests() == 0) result = 1;
    }
    for (const wchar_t* file : {L"urltype.ws", L"urltypecache.ws", L"noinurltypecache.ws"})
        DeleteFileW((config + file).c_str());
    scratch.RemoveFolders();
    return result;
}
