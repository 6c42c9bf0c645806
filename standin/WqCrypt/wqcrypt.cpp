// Stand-in of the host's crypto library: DecryptFile opens a patch sealed by
// wqpatch.exe (AES-256-GCM, format in patchformat.h). A patch that was changed
// or sealed under another key is refused, and nothing is left behind: the
// plaintext goes to a temporary file beside the destination only after the tag
// has been verified, and is renamed over the destination at the end.
#define WQCRYPT_BUILD
#include "wqcrypt_control.h"

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "patchformat.h"

// windows.h maps DecryptFile to the Windows function of that name; this export
// is the host's own.
#ifdef DecryptFile
#undef DecryptFile
#endif

#define CRYPT_EXPORT extern "C" __declspec(dllexport)

namespace {

std::mutex g_mutex;
std::wstring g_keyFile;  // empty: the environment's
bool g_keyFileChosen = false;
uint32_t g_calls = 0;

std::wstring KeyFile() {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_keyFileChosen ? g_keyFile : wqpatch::KeyFileFromEnvironment();
}

std::wstring DirectoryOf(const std::wstring& path) {
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : path.substr(0, slash + 1);
}

bool WriteAndReplace(const std::wstring& destination, const std::vector<uint8_t>& bytes) {
    wchar_t temporary[MAX_PATH];
    if (!GetTempFileNameW(DirectoryOf(destination).c_str(), L"wqc", 0, temporary)) return false;
    HANDLE file = CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = file != INVALID_HANDLE_VALUE;
    if (ok) {
        DWORD written = 0;
        ok = (bytes.empty() || (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()),
                                          &written, nullptr) &&
                                written == bytes.size())) &&
             FlushFileBuffers(file);
        CloseHandle(file);
    }
    ok = ok && MoveFileExW(temporary, destination.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) DeleteFileW(temporary);
    return ok;
}

}  // namespace

CRYPT_EXPORT int DecryptFile(const wchar_t* sourcePath, const wchar_t* destinationPath,
                             uint32_t) {
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        ++g_calls;
    }
    if (!sourcePath || !destinationPath) return 0;
    wqpatch::Key key;
    if (!wqpatch::ReadKeyFile(KeyFile(), key)) return 0;
    std::vector<uint8_t> sealed, plain;
    if (!wqpatch::ReadWholeFile(sourcePath, sealed) || !wqpatch::Open(key, sealed, plain))
        return 0;
    const bool ok = WriteAndReplace(destinationPath, plain);
    SecureZeroMemory(plain.data(), plain.size());
    return ok ? 1 : 0;
}

WQCRYPT_API void StandinCrypt_SetKeyFile(const wchar_t* path) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_keyFileChosen = path != nullptr;
    g_keyFile = path ? path : L"";
}

WQCRYPT_API uint32_t StandinCrypt_CallCount(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_calls;
}
