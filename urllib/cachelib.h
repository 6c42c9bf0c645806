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
// A save writes config\<name>_tmp whole, flushes it, stamps its last-write
// time later than that of every other file of the cache and moves it over the
// cache file in one step; only after that move are the files it supersedes
// deleted. When the cache file cannot be replaced (read-only, held open), the
// table goes to config\<name>_buf instead. A load takes the one newest whole
// table by those stamps: the buffer file when a refused replace wrote it last,
// else the cache file; never a union of the two. Each stamp is set past the
// others rather than read from the clock, so that neither a clock stepped
// back, nor a buffer file whose delete failed, nor a power cut between the
// move and the deletes lets an older table win.
//
// A save of a cache that has not loaded yet, whose newest table cannot be read
// (a file held without sharing), keeps what the run learned in
// config\<name>_add, stamped after it: the next load joins that file by key
// into the table it takes, as it joins the entries held in memory.
//
// A load reads at most MAX_LOAD_BYTES and MAX_LOAD_LINES of a file, outside
// the lock that lookups and additions take, and keeps at most MAX_ENTRIES,
// those that evictions would keep.
//
// Deletion list (config\urltypedel.ws), 8-bit text, one "%X %u" key (crc, len)
// a line, each ending in CR LF; the rest of a line is ignored.
#pragma once

#include <windows.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/observer.h"
#include "urllib/driverrecords.h"
#include "urllib/evictionindex.h"
#include "urllib/ruleset.h"
#include "urllib/urlrecord.h"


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
// them up. The entries sit in a slot array that never moves them but to fill
// the hole one leaves (the last slot's entry goes there), and the key order is
// two sorted runs of 8-byte records, each an entry's key and slot: one long
// run, and the latest additions in a short run of their own, merged into the
// long one each time it fills. An addition, a merge or an eviction so moves
// records, never whole entries, and a search reads records alone until it
// has found its key. Both runs share one buffer of the capacity's size, the
// long run from its front and the short run at its back. Now and then, at a
// merge, the entries are laid out in key order again. Its owner's lock
// guards it.
//
//   CacheTable table(40960);
//   table.Insert(entry);
//   if (UrlCacheEntry* hit = table.Touch(key, now)) ...
//   table.Evict(now, 100, [](const UrlCacheEntry& gone) { ... });
class CacheTable {
public:
    static constexpr size_t SHORT_RUN = 256;
    // Slot numbers are 16 bits.
    static constexpr size_t MAX_CAPACITY = 0xFFFF;
    // Room for `capacity` entries, reserved at once. A short run shorter than
    // SHORT_RUN is for tests that merge often.
    explicit CacheTable(size_t capacity, size_t shortRun = SHORT_RUN);

    size_t size() const { return entries_.size(); }
    // The first entry with `key` in key order, its hit counted (up to
    // 0xFFFFFFFF) and its time set to `now`; null when there is none.
    UrlCacheEntry* Touch(const UrlKey& key, int64_t now);
    // After the entries of its key. A table at its capacity grows (the owner
    // evicts before it adds, so that it never does).
    void Insert(const UrlCacheEntry& entry);
    void RemoveKey(const UrlKey& key);  // every entry with the key
    void Clear();
    // Replaces the whole table by `sorted` (sorted by key, of equal keys the
    // one found first first). The eviction order is rebuilt from it when next
    // needed.
    void Assign(const std::vector<UrlCacheEntry>& sorted);

    // Removes up to `count` entries in the order evictions take them (see
    // urllib/evictionindex.h), calling removed(entry) for each before it goes:
    // those of the long run in key order, then those of the short run. True
    // when the oldest entry was past an age limit, false when all were
    // candidates.
    bool Evict(int64_t now, size_t count,
               const std::function<void(const UrlCacheEntry&)>& removed);

    // Entry `index` of the slot array, for passes over every entry in no
    // particular order. Time and hit count change only through Touch, which
    // keeps the eviction order.
    UrlCacheEntry& operator[](size_t index) { return entries_[index]; }

    // Calls visit(entry) for every entry in key order; of equal keys, the
    // one found first comes first.
    template <typename Visit>
    void ForEachInKeyOrder(Visit visit) const {
        const SlotKey* shortRun = ShortRun();
        size_t j = 0;
        for (size_t i = 0; i < longSize_; ++i) {
            for (; j < shortSize_ && shortRun[j].Key() < keys_[i].Key(); ++j)
                visit(entries_[shortRun[j].slot]);
            visit(entries_[keys_[i].slot]);
        }
        for (; j < shortSize_; ++j) visit(entries_[shortRun[j].slot]);
    }

private:
    // What the runs hold of an entry: its key, and the slot it sits in.
    struct SlotKey {
        uint32_t crc;
        uint8_t len;
        uint16_t slot;
        UrlKey Key() const { return UrlKey{crc, len}; }
    };
    static_assert(sizeof(SlotKey) == 8, "a run's record is 8 bytes");
    struct SlotKeyOrder;

    static EvictionItem ItemOf(const UrlCacheEntry& entry) {
        return EvictionItem{entry.time, entry.refcount, entry.Key()};
    }
    // Every this many merges the slots are laid out in key order again, so
    // that passes in key order (the driver table, a save, a load) read the
    // slot array from front to back, but for the latest additions. The
    // layout moves every entry to a place of its own choosing, about 4 ms for
    // a full table, paid by the addition that triggers it; those passes come
    // at a policy, a library update or a save, so that 65,536 additions
    // between layouts keep them within a third of their best while an
    // addition's share of a layout stays under a tenth of a microsecond.
    static constexpr size_t MERGES_PER_LAYOUT = 256;
    SlotKey* ShortRun() { return keys_.data() + keys_.size() - shortSize_; }
    const SlotKey* ShortRun() const { return keys_.data() + keys_.size() - shortSize_; }
    // The record at `position`: the long run's positions first, then the
    // short run's.
    SlotKey& At(size_t position) {
        return position < longSize_ ? keys_[position] : ShortRun()[position - longSize_];
    }
    void MergeShortRun();
    // Moves every entry to the slot of its place in key order. Only with the
    // short run empty.
    void LayOutInKeyOrder();
    void RebuildIndex();
    // Doubles the room, up to MAX_CAPACITY; false when it is there already.
    bool Grow();
    // The position of an entry alike `item` that is not in `taken` yet, or
    // SIZE_MAX.
    size_t PositionOf(const EvictionItem& item, const std::vector<uint32_t>& taken) const;
    // Takes the records at these positions (ascending) out of the runs,
    // keeping the others in key order.
    void RemovePositions(const std::vector<uint32_t>& positions);
    // Empties `slot`, to which no record refers any more: the last slot's
    // entry moves there, and its record names this one.
    void FreeSlot(uint16_t slot);

    const size_t shortRunLength_;
    // Every entry, in no particular order; reserved to the capacity.
    std::vector<UrlCacheEntry> entries_;
    // The long run (keys_[0, longSize_)) and the short run (the last
    // shortSize_ of keys_), each sorted by key, of equal keys the one found
    // first first; every entry's record in exactly one of them.
    std::vector<SlotKey> keys_;
    size_t longSize_ = 0;
    size_t shortSize_ = 0;
    size_t mergesSinceLayout_ = 0;
    // Every entry's place in the eviction order while indexCurrent_; Assign
    // replaces the table, and the next eviction rebuilds it.
    EvictionIndex index_;
    bool indexCurrent_ = true;
    // Evict's scratch: reserved for the first eviction's count, kept for the next.
    std::vector<EvictionItem> evicting_;
    std::vector<uint32_t> positions_;
    std::vector<uint16_t> freed_;
};

// What a cache lookup found: the entry as the hit left it, and whether the
// cache holds the library's verdicts (the URL-type cache) rather than URLs no
// library knows (the not-in-library cache).
struct CacheHit {
    UrlCacheEntry entry;
    bool inLibrary = false;
};

// A cache library as the URL library context sees it. The caches keep no
// rules of their own: whoever changes a cache hands it the rule set that
// governs the change (until the first policy, RuleSet::Empty()).
class CacheLib {
public:
    CacheLib(const std::wstring& fileName, uint32_t messageCode);

    // The entry with the query's key, its hit counted and its time touched.
    virtual std::optional<CacheHit> FindUrl(const UrlQuery& query) = 0;
    // Adds a library verdict, with the action `rules` give its category.
    virtual int AddLibUrl(const UrlQuery& query, uint8_t categoryId, const RuleSet& rules) = 0;
    virtual int AddUnknownUrl(const UrlQuery& query) = 0;
    virtual int OnPolicyUpdate(const RuleSet& rules = RuleSet::Empty()) = 0;
    virtual int OnLibUpdate(const RuleSet& rules = RuleSet::Empty()) { return ApplyDelList(rules); }
    virtual void SendToDriver() = 0;
    virtual int SaveCache() = 0;
    virtual int ApplyDelList(const RuleSet& rules) = 0;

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

    std::optional<CacheHit> FindUrl(const UrlQuery& query) override;
    int AddLibUrl(const UrlQuery& query, uint8_t categoryId, const RuleSet& rules) override;
    int AddUnknownUrl(const UrlQuery& query) override;
    int OnPolicyUpdate(const RuleSet& rules = RuleSet::Empty()) override;
    int OnLibUpdate(const RuleSet& rules = RuleSet::Empty()) override;
    void SendToDriver() override;
    int SaveCache() override;
    int ApplyDelList(const RuleSet& rules) override;

    static constexpr size_t MAX_ENTRIES = 40960;
    static constexpr size_t MAX_EVICTED = 100;
    // What a load reads of one file at most: a file this cache wrote holds at
    // most MAX_ENTRIES lines of at most 160 bytes; the bounds leave room for
    // the longer files of earlier versions and keep a corrupt one under two
    // seconds of reading (1.5 s measured for a million distinct junk lines).
    static constexpr size_t MAX_LOAD_BYTES = 64u << 20;
    static constexpr size_t MAX_LOAD_LINES = 1u << 20;

protected:
    // The one place a save writes to its file: `size` bytes, all or fail with
    // the last error set. Tests of a failing disk replace it.
    virtual bool WriteBytes(HANDLE file, const char* data, size_t size);

private:
    // What a load found: no file, a table to join, or a file it could not
    // read (which a save must then not replace).
    enum class LoadOutcome { kNoFile, kLoaded, kUnreadable };
    // The newest whole table on disk and the additions file stamped after
    // it, each sorted by key, read holding no lock but loadLock_.
    struct StoredTables;
    // Where a save put the table, and the stamp it gave the file.
    struct SavedTable;
    enum class SaveTarget { kCacheFile, kAddFile };

    void InsertEntry(const UrlCacheEntry& entry);  // caller holds lock
    // Each entry's action and rule flag as `rules` govern its category.
    // Caller holds lock.
    void RefreshActions(const RuleSet& rules);
    // Reads the newest whole table and the additions to join with it. Caller
    // holds loadLock_, and not lock_: lookups go on while the files are read.
    StoredTables ReadStoredTables() const;
    // Joins what was read into the table by key, keeping at most MAX_ENTRIES
    // as eviction would; how many entries were left out. Caller holds
    // loadLock_ and lock_.
    size_t JoinStoredTables(StoredTables& stored);
    // Reads the files and, when they read, joins them into the table (with
    // the actions `rules` give re-derived in the same hold of lock_; null, a
    // save's load, keeps the actions the files hold until the next policy)
    // and marks the cache loaded. What was read: its Outcome() kUnreadable
    // when a file is there but cannot be read, and the cache then stays not
    // loaded. Caller holds loadLock_.
    StoredTables LoadCacheFile(const RuleSet* rules);
    // The save of a cache whose files cannot be read: what the table holds
    // goes to the additions file, joined first with the additions file there.
    // Caller holds loadLock_. Always 0: the cache file was not replaced.
    int SaveAdditions(StoredTables& stored);
    int ReadDelList(std::vector<UrlKey>& keys);
    // The table, copied under lock_, written to the temporary file, stamped
    // after every file of the cache and moved to `target`: the cache file (or,
    // when refused, the buffer file) or the additions file.
    SavedTable WriteTable(SaveTarget target);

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
    const std::wstring addFilePath_;   // filePath + "_add": a run's entries to join
    CacheTable table_;
    // What additions and evictions changed in the driver's records since the
    // last send. Any other change to the table clears driverTableCurrent_: the
    // next send collects the whole table instead.
    DriverRecordChanges driverChanges_;
    bool driverTableCurrent_ = false;
    // Guards table_, driverChanges_ and driverTableCurrent_.
    LocalMutex lock_;
    const uint32_t ruleDriven_;
    const uint32_t useDelList_;
    LocalMutex saveLock_;  // one save of this cache at a time writes the temporary file
    // One load of the files at a time, and the removals a load must not
    // straddle (the deletion list, a library update's reset) before or after
    // it, never while it reads. Taken after saveLock_, before lock_; lookups
    // and additions never take it. Guards loaded_, addStampInTable_ and
    // withdrawnBeforeLoad_.
    LocalMutex loadLock_;
    uint32_t loaded_ = 0;
    // The stamp of the additions file whose entries the table holds, so that
    // a load does not join them twice; 0: none.
    uint64_t addStampInTable_ = 0;
    // Keys a deletion list withdrew while the files could not be read, taken
    // out of them when they are: sorted, each once, at most 1,048,576.
    std::vector<UrlKey> withdrawnBeforeLoad_;
    // The records last sent, which a send brings up to date outside lock_ and
    // hands the packet service as they are, and the changes it is applying.
    // Guarded by sendLock_, which is taken before lock_.
    DriverRecords driverRecords_;
    std::vector<DriverRecordChange> sendingChanges_;
    LocalMutex sendLock_;
};
