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
// Keys of deletion lists kept for files that cannot be read yet: 8 MB.
constexpr size_t MAX_WITHDRAWN_KEPT = 1u << 20;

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

// The last-write time of the file at `path`, in 100 ns units since 1601, which
// orders the cache's files (see WriteTable); none when there is no file there.
// A directory in a cache file's place counts as none, so that the buffer file,
// which then holds the saved table, is read. The attributes are read without
// opening the file, so a file held without sharing has its stamp too.
std::optional<uint64_t> StampOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
    return uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32 | data.ftLastWriteTime.dwLowDateTime;
}

uint64_t NowStamp() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return uint64_t(now.dwHighDateTime) << 32 | now.dwLowDateTime;
}

// How far a save's stamp lies past the newest of the others: FAT keeps write
// times to 2 seconds, so a smaller step could read back as equal there.
constexpr uint64_t STAMP_STEP = 2 * 10000000ull;

// Sets the last-write time of the closed file at `path` through a handle of
// its own, through which nothing is written, so that no close updates it
// after; flushed with it.
bool SetStamp(const std::wstring& path, uint64_t stamp) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return false;
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(stamp);
    time.dwHighDateTime = static_cast<DWORD>(stamp >> 32);
    return SetFileTime(file.get(), nullptr, nullptr, &time) && FlushFileBuffers(file.get());
}

constexpr char kCrLf[] = "\r\n";

// Calls `onLine` with each line of `text` that ends in CR LF, in order, the CR
// LF cut off, until it returns false; text after the last CR LF is no line.
template <typename OnLine>
void ForEachLine(const char* text, size_t size, OnLine onLine) {
    const char* begin = text;
    const char* const end = text + size;
    const auto nextCr = [end](const char* from) {
        return static_cast<const char*>(memchr(from, '\r', static_cast<size_t>(end - from)));
    };
    for (const char* cr = begin; (cr = nextCr(cr)) != nullptr;) {
        if (cr + 1 == end) break;
        if (cr[1] != '\n') {
            ++cr;
            continue;
        }
        if (!onLine(begin, static_cast<size_t>(cr - begin))) break;
        begin = cr += 2;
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
    // A first field that cannot start a hexadecimal number reads nothing, as
    // the format would find: such lines (empty ones, junk) cost no format.
    const char* first = line;
    while (IsBlank(*first)) ++first;
    if (!isxdigit(static_cast<unsigned char>(*first)) && *first != '+' && *first != '-')
        return entry;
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

// Removes what evictions would remove first until at most `capacity` entries
// are left; the rest is sorted by key again. How many went.
size_t KeepForCapacity(std::vector<UrlCacheEntry>& entries, size_t capacity, int64_t now) {
    if (entries.size() <= capacity) return 0;
    const size_t excess = entries.size() - capacity;
    std::nth_element(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(excess),
                     entries.end(), EvictsBefore{now});
    entries.erase(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(excess));
    std::sort(entries.begin(), entries.end(), KeyLess);
    return excess;
}

// `older` and the `newerCount` entries forEachNewer(visit) visits in key
// order, as one table sorted by key. An entry of the newer keeps its fields
// and the later time, and its hits add to those of the older entry with its
// key: the table in memory joins what a file held this way, and an additions
// file the table it was saved beside.
template <typename ForEachNewer>
std::vector<UrlCacheEntry> JoinNewer(const std::vector<UrlCacheEntry>& older, size_t newerCount,
                                     ForEachNewer forEachNewer) {
    std::vector<UrlCacheEntry> joined;
    joined.reserve(older.size() + newerCount);
    auto old = older.begin();
    forEachNewer([&joined, &old, &older](const UrlCacheEntry& entry) {
        for (; old != older.end() && old->Key() < entry.Key(); ++old) joined.push_back(*old);
        UrlCacheEntry kept = entry;
        if (old != older.end() && old->Key() == entry.Key()) {
            kept.refcount = SaturatingAdd(kept.refcount, old->refcount);
            kept.time = std::max(kept.time, old->time);
            ++old;
        }
        joined.push_back(kept);
    });
    joined.insert(joined.end(), old, older.end());
    return joined;
}

std::vector<UrlCacheEntry> JoinNewer(const std::vector<UrlCacheEntry>& older,
                                     const std::vector<UrlCacheEntry>& newer) {
    return JoinNewer(older, newer.size(), [&newer](const auto& visit) {
        for (const UrlCacheEntry& entry : newer) visit(entry);
    });
}

// Entries read from one cache file, merged by key as they come and held to
// the table's capacity, so that an oversized file costs at most twice the
// capacity in memory. Of two entries with one key the one touched later
// wins whole, the one read later on a tie.
class LoadedEntries {
public:
    LoadedEntries(size_t capacity, int64_t now) : capacity_(capacity), now_(now) {
        entries_.reserve(2 * capacity);
    }

    void Add(const UrlCacheEntry& entry) {
        // A run of one key (a file of empty lines) costs no room and no sort.
        if (!entries_.empty() && entries_.back().Key() == entry.Key()) {
            if (entry.time >= entries_.back().time) entries_.back() = entry;
            return;
        }
        if (entries_.size() == 2 * capacity_) Compact();
        entries_.push_back(entry);
    }

    // One entry per key, sorted by key, at most the capacity.
    std::vector<UrlCacheEntry> Take() {
        Compact();
        return std::move(entries_);
    }
    size_t leftOut() const { return leftOut_; }

private:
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
        leftOut_ += KeepForCapacity(entries_, capacity_, now_);
    }

    const size_t capacity_;
    const int64_t now_;
    std::vector<UrlCacheEntry> entries_;
    size_t leftOut_ = 0;
};

// How a cache file read.
enum class FileRead { kMissing, kRead, kEmpty, kUnreadable };

// A read-only view of at most the first UTCacheLib::MAX_LOAD_BYTES of a file.
// An empty file cannot be mapped and counts as not opened.
class CacheFileView {
public:
    explicit CacheFileView(const std::wstring& path)
        : file_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)),
          mapping_(CreateReadOnlyMapping(file_.get())),
          fileSize_(SizeOf(file_.get())),
          view_(mapping_.get(), 0, std::min(fileSize_, UTCacheLib::MAX_LOAD_BYTES)) {}
    bool opened() const { return view_.data() != nullptr && fileSize_ > 0; }
    const char* data() const { return view_.data(); }
    size_t size() const { return std::min(fileSize_, UTCacheLib::MAX_LOAD_BYTES); }
    bool cut() const { return fileSize_ > UTCacheLib::MAX_LOAD_BYTES; }

private:
    static size_t SizeOf(HANDLE file) {
        LARGE_INTEGER size{};
        if (file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &size)) return 0;
        return static_cast<size_t>(size.QuadPart);
    }

    UniqueHandle file_;
    UniqueHandle mapping_;
    const size_t fileSize_;
    MappedView view_;
};

// Reads the lines of the file at `path` into `loaded`, at most MAX_LOAD_LINES
// of its first MAX_LOAD_BYTES. "file is null." for a file that is there but
// cannot be mapped, an empty one included.
FileRead ReadCacheFile(const std::wstring& path, LoadedEntries& loaded) {
    if (!StampOf(path)) return FileRead::kMissing;
    CacheFileView file(path);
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
    size_t lines = 0;
    bool stopped = false;
    ForEachLine(file.data(), file.size(), [&](const char* line, size_t length) {
        if (lines == UTCacheLib::MAX_LOAD_LINES) {
            stopped = true;
            return false;
        }
        ++lines;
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
        return true;
    });
    if (file.cut() || stopped)
        HOST_LOG(LOG_ERROR,
                 L"cache file read up to %u lines or %u bytes, the rest is left out.\r\n",
                 static_cast<unsigned>(UTCacheLib::MAX_LOAD_LINES),
                 static_cast<unsigned>(UTCacheLib::MAX_LOAD_BYTES));
    return FileRead::kRead;
}

}  // namespace

struct UTCacheLib::StoredTables {
    FileRead whole = FileRead::kMissing;
    FileRead added = FileRead::kMissing;  // kMissing also when not to be joined
    std::vector<UrlCacheEntry> wholeEntries;
    std::vector<UrlCacheEntry> addedEntries;
    uint64_t addStamp = 0;  // of the additions file in addedEntries
    size_t leftOut = 0;

    LoadOutcome Outcome() const {
        if (whole == FileRead::kUnreadable || added == FileRead::kUnreadable)
            return LoadOutcome::kUnreadable;
        if (whole == FileRead::kRead || added == FileRead::kRead) return LoadOutcome::kLoaded;
        return LoadOutcome::kNoFile;  // none, or empty ones
    }
};

struct UTCacheLib::SavedTable {
    enum Place { kNowhere, kCacheFile, kBufferFile, kAddFile } place = kNowhere;
    uint64_t stamp = 0;
};

CacheLib::CacheLib(const std::wstring& fileName, uint32_t messageCode)
    : messageCode(messageCode) {
    filePath = LibInstallDir() + LIB_CONFIG_DIR + fileName;
    bufFilePath = filePath + L"_buf";
}

// ---- CacheTable ------------------------------------------------------------

// Orders a run's records by key, and against a bare key.
struct CacheTable::SlotKeyOrder {
    bool operator()(const SlotKey& a, const SlotKey& b) const { return a.Key() < b.Key(); }
    bool operator()(const SlotKey& record, const UrlKey& key) const { return record.Key() < key; }
    bool operator()(const UrlKey& key, const SlotKey& record) const { return key < record.Key(); }
};

namespace {

// Closes up `run` (n records) over the positions [begin, end), ascending,
// each less `offset` an index into it, moving the rest toward its front in
// blocks; how many are left.
template <typename Record>
size_t CloseUp(Record* run, size_t n, const uint32_t* begin, const uint32_t* end,
               size_t offset) {
    if (begin == end) return n;
    size_t out = *begin - offset;
    for (const uint32_t* p = begin; p != end; ++p) {
        const size_t from = *p - offset + 1;
        const size_t to = p + 1 != end ? p[1] - offset : n;
        std::move(run + from, run + to, run + out);
        out += to - from;
    }
    return out;
}

}  // namespace

CacheTable::CacheTable(size_t capacity, size_t shortRun)
    : shortRunLength_(std::min(std::max<size_t>(shortRun, 1), SHORT_RUN)) {
    assert(capacity <= MAX_CAPACITY && "slot numbers are 16 bits");
    capacity = std::min(capacity, MAX_CAPACITY);
    // Additions up to the capacity never reallocate.
    entries_.reserve(capacity);
    keys_.resize(capacity);
}

UrlCacheEntry* CacheTable::Touch(const UrlKey& key, int64_t now) {
    for (const auto& run : {std::make_pair(keys_.data(), longSize_),
                            std::make_pair(ShortRun(), shortSize_)}) {
        SlotKey* const end = run.first + run.second;
        SlotKey* const it = std::lower_bound(run.first, end, key, SlotKeyOrder());
        if (it == end || !(it->Key() == key)) continue;
        UrlCacheEntry& entry = entries_[it->slot];
        if (indexCurrent_) index_.Remove(ItemOf(entry));
        entry.time = now;
        if (entry.refcount != REFCOUNT_MAX) ++entry.refcount;
        if (indexCurrent_) index_.Add(ItemOf(entry));
        return &entry;
    }
    return nullptr;
}

void CacheTable::Insert(const UrlCacheEntry& entry) {
    if (shortSize_ == shortRunLength_) MergeShortRun();
    if (size() == keys_.size() && !Grow()) {
        assert(!"a cache table holds at most MAX_CAPACITY entries");
        return;
    }
    const uint16_t slot = static_cast<uint16_t>(entries_.size());
    entries_.push_back(entry);
    // At the upper bound: an entry added later comes after its equals. The
    // short run grows toward the front of the buffer, into the room between
    // the runs.
    SlotKey* first = ShortRun();
    SlotKey* at = std::upper_bound(first, first + shortSize_, entry.Key(), SlotKeyOrder());
    std::move(first, at, first - 1);
    *(at - 1) = SlotKey{entry.crc, entry.len, slot};
    ++shortSize_;
    if (indexCurrent_) index_.Add(ItemOf(entry));
}

bool CacheTable::Grow() {
    const size_t capacity = keys_.size();
    if (capacity >= MAX_CAPACITY) return false;
    std::vector<SlotKey> keys(std::min(std::max<size_t>(2 * capacity, 1), MAX_CAPACITY));
    std::copy(keys_.begin(), keys_.begin() + static_cast<ptrdiff_t>(longSize_), keys.begin());
    std::copy(ShortRun(), ShortRun() + shortSize_, keys.end() - static_cast<ptrdiff_t>(shortSize_));
    keys_.swap(keys);
    entries_.reserve(keys_.size());
    return true;
}

void CacheTable::RemoveKey(const UrlKey& key) {
    const SlotKeyOrder order;
    for (;;) {
        uint16_t slot;
        SlotKey* const longEnd = keys_.data() + longSize_;
        SlotKey* const shortRun = ShortRun();
        SlotKey* inLong = std::lower_bound(keys_.data(), longEnd, key, order);
        SlotKey* inShort = std::lower_bound(shortRun, shortRun + shortSize_, key, order);
        if (inLong != longEnd && inLong->Key() == key) {
            slot = inLong->slot;
            std::move(inLong + 1, longEnd, inLong);
            --longSize_;
        } else if (inShort != shortRun + shortSize_ && inShort->Key() == key) {
            slot = inShort->slot;
            std::move_backward(shortRun, inShort, inShort + 1);
            --shortSize_;
        } else {
            return;
        }
        if (indexCurrent_) index_.Remove(ItemOf(entries_[slot]));
        FreeSlot(slot);
    }
}

void CacheTable::Clear() {
    entries_.clear();
    longSize_ = 0;
    shortSize_ = 0;
    mergesSinceLayout_ = 0;
    index_.Clear();
    indexCurrent_ = true;
}

void CacheTable::Assign(const std::vector<UrlCacheEntry>& sorted) {
    entries_.assign(sorted.begin(), sorted.end());  // within the reserved room up to the capacity
    while (keys_.size() < entries_.size() && Grow()) {
    }
    if (entries_.size() > keys_.size()) {
        assert(!"a cache table holds at most MAX_CAPACITY entries");
        entries_.resize(keys_.size());
    }
    for (size_t i = 0; i < entries_.size(); ++i)
        keys_[i] = SlotKey{entries_[i].crc, entries_[i].len, static_cast<uint16_t>(i)};
    longSize_ = entries_.size();
    shortSize_ = 0;
    mergesSinceLayout_ = 0;
    index_.Clear();
    indexCurrent_ = false;
}

void CacheTable::RebuildIndex() {
    index_.Clear();
    for (const UrlCacheEntry& entry : entries_) index_.Add(ItemOf(entry));
    indexCurrent_ = true;
}

size_t CacheTable::PositionOf(const EvictionItem& item, const std::vector<uint32_t>& taken) const {
    size_t offset = 0;
    for (const auto& run : {std::make_pair(keys_.data(), longSize_),
                            std::make_pair(ShortRun(), shortSize_)}) {
        const auto range =
            std::equal_range(run.first, run.first + run.second, item.key, SlotKeyOrder());
        for (const SlotKey* it = range.first; it != range.second; ++it) {
            const UrlCacheEntry& entry = entries_[it->slot];
            if (entry.time != item.time || entry.refcount != item.refcount) continue;
            const uint32_t position = static_cast<uint32_t>(offset + (it - run.first));
            // Entries alike in key, time and hits: each is taken once.
            if (std::find(taken.begin(), taken.end(), position) == taken.end()) return position;
        }
        offset += run.second;
    }
    return SIZE_MAX;
}

bool CacheTable::Evict(int64_t now, size_t count,
                       const std::function<void(const UrlCacheEntry&)>& removed) {
    if (!indexCurrent_) RebuildIndex();
    if (evicting_.capacity() < count) {
        evicting_.reserve(count);
        positions_.reserve(count);
        freed_.reserve(count);
    }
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
    freed_.clear();
    for (uint32_t position : positions_) {
        const uint16_t slot = At(position).slot;
        removed(entries_[slot]);
        freed_.push_back(slot);
    }
    // No run names a slot once it is freed: a freed slot takes another entry.
    RemovePositions(positions_);
    // From the highest slot down, so that the last slot, which fills each
    // hole, is never one still to be freed.
    std::sort(freed_.begin(), freed_.end(), std::greater<uint16_t>());
    for (uint16_t slot : freed_) FreeSlot(slot);
    return pastALimit;
}

void CacheTable::RemovePositions(const std::vector<uint32_t>& positions) {
    const uint32_t* first = positions.data();
    const uint32_t* last = first + positions.size();
    const uint32_t* split = std::lower_bound(first, last, static_cast<uint32_t>(longSize_));
    // The short run first, while the long run's size still counts its
    // positions; it closes up toward its front, then moves back to the end
    // of the buffer.
    SlotKey* shortRun = ShortRun();
    const size_t kept = CloseUp(shortRun, shortSize_, split, last, longSize_);
    std::move_backward(shortRun, shortRun + kept, keys_.data() + keys_.size());
    shortSize_ = kept;
    longSize_ = CloseUp(keys_.data(), longSize_, first, split, 0);
}

void CacheTable::FreeSlot(uint16_t slot) {
    const uint16_t last = static_cast<uint16_t>(entries_.size() - 1);
    if (slot != last) {
        entries_[slot] = entries_[last];
        // The record of the last slot, among those of its key, names the
        // hole instead.
        const UrlKey key = entries_[slot].Key();
        bool repointed = false;
        for (const auto& run : {std::make_pair(keys_.data(), longSize_),
                                std::make_pair(ShortRun(), shortSize_)}) {
            const auto range =
                std::equal_range(run.first, run.first + run.second, key, SlotKeyOrder());
            SlotKey* named = std::find_if(range.first, range.second,
                                          [last](const SlotKey& r) { return r.slot == last; });
            if (named == range.second) continue;
            named->slot = slot;
            repointed = true;
            break;
        }
        assert(repointed && "a run names every entry's slot");
        (void)repointed;
    }
    entries_.pop_back();
}

void CacheTable::MergeShortRun() {
    // The short run copied out first: the merged run may reach the back of
    // the buffer, where it lies.
    SlotKey latest[SHORT_RUN];
    size_t j = shortSize_;
    std::copy(ShortRun(), ShortRun() + j, latest);
    SlotKey* const run = keys_.data();
    size_t i = longSize_;
    longSize_ += j;
    shortSize_ = 0;
    // From the back, each record of the short run after the long run's of its
    // key (they were found first): the long run's records after it move up
    // in one block, each at most once in all.
    for (; j > 0; --j) {
        const SlotKey record = latest[j - 1];
        SlotKey* at = std::upper_bound(run, run + i, record.Key(), SlotKeyOrder());
        std::move_backward(at, run + i, run + i + j);
        *(at + j - 1) = record;
        i = static_cast<size_t>(at - run);
    }
    if (++mergesSinceLayout_ >= MERGES_PER_LAYOUT) LayOutInKeyOrder();
}

void CacheTable::LayOutInKeyOrder() {
    assert(shortSize_ == 0 && longSize_ == entries_.size());
    mergesSinceLayout_ = 0;
    // The slots are a permutation of the positions: each cycle of it is
    // followed once, the entry of its first slot held aside. A record that
    // names its own position is in place.
    for (size_t k = 0; k < longSize_; ++k) {
        if (keys_[k].slot == k) continue;
        const UrlCacheEntry held = entries_[k];
        for (size_t j = k;;) {
            const size_t from = keys_[j].slot;
            keys_[j].slot = static_cast<uint16_t>(j);
            if (from == k) {
                entries_[j] = held;
                break;
            }
            entries_[j] = entries_[from];
            j = from;
        }
    }
}

// ---- UTCacheLib --------------------------------------------------------------

UTCacheLib::UTCacheLib(const std::wstring& fileName, uint32_t messageCode, uint32_t ruleDriven,
                       uint32_t useDelList)
    : CacheLib(fileName, messageCode),
      tempFilePath_(filePath + L"_tmp"),
      addFilePath_(filePath + L"_add"),
      table_(MAX_ENTRIES),
      ruleDriven_(ruleDriven),
      useDelList_(useDelList) {
    driverRecords_.records().reserve(MAX_ENTRIES);
    sendingChanges_.reserve(DriverRecordChanges::MAX_CHANGES);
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

int UTCacheLib::AddLibUrl(const UrlQuery& query, uint8_t categoryId, const RuleSet& rules) {
    const uint8_t action = rules.Govern(categoryId).action;
    AutoLocker guard(&lock_);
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
    const bool pastALimit =
        table_.Evict(NowSeconds(), MAX_EVICTED, [this](const UrlCacheEntry& entry) {
            if (driverTableCurrent_ && SentToDriver(entry)) driverChanges_.Removed(entry.Record());
        });
    if (pastALimit) {
        HOST_LOG(LOG_INFO, L"take some data out.\r\n");
    } else {
        HOST_LOG(LOG_INFO, L"all data is long time.\r\n");
    }
}

void UTCacheLib::InsertEntry(const UrlCacheEntry& entry) {
    lock_.AssertHeld();
    if (table_.size() >= MAX_ENTRIES) EvictForInsert();
    table_.Insert(entry);
    if (driverTableCurrent_ && SentToDriver(entry)) driverChanges_.Added(entry.Record());
    // The URL is thread-ANSI text; the wide format's %s needs it widened.
    wchar_t url[URL_TEXT_MAX + 1];
    FromThreadAnsiInto(entry.url, strnlen(entry.url, URL_TEXT_MAX + 1), url, URL_TEXT_MAX + 1);
    HOST_LOG(LOG_INFO, L"新增url:%s, crc:%08X, len:%u, refcount:%08X, time:%I64d, action:%02X.\r\n",
             url, entry.crc, static_cast<unsigned>(entry.len), entry.refcount, entry.time,
             static_cast<unsigned>(entry.action));
}

void UTCacheLib::RefreshActions(const RuleSet& rules) {
    lock_.AssertHeld();
    driverTableCurrent_ = false;
    for (size_t i = 0; i < table_.size(); ++i) {
        UrlCacheEntry& entry = table_[i];
        const RuleSet::Verdict verdict = rules.Govern(entry.id);
        entry.ruleFlag = verdict.governed ? 1 : 0;
        if (verdict.governed) entry.action = verdict.action;  // else it stays as it was
    }
}

int UTCacheLib::OnPolicyUpdate(const RuleSet& rules) {
    AutoLocker loadGuard(&loadLock_);
    // A cache without its file yet (a fresh installation, or before the
    // first save) is tried again at the next policy; its entries still take
    // the new policy's actions, or the driver would go on applying the old
    // ones. A load re-derives them itself, in the hold that joins the file.
    const bool joined = !loaded_ && LoadCacheFile(&rules).Outcome() == LoadOutcome::kLoaded;
    if (ruleDriven_ && !joined) {
        AutoLocker guard(&lock_);
        RefreshActions(rules);
    }
    return 1;
}

int UTCacheLib::OnLibUpdate(const RuleSet& rules) {
    // A new library may know what nothing knew before. The not-in-library
    // cache would otherwise answer "other" for those URLs before the library
    // is ever asked, for as long as they are requested: it starts afresh, and
    // each URL is looked up again at its next request.
    if (!ruleDriven_ && !useDelList_) {
        size_t forgotten;
        {
            // Not while a load reads: its file would bring the URLs back. What
            // the files hold is forgotten with the table: none is loaded later.
            AutoLocker loadGuard(&loadLock_);
            AutoLocker guard(&lock_);
            forgotten = table_.size();
            table_.Clear();
            driverTableCurrent_ = false;
            loaded_ = 1;
            withdrawnBeforeLoad_.clear();
        }
        HOST_LOG(LOG_INFO, L"lib updated, %u unknown urls will be looked up again.\r\n",
                 static_cast<unsigned>(forgotten));
        return 1;
    }
    return CacheLib::OnLibUpdate(rules);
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

UTCacheLib::StoredTables UTCacheLib::ReadStoredTables() const {
    loadLock_.AssertHeld();
    const int64_t now = NowSeconds();
    StoredTables stored;
    const auto read = [&](const std::wstring& path, std::vector<UrlCacheEntry>& entries) {
        try {
            LoadedEntries loaded(MAX_ENTRIES, now);
            const FileRead result = ReadCacheFile(path, loaded);
            entries = loaded.Take();
            stored.leftOut += loaded.leftOut();
            return result;
        } catch (const std::bad_alloc&) {
            HOST_LOG(LOG_INFO, L"%s\r\n", L"new failed.\r\n");
            return FileRead::kUnreadable;
        }
    };
    const std::optional<uint64_t> cacheStamp = StampOf(filePath);
    const std::optional<uint64_t> bufStamp = StampOf(bufFilePath);
    const std::optional<uint64_t> addStamp = StampOf(addFilePath_);
    // Of two equal stamps the cache file's, as a file system that keeps
    // coarse times may show a refused replace and a stale buffer file alike.
    const bool bufNewer = bufStamp && (!cacheStamp || *bufStamp > *cacheStamp);
    const std::optional<uint64_t> wholeStamp = bufNewer ? bufStamp : cacheStamp;
    if (wholeStamp) stored.whole = read(bufNewer ? bufFilePath : filePath, stored.wholeEntries);
    // An additions file older than the whole table was joined into it before
    // that table was saved; its delete failed or was cut off.
    if (addStamp && (!wholeStamp || *addStamp > *wholeStamp) && *addStamp != addStampInTable_) {
        stored.added = read(addFilePath_, stored.addedEntries);
        stored.addStamp = *addStamp;
    }
    return stored;
}

size_t UTCacheLib::JoinStoredTables(StoredTables& stored) {
    loadLock_.AssertHeld();
    lock_.AssertHeld();
    std::vector<UrlCacheEntry> files =
        stored.addedEntries.empty() ? std::move(stored.wholeEntries)
                                    : JoinNewer(stored.wholeEntries, stored.addedEntries);
    if (!withdrawnBeforeLoad_.empty()) {
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [this](const UrlCacheEntry& entry) {
                                       return std::binary_search(withdrawnBeforeLoad_.begin(),
                                                                 withdrawnBeforeLoad_.end(),
                                                                 entry.Key());
                                   }),
                    files.end());
    }
    // The entries in memory are newer than any file's.
    std::vector<UrlCacheEntry> joined = JoinNewer(
        files, table_.size(), [this](const auto& visit) { table_.ForEachInKeyOrder(visit); });
    const size_t leftOut = stored.leftOut + KeepForCapacity(joined, MAX_ENTRIES, NowSeconds());
    table_.Assign(joined);  // keeps the table's reserved room
    driverTableCurrent_ = false;
    if (stored.added == FileRead::kRead) addStampInTable_ = stored.addStamp;
    return leftOut;
}

UTCacheLib::StoredTables UTCacheLib::LoadCacheFile(const RuleSet* rules) {
    loadLock_.AssertHeld();
    const DWORD start = GetTickCount();
    StoredTables stored = ReadStoredTables();
    if (stored.Outcome() != LoadOutcome::kLoaded) return stored;
    size_t leftOut;
    {
        AutoLocker guard(&lock_);
        leftOut = JoinStoredTables(stored);
        if (ruleDriven_ && rules) RefreshActions(*rules);
    }
    loaded_ = 1;
    withdrawnBeforeLoad_.clear();
    const DWORD elapsed = GetTickCount() - start;
    HOST_LOG(LOG_INFO, L"排序用时:%u毫秒\r\n", static_cast<unsigned>(elapsed));
    if (leftOut != 0)
        HOST_LOG(LOG_INFO, L"cache file holds more than %u urls, %u left out.\r\n",
                 static_cast<unsigned>(MAX_ENTRIES), static_cast<unsigned>(leftOut));
    return stored;
}

int UTCacheLib::SaveCache() {
    AutoLocker saveGuard(&saveLock_);
    // Without memory for the copy or the lines the files stay as they are.
    try {
        {
            AutoLocker loadGuard(&loadLock_);
            if (!loaded_) {
                // The save keeps what the file holds: it loads it first.
                HOST_LOG(LOG_INFO, L"cache file not loaded yet, load it before saving.\r\n");
                StoredTables stored = LoadCacheFile(nullptr);
                if (stored.Outcome() == LoadOutcome::kUnreadable) return SaveAdditions(stored);
                // From here on the files hold nothing the table lacks: a later
                // policy has nothing to load.
                loaded_ = 1;
            }
        }
        return WriteTable(SaveTarget::kCacheFile).place == SavedTable::kCacheFile ? 1 : 0;
    } catch (const std::bad_alloc&) {
        HOST_LOG(LOG_ERROR, L"%s\r\n", L"new failed.\r\n");
        return 0;
    }
}

int UTCacheLib::SaveAdditions(StoredTables& stored) {
    // loadLock_ stays held across the write, so that no load joins the new
    // additions file before addStampInTable_ names it.
    loadLock_.AssertHeld();
    if (stored.added == FileRead::kUnreadable) {
        // Replacing the additions file would lose the runs it holds.
        HOST_LOG(LOG_ERROR, L"cache file cannot be read, not saved.\r\n");
        return 0;
    }
    HOST_LOG(LOG_ERROR,
             L"cache file cannot be read, the urls are kept to join it at the next load.\r\n");
    if (stored.added == FileRead::kRead) {
        // The additions of an earlier run go into the new file with this run's.
        stored.whole = FileRead::kMissing;
        stored.wholeEntries.clear();
        AutoLocker guard(&lock_);
        JoinStoredTables(stored);
    }
    const SavedTable saved = WriteTable(SaveTarget::kAddFile);
    if (saved.place == SavedTable::kAddFile) addStampInTable_ = saved.stamp;
    return 0;
}

UTCacheLib::SavedTable UTCacheLib::WriteTable(SaveTarget target) {
    std::vector<UrlCacheEntry> table;
    {
        AutoLocker guard(&lock_);
        table.reserve(table_.size());
        table_.ForEachInKeyOrder([&table](const UrlCacheEntry& entry) { table.push_back(entry); });
    }
    // The new file is stamped past every other file of the cache, whatever
    // the clock says, so that a load takes it over each of them.
    uint64_t newest = 0;
    for (const std::wstring& path : {filePath, bufFilePath, addFilePath_})
        if (const std::optional<uint64_t> stamp = StampOf(path)) newest = std::max(newest, *stamp);
    SavedTable saved;
    saved.stamp = std::max(NowStamp(), newest + STAMP_STEP);

    // The temporary file is never the only copy of a table: the cache file or
    // the buffer file keeps the last one whole until the move below.
    UniqueHandle out(CreateFileW(tempFilePath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid()) {
        HOST_LOG(LOG_ERROR, L"fopen failed, error code:%u\r\n",
                 static_cast<unsigned>(GetLastError()));
        return SavedTable{};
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
        return SavedTable{};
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
    if (!SetStamp(tempFilePath_, saved.stamp)) return abandon(L"SetFileTime");

    // Each move is written through before any file it supersedes is deleted:
    // a file left by a cut or failed delete is older than the move's and loses.
    const DWORD replace = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    const auto deleteIfThere = [](const std::wstring& path) {
        if (StampOf(path) && !DeleteFileW(path.c_str())) HOST_LOG_WIN32_FAILURE(L"DeleteFile");
    };
    if (target == SaveTarget::kAddFile) {
        if (MoveFileExW(tempFilePath_.c_str(), addFilePath_.c_str(), replace)) {
            saved.place = SavedTable::kAddFile;
        } else {
            HOST_LOG_WIN32_FAILURE(L"MoveFile");
        }
    } else if (MoveFileExW(tempFilePath_.c_str(), filePath.c_str(), replace)) {
        saved.place = SavedTable::kCacheFile;
        // What the buffer file and the additions file held was joined into
        // the table before this save.
        deleteIfThere(bufFilePath);
        deleteIfThere(addFilePath_);
    } else {
        // A read-only or held cache file stays as it is; the buffer file,
        // stamped after it, holds the table for the next load.
        HOST_LOG_WIN32_FAILURE(L"MoveFile");
        if (MoveFileExW(tempFilePath_.c_str(), bufFilePath.c_str(), replace)) {
            saved.place = SavedTable::kBufferFile;
            deleteIfThere(addFilePath_);
        } else {
            HOST_LOG_WIN32_FAILURE(L"MoveFile");
        }
    }
    logElapsed();
    if (saved.place == SavedTable::kNowhere) saved.stamp = 0;
    return saved;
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
        return true;
    });
    return 1;
}

int UTCacheLib::ApplyDelList(const RuleSet& rules) {
    if (!useDelList_) return 1;
    std::vector<UrlKey> keys;
    ReadDelList(keys);  // an unreadable list leaves keys empty
    // Not while a load reads, and not before a load still to come: the file
    // would bring the URLs back. A file that cannot be read yet has the keys
    // taken out when it is.
    AutoLocker loadGuard(&loadLock_);
    if (!loaded_ && LoadCacheFile(&rules).Outcome() == LoadOutcome::kUnreadable) {
        withdrawnBeforeLoad_.insert(withdrawnBeforeLoad_.end(), keys.begin(), keys.end());
        std::sort(withdrawnBeforeLoad_.begin(), withdrawnBeforeLoad_.end());
        withdrawnBeforeLoad_.erase(
            std::unique(withdrawnBeforeLoad_.begin(), withdrawnBeforeLoad_.end()),
            withdrawnBeforeLoad_.end());
        if (withdrawnBeforeLoad_.size() > MAX_WITHDRAWN_KEPT)
            withdrawnBeforeLoad_.resize(MAX_WITHDRAWN_KEPT);
    }
    AutoLocker guard(&lock_);
    for (const UrlKey& key : keys) table_.RemoveKey(key);
    driverTableCurrent_ = false;
    // Only a rule-driven cache carries rule flags.
    if (ruleDriven_) RefreshActions(rules);
    return 1;
}
