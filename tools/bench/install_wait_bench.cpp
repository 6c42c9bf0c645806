// install_wait_bench: how long a request waits while a library patch is
// installed.
//
//   install_wait_bench [<library MB>]      default: 160
//
// A library of <library MB> of 16-byte records is written into a scratch
// installation, and a patch of the same size (every record's category
// changed) into its patch directory. The patch is installed again and again
// on a thread of its own, as the updater's thread does after an unpack (the
// copy aside, the move, the reopen, the caches saved, the mark cleared),
// while this thread makes requests as the module's worker does: the URL's
// category looked up. The row is the longest single request while a patch was
// being installed (target under 10 ms), beside the longest with nothing being
// installed and the time one install takes.
#include <windows.h>

#include <stdio.h>

#include <algorithm>
#include <atomic>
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
#include "urllib/updatefile.h"
#include "urllib/urllibcontext.h"
#include "urllib/urlrecord.h"

namespace {

constexpr int INSTALLS = 3;
constexpr uint8_t KEY_LENGTH = 10;

// Record i's key: spread over the CRCs, ascending.
uint32_t KeyOf(size_t i) { return static_cast<uint32_t>(i * 397); }

// A sorted library of `records` records whose every category is `id`.
bool WriteLibrary(const std::wstring& path, size_t records, unsigned id) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    constexpr size_t CHUNK = 1 << 16;  // records per write
    std::string text;
    text.reserve(CHUNK * 16);
    bool ok = true;
    char row[32];
    for (size_t i = 0; i < records && ok; ++i) {
        snprintf(row, sizeof row, "%08X %02u %02u\r\n", static_cast<unsigned>(KeyOf(i)),
                 static_cast<unsigned>(KEY_LENGTH), id);
        text.append(row, 16);
        if (text.size() == CHUNK * 16 || i + 1 == records) {
            DWORD written = 0;
            ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written,
                           nullptr) &&
                 written == text.size();
            text.clear();
        }
    }
    CloseHandle(file);
    return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const size_t megabytes = argc > 1 ? static_cast<size_t>(_wtoi64(argv[1])) : 160;
    const size_t records = megabytes * (1u << 20) / 16;
    const ScratchInstall scratch(L"wa-install-bench-");
    const std::wstring& config = scratch.config;
    const std::wstring patchDir = scratch.dir + L"infopage\\urltypepatch\\";
    const std::wstring patchSource = scratch.dir + L"patch-urltype.ws";
    StandinCommon_SetInstallPath(scratch.dir.c_str());
    StandinLog_SetFile(nullptr);
    LoadHostModule(NETSERVICE_FILE);
    if (!WriteLibrary(config + L"urltype.ws", records, 1) ||
        !WriteLibrary(patchSource, records, 2)) {
        printf("cannot write the libraries\n");
        return 1;
    }

    int result = 0;
    {
        QVLPolicy policy;
        UpdateFile updater(&policy);
        UrlLibContext context(&policy, &updater);
        context.InitCacheLib();
        context.InitFileLib();
        updater.InitPaths();

        size_t next = 0;
        std::wstring name;
        auto request = [&]() {
            UrlQuery query;
            query.url = L"k";
            query.crc = KeyOf((next++ * 7919) % records);
            query.len = KEY_LENGTH;
            const double start = Now();
            context.GetUrlType(query, name);
            return Now() - start;
        };

        // Every library page touched once before anything is timed.
        for (size_t i = 0; i < 20000; ++i) request();
        StandinLog_Clear();
        Waits idle;
        const double idleUntil = Now() + 0.5;
        while (Now() < idleUntil) {
            idle.Add(request());
            if (idle.requests() % 200 == 0) StandinLog_Clear();
        }

        Waits busy;
        double installing = 0;
        int installed = 0;
        for (int run = 0; run < INSTALLS; ++run) {
            CreateDirectoryW((scratch.dir + L"infopage").c_str(), nullptr);
            CreateDirectoryW(patchDir.c_str(), nullptr);
            if (!CopyFileW(patchSource.c_str(), (patchDir + L"urltype.ws").c_str(), FALSE)) {
                printf("cannot place the patch\n");
                result = 1;
                break;
            }
            std::atomic<bool> done{false};
            double took = 0;
            int ok = 0;
            std::thread installer([&] {
                const double start = Now();
                ok = context.Update(static_cast<Subject*>(&updater));
                took = Now() - start;
                done = true;
            });
            while (!done) {
                busy.Add(request());
                if (busy.requests() % 200 == 0) StandinLog_Clear();
            }
            installer.join();
            if (ok) ++installed;
            installing = std::max(installing, took);
            StandinLog_Clear();
        }
        printf("library patch install, %zu MB library (%d of %d installed):\n", megabytes,
               installed, INSTALLS);
        printf("  %-62s %10.2f ms\n", "longest install of the patch", installing * 1e3);
        printf("  %-62s %10.2f ms, 99.9%% within %.2f ms (%zu requests)\n",
               "longest request, nothing being installed", idle.longest() * 1e3,
               idle.Percentile999() * 1e3, idle.requests());
        printf("  %-62s %10.2f ms, 99.9%% within %.2f ms (%zu requests; target under 10)\n",
               "longest request while a patch is installed", busy.longest() * 1e3,
               busy.Percentile999() * 1e3, busy.requests());
        printf("install-wait-ms busy: %.2f\n", busy.longest() * 1e3);
        fflush(stdout);
        if (busy.requests() == 0 || installed != INSTALLS) result = 1;
    }
    for (const wchar_t* file :
         {L"urltype.ws", L"urltypecache.ws", L"noinurltypecache.ws", L"url.ini"})
        DeleteFileW((config + file).c_str());
    DeleteFileW(patchSource.c_str());
    RemoveDirectoryW(patchDir.c_str());
    RemoveDirectoryW((scratch.dir + L"infopage").c_str());
    scratch.RemoveFolders();
    return result;
}
