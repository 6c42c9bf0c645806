#include "urllib/filelib.h"

#include <assert.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "base/hostlog.h"
#include "urllib/libfiles.h"
#include "urllib/libhost.h"

static const char kSourceName[] = "filelib";

namespace {

using librecord::CompareRecords;
using librecord::ReadHexField;

// <0, 0, >0 as `record` comes before, equals or comes after the key (a
// UTFileLib::SearchKey): what CompareRecords gives for the record and the
// key's search key text.
template <typename Key>
int CompareToKey(const char* record, const Key& key) {
    const uint32_t crc = ReadHexField(record + LIB_CRC_OFFSET, LIB_CRC_WIDTH);
    if (crc != key.crc) return crc < key.crc ? -1 : 1;
    const uint32_t len = ReadHexField(record + LIB_LEN_OFFSET, LIB_LEN_WIDTH);
    if (len != key.len) return len < key.len ? -1 : 1;
    return 0;
}

// The first of `count` records not before the key, or `count`.
template <typename Key>
size_t LowerBound(const char* records, size_t count, const Key& key) {
    size_t first = 0;
    while (count > 0) {
        const size_t half = count / 2;
        if (CompareToKey(records + (first + half) * LIB_RECORD_SIZE, key) < 0) {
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

// ---- StagedPatch ----------------------------------------------------------------

namespace {

// The second name a replaced file keeps until the install is done.
constexpr wchar_t kKeptSuffix[] = L"_old";

bool FileSize(const std::wstring& path, LARGE_INTEGER& size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    size.LowPart = data.nFileSizeLow;
    size.HighPart = static_cast<LONG>(data.nFileSizeHigh);
    return true;
}

}  // namespace

StagedPatch::~StagedPatch() {
    for (const std::wstring& name : staged_)
        DeleteFileW((configDir_ + name + PATCH_COPY_SUFFIX).c_str());
    for (const std::wstring& name : keptAside_) DeleteFileW((configDir_ + name + kKeptSuffix).c_str());
}

bool StagedPatch::Stage(const std::wstring& patchDir, const std::wstring& configDir) {
    configDir_ = configDir;
    for (const wchar_t* name : LIB_PATCH_FILES) {
        const std::wstring source = patchDir + name;
        if (GetFileAttributesW(source.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
        const std::wstring copy = configDir + name + PATCH_COPY_SUFFIX;
        staged_.push_back(name);
        if (!CopyFlushed(source, copy)) return false;
        // The copy is checked whole before anything in force is touched.
        LARGE_INTEGER sourceSize{}, copySize{};
        if (!FileSize(source, sourceSize) || !FileSize(copy, copySize) ||
            sourceSize.QuadPart != copySize.QuadPart) {
            if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_FILE_CORRUPT);
            HOST_LOG_WIN32_FAILURE(L"CopyFile");
            return false;
        }
    }
    // A second name for each file to be replaced, so that the replacing move
    // only takes a name from the old file, and its space is given back
    // afterwards, when this goes, rather than during the move. Without one
    // (a file system without links) the move frees it itself.
    for (const std::wstring& name : staged_) {
        const std::wstring kept = configDir + name + kKeptSuffix;
        DeleteFileW(kept.c_str());  // left by a stop before
        if (CreateHardLinkW(kept.c_str(), (configDir + name).c_str(), nullptr))
            keptAside_.push_back(name);
    }
    return true;
}

bool StagedPatch::Has(const wchar_t* name) const {
    for (const std::wstring& staged : staged_)
        if (staged == name) return true;
    return false;
}

bool StagedPatch::MoveIn(const wchar_t* name) {
    for (size_t i = 0; i < staged_.size(); ++i) {
        if (staged_[i] != name) continue;
        const std::wstring copy = configDir_ + name + PATCH_COPY_SUFFIX;
        if (!MoveFileExW(copy.c_str(), (configDir_ + name).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            HOST_LOG_WIN32_FAILURE(L"MoveFileEx");
            return false;
        }
        staged_.erase(staged_.begin() + static_cast<ptrdiff_t>(i));
        return true;
    }
    return true;
}

// ---- UTFileLib ----------------------------------------------------------------

UTFileLib::UTFileLib(const std::wstring& path, const LibFileLayout& layout) : layout_(layout) {
    OpenFile(path);
}

std::shared_ptr<const UTFileLib> UTFileLib::Open(const std::wstring& path,
                                                 const LibFileLayout& layout) {
    std::shared_ptr<const UTFileLib> lib;
    try {
        lib = std::make_shared<const UTFileLib>(path, layout);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        HOST_LOG_WIN32_FAILURE(L"new");
        return nullptr;
    }
    return lib->opened() ? lib : nullptr;
}

bool UTFileLib::OpenFile(const std::wstring& path) {
    view_.Release();
    file_.Reset();
    passes_.clear();
    path_ = path;
    HANDLE handle = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        HOST_LOG_WIN32_FAILURE(L"CreateFile");
        return false;
    }
    file_.Reset(handle);

    LARGE_INTEGER size{};
    GetFileSizeEx(handle, &size);
    // Sizes are 32-bit; a file of 4 GiB or more is searched over its first
    // 0xFFFFFFF0 bytes rather than over a wrapped-around size.
    fileSize_ = size.QuadPart > 0xFFFFFFF0ll ? 0xFFFFFFF0u : static_cast<uint32_t>(size.QuadPart);
    // A window of 0 (never set) means one view of the whole file.
    const uint32_t window = layout_.loadWindow;
    loadCount_ = window ? fileSize_ / window + 1 : 1;
    HOST_LOG(LOG_INFO, L"file: %s, size: %u, 计算分%u次load.\r\n", path_.c_str(), fileSize_,
             loadCount_);
    passes_ = LoadPasses();
    // No view (an empty file, no address space) is no failure of the open: each
    // search then maps the file itself and logs what fails there.
    if (fileSize_ <= layout_.wholeViewLimit) view_.Map(handle);
    windowsOrdered_ = CheckWindowsOrdered();
    return true;
}

UTFileLib::SearchKey UTFileLib::SearchKeyOf(const UrlKey& key) {
    // "%08X" reads back as the CRC itself. "%02u" writes two digits, or three
    // from 100 on, of which the field's width keeps the first two; those two
    // decimal digits are then read as hexadecimal.
    const uint32_t digits = key.len < 100 ? key.len : key.len / 10u;
    const SearchKey fields{key.crc, digits / 10 * 16 + digits % 10};
#ifndef NDEBUG
    char text[LIB_RECORD_SIZE];
    librecord::MakeSearchKey(key.crc, key.len, text);
    assert(fields.crc == ReadHexField(text + LIB_CRC_OFFSET, LIB_CRC_WIDTH));
    assert(fields.len == ReadHexField(text + LIB_LEN_OFFSET, LIB_LEN_WIDTH));
#endif
    return fields;
}

std::optional<UrlRecord> UTFileLib::FindUrl(const UrlQuery& query) const {
    return FindKey(query.Key());
}

std::optional<UrlRecord> UTFileLib::FindKey(const UrlKey& key) const {
    if (!opened()) return std::nullopt;
    char record[LIB_RECORD_SIZE] = {};
    if (!SearchLibFile(SearchKeyOf(key), record)) return std::nullopt;
    return UrlRecord{key.len, librecord::CategoryId(record), 0, 0, key.crc};
}

std::vector<UTFileLib::LoadPass> UTFileLib::LoadPasses() const {
    const uint32_t window = layout_.loadWindow;
    std::vector<LoadPass> passes;
    for (uint32_t i = 0; i < loadCount_; ++i) {
        const uint64_t offset = static_cast<uint64_t>(i) * window;
        if (offset >= fileSize_) break;  // the size is a multiple of the window
        const uint32_t remaining = fileSize_ - static_cast<uint32_t>(offset);
        const uint32_t bytes = window && window < remaining ? window : remaining;
        const uint32_t records = bytes / LIB_RECORD_SIZE;
        if (records) passes.push_back(LoadPass{static_cast<uint32_t>(offset), bytes, records});
    }
    return passes;
}

int UTFileLib::SearchLibFile(const SearchKey& key, char record[LIB_RECORD_SIZE]) const {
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

int UTFileLib::SearchOrderedPasses(HANDLE mapping, const SearchKey& key,
                                   char record[LIB_RECORD_SIZE]) const {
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
        if (CompareToKey(boundary, key) < 0) {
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
        if (CompareToKey(boundary, key) > 0) return 0;
        const int found = SearchPass(mapping, i, key, record);
        if (found != 0) return found > 0 ? 1 : 0;
    }
    return 0;
}

int UTFileLib::SearchPass(HANDLE mapping, size_t index, const SearchKey& key,
                          char record[LIB_RECORD_SIZE]) const {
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
    if (CompareToKey(candidate, key) != 0) return 0;
    memcpy(record, candidate, LIB_RECORD_SIZE);
    // The pass as a search of every window in file order counts it.
    const uint32_t window = layout_.loadWindow;
    const uint32_t passNumber = pass.offset / (window ? window : 1) + 1;
    HOST_LOG(LOG_INFO, L"在第%u次load文件时找到.\r\n", passNumber);
    return 1;
}

bool UTFileLib::ReadRecordAt(uint32_t offset, char record[LIB_RECORD_SIZE]) const {
    if (view_.data()) {
        // Every offset asked for lies inside a pass, so inside the file.
        memcpy(record, view_.data() + offset, LIB_RECORD_SIZE);
        return true;
    }
    // A read at an offset of its own: searches on several threads share the
    // handle, so its file position is nobody's.
    OVERLAPPED at{};
    at.Offset = offset;
    DWORD read = 0;
    if (!ReadFile(file_.get(), record, LIB_RECORD_SIZE, &read, &at)) {
        HOST_LOG_WIN32_FAILURE(L"ReadFile");
        return false;
    }
    return read == LIB_RECORD_SIZE;
}

bool UTFileLib::CheckWindowsOrdered() const {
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
