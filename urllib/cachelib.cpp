#include "urllib/cachelib.h"

#include <windows.h>
#include <assert.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "base/ansitext.h"
#include "base/hostlog.h"
#include "base/utcclock.h"
#include "base/winhandle.h"
#include "urllib/evictionindex.h"
#include "urllib/libfiles.h"
#include "urllib/libhost.h"
#include "urllib/ruleset.h"

static const char kSourceName[] = "cachelib";

namespace {

constexpr size_t URL_TEXT_MAX = sizeof(UrlCacheEntry::url) - 1;  // 99 bytes and a NUL
constexpr uint32_t REFCOUNT_MAX = 0xFFFFFFFFu;
constexpr size_t LINES_PER_PAUSE = 1000;
constexpr DWORD SAVE_PAUSE_MS = 20;

int64_t NowSeconds() { return UtcSeconds(); }

// The order in which evictions remove entries: the group of the largest age
// limit first, fewest hits first within it; entries past no limit by time,
// oldest first.
struct EvictsBefore {
    int64_t now;
    bool operator()(const UrlCacheEntry& a, const UrlCacheEntry& b) const {
        const int64_t limitA = AgeLimitPassed(a.time, now);
        const int64_t limitB = AgeLimitPassed(b.time, now);
        if (limitA != limitB) return limitA > limitB;
        if (limitA == 0) return a.time < b.time;
        return a.refcount < b.refcount;
    }
};

uint32_t SaturatingAdd(uint32_t a, uint32_t b) {
    return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}

bool KeyLess(const UrlCacheEntry& a, const UrlCacheEntry& b) { return a.Key() < b.Key(); }

// Orders entries against a bare key, for the searches by key.
struct EntryKeyOrder {
    bool operator()(const UrlCacheEntry& entry, const UrlKey& key) const {
        return entry.Key() < key;
    }
    bool operator()(const UrlKey& key, const UrlCacheEntry& entry) const {
        return key < entry.Key();
    }
};

// A new entry for `query`: hit count 1, touched now. The text keeps at most as
// many bytes as the length byte says (a 300-character URL keeps 44) and ends at
// the first blank or control character, which the one-line-per-entry cache
// file could not hold.
UrlCacheEntry NewEntry(const UrlQuery& query, uint8_t categoryId, uint8_t action,
                       uint32_t ruleFlag) {
    UrlCacheEntry entry{};
    entry.len = query.len;
    entry.id = categoryId;
    entry.action = action;
    entry.crc = query.crc;
    // An ASCII URL is its own thread-ANSI text: only another is converted.
    const bool ascii = std::all_of(query.url.begin(), query.url.end(),
                                   [](wchar_t c) { return c < 0x80; });
    const std::string ansi = ascii ? std::string() : ToThreadAnsi(query.url);
    const size_t textSize = ascii ? query.url.size() : ansi.size();
    const size_t limit = std::min({static_cast<size_t>(query.len), URL_TEXT_MAX, textSize});
    size_t n = 0;
    for (; n < limit; ++n) {
        const unsigned char byte =
            static_cast<unsigned char>(ascii ? static_cast<char>(query.url[n]) : ansi[n]);
        if (byte <= 0x20) break;
        entry.url[n] = static_cast<char>(byte);
    }
    entry.url[n] = '\0';
    entry.refcount = 1;
    entry.ruleFlag = ruleFlag;
    entry.time = NowSeconds();
    return entry;
}

// A whole file mapped read-only for the life of the object. An empty file
// cannot be mapped and counts as not opened.
class ReadOnlyMapping {
public:
    explicit ReadOnlyMapping(const std::wstring& path)
        : file_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)),
          mapping_(CreateReadOnlyMapping(file_.get())),
          view_(mapping_.get()) {
        LARGE_INTEGER size{};
        if (view_.data() && GetFileSizeEx(file_.get(), &size))
            size_ = static_cast<size_t>(size.QuadPart);
    }
    bool opened() const { return view_.data() != nullptr && size_ > 0; }
    const char* data() const { return view_.data(); }
    size_t size() const { return size_; }

private:
    UniqueHandle file_;
    UniqueHandle mapping_;
    MappedView view_;
    size_t size_ = 0;
};

// Existing, and not a directory: a directory in a cache file's place is passed
// over so that the buffer file, which then holds the saved table, is read.
bool IsFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

constexpr char kCrLf[] = "\r\n";

// Calls `onLine` with each line of `text` that ends in CR LF, in order, the CR
// LF cut off; text after the last CR LF is no line.
template <typename OnLine>
void ForEachLine(const char* text, size_t size, OnLine onLine) {
    size_t start = 0;
    while (start < size) {
        const char* begin = text + start;
        const char* end = text + size;
        const char* cr = std::search(begin, end, kCrLf, kCrLf + 2);
        if (cr == end) break;
        onLine(begin, static_cast<size_t>(cr - begin));
        start = static_cast<size_t>(cr - text) + 2;
    }
}

// Up to `maxDigits` decimal digits at p, which must be followed by something
// else; p is left after them.
bool ReadDecimal(const char*& p, int maxDigits, uint64_t& value) {
    int n = 0;
    value = 0;
    while (n < maxDigits && *p >= '0' && *p <= '9') value = value * 10 + uint64_t(*p++ - '0'), ++n;
    return n > 0 && !(*p >= '0' && *p <= '9');
}

// The same for hexadecimal digits of either case.
bool ReadHex(const char*& p, int maxDigits, uint32_t& value) {
    int n = 0;
    value = 0;
    for (; n < maxDigits; ++n, ++p) {
        const char c = *p;
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                 : -1;
        if (digit < 0) break;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return n > 0 && !isxdigit(static_cast<unsigned char>(*p));
}

bool SkipOneSpace(const char*& p) {
    if (*p != ' ') return false;
    ++p;
    return true;
}

// The six numeric fields of a line in the writer's own form, read by hand: the
// fast way through big files. False for any other line, which is then left to
// the format the writer's lines have always been read back with, so that odd
// lines read as they always have. `rest` points after the category id.
bool ReadWriterFields(const char* line, UrlCacheEntry& entry, const char*& rest) {
    const char* p = line;
    uint32_t crc = 0, refcount = 0, action = 0;
    uint64_t len = 0, time = 0, id = 0;
    bool negative = false;
    if (!ReadHex(p, 8, crc) || !SkipOneSpace(p)) return false;
    if (!ReadDecimal(p, 3, len) || !SkipOneSpace(p)) return false;
    if (!ReadHex(p, 8, refcount) || !SkipOneSpace(p)) return false;
    if (*p == '-') negative = true, ++p;
    if (!ReadDecimal(p, 18, time) || !SkipOneSpace(p)) return false;
    if (!ReadHex(p, 2, action) || !SkipOneSpace(p)) return false;
    if (!ReadDecimal(p, 3, id)) return false;
    entry.crc = crc;
    entry.len = static_cast<uint8_t>(len);  // the key keeps the low 8 bits
    entry.refcount = refcount;
    entry.time = negative ? -static_cast<int64_t>(time) : static_cast<int64_t>(time);
    entry.action = static_cast<uint8_t>(action);
    entry.id = static_cast<uint8_t>(id);
    rest = p;
    return true;
}

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A line (NUL-terminated, without its CR LF) as an entry: fields that do not
// read stay 0; the URL token is taken whole or not at all, so that one over
// 99 bytes stays empty.
UrlCacheEntry ParseCacheLine(const char* line) {
    UrlCacheEntry entry{};
    const char* rest = nullptr;
    if (!ReadWriterFields(line, entry, rest)) {
        unsigned crc = 0, len = 0, refcount = 0, action = 0, id = 0;
        long long time = 0;
        int consumed = -1;
        // GCC checks sscanf formats the GNU way; the CRT's sscanf reads %I64d into a
        // 64-bit integer, as the cache file's writer formats it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
        const int fields = sscanf(line, "%X %u %X %I64d %X %u%n", &crc, &len, &refcount, &time,
                                  &action, &id, &consumed);
#pragma GCC diagnostic pop
        entry.crc = crc;
        entry.len = static_cast<uint8_t>(len);  // the key keeps the low 8 bits
        entry.refcount = refcount;
        entry.time = time;
        entry.action = static_cast<uint8_t>(action);
        entry.id = static_cast<uint8_t>(id);
        if (fields == 6 && consumed >= 0) rest = line + consumed;
    }
    if (rest) {
        const char* p = rest;
        while (IsBlank(*p)) ++p;
        const char* end = p;
        while (*end && !IsBlank(*end)) ++end;
        const size_t n = static_cast<size_t>(end - p);
        if (n <= URL_TEXT_MAX) {
            std::copy(p, end, entry.url);
            entry.url[n] = '\0';
        }
    }
    return entry;
}

// Entries read from cache files, merged by key as they come and held to the
// table's capacity, so that an oversized file costs at most twice the
// capacity in memory. Of two entries with one key the one touched later
// wins whole, the one read later on a tie (the buffer file is read after the
// cache file, a later line after an earlier one).
class LoadedEntries {
public:
    LoadedEntries(size_t capacity, int64_t now) : capacity_(capacity), now_(now) {
        entries_.reserve(2 * capacity);
    }

    void Add(const UrlCacheEntry& entry) {
        if (entries_.size() == 2 * capacity_) Compact();
        entries_.push_back(entry);
    }

    // Merges what was read into `table` (sorted by key), whose entries are
    // newer than any file's: an entry in memory keeps its fields and the later
    // time, and its hits add to the file's. The result, sorted by key, keeps at
    // most the capacity, as evictions would; returns how many entries were left
    // out.
    size_t MergeInto(std::vector<UrlCacheEntry>& table) {
        Compact();
        std::vector<UrlCacheEntry> merged;
        merged.reserve(table.size() + entries_.size());
        auto file = entries_.begin();
        for (const UrlCacheEntry& inMemory : table) {
            for (; file != entries_.end() && file->Key() < inMemory.Key(); ++file)
                merged.push_back(*file);
            UrlCacheEntry kept = inMemory;
            if (file != entries_.end() && file->Key() == inMemory.Key()) {
                kept.refcount = SaturatingAdd(kept.refcount, file->refcount);
                kept.time = std::max(kept.time, file->time);
                ++file;
            }
            merged.push_back(kept);
        }
        merged.insert(merged.end(), file, entries_.end());
        leftOut_ += KeepForCapacity(merged);
        table.assign(merged.begin(), merged.end());  // keeps the table's reserved room
        return leftOut_;
    }

private:
    // One entry per key, at most the capacity, sorted by key.
    void Compact() {
        std::stable_sort(entries_.begin(), entries_.end(), KeyLess);
        auto out = entries_.begin();
        for (auto run = entries_.begin(); run != entries_.end();) {
            auto winner = run;
            auto next = run + 1;
            for (; next != entries_.end() && next->Key() == run->Key(); ++next)
                if (next->time >= winner->time) winner = next;
            *out++ = *winner;
            run = next;
        }
        entries_.erase(out, entries_.end());
        leftOut_ += KeepForCapacity(entries_);
    }

    // Removes what evictions would remove first until at most the capacity is
    // left; the rest is sorted by key again.
    size_t KeepForCapacity(std::vector<UrlCacheEntry>& entries) const {
        if (entries.size() <= capacity_) return 0;
        const size_t excess = entries.size() - capacity_;
        std::nth_element(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(excess),
                         entries.end(), EvictsBefore{now_});
        entries.erase(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(excess));
        std::sort(entries.begin(), entries.end(), KeyLess);
        return excess;
    }

    const size_t capacity_;
    const int64_t now_;
    std::vector<UrlCacheEntry> entries_;
    size_t leftOut_ = 0;
};

// Why a cache file did not read.
enum class FileRead { kMissing, kRead, kEmpty, kUnreadable };

// Reads every line of the file at `path` into `loaded`. "file is null." for a
// file that is there but cannot be mapped, an empty one included.
FileRead ReadCacheFile(const std::wstring& path, LoadedEntries& loaded) {
    if (!IsFile(path)) return FileRead::kMissing;
    ReadOnlyMapping file(path);
    if (!file.opened()) {
        HOST_LOG(LOG_INFO, L"%s\r\n", L"file is null.\r\n");
        WIN32_FILE_ATTRIBUTE_DATA data{};
        const bool empty = GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
                           data.nFileSizeHigh == 0 && data.nFileSizeLow == 0;
        return empty ? FileRead::kEmpty : FileRead::kUnreadable;
    }
    // Each line is copied out and ended, so that a NUL inside a line ends only
    // that line and the view is never read past its end.
    std::string longLine;
    ForEachLine(file.data(), file.size(), [&](const char* line, size_t length) {
        char text[256];
        const char* ended = text;
        if (length < sizeof text) {
            memcpy(text, line, length);
            text[length] = '\0';
        } else {
            longLine.assign(line, length);
            ended = longLine.c_str();
        }
        loaded.Add(ParseCacheLine(ended));
    });
    return FileRead::kRead;
}

}  // namespace

CacheLib::CacheLib(const std::wstring& fileName, uint32_t messageCode)
    : messageCode(messageCode) {
    filePath = LibInstallDir() + LIB_CONFIG_DIR + fileName;
    bufFilePath = filePath + L"_buf";
}

// ---- CacheTable ------------------------------------------------------------

CacheTable::CacheTable(size_t capacity) {
    // Additions up to the capacity never reallocate.
    long_.reserve(capacity + SHORT_RUN);
    short_.reserve(SHORT_RUN);
}

UrlCacheEntry* CacheTable::Touch(const UrlKey& key, int64_t now) {
    for (std::vector<UrlCacheEntry>* run : {&long_, &short_}) {
        auto it = std::lower_bound(run->begin(), run->end(), key, EntryKeyOrder());
        if (it == run->end() || !(it->Key() == key)) continue;
        if (indexCurrent_) index_.Remove(ItemOf(*it));
        it->time = now;
        if (it->refcount != REFCOUNT_MAX) ++it->refcount;
        if (indexCurrent_) index_.Add(ItemOf(*it));
        return &*it;
    }
    return nullptr;
}

void CacheTable::Insert(const UrlCacheEntry& entry) {
    if (short_.size() == SHORT_RUN) MergeShortRun();
    // At the upper bound: an entry added later comes after its equals.
    short_.insert(std::upper_bound(short_.begin(), short_.end(), entry, KeyLess), entry);
    if (indexCurrent_) index_.Add(ItemOf(entry));
}

void CacheTable::RemoveKey(const UrlKey& key) {
    for (std::vector<UrlCacheEntry>* run : {&long_, &short_}) {
        auto range = std::equal_range(run->begin(), run->end(), key, EntryKeyOrder());
        if (indexCurrent_)
            for (auto it = range.first; it != range.second; ++it) index_.Remove(ItemOf(*it));
        run->erase(range.first, range.second);
    }
}

void CacheTable::Clear() {
    long_.clear();
    short_.clear();
    index_.Clear();
    indexCurrent_ = true;
}

void CacheTable::RebuildIndex() {
    index_.Clear();
    for (size_t i = 0; i < size(); ++i) index_.Add(ItemOf((*this)[i]));
    indexCurrent_ = true;
}

size_t CacheTable::PositionOf(const EvictionItem& item, const std::vector<uint32_t>& taken) const {
    size_t offset = 0;
    for (const std::vector<UrlCacheEntry>* run : {&long_, &short_}) {
        const auto range = std::equal_range(run->begin(), run->end(), item.key, EntryKeyOrder());
        for (auto it = range.first; it != range.second; ++it) {
            if (it->time != item.time || it->refcount != item.refcount) continue;
            const uint32_t position = static_cast<uint32_t>(offset + (it - run->begin()));
            // Entries alike in key, time and hits: each is taken once.
            if (std::find(taken.begin(), taken.end(), position) == taken.end()) return position;
        }
        offset += run->size();
    }
    return SIZE_MAX;
}

bool CacheTable::Evict(int64_t now, size_t count, std::vector<UrlCacheEntry>& removed) {
    if (!indexCurrent_) RebuildIndex();
    evicting_.clear();
    const bool pastALimit = index_.TakeForEviction(now, count, evicting_);
    positions_.clear();
    for (const EvictionItem& item : evicting_) {
        const size_t position = PositionOf(item, positions_);
        // The index holds what the table holds; were it ever otherwise, the
        // entry is not there to remove and the index is made afresh.
        assert(position != SIZE_MAX && "the eviction index matches the table");
        if (position == SIZE_MAX) {
            indexCurrent_ = false;
            continue;
        }
        positions_.push_back(static_cast<uint32_t>(position));
    }
    std::sort(positions_.begin(), positions_.end());
    for (uint32_t position : positions_) removed.push_back((*this)[position]);
    Remove(positions_);
    return pastALimit;
}

void CacheTable::RemoveAt(std::vector<UrlCacheEntry>& run, const uint32_t* begin,
                          const uint32_t* end, size_t offset) {
    if (begin == end) return;
    size_t out = *begin - offset;
    for (size_t i = out; i < run.size(); ++i) {
        if (begin != end && *begin - offset == i) {
            ++begin;
            continue;
        }
        run[out++] = run[i];
    }
    run.resize(out);
}

void CacheTable::Remove(const std::vector<uint32_t>& positions) {
    const uint32_t* first = positions.data();
    const uint32_t* last = first + positions.size();
    const uint32_t* split = std::lower_bound(first, last, static_cast<uint32_t>(long_.size()));
    RemoveAt(short_, split, last, long_.size());  // first, while the long run's size holds
    RemoveAt(long_, first, split, 0);
}

std::vector<UrlCacheEntry>& CacheTable::Merged() {
    MergeShortRun();
    indexCurrent_ = false;
    return long_;
}

void CacheTable::MergeShortRun() {
    // From the back, in place: the long run's room was reserved.
    size_t i = long_.size(), j = short_.size();
    long_.resize(long_.size() + short_.size());
    for (size_t k = long_.size(); j > 0;) {
        if (i > 0 && short_[j - 1].Key() < long_[i - 1].Key())
            long_[--k] = long_[--i];
        else
            long_[--k] = short_[--j];
    }
    short_.clear();
}

// ---- UTCacheLib --------------------------------------------------------------

UTCacheLib::UTCacheLib(const std::wstring& fileName, uint32_t messageCode, uint32_t ruleDriven,
                       uint32_t useDelList)
    : CacheLib(fileName, messageCode),
      tempFilePath_(filePath + L"_tmp"),
      table_(MAX_ENTRIES),
      ruleDriven_(ruleDriven),
      useDelList_(useDelList) {
    evicted_.reserve(MAX_EVICTED);
    driverRecords_.records().reserve(MAX_ENTRIES);
    sendingChanges_.reserve(DriverRecordChanges::MAX_CHANGES);
}

void UTCacheLib::SetRules(std::shared_ptr<const RuleSet> rules) {
    AutoLocker guard(&lock_);
    rules_ = std::move(rules);
}

std::optional<CacheHit> UTCacheLib::FindUrl(const UrlQuery& query) {
    AutoLocker guard(&lock_);
    const UrlCacheEntry* it = table_.Touch(query.Key(), NowSeconds());
    if (!it) return std::nullopt;
    HOST_LOG(LOG_INFO, L"find it in cache lib, refcount: %u, time:%I64d\r\n", it->refcount,
             it->time);
    // Only the rule-driven cache is fed by library hits.
    return CacheHit{*it, ruleDriven_ != 0};
}

int UTCacheLib::AddLibUrl(const UrlQuery& query, uint8_t categoryId) {
    AutoLocker guard(&lock_);
    const uint8_t action = rules_ ? rules_->Govern(categoryId).action : 0;
    InsertEntry(NewEntry(query, categoryId, action, 1));
    return 1;
}

int UTCacheLib::AddUnknownUrl(const UrlQuery& query) {
    const UrlCacheEntry entry = NewEntry(query, 0, 0, 0);
    AutoLocker guard(&lock_);
    InsertEntry(entry);
    return 1;
}

void UTCacheLib::EvictForInsert() {
    lock_.AssertHeld();
    evicted_.clear();
    if (table_.Evict(NowSeconds(), MAX_EVICTED, evicted_)) {
        HOST_LOG(LOG_INFO, L"take some data out.\r\n");
    } else {
        HOST_LOG(LOG_INFO, L"all data is long time.\r\n");
    }
    if (!driverTableCurrent_) return;
    for (const UrlCacheEntry& entry : evicted_)
        if (SentToDriver(entry)) driverChanges_.Removed(entry.Record());
}

void UTCacheLib::InsertEntry(const UrlCacheEntry& entry) {
    lock_.AssertHeld();
    if (table_.size() >= MAX_ENTRIES) EvictForInsert();
    table_.Insert(entry);
    if (driverTableCurrent_ && SentToDriver(entry)) driverChanges_.Added(entry.Record());
    // The URL is thread-ANSI text; the wide format's %s needs it widened.
    const std::wstring url = FromThreadAnsi(entry.url, strnlen(entry.url, URL_TEXT_MAX + 1));
    HOST_LOG(LOG_INFO, L"新增url:%s, crc:%08X, len:%u, refcount:%08X, time:%I64d, action:%02X.\r\n",
             url.c_str(), entry.crc, static_cast<unsigned>(entry.len), entry.refcount, entry.time,
             static_cast<unsigned>(entry.action));
}

void UTCacheLib::RefreshActions() {
    lock_.AssertHeld();
    driverTableCurrent_ = false;
    const RuleSet none;
    const RuleSet& rules = rules_ ? *rules_ : none;
    for (size_t i = 0; i < table_.size(); ++i) {
        UrlCacheEntry& entry = table_[i];
        const RuleSet::Verdict verdict = rules.Govern(entry.id);
        entry.ruleFlag = verdict.governed ? 1 : 0;
        if (verdict.governed) entry.action = verdict.action;  // else it stays as it was
    }
}

int UTCacheLib::OnPolicyUpdate() {
    {
        AutoLocker guard(&lock_);
        // A cache without its file yet (a fresh installation, or before the
        // first save) is tried again at the next policy; its entries still
        // take the new policy's actions below, or the driver would go on
        // applying the old ones.
        if (!loaded_ && LoadCacheFile() == LoadOutcome::kLoaded) loaded_ = 1;
        if (ruleDriven_) RefreshActions();
    }
    return 1;
}

int UTCacheLib::OnLibUpdate() {
    // A new library may know what nothing knew before. The not-in-library
    // cache would otherwise answer "other" for those URLs before the library
    // is ever asked, for as long as they are requested: it starts afresh, and
    // each URL is looked up again at its next request.
    if (!ruleDriven_ && !useDelList_) {
        size_t forgotten;
        {
            AutoLocker guard(&lock_);
            forgotten = table_.size();
            table_.Clear();
            driverTableCurrent_ = false;
        }
        HOST_LOG(LOG_INFO, L"lib updated, %u unknown urls will be looked up again.\r\n",
                 static_cast<unsigned>(forgotten));
        return 1;
    }
    return CacheLib::OnLibUpdate();
}

void UTCacheLib::CollectDriverTable() {
    lock_.AssertHeld();
    std::vector<UrlRecord>& records = driverRecords_.records();
    records.clear();
    table_.ForEachInKeyOrder([this, &records](const UrlCacheEntry& entry) {
        if (SentToDriver(entry)) records.push_back(entry.Record());
    });
    driverChanges_.Clear();
    driverTableCurrent_ = true;
}

void UTCacheLib::SendToDriver() {
    // One send at a time: the records are the sender's, and a later table never
    // overtakes an earlier one on its way to the driver.
    AutoLocker sendGuard(&sendLock_);
    bool collected = false;
    {
        AutoLocker guard(&lock_);
        if (!driverTableCurrent_ || driverChanges_.Overflowed()) {
            CollectDriverTable();
            collected = true;
        } else {
            driverChanges_.MoveTo(sendingChanges_);
        }
    }
    if (!collected && !driverRecords_.Apply(sendingChanges_)) {
        AutoLocker guard(&lock_);
        CollectDriverTable();
    }
    sendingChanges_.clear();
    HOST_LOG(LOG_INFO, L"send driver msg:%u.\r\n", messageCode);
    SendDriverTable(messageCode, driverRecords_.data(),
                    static_cast<uint32_t>(driverRecords_.size() * sizeof(UrlRecord)));
}

UTCacheLib::LoadOutcome UTCacheLib::LoadCacheFile() {
    lock_.AssertHeld();
    const DWORD start = GetTickCount();
    size_t leftOut = 0;
    try {
        LoadedEntries loaded(MAX_ENTRIES, NowSeconds());
        const FileRead cacheRead = ReadCacheFile(filePath, loaded);
        // Read after the cache file, so that it wins ties: it holds the table
        // of a refused replace, or of an earlier version's interrupted save.
        const FileRead bufRead = ReadCacheFile(bufFilePath, loaded);
        if (cacheRead != FileRead::kRead && bufRead != FileRead::kRead) {
            return cacheRead == FileRead::kUnreadable || bufRead == FileRead::kUnreadable
                       ? LoadOutcome::kUnreadable
                       : LoadOutcome::kNoFile;
        }
        leftOut = loaded.MergeInto(table_.Merged());
        driverTableCurrent_ = false;
    } catch (const std::bad_alloc&) {
        HOST_LOG(LOG_INFO, L"%s\r\n", L"new failed.\r\n");
        return LoadOutcome::kUnreadable;
    }
    const DWORD elapsed = GetTickCount() - start;
    HOST_LOG(LOG_INFO, L"排序用时:%u毫秒\r\n", static_cast<unsigned>(elapsed));
    if (leftOut != 0)
        HOST_LOG(LOG_INFO, L"cache file holds more than %u urls, %u left out.\r\n",
                 static_cast<unsigned>(MAX_ENTRIES), static_cast<unsigned>(leftOut));
    return LoadOutcome::kLoaded;
}

int UTCacheLib::ParseLine(const char* line) {
    table_.Insert(ParseCacheLine(line));
    driverTableCurrent_ = false;
    return 1;
}

bool UTCacheLib::LoadBeforeSave() {
    lock_.AssertHeld();
    if (loaded_) return true;
    HOST_LOG(LOG_INFO, L"cache file not loaded yet, load it before saving.\r\n");
    if (LoadCacheFile() == LoadOutcome::kUnreadable) {
        HOST_LOG(LOG_ERROR, L"cache file cannot be read, not saved.\r\n");
        return false;
    }
    // From here on the files hold nothing the table lacks: a later policy has
    // nothing to load.
    loaded_ = 1;
    return true;
}

int UTCacheLib::SaveCache() {
    AutoLocker saveGuard(&saveLock_);
    // Without memory for the copy or the lines the files stay as they are.
    try {
        std::vector<UrlCacheEntry> copy;
        {
            AutoLocker guard(&lock_);
            if (!LoadBeforeSave()) return 0;
            copy.reserve(table_.size());
            table_.ForEachInKeyOrder(
                [&copy](const UrlCacheEntry& entry) { copy.push_back(entry); });
        }
        return WriteTable(copy);
    } catch (const std::bad_alloc&) {
        HOST_LOG(LOG_ERROR, L"%s\r\n", L"new failed.\r\n");
        return 0;
    }
}

int UTCacheLib::WriteTable(const std::vector<UrlCacheEntry>& table) {
    // The temporary file is never the only copy of a table: the cache file or
    // the buffer file keeps the last one whole until the move below.
    UniqueHandle out(CreateFileW(tempFilePath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid()) {
        HOST_LOG(LOG_ERROR, L"fopen failed, error code:%u\r\n",
                 static_cast<unsigned>(GetLastError()));
        return 0;
    }
    const DWORD start = GetTickCount();
    auto logElapsed = [start]() {
        HOST_LOG(LOG_INFO, L"写文件用时:%u毫秒\r\n", static_cast<unsigned>(GetTickCount() - start));
    };
    // A write that fails leaves the files as they were; the partial
    // temporary file goes.
    auto abandon = [&](const wchar_t* failedCall) {
        HOST_LOG_WIN32_FAILURE(failedCall);
        out.Reset();
        DeleteFileW(tempFilePath_.c_str());
        logElapsed();
        return 0;
    };

    std::string pending;
    auto writePending = [this, &out, &pending]() {
        const bool ok = pending.empty() || WriteBytes(out.get(), pending.data(), pending.size());
        pending.clear();
        return ok;
    };
    size_t lines = 0;
    for (const UrlCacheEntry& entry : table) {
        if (lines != 0 && lines % LINES_PER_PAUSE == 0) {
            if (!writePending()) return abandon(L"WriteFile");
            Sleep(SAVE_PAUSE_MS);
        }
        char row[256];
        const int n = _snprintf(row, sizeof row, "%08X %02u %08X %I64d %02X %02u %s\r\n", entry.crc,
                                static_cast<unsigned>(entry.len), entry.refcount,
                                static_cast<long long>(entry.time),
                                static_cast<unsigned>(entry.action),
                                static_cast<unsigned>(entry.id), entry.url);
        if (n > 0) pending.append(row, static_cast<size_t>(n));
        ++lines;
    }
    if (!writePending()) return abandon(L"WriteFile");
    if (!FlushFileBuffers(out.get())) return abandon(L"FlushFileBuffers");
    out.Reset();

    const DWORD replace = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    int result = 0;
    if (MoveFileExW(tempFilePath_.c_str(), filePath.c_str(), replace)) {
        result = 1;
        // What a buffer file held was merged into the table before this save.
        if (IsFile(bufFilePath) && !DeleteFileW(bufFilePath.c_str()))
            HOST_LOG_WIN32_FAILURE(L"DeleteFile");
    } else {
        // A read-only or held cache file stays as it is; the next load merges
        // the buffer file over it.
        HOST_LOG_WIN32_FAILURE(L"MoveFile");
        if (!MoveFileExW(tempFilePath_.c_str(), bufFilePath.c_str(), replace))
            HOST_LOG_WIN32_FAILURE(L"MoveFile");
    }
    logElapsed();
    return result;
}

bool UTCacheLib::WriteBytes(HANDLE file, const char* data, size_t size) {
    DWORD written = 0;
    if (!WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr)) return false;
    if (written == size) return true;
    SetLastError(ERROR_DISK_FULL);  // a short write without an error: the disk is full
    return false;
}

int UTCacheLib::ReadDelList(std::vector<UrlKey>& keys) {
    keys.clear();
    const std::wstring path = LibInstallDir() + LIB_CONFIG_DIR + LIB_DEL_LIST_NAME;

    ReadOnlyMapping file(path);
    if (!file.opened()) {
        HOST_LOG(LOG_ERROR, L"%s\r\n", L"file is null.\r\n");
        return 0;
    }
    ForEachLine(file.data(), file.size(), [&keys](const char* line, size_t length) {
        const std::string text(line, length);  // the view is not NUL-terminated
        unsigned crc = 0, len = 0;
        sscanf(text.c_str(), "%X %u", &crc, &len);
        keys.push_back(UrlKey{crc, static_cast<uint8_t>(len)});
    });
    return 1;
}

int UTCacheLib::ApplyDelList() {
    if (!useDelList_) return 1;
    std::vector<UrlKey> keys;
    ReadDelList(keys);  // an unreadable list leaves keys empty
    AutoLocker guard(&lock_);
    for (const UrlKey& key : keys) table_.RemoveKey(key);
    driverTableCurrent_ = false;
    // Only a rule-driven cache carries rule flags.
    if (ruleDriven_) RefreshActions();
    return 1;
}
