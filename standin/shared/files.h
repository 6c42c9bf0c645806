// Files as the stand-ins and the tools find and read them: named by the
// environment, and read whole into memory up to a size the caller names.
//
//   std::string bytes;
//   if (!standin::ReadWholeFile(path, &bytes, kMaxPolicyBytes)) ...
#pragma once

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string>

namespace standin {

// For files whose size nothing limits but memory.
constexpr uint64_t kAnyFileSize = UINT64_MAX;

inline bool FileExists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The value of an environment variable naming a file; empty when unset or
// longer than a path can be.
inline std::wstring EnvironmentPath(const wchar_t* name) {
    wchar_t buffer[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(name, buffer, MAX_PATH);
    return (n > 0 && n < MAX_PATH) ? std::wstring(buffer, n) : std::wstring();
}

// A file opened for reading, closed when it goes. Others may go on reading and
// writing it meanwhile.
class FileReader {
public:
    explicit FileReader(const std::wstring& path)
        : handle_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~FileReader() {
        if (IsOpen()) CloseHandle(handle_);
    }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // False (and GetLastError() says why) when the file could not be opened.
    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }

    // The whole file into *bytes, a std::string or a vector of bytes; false,
    // and *bytes empty, when it is larger than maxBytes or cannot be read.
    template <typename Bytes>
    bool ReadAll(Bytes* bytes, uint64_t maxBytes) const {
        static_assert(sizeof(typename Bytes::value_type) == 1, "a container of bytes");
        bytes->clear();
        LARGE_INTEGER size;
        if (!IsOpen() || !GetFileSizeEx(handle_, &size) ||
            static_cast<uint64_t>(size.QuadPart) > maxBytes)
            return false;
        bytes->resize(static_cast<size_t>(size.QuadPart));
        for (size_t done = 0; done < bytes->size();) {
            // One ReadFile takes at most a DWORD's worth.
            const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes->size() - done, 1u << 30));
            DWORD read = 0;
            if (!ReadFile(handle_, &(*bytes)[done], want, &read, nullptr) || read == 0) {
                bytes->clear();  // shrunk under us, or a read error
                return false;
            }
            done += read;
        }
        return true;
    }

private:
    const HANDLE handle_;
};

template <typename Bytes>
bool ReadWholeFile(const std::wstring& path, Bytes* bytes, uint64_t maxBytes) {
    return FileReader(path).ReadAll(bytes, maxBytes);
}

}  // namespace standin
