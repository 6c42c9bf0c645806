// Verdict caches: tables of URLs already categorised, kept sorted by URL key,
// bounded with eviction by age and hit count, persisted in text files, and
// sent whole to the driver.
//
// Cache file (config\<name>), 8-bit text, one entry per line in key order,
// every line ending in CR LF:
//   "%08X %02u %08X %I64d %02X %02u %s\r\n"
//    crc  len  refcount time action id url
// read back with "%X %u %X %I64d %X %u %s"; a URL token over 99 bytes reads as
// empty. Text after the last CR LF is ignored.
//
// A save writes config\<name>_tmp whole, flushes it and moves it over the
// cache file in one step, so that a kill at any moment leaves the previous or
// the new table whole. When the cache file cannot be replaced (read-only,
// held open), the table goes to config\<name>_buf instead. A load reads the
// cache file and the buffer file both and merges them by key, the newer entry
// of a key winning, so that neither a refused replace nor a buffer file left
// by an interrupted save loses an entry. A load keeps at most MAX_ENTRIES,
// those that evictions would keep; a cache saved before it ever loaded loads
// first, so that the save keeps what the file held.
//
// Deletion list (config\urltypedel.ws), 8-bit text, one "%X %u" key (crc, len)
// a line, each ending in CR LF; the rest of a line is ignored.
#pragma once

#include <windows.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/observer.h"
#include "urllib/driverrecords.h"
#include "urllib/evictionindex.h"
#include "urllib/urlrecord.h"

class RuleSet;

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

// A cache's entries in key order, with the order in which a full cache gives
// them up. Most sit in one long sorted run; the latest additions in a short
// sorted run of their own, merged into the long one each time it fills, so
// that an addition moves the entries of the short run rather than half the
// table. Its owner's lock guards it.
class CacheTable {
public:
    explicit CacheTable(size_t capacity);

    size_t size() const { return long_.size() + short_.size(); }
    // The first entry with `key` in key order, its hit counted (up to
    // 0xFFFFFFFF) and its time set to `now`; null when there is none.
    UrlCacheEntry* Touch(const UrlKey& key, int64_t now);
    void Insert(const UrlCacheEntry& entry);
    void RemoveKey(const UrlKey& key);  // every entry with the key
    void Clear();

    // Removes up to `count` entries in the order evictions take them (see
    // urllib/evictionindex.h) and appends them to `removed`. True when the
    // oldest entry was past an age limit, false when all were candidates.
    bool Evict(int64_t now, size_t count, std::vector<UrlCacheEntry>& removed);

    // Position `index` of the two runs taken one after the other, for passes
    // over every entry in no particular order. Time and hit count change only
    // through Touch, which keeps the eviction order.
    UrlCacheEntry& operator[](size_t index) {
        return index < long_.size() ? long_[index] : short_[index - long_.size()];
    }

    // Calls visit(entry) for every entry in key order; of equal keys, the
    // one found first comes first.
    template <typename Visit>
    void ForEachInKeyOrder(Visit visit) const {
        size_t j = 0;
        for (const UrlCacheEntry& entry : long_) {
            for (; j < short_.size() && short_[j].Key() < entry.Key(); ++j) visit(short_[j]);
            visit(entry);
        }
        for (; j < short_.size(); ++j) visit(short_[j]);
    }
    // The whole table as one vector sorted by key, which the caller may
    // replace by another sorted one. The eviction order is rebuilt from it
    // when next needed.
    std::vector<UrlCacheEntry>& Merged();

private:
    static constexpr size_t SHORT_RUN = 256;
    static EvictionItem ItemOf(const UrlCacheEntry& entry) {
        return EvictionItem{entry.time, entry.refcount, entry.Key()};
    }
    void MergeShortRun();
    void RebuildIndex();
    // The position (as operator[] counts) of an entry alike `item` that is not
    // in `taken` yet, or SIZE_MAX.
    size_t PositionOf(const EvictionItem& item, const std::vector<uint32_t>& taken) const;
    // Removes the entries at these positions (ascending, as operator[]
    // counts them), keeping the others in key order.
    void Remove(const std::vector<uint32_t>& positions);
    static void RemoveAt(std::vector<UrlCacheEntry>& run, const uint32_t* begin,
                         const uint32_t* end, size_t offset);

    std::vector<UrlCacheEntry> long_;   // sorted by key
    std::vector<UrlCacheEntry> short_;  // sorted by key, at most SHORT_RUN entries
    // Every entry's place in the eviction order while indexCurrent_; Merged
    // hands the table out for replacement, and the next eviction rebuilds it.
    EvictionIndex index_;
    bool indexCurrent_ = true;
    // Evict's scratch: grown by the first eviction, kept for the next.
    std::vector<EvictionItem> evicting_;
    std::vector<uint32_t> positions_;
};

// What a cache lookup found: the entry as the hit left it, and whether the
// cache holds the library's verdicts (the URL-type cache) rather than URLs no
// library knows (the not-in-library cache).
struct CacheHit {
    UrlCacheEntry entry;
    bool inLibrary = false;
};

// A cache library as the URL library context sees it.
class CacheLib {
public:
    CacheLib(const std::wstring& fileName, uint32_t messageCode);

    // The rules that additions and the next policy or library update apply;
    // until the first, no rule governs anything.
    virtual void SetRules(std::shared_ptr<const RuleSet> rules) = 0;
    // The entry with the query's key, its hit counted and its time touched.
    virtual std::optional<CacheHit> FindUrl(const UrlQuery& query) = 0;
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
    const uint32_t messageCode;
    std::wstring filePath;     // installation directory + "config\" + file name
    std::wstring bufFilePath;  // filePath + "_buf"
};

class UTCacheLib : public CacheLib {
public:
    // ruleDriven: entries carry the policy's action for their category;
    // useDelList: a library update withdraws the URLs of the deletion list.
    UTCacheLib(const std::wstring& fileName, uint32_t messageCode, uint32_t ruleDriven,
               uint32_t useDelList);
    ~UTCacheLib() = default;
    UTCacheLib(const UTCacheLib&) = delete;
    UTCacheLib& operator=(const UTCacheLib&) = delete;

    void SetRules(std::shared_ptr<const RuleSet> rules) override;
    std::optional<CacheHit> FindUrl(const UrlQuery& query) override;
    int AddLibUrl(const UrlQuery& query, uint8_t categoryId) override;
    int AddUnknownUrl(const UrlQuery& query) override;
    int OnPolicyUpdate() override;
    int OnLibUpdate() override;
    void SendToDriver() override;
    int SaveCache() override;
    int ParseLine(const char* line) override;
    int ApplyDelList() override;

    static constexpr size_t MAX_ENTRIES = 40960;
    static constexpr size_t MAX_EVICTED = 100;

protected:
    // The one place a save writes to its file: `size` bytes, all or fail with
    // the last error set. Tests of a failing disk replace it.
    virtual bool WriteBytes(HANDLE file, const char* data, size_t size);

private:
    // What a load found: no file, a table merged in, or a file it could not
    // read (which a save must then not replace).
    enum class LoadOutcome { kNoFile, kLoaded, kUnreadable };

    void InsertEntry(const UrlCacheEntry& entry);  // caller holds lock
    // Each entry's action and rule flag as rules_ govern its category. Caller
    // holds lock.
    void RefreshActions();
    // Merges the cache file and the buffer file into the table, by key, keeping
    // at most MAX_ENTRIES as eviction would. Caller holds lock.
    LoadOutcome LoadCacheFile();
    // Loads the file before the first save of a cache that has not read it
    // yet, so that the save keeps what the file holds. Caller holds lock;
    // false when the file is there but cannot be read.
    bool LoadBeforeSave();
    int ReadDelList(std::vector<UrlKey>& keys);
    // Writes `table` to the temporary file and moves it over the cache file
    // (or, when refused, over the buffer file); 1 when the cache file was replaced.
    int WriteTable(const std::vector<UrlCacheEntry>& table);

    // Removes up to MAX_EVICTED entries in eviction order, keeping the key
    // order of the rest; their records leave the driver's. Caller holds lock.
    void EvictForInsert();
    // Whether the driver receives the entry's record.
    bool SentToDriver(const UrlCacheEntry& entry) const {
        return !ruleDriven_ || entry.ruleFlag == 1;
    }
    // Replaces the driver records by the whole table's. Caller holds sendLock_
    // and lock_.
    void CollectDriverTable();

    const std::wstring tempFilePath_;  // filePath + "_tmp": a save being written
    CacheTable table_;
    std::vector<UrlCacheEntry> evicted_;  // eviction's scratch, reserved once
    // What additions and evictions changed in the driver's records since the
    // last send. Any other change to the table clears driverTableCurrent_: the
    // next send collects the whole table instead.
    DriverRecordChanges driverChanges_;
    bool driverTableCurrent_ = false;
    std::shared_ptr<const RuleSet> rules_;  // null: none yet
    // Guards table_, evicted_, driverChanges_, driverTableCurrent_, rules_ and
    // loaded_.
    LocalMutex lock_;
    const uint32_t ruleDriven_;
    uint32_t loaded_ = 0;  // guarded by lock_
    const uint32_t useDelList_;
    LocalMutex saveLock_;  // one save of this cache at a time writes the temporary file
    // The records last sent, which a send brings up to date outside lock_ and
    // hands the packet service as they are, and the changes it is applying.
    // Guarded by sendLock_, which is taken before lock_.
    DriverRecords driverRecords_;
    std::vector<DriverRecordChange> sendingChanges_;
    LocalMutex sendLock_;
};
