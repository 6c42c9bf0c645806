// Owners of Windows objects, so that every early return releases them.
//
//   UniqueHandle file(CreateFileW(...));      // closed when `file` goes
//   UniqueHandle mapping(CreateReadOnlyMapping(file.get()));
//   MappedView view(mapping.get(), offset, bytes);
#pragma once

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

// One handle. CreateFile reports failure as INVALID_HANDLE_VALUE and most other
// calls as null: both mean "none" here.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    // Takes over `handle`, closing the one held before.
    void Reset(HANDLE handle = nullptr) {
        if (valid()) CloseHandle(handle_);
        handle_ = handle;
    }
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }

private:
    HANDLE handle_ = nullptr;
};

// A read-only mapping of the whole open file, or null. A file handle that is
// not valid fails with ERROR_INVALID_HANDLE instead of being passed on, as it
// would ask for a page-file mapping.
inline HANDLE CreateReadOnlyMapping(HANDLE file) {
    if (file == INVALID_HANDLE_VALUE || file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
}

// A read-only view of `bytes` bytes from `offset` (0 bytes: to the end).
// Windows maps only from multiples of the allocation granularity, so the view
// starts that much lower and data() points at `offset`.
class MappedView {
public:
    MappedView(HANDLE mapping, uint32_t offset = 0, size_t bytes = 0) {
        if (!mapping) return;
        const uint32_t lead = offset % AllocationGranularity();
        base_ = MapViewOfFile(mapping, FILE_MAP_READ, 0, offset - lead, bytes ? lead + bytes : 0);
        if (base_) data_ = static_cast<const char*>(base_) + lead;
    }
    ~MappedView() {
        if (base_) UnmapViewOfFile(base_);
    }
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;

    const char* data() const { return data_; }

private:
    static uint32_t AllocationGranularity() {
        static const uint32_t granularity = [] {
            SYSTEM_INFO info;
            GetSystemInfo(&info);
            return info.dwAllocationGranularity ? info.dwAllocationGranularity : 0x10000u;
        }();
        return granularity;
    }

    void* base_ = nullptr;
    const char* data_ = nullptr;
};
