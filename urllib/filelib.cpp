#include "urllib/filelib.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "base/hostlog.h"
#include "urllib/cachelib.h"
#include "urllib/libfiles.h"
#include "urllib/libhost.h"
#include "urllib/ruleset.h"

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

// ---- WholeFileView -------------------------------------------------------------

bool WholeFileView::Map(HANDLE file) {
    Release();
    LARGE_INTEGER size{};
    // A view over 32-bit sizes is not asked for: searches read at most the
    // first 0xFFFFFFF0 bytes of such a file, one window at a time.
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0 || size.QuadPart > 0xFFFFFFF0ll)
        return false;
    mapping_.Reset(CreateReadOnlyMapping(file));
    if (!mapping_.valid()) return false;
    view_.emplace(mapping_.get());
    if (!view_->data()) Release();
    return view_.has_value();
}

void WholeFileView::Release() {
    view_.reset();  // the view goes before its mapping
    mapping_.Reset();
}

// ---- Installing a patch's file ------------------------------------------------

namespace {

constexpr DWORD COPY_CHUNK_BYTES = 1u << 20;

// Copies `source` to a new `target`, every write checked and the data flushed
// to the disk before it returns; false with the failing call logged.
bool CopyFlushed(const std::wstring& source, const std::wstring& target) {
    UniqueHandle in(CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in.valid()) {
        HOST_LOG_WIN32_FAILURE(L"CopyFile");
        return false;
    }
    UniqueHandle out(CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid()) {
        HOST_LOG_WIN32_FAILURE(L"CopyFile");
        return false;
    }
    std::vector<char> chunk;
    try {
        chunk.resize(COPY_CHUNK_BYTES);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        HOST_LOG_WIN32_FAILURE(L"CopyFile");
        return false;
    }
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(in.get(), chunk.data(), COPY_CHUNK_BYTES, &read, nullptr)) {
            HOST_LOG_WIN32_FAILURE(L"ReadFile");
            return false;
        }
        if (read == 0) break;
        DWORD written = 0;
        if (!WriteFile(out.get(), chunk.data(), read, &written, nullptr) || written != read) {
            if (written != read && GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_DISK_FULL);
            HOST_LOG_WIN32_FAILURE(L"WriteFile");
            return false;
        }
    }
    if (!FlushFileBuffers(out.get())) {
        HOST_LOG_WIN32_FAILURE(L"FlushFileBuffers");
        return false;
    }
    return true;
}

}  // namespace

// A kill at any moment leaves `destination` as it was or as the patch has it:
// the copy is made whole under a name of its own first, then swapped in by one
// replacing move. A copy cut short stays under that name, which the next
// install writes afresh; the patch directory keeps the source until the whole
// install is done.
bool InstallPatchFile(const std::wstring& source, const std::wstring& destination) {
    const std::wstring partial = destination + PATCH_COPY_SUFFIX;
    if (!CopyFlushed(source, partial)) {
        DeleteFileW(partial.c_str());
        return false;
    }
    if (!MoveFileExW(partial.c_str(), destination.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        HOST_LOG_WIN32_FAILURE(L"MoveFileEx");
        DeleteFileW(partial.c_str());
        return false;
    }
    return true;
}

// ---- FileLib ----------------------------------------------------------------

int FileLib::UpdateLib() {
    if (!CopyPatchFiles()) return 0;
    return OpenLibFile();
}

// ---- UTFileLib ----------------------------------------------------------------

UTFileLib::UTFileLib(CacheLib* cache) : cache_(cache) {}

void UTFileLib::SetLoadWindow(uint32_t bytes) {
    AutoLocker guard(&lock_);
    loadWindow_ = bytes;
}

void UTFileLib::SetWholeViewLimit(uint32_t bytes) {
    AutoLocker guard(&lock_);
    wholeViewLimit_ = bytes;
}

uint32_t UTFileLib::IsLoaded() {
    AutoLocker guard(&lock_);
    return loaded_;
}

int UTFileLib::OpenLibFile() {
    const std::wstring path = HostInstallPath() + LIB_CONFIG_DIR + LIB_FILE_NAME;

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
    CloseLibFile();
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
    passes_ = LoadPasses();
    // No view (an empty file, no address space) is no failure of the open: each
    // search then maps the file itself and logs what fails there.
    if (fileSize_ <= wholeViewLimit_) view_.Map(handle);
    windowsOrdered_ = CheckWindowsOrdered();
    loaded_ = 1;
    return 1;
}

void UTFileLib::CloseLibFile() {
    lock_.AssertHeld();
    view_.Release();
    file_.Reset();
    passes_.clear();
}

std::optional<UrlRecord> UTFileLib::FindUrl(const UrlQuery& query) {
    AutoLocker guard(&lock_);
    if (!loaded_ && !OpenLibFile()) return std::nullopt;

    char key[LIB_RECORD_SIZE];
    librecord::MakeSearchKey(query.crc, query.len, key);
    char record[LIB_RECORD_SIZE] = {};
    if (!SearchLibFile(key, record)) return std::nullopt;
    return UrlRecord{query.len, librecord::CategoryId(record), 0, 0, query.crc};
}

std::vector<UTFileLib::LoadPass> UTFileLib::LoadPasses() const {
    lock_.AssertHeld();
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
    UniqueHandle mapping;
    if (!view_.data()) {
        mapping.Reset(CreateReadOnlyMapping(file_.get()));
        if (!mapping.valid()) {
            HOST_LOG_WIN32_FAILURE(L"CreateFileMapping");
            return 0;
        }
    }
    if (windowsOrdered_ && passes_.size() > 1) {
        const int found = SearchOrderedPasses(mapping.get(), key, record);
        if (found >= 0) return found;
    }
    // Every pass in file order: the file's windows are out of order, or one of
    // their boundary records could not be read.
    for (size_t i = 0; i < passes_.size(); ++i) {
        const int found = SearchPass(mapping.get(), i, key, record);
        if (found != 0) return found > 0 ? 1 : 0;
    }
    return 0;
}

int UTFileLib::SearchOrderedPasses(HANDLE mapping, const char key[LIB_RECORD_SIZE],
                                   char record[LIB_RECORD_SIZE]) {
    // The first pass whose last record does not come before the key: every
    // earlier pass ends below it, so none of them can hold it.
    char boundary[LIB_RECORD_SIZE];
    size_t first = 0;
    size_t count = passes_.size();
    while (count > 0) {
        const size_t half = count / 2;
        const LoadPass& pass = passes_[first + half];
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
    for (size_t i = first; i < passes_.size(); ++i) {
        if (!ReadRecordAt(passes_[i].offset, boundary)) return -1;
        if (CompareRecords(key, boundary) < 0) return 0;
        const int found = SearchPass(mapping, i, key, record);
        if (found != 0) return found > 0 ? 1 : 0;
    }
    return 0;
}

int UTFileLib::SearchPass(HANDLE mapping, size_t index, const char key[LIB_RECORD_SIZE],
                          char record[LIB_RECORD_SIZE]) {
    const LoadPass& pass = passes_[index];
    // A view of its own only when the whole file is not mapped.
    MappedView own(view_.data() ? nullptr : mapping, pass.offset, pass.bytes);
    const char* records = view_.data() ? view_.data() + pass.offset : own.data();
    if (!records) {
        HOST_LOG_WIN32_FAILURE(L"MapViewOfFile");
        return -1;
    }
    const size_t at = LowerBound(records, pass.records, key);
    if (at == pass.records) return 0;
    const char* candidate = records + at * LIB_RECORD_SIZE;
    if (CompareRecords(key, candidate) != 0) return 0;
    memcpy(record, candidate, LIB_RECORD_SIZE);
    // The pass as a search of every window in file order counts it.
    const uint32_t passNumber = pass.offset / (loadWindow_ ? loadWindow_ : 1) + 1;
    HOST_LOG(LOG_INFO, L"在第%u次load文件时找到.\r\n", passNumber);
    return 1;
}

bool UTFileLib::ReadRecordAt(uint32_t offset, char record[LIB_RECORD_SIZE]) {
    if (view_.data()) {
        // Every offset asked for lies inside a pass, so inside the file.
        memcpy(record, view_.data() + offset, LIB_RECORD_SIZE);
        return true;
    }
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
    lock_.AssertHeld();
    if (passes_.size() < 2) return true;
    char previousLast[LIB_RECORD_SIZE];
    for (size_t i = 0; i < passes_.size(); ++i) {
        char first[LIB_RECORD_SIZE];
        char last[LIB_RECORD_SIZE];
        if (!ReadRecordAt(passes_[i].offset, first) ||
            !ReadRecordAt(passes_[i].offset + (passes_[i].records - 1) * LIB_RECORD_SIZE, last))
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

int UTFileLib::ShouldCache(const UrlRecord& hit, const RuleSet& rules) {
    // Under an all-other rule every category is governed; only otherwise is the
    // hit's category worth a line.
    if (!rules.allOther().hasRule)
        HOST_LOG(LOG_INFO, L"在文件中, id:%u\r\n", static_cast<unsigned>(hit.id));
    return rules.Govern(hit.id).governed ? 1 : 0;
}

int UTFileLib::AddToCache(const UrlQuery& query, const UrlRecord& hit) {
    if (!cache_) return 0;
    return cache_->AddLibUrl(query, hit.id);
}

int UTFileLib::CopyPatchFiles() {
    AutoLocker guard(&lock_);
    // Windows replaces no file that is open or mapped.
    CloseLibFile();

    // Asked as the open asks, so that the files are put where they are opened.
    const std::wstring dir = HostInstallPath();
    for (const wchar_t* name : LIB_PATCH_FILES) {
        const std::wstring source = dir + LIB_PATCH_PARENT_DIR + LIB_PATCH_DIR_NAME + L"\\" + name;
        const std::wstring destination = dir + LIB_CONFIG_DIR + name;
        if (GetFileAttributesW(source.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
        if (!InstallPatchFile(source, destination)) return 0;
    }
    return 1;
}
