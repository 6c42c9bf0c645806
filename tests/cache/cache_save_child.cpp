// cache_save_child <installation directory>: loads the not-in-library cache of
// the installation and saves it again and again, touching some of its entries
// between saves, until it is ended from outside. The kill test ends it at
// random moments and checks what the next load finds.
#include <windows.h>

#include <WqCommon/wqcommon_control.h>
#include <WqLogger/wqlogger_control.h>

#include "cache/savechild.h"
#include "host/netservice.h"
#include "urllib/cachelib.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    StandinCommon_SetInstallPath(argv[1]);
    StandinLog_SetFile(nullptr);
    UTCacheLib cache(savechild::kCacheName, MSG_NOINURLTYPE_CACHE, 0, 0);
    cache.OnPolicyUpdate();
    for (uint32_t round = 0;; ++round) {
        for (uint32_t i = 0; i < 100; ++i) {
            UrlQuery query;
            query.crc = savechild::CrcOfKept((round * 100 + i) % savechild::kKept);
            query.len = savechild::kLen;
            cache.FindUrl(query);
        }
        cache.SaveCache();
        StandinLog_Clear();
    }
}
