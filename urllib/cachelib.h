// Verdict caches: tables of URLs already categorised, kept sorted by URL key,
// bounded with eviction by age and hit count, persisted in text files, and
// sent whole to the driver.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "frame/observer.h"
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

    virtual int FindUrl(UrlQuery query) = 0;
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

    int FindUrl(UrlQuery query) override;
    int AddLibUrl(const UrlQuery& query, uint8_t categoryId) override;
    int AddUnknownUrl(const UrlQuery& query) override;
    int OnPolicyUpdate() override;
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
    int LoadCacheFile();                       // caller holds lock
    int ReadDelList(std::vector<UrlKey>& keys);

    std::vector<UrlCacheEntry> table_;  // sorted by key between operations
    LocalMutex lock_;
    UrlCacheEntry lastHit_{};
    const uint32_t ruleDriven_;
    uint32_t loaded_ = 0;
    const uint32_t useDelList_;
    LocalMutex saveLock_;  // one save of this cache at a time writes the buffer file
};
