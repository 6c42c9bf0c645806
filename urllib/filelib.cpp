#include "urllib/filelib.h"

#include <stdio.h>
#include <string.h>

#include "base/hostlog.h"
#include "urllib/cachelib.h"
#include "urllib/libfiles.h"
#include "urllib/urllibcontext.h"

static const char kSourceName[] = "filelib";

namespace {


using librecord::CompareRecords;

// The first of `count` records not before the key, or `count`.
size_t LowerBound(const char* records, size_t count, const char* key) {
    size_t first = 0;
    while (count > 0) {
        const size_t half = count / 2;
        if (CompareRecords(records + (first + half) * LIB_RECORD_SIZE, key) < 0) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return first;
}

}  // namespace

// ---- FileLib ----------------------------------------------------------------

int FileLib::UpdateLib() {
    if (!CopyPatchFiles()) return 0;
    return OpenLibFile();
}

// ---- UTFileLib ----------------------------------------------------------------

UTFileLib::UTFileLib(CacheLib* cache, UrlLibContext* context)
    : cache_(cache), context_(context), hitSlot_(TlsAlloc()) {}

UTFileLib::~UTFileLib() {
    if (hitSlot_ != TLS_OUT_OF_INDEXES) TlsFree(hitSlot_);
}

void UTFileLib::SetLoadWindow(uint32_t bytes) {
    AutoLocker guard(&lock_);
    loadWindow_ = bytes;
}

uint32_t UTFileLib::IsLoaded() {
    AutoLocker guard(&lock_);
    return loaded_;
}

int UTFileLib::OpenLibFile() {
    wchar_t* installPath = nullptr;
    GetInstallPath(&installPath);
    std::wstring path = installPath ? installPath : L"";
    FreePathString(&installPath);
    path += std::wstring(LIB_CONFIG_DIR) + LIB_FILE_NAME;

    AutoLocker guard(&lock_);
    path_ = path;
    HANDLE handle = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        HOST_LOG_WIN32_FAILURE(L"CreateFile");
        loaded_ = 0;
        return 0;
    }
    // Two threads may both find the file not loaded and open it (a lookup's
    // retry and an update's reopen): the newer handle replaces the older,
    // which would otherwise stay open and block every later patch copy.
    file_.Reset(handle);

    LARGE_INTEGER size{};
    GetFileSizeEx(handle, &size);
    // Sizes are 32-bit; a file of 4 GiB or more is searched over its first
    // 0xFFFFFFF0 bytes rather than over a wrapped-around size.
    fileSize_ = size.QuadPart > 0xFFFFFFF0ll ? 0xFFFFFFF0u : static_cast<uint32_t>(size.QuadPart);
    // A window of 0 (never set) means one view of the whole file.
    loadCount_ = loadWindow_ ? fileSize_ / loadWindow_ + 1 : 1;
    HOST_LOG(LOG_INFO, L"file: %s, size: %u, 计算分%u次load.\r\n", path_.c_str(), fileSize_,
             loadCount_);
    windowsOrdered_ = CheckWindowsOrdered();
    loaded_ = 1;
    return 1;
}

int UTFileLib::FindUrl(UrlQuery query) {
    AutoLocker guard(&lock_);
    if (!loaded_ && !OpenLibFile()) return 0;

    char key[LIB_RECORD_SIZE];
    librecord::MakeSearchKey(query.crc, query.len, key);
    char record[LIB_RECORD_SIZE] = {};
    if (!SearchLibFile(key, record)) return 0;

    SetLastHit(UrlRecord{query.len, librecord::CategoryId(record), 0, 0, query.crc});
    return 1;
}

std::vector<UTFileLib::LoadPass> UTFileLib::LoadPasses() const {
    std::vector<LoadPass> passes;
    for (uint32_t i = 0; i < loadCount_; ++i) {
        const uint64_t offset = static_cast<uint64_t>(i) * loadWindow_;
        if (offset >= fileSize_) break;  // the size is a multiple of the window
        const uint32_t remaining = fileSize_ - static_cast<uint32_t>(offset);
        const uint32_t bytes = loadWindow_ && loadWindow_ < remaining ? loadWindow_ : remaining;
        const uint32_t records = bytes / LIB_RECORD_SIZE;
        if (records) passes.push_back(LoadPass{static_cast<uint32_t>(offset), bytes, records});
    }
    return passes;
}

int UTFileLib::SearchLibFile(const char key[LIB_RECORD_SIZE], char record[LIB_RECORD_SIZE]) {
    AutoLocker guard(&lock_);
    UniqueHandle mapping(CreateReadOnlyMapping(file_.get()));
    if (!mapping.valid()) {
        HOST_LOG_WIN32_FAILURE(L"CreateFileMapping");
        return 0;
    }
    const std::vector<LoadPass> passes = LoadPasses();
    if (windowsOrdered_ && passes.size() > 1) {
        const int found = SearchOrderedPasses(mapping.get(), passes, key, record);
        if (found >= 0) return found;
    }
    // Every pass in file order: the file's windows are out of order, or one of
    // their boundary records could not be read.
    for (size_t i = 0; i < passes.size(); ++i) {
        const int found = SearchPass(mapping.get(), passes, i, key, record);
        if (found != 0) return found > 0 ? 1 : 0;
    }
    return 0;
}

int UTFileLib::SearchOrderedPasses(HANDLE mapping, const std::vector<LoadPass>& passes,
                                   const char key[LIB_RECORD_SIZE],
                                   char record[LIB_RECORD_SIZE]) {
    // The first pass whose last record does not come before the key: every
    // earlier pass ends below it, so none of them can hold it.
    char boundary[LIB_RECORD_SIZE];
    size_t first = 0;
    size_t count = passes.size();
    while (count > 0) {
        const size_t half = count / 2;
        const LoadPass& pass = passes[first + half];
        if (!ReadRecordAt(pass.offset + (pass.records - 1) * LIB_RECORD_SIZE, boundary))
            return -1;
        if (CompareRecords(boundary, key) < 0) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    // In a sorted file only that pass can hold the key, and a miss there is
    // final. The loop goes on only while a pass starts with the key itself,
    // which happens only when its predecessor is not sorted inside.
    for (size_t i = first; i < passes.size(); ++i) {
        if (!ReadRecordAt(passes[i].offset, boundary)) return -1;
        if (CompareRecords(key, boundary) < 0) return 0;
        const int found = SearchPass(mapping, passes, i, key, record);
        if (found != 0) return found > 0 ? 1 : 0;
    }
    return 0;
}

int UTFileLib::SearchPass(HANDLE mapping, const std::vector<LoadPass>& passes, size_t index,
                          const char key[LIB_RECORD_SIZE], char record[LIB_RECORD_SIZE]) {
    const LoadPass& pass = passes[index];
    MappedView view(mapping, pass.offset, pass.bytes);
    if (!view.data()) {
        HOST_LOG_WIN32_FAILURE(L"MapViewOfFile");
        return -1;
    }
    const size_t at = LowerBound(view.data(), pass.records, key);
    if (at == pass.records) return 0;
    const char* candidate = view.data() + at * LIB_RECORD_SIZE;
    if (CompareRecords(key, candidate) != 0) return 0;
    memcpy(record, candidate, LIB_RECORD_SIZE);
    // The pass as a search of every window in file order counts it.
    const uint32_t passNumber = pass.offset / (loadWindow_ ? loadWindow_ : 1) + 1;
    HOST_LOG(LOG_INFO, L"在第%u次load文件时找到.\r\n", passNumber);
    return 1;
}

bool UTFileLib::ReadRecordAt(uint32_t offset, char record[LIB_RECORD_SIZE]) {
    // Seek and read rather than a read at an OVERLAPPED offset, which costs a
    // round trip to the wineserver under Wine; the file position is used only
    // here, under lock_.
    LARGE_INTEGER at;
    at.QuadPart = offset;
    DWORD read = 0;
    if (!SetFilePointerEx(file_.get(), at, nullptr, FILE_BEGIN) ||
        !ReadFile(file_.get(), record, LIB_RECORD_SIZE, &read, nullptr)) {
        HOST_LOG_WIN32_FAILURE(L"ReadFile");
        return false;
    }
    return read == LIB_RECORD_SIZE;
}

bool UTFileLib::CheckWindowsOrdered() {
    const std::vector<LoadPass> passes = LoadPasses();
    if (passes.size() < 2) return true;
    char previousLast[LIB_RECORD_SIZE];
    for (size_t i = 0; i < passes.size(); ++i) {
        char first[LIB_RECORD_SIZE];
        char last[LIB_RECORD_SIZE];
        if (!ReadRecordAt(passes[i].offset, first) ||
            !ReadRecordAt(passes[i].offset + (passes[i].records - 1) * LIB_RECORD_SIZE, last))
            return false;
        const bool ordered =
            CompareRecords(first, last) <= 0 && (i == 0 || CompareRecords(previousLast, first) <= 0);
        if (!ordered) {
            HOST_LOG(LOG_ERROR, L"%s\r\n",
                     L"urltype.ws is not sorted: every load window will be searched");
            return false;
        }
        memcpy(previousLast, last, LIB_RECORD_SIZE);
    }
    return true;
}

UrlRecord UTFileLib::LastHit() {
    if (hitSlot_ == TLS_OUT_OF_INDEXES) {
        AutoLocker guard(&lock_);
        return sharedHit_;
    }
    const uintptr_t bits = reinterpret_cast<uintptr_t>(TlsGetValue(hitSlot_));
    UrlRecord hit;
    memcpy(&hit, &bits, sizeof(hit));
    return hit;
}

void UTFileLib::SetLastHit(const UrlRecord& hit) {
    static_assert(sizeof(UrlRecord) <= sizeof(void*), "a hit fits in a thread-local slot");
    if (hitSlot_ == TLS_OUT_OF_INDEXES) {
        AutoLocker guard(&lock_);
        sharedHit_ = hit;
        return;
    }
    uintptr_t bits = 0;
    memcpy(&bits, &hit, sizeof(hit));
    TlsSetValue(hitSlot_, reinterpret_cast<void*>(bits));
}

int UTFileLib::ShouldCache() {
    if (!context_) return 0;
    AutoLocker guard(&context_->GetCategoryRuleLock());
    if (context_->GetAllOtherRule().hasRule) return 1;
    const uint8_t id = LastHit().id;
    HOST_LOG(LOG_INFO, L"在文件中, id:%u\r\n", static_cast<unsigned>(id));
    return context_->FindCategoryRule(id) ? 1 : 0;
}

int UTFileLib::AddToCache(UrlQuery query) {
    if (!cache_) return 0;
    return cache_->AddLibUrl(query, LastHit().id);
}

int UTFileLib::CopyPatchFiles() {
    AutoLocker guard(&lock_);
    file_.Reset();  // the loaded flag stays as it is

    std::wstring dir;
    UrlLibContext::GetInstallDir(dir);
    for (const wchar_t* name : LIB_PATCH_FILES) {
        const std::wstring source = dir + LIB_PATCH_PARENT_DIR + LIB_PATCH_DIR_NAME + L"\\" + name;
        const std::wstring destination = dir + LIB_CONFIG_DIR + name;
        if (GetFileAttributesW(source.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
        if (!CopyFileW(source.c_str(), destination.c_str(), FALSE)) {
            HOST_LOG_WIN32_FAILURE(L"CopyFile");
            return 0;
        }
    }
    return 1;
}
