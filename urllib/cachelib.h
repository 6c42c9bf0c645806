// Verdict caches: tables of URLs already categorised, kept sorted by URL key,
// bounded with eviction by age and hit count, persisted in text files, and
// sent whole to the driver.
//
// Cache file (config\<name>, replaced by renaming config\<name>_buf), 8-bit
// text, one entry per line in key order, every line ending in CR LF:
//   "%08X %02u %08X %I64d %02X %02u %s\r\n"
//    crc  len  refcount time action id url
// read back with "%X %u %X %I64d %X %u %s"; a URL token over 99 bytes reads as
// empty. Text after the last CR LF is ignored.
//
// Deletion list (config\urltypedel.ws), 8-bit text, one "%X %u" key (crc, len)
// a line, each ending in CR LF; the rest of a line is ignored.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "base/observer.h"
#include "urllib/urlrecord.h"

class UrlLibContext;

// One cached URL. The first eight bytes are the UrlRecord the driver receives.
struct UrlCacheEntry {
    uint8_t len;
    uint8_t id;
    uint8_t action;
    uint8_t reserved;
    uint32_t crc;
    char url[100];  // thread-ANSI text, NUL-terminated, at most 99 bytes
    uint32_t refcount;
    uint32_t ruleFlag;  // not saved
    int64_t time;       // seconds since 1970-01-01 UTC

    UrlKey Key() const { return UrlKey{crc, len}; }
    UrlRecord Record() const { return UrlRecord{len, id, action, 0, crc}; }
};
static_assert(offsetof(UrlCacheEntry, crc) == 4, "UrlCacheEntry begins with a UrlRecord");
static_assert(offsetof(UrlCacheEntry, url) == 8, "UrlCacheEntry layout");

// A cache library as the URL library context sees it.
class CacheLib {
public:
    CacheLib(UrlLibContext* context, const std::wstring& fileName, uint32_t messageCode);

    virtual int FindUrl(const UrlQuery& query) = 0;
    virtual int AddLibUrl(const UrlQuery& query, uint8_t categoryId) = 0;
    virtual int AddUnknownUrl(const UrlQuery& query) = 0;
    virtual int OnPolicyUpdate() = 0;
    virtual int OnLibUpdate() { return ApplyDelList(); }
    virtual void SendToDriver() = 0;
    virtual int SaveCache() = 0;
    virtual int ParseLine(const char* line) = 0;
    virtual int ApplyDelList() = 0;

protected:
    // Owned through shared pointers made as the implementation.
    ~CacheLib() = default;

public:
    UrlLibContext* const context;
    const uint32_t messageCode;
    std::wstring filePath;     // installation directory + "config\" + file name
    std::wstring bufFilePath;  // filePath + "_buf"
};

class UTCacheLib : public CacheLib {
public:
    // ruleDriven: entries carry the policy's action for their category;
    // useDelList: a library update withdraws the URLs of the deletion list.
    UTCacheLib(UrlLibContext* context, const std::wstring& fileName, uint32_t messageCode,
               uint32_t ruleDriven, uint32_t useDelList);
    ~UTCacheLib() = default;
    UTCacheLib(const UTCacheLib&) = delete;
    UTCacheLib& operator=(const UTCacheLib&) = delete;

    int FindUrl(const UrlQuery& query) override;
    int AddLibUrl(const UrlQuery& query, uint8_t categoryId) override;
    int AddUnknownUrl(const UrlQuery& query) override;
    int OnPolicyUpdate() override;
    int OnLibUpdate() override;
    void SendToDriver() override;
    int SaveCache() override;
    int ParseLine(const char* line) override;
    int ApplyDelList() override;

    // The entry of the last successful FindUrl; only the worker reads it, right
    // after its own lookup.
    UrlCacheEntry LastHit();

    static constexpr size_t MAX_ENTRIES = 40960;
    static constexpr size_t MAX_EVICTED = 100;

private:
    void InsertEntry(const UrlCacheEntry& entry);  // caller holds lock
    void RefreshActions();
    int LoadCacheFile();  // caller holds lock
    int ReadDelList(std::vector<UrlKey>& keys);

    // Removes up to MAX_EVICTED of the oldest entries, fewest hits first; the
    // table is left out of key order. Caller holds lock.
    void EvictForInsert();
    void SortByKey();  // caller holds lock

    std::vector<UrlCacheEntry> table_;  // sorted by key between operations
    LocalMutex lock_;
    UrlCacheEntry lastHit_{};
    const uint32_t ruleDriven_;
    uint32_t loaded_ = 0;  // guarded by lock_
    const uint32_t useDelList_;
    LocalMutex saveLock_;  // one save of this cache at a time writes the buffer file
};
