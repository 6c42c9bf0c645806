// cache_save_child <installation directory>: loads the not-in-library cache of
// the installation and saves it again and again, touching some of its entries
// between saves, until it is ended from outside. The kill test ends it at
// random moments and checks what the next load finds.
//
// cache_save_child alternate <installation directory>: the URL-type cache of
// the installation, saved round after round until it is ended from outside.
// Each round withdraws the markers of the rounds before it through the
// deletion list, adds its own marker, and saves: by turns plainly, with the
// cache file held (the table goes to the buffer file) and with the buffer file
// held (its delete fails after the cache file is replaced). After each save it
// records the round in config\saved-round.
#include <windows.h>
#include <stdio.h>

#include <memory>
#include <string>

#include <WqCommon/wqcommon_control.h>
#include <WqLogger/wqlogger_control.h>

#include "cache/savechild.h"
#include "host/netservice.h"
#include "support/testsupport.h"
#include "urllib/cachelib.h"

namespace {

UrlQuery Key(uint32_t crc) {
    UrlQuery query;
    query.crc = crc;
    query.len = savechild::kLen;
    return query;
}

bool WriteWhole(const std::wstring& path, const void* data, DWORD size, DWORD disposition) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, data, size, &written, nullptr) && written == size;
    CloseHandle(file);
    return ok;
}

int SaveAgainAndAgain() {
    UTCacheLib cache(savechild::kCacheName, MSG_NOINURLTYPE_CACHE, 0, 0);
    cache.OnPolicyUpdate();
    for (uint32_t round = 0;; ++round) {
        for (uint32_t i = 0; i < 100; ++i)
            cache.FindUrl(Key(savechild::CrcOfKept((round * 100 + i) % savechild::kKept)));
        cache.SaveCache();
        StandinLog_Clear();
    }
}

int AlternateSaves(const std::wstring& install) {
    const std::wstring config = install + L"config\\";
    const std::wstring cacheFile = config + savechild::kRuleCacheName;
    const std::wstring progress = config + savechild::kProgressName;
    uint32_t saved = 0;
    HANDLE in = CreateFileW(progress.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) return 3;
    DWORD got = 0;
    const bool read = ReadFile(in, &saved, sizeof saved, &got, nullptr) && got == sizeof saved;
    CloseHandle(in);
    if (!read) return 3;

    UTCacheLib cache(savechild::kRuleCacheName, MSG_URLTYPE_CACHE, 1, 1);
    cache.OnPolicyUpdate();
    // The file holds the marker of the last round recorded or of the one after.
    for (uint32_t round = saved + 2;; ++round) {
        std::string list;
        for (uint32_t back = 1; back <= 3; ++back) {
            char line[32];
            _snprintf(line, sizeof line, "%08X %u\r\n", savechild::CrcOfMarker(round - back),
                      static_cast<unsigned>(savechild::kLen));
            list += line;
        }
        if (!WriteWhole(config + L"urltypedel.ws", list.data(), static_cast<DWORD>(list.size()),
                        CREATE_ALWAYS))
            return 4;
        cache.OnLibUpdate();
        cache.AddLibUrl(Key(savechild::CrcOfMarker(round)), 5, RuleSet::Empty());
        std::unique_ptr<testsupport::HeldOpen> held;
        if (round % 3 != 0) {
            const std::wstring path = round % 3 == 1 ? cacheFile : cacheFile + L"_buf";
            held = std::make_unique<testsupport::HeldOpen>(path, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                           true);
        }
        cache.SaveCache();
        held.reset();
        // Four bytes at the start of a file that has them: never seen half written.
        if (!WriteWhole(progress, &round, sizeof round, OPEN_EXISTING)) return 5;
        StandinLog_Clear();
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    StandinLog_SetFile(nullptr);
    if (argc == 2) {
        StandinCommon_SetInstallPath(argv[1]);
        return SaveAgainAndAgain();
    }
    if (argc == 3 && std::wstring(argv[1]) == L"alternate") {
        StandinCommon_SetInstallPath(argv[2]);
        return AlternateSaves(argv[2]);
    }
    return 2;
}
