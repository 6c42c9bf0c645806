#include "urllib/cachelib.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <new>

#include "base/ansitext.h"
#include "base/hostlog.h"
#include "base/winhandle.h"
#include "urllib/libfiles.h"
#include "urllib/urllibcontext.h"

static const char kSourceName[] = "cachelib";

namespace {

constexpr size_t URL_TEXT_MAX = sizeof(UrlCacheEntry::url) - 1;  // 99 bytes and a NUL
constexpr uint32_t REFCOUNT_MAX = 0xFFFFFFFFu;
constexpr size_t LINES_PER_PAUSE = 1000;
constexpr DWORD SAVE_PAUSE_MS = 20;

// The eviction's age limits: 6 hours down to 1 hour in steps of an hour, then
// down to a minute in steps of a minute, then down to 1 second in seconds.
int64_t NextAgeLimit(int64_t limit) {
    if (limit > 3600) return limit - 3600;
    if (limit > 60) return limit - 60;
    return limit - 1;
}

int64_t NowSeconds() { return _time64(nullptr); }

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

}  // namespace

CacheLib::CacheLib(UrlLibContext* context, const std::wstring& fileName, uint32_t messageCode)
    : context(context), messageCode(messageCode) {
    std::wstring installDir;
    UrlLibContext::GetInstallDir(installDir);
    filePath = installDir + LIB_CONFIG_DIR + fileName;
    bufFilePath = filePath + L"_buf";
}

UTCacheLib::UTCacheLib(UrlLibContext* context, const std::wstring& fileName, uint32_t messageCode,
                       uint32_t ruleDriven, uint32_t useDelList)
    : CacheLib(context, fileName, messageCode), ruleDriven_(ruleDriven), useDelList_(useDelList) {
    table_.reserve(MAX_ENTRIES);
}

UrlCacheEntry UTCacheLib::LastHit() {
    AutoLocker guard(&lock_);
    return lastHit_;
}

int UTCacheLib::FindUrl(const UrlQuery& query) {
    AutoLocker guard(&lock_);
    const UrlKey key = query.Key();
    auto it = std::lower_bound(table_.begin(), table_.end(), key, EntryKeyOrder());
    if (it == table_.end() || !(it->Key() == key)) return 0;
    it->time = NowSeconds();
    if (it->refcount != REFCOUNT_MAX) ++it->refcount;
    HOST_LOG(LOG_INFO, L"find it in cache lib, refcount: %u, time:%I64d\r\n", it->refcount,
             it->time);
    lastHit_ = *it;
    return 1;
}

int UTCacheLib::AddLibUrl(const UrlQuery& query, uint8_t categoryId) {
    uint8_t action = 0;
    {
        LocalMutex& ruleLock = context->GetCategoryRuleLock();
        AutoLocker ruleGuard(&ruleLock);
        if (const CategoryRule* rule = context->FindCategoryRule(categoryId)) {
            action = static_cast<uint8_t>(rule->action);
        } else {
            const AllOtherRule& allOther = context->GetAllOtherRule();
            if (allOther.hasRule) action = allOther.action;
        }
    }
    const UrlCacheEntry entry = NewEntry(query, categoryId, action, 1);
    AutoLocker guard(&lock_);
    InsertEntry(entry);
    return 1;
}

int UTCacheLib::AddUnknownUrl(const UrlQuery& query) {
    const UrlCacheEntry entry = NewEntry(query, 0, 0, 0);
    AutoLocker guard(&lock_);
    InsertEntry(entry);
    return 1;
}

void UTCacheLib::EvictForInsert() {
    std::sort(table_.begin(), table_.end(),
              [](const UrlCacheEntry& a, const UrlCacheEntry& b) { return a.time < b.time; });
    const int64_t now = NowSeconds();
    size_t older = 0;
    for (int64_t limit = 21600; limit > 0; limit = NextAgeLimit(limit)) {
        const int64_t cutoff = now - limit;
        auto end =
            std::lower_bound(table_.begin(), table_.end(), cutoff,
                             [](const UrlCacheEntry& entry, int64_t t) { return entry.time < t; });
        older = static_cast<size_t>(end - table_.begin());
        if (older != 0) break;
    }
    size_t removed = 0;
    if (older == 0) {
        HOST_LOG(LOG_INFO, L"all data is long time.\r\n");
        removed = std::min(table_.size(), MAX_EVICTED);
    } else {
        std::sort(
            table_.begin(), table_.begin() + static_cast<ptrdiff_t>(older),
            [](const UrlCacheEntry& a, const UrlCacheEntry& b) { return a.refcount < b.refcount; });
        HOST_LOG(LOG_INFO, L"take some data out.\r\n");
        removed = std::min(older, MAX_EVICTED);
    }
    table_.erase(table_.begin(), table_.begin() + static_cast<ptrdiff_t>(removed));
}

void UTCacheLib::InsertEntry(const UrlCacheEntry& entry) {
    if (table_.size() >= MAX_ENTRIES) {
        EvictForInsert();
        table_.push_back(entry);
        SortByKey();
    } else {
        // Inserting at the lower bound leaves the table as a full re-sort would.
        table_.insert(std::lower_bound(table_.begin(), table_.end(), entry, KeyLess), entry);
    }
    // The URL is thread-ANSI text; the wide format's %s needs it widened.
    const std::wstring url = FromThreadAnsi(entry.url, strnlen(entry.url, URL_TEXT_MAX + 1));
    HOST_LOG(LOG_INFO, L"新增url:%s, crc:%08X, len:%u, refcount:%08X, time:%I64d, action:%02X.\r\n",
             url.c_str(), entry.crc, static_cast<unsigned>(entry.len), entry.refcount, entry.time,
             static_cast<unsigned>(entry.action));
}

void UTCacheLib::SortByKey() { std::sort(table_.begin(), table_.end(), KeyLess); }

void UTCacheLib::RefreshActions() {
    AutoLocker guard(&lock_);
    AutoLocker ruleGuard(&context->GetCategoryRuleLock());
    const AllOtherRule& allOther = context->GetAllOtherRule();
    for (UrlCacheEntry& entry : table_) {
        if (const CategoryRule* rule = context->FindCategoryRule(entry.id)) {
            entry.ruleFlag = 1;
            entry.action = static_cast<uint8_t>(rule->action);
        } else if (allOther.hasRule) {
            entry.ruleFlag = 1;
            entry.action = allOther.action;
        } else {
            entry.ruleFlag = 0;  // the action stays as it was
        }
    }
}

int UTCacheLib::OnPolicyUpdate() {
    {
        AutoLocker guard(&lock_);
        // A cache without its file yet (a fresh installation, or before the
        // first save) is tried again at the next policy; its entries still
        // take the new policy's actions below, or the driver would go on
        // applying the old ones.
        if (!loaded_ && LoadCacheFile()) {
            const DWORD start = GetTickCount();
            SortByKey();
            const DWORD elapsed = GetTickCount() - start;
            HOST_LOG(LOG_INFO, L"排序用时:%u毫秒\r\n", static_cast<unsigned>(elapsed));
            loaded_ = 1;
        }
    }
    if (ruleDriven_) RefreshActions();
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
            table_.clear();
        }
        HOST_LOG(LOG_INFO, L"lib updated, %u unknown urls will be looked up again.\r\n",
                 static_cast<unsigned>(forgotten));
        return 1;
    }
    return CacheLib::OnLibUpdate();
}

void UTCacheLib::SendToDriver() {
    std::vector<UrlRecord> records;
    {
        AutoLocker guard(&lock_);
        records.reserve(table_.size());
        for (const UrlCacheEntry& entry : table_)
            if (!ruleDriven_ || entry.ruleFlag == 1) records.push_back(entry.Record());
    }
    HOST_LOG(LOG_INFO, L"send driver msg:%u.\r\n", messageCode);
    UrlLibContext::SendDriverMessage(messageCode, records.data(),
                                     static_cast<uint32_t>(records.size() * sizeof(UrlRecord)));
}

int UTCacheLib::LoadCacheFile() {
    std::wstring path;
    if (IsFile(filePath))
        path = filePath;
    else if (IsFile(bufFilePath))
        path = bufFilePath;
    else
        return 0;

    std::string text;
    {
        ReadOnlyMapping file(path);
        if (!file.opened()) {
            HOST_LOG(LOG_INFO, L"%s\r\n", L"file is null.\r\n");
            return 0;
        }
        try {
            text.assign(file.data(), file.size());
        } catch (const std::bad_alloc&) {
            HOST_LOG(LOG_INFO, L"%s\r\n", L"new failed.\r\n");
            return 0;
        }
    }
    // Each line is ended in place; a NUL inside a line ends only that line.
    ForEachLine(text.data(), text.size(), [this, &text](const char* line, size_t length) {
        text[static_cast<size_t>(line - text.data()) + length] = '\0';
        ParseLine(line);
    });
    return 1;
}

int UTCacheLib::ParseLine(const char* line) {
    UrlCacheEntry entry{};
    unsigned crc = 0, len = 0, refcount = 0, action = 0, id = 0;
    long long time = 0;
    int consumed = -1;
    // GCC checks sscanf formats the GNU way; the CRT's sscanf reads %I64d into a
    // 64-bit integer, as the cache file's writer formats it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    const int fields = sscanf(line, "%X %u %X %I64d %X %u%n", &crc, &len, &refcount, &time, &action,
                              &id, &consumed);
#pragma GCC diagnostic pop
    entry.crc = crc;
    entry.len = static_cast<uint8_t>(len);  // the key keeps the low 8 bits
    entry.refcount = refcount;
    entry.time = time;
    entry.action = static_cast<uint8_t>(action);
    entry.id = static_cast<uint8_t>(id);
    if (fields == 6 && consumed >= 0) {
        // The URL token is taken whole or not at all: one over 99 bytes stays empty.
        const char* p = line + consumed;
        while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
        const char* end = p;
        while (*end && !(*end == ' ' || (*end >= '\t' && *end <= '\r'))) ++end;
        const size_t n = static_cast<size_t>(end - p);
        if (n <= URL_TEXT_MAX) {
            std::copy(p, end, entry.url);
            entry.url[n] = '\0';
        }
    }
    table_.push_back(entry);
    return 1;
}

int UTCacheLib::SaveCache() {
    AutoLocker saveGuard(&saveLock_);
    std::vector<UrlCacheEntry> copy;
    {
        AutoLocker guard(&lock_);
        copy = table_;
    }

    int result = 0;
    DWORD start = 0;
    {
        UniqueHandle buffer(CreateFileW(bufFilePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!buffer.valid()) {
            HOST_LOG(LOG_ERROR, L"fopen failed, error code:%u\r\n",
                     static_cast<unsigned>(GetLastError()));
            return 0;
        }
        start = GetTickCount();
        std::string pending;
        auto flush = [&buffer, &pending]() {
            DWORD written = 0;
            if (!pending.empty())
                WriteFile(buffer.get(), pending.data(), static_cast<DWORD>(pending.size()),
                          &written, nullptr);
            pending.clear();
        };
        size_t lines = 0;
        for (const UrlCacheEntry& entry : copy) {
            if (lines != 0 && lines % LINES_PER_PAUSE == 0) {
                flush();
                Sleep(SAVE_PAUSE_MS);
            }
            char row[256];
            const int n =
                _snprintf(row, sizeof row, "%08X %02u %08X %I64d %02X %02u %s\r\n", entry.crc,
                          static_cast<unsigned>(entry.len), entry.refcount,
                          static_cast<long long>(entry.time), static_cast<unsigned>(entry.action),
                          static_cast<unsigned>(entry.id), entry.url);
            if (n > 0) pending.append(row, static_cast<size_t>(n));
            ++lines;
        }
        flush();
    }

    if (GetFileAttributesW(filePath.c_str()) != INVALID_FILE_ATTRIBUTES &&
        !DeleteFileW(filePath.c_str())) {
        HOST_LOG_WIN32_FAILURE(L"DeleteFile");
    } else if (!MoveFileW(bufFilePath.c_str(), filePath.c_str())) {
        HOST_LOG_WIN32_FAILURE(L"MoveFile");
    } else {
        result = 1;
    }
    HOST_LOG(LOG_INFO, L"写文件用时:%u毫秒\r\n", static_cast<unsigned>(GetTickCount() - start));
    return result;
}

int UTCacheLib::ReadDelList(std::vector<UrlKey>& keys) {
    keys.clear();
    std::wstring path;
    UrlLibContext::GetInstallDir(path);
    path += std::wstring(LIB_CONFIG_DIR) + LIB_DEL_LIST_NAME;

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
    for (const UrlKey& key : keys) {
        auto range = std::equal_range(table_.begin(), table_.end(), key, EntryKeyOrder());
        table_.erase(range.first, range.second);
    }
    // Only a rule-driven cache carries rule flags.
    if (ruleDriven_) RefreshActions();
    return 1;
}
