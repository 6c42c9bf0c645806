// cache_memory_bench: the heap a full verdict cache holds, counted at the
// program's own operator new, which every allocation of the cache library
// linked into it goes through: bytes asked for and heap blocks, each block
// carrying a heap header on top of its bytes; and the private memory the
// process committed meanwhile, which shows those headers, to the page.
//
//   cache_memory_bench
//
// The cache is a URL-type cache under a policy on every category, filled past
// its 40960 entries so that it evicts, its table sent to the driver once and
// looked up; the stand-in logger keeps its lines in its own DLL's heap.
#include <windows.h>

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <WqCommon/wqcommon_control.h>
#include <WqLogger/wqlogger_control.h>

#include "host/hostlibs.h"
#include "host/netservice.h"
#include "policy/qvlpolicy.h"
#include "tests/support/policybuild.h"
#include "tools/bench/scratchinstall.h"
#include "urllib/cachelib.h"
#include "urllib/libhost.h"
#include "urllib/ruleset.h"

namespace {
std::atomic<long long> liveBytes{0};
std::atomic<long long> liveBlocks{0};

// Committed private memory of this process, region by region: the heap's
// headers and rounding included, to the page.
long long PrivateBytes() {
    long long total = 0;
    MEMORY_BASIC_INFORMATION region;
    const char* at = nullptr;
    while (VirtualQuery(at, &region, sizeof region) == sizeof region) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
            total += static_cast<long long>(region.RegionSize);
        at = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    }
    return total;
}
}  // namespace

void* operator new(size_t size) {
    void* block = malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    liveBytes += static_cast<long long>(_msize(block));
    ++liveBlocks;
    return block;
}
void operator delete(void* block) noexcept {
    if (!block) return;
    liveBytes -= static_cast<long long>(_msize(block));
    --liveBlocks;
    free(block);
}
void operator delete(void* block, size_t) noexcept { operator delete(block); }
void* operator new[](size_t size) { return operator new(size); }
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete[](void* block, size_t) noexcept { operator delete(block); }

int wmain() {
    const ScratchInstall scratch(L"wa-cache-memory-bench-");
    StandinCommon_SetInstallPath(scratch.dir.c_str());
    StandinLog_SetFile(nullptr);
    LoadHostModule(NETSERVICE_FILE);

    const std::shared_ptr<_URL_USER_POLICY> policy = testsupport::MakePolicy(
        {testsupport::Rule(ACTION_PASS | ACTION_LOG, {testsupport::AnyOther()})});
    const std::shared_ptr<const RuleSet> rules = RuleSet::Build(
        PolicySnapshot{policy, 1}, {}, [](const UrlKey&) { return std::optional<uint8_t>(); },
        nullptr);
    std::vector<UrlQuery> queries;
    const size_t additions = UTCacheLib::MAX_ENTRIES + 20000;
    queries.reserve(additions);
    for (size_t i = 0; i < additions; ++i)
        queries.push_back(MakeUrlQuery(L"m" + std::to_wstring(i) + L".bench.test"));

    StandinLog_Clear();
    const long long bytesBefore = liveBytes, blocksBefore = liveBlocks;
    const long long privateBefore = PrivateBytes();
    {
        UTCacheLib cache(L"benchmemory.ws", MSG_URLTYPE_CACHE, 1, 0);
        for (size_t i = 0; i < additions; ++i) {
            cache.AddLibUrl(queries[i], static_cast<uint8_t>(i % 100), *rules);
            if (i % 200 == 0) StandinLog_Clear();
        }
        cache.SendToDriver();
        for (size_t i = 0; i < 20000; ++i) {
            cache.FindUrl(queries[additions - 1 - i]);
            if (i % 200 == 0) StandinLog_Clear();
        }
        StandinLog_Clear();
        const long long bytes = liveBytes - bytesBefore, blocks = liveBlocks - blocksBefore;
        const long long committed = PrivateBytes() - privateBefore;
        printf("  heap of a full URL-type cache: %lld bytes in %lld blocks\n", bytes, blocks);
        printf("  private bytes committed meanwhile: %lld\n", committed);
        printf("cache-heap-kb full: %lld\n", (bytes + 1023) / 1024);
    }
    scratch.RemoveFolders();
    return 0;
}
