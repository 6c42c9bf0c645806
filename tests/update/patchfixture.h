// What the update tests share: running the build's tools, making keys and
// patches with wqpatch.exe, and hand-made zip archives for names no real
// folder could hold.
#pragma once

#include <windows.h>

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace patchfixture {

// The build's bin directory (where the test program runs from), ending in '\'.
std::wstring BinDir();
// Runs a command line to its end; its exit code, or -1 when it did not start.
int Run(const std::wstring& commandLine);
// Runs a tool of bin\ (e.g. L"wqpatch.exe") with the arguments; its exit code.
int RunTool(const std::wstring& tool, const std::wstring& arguments);
// Quoted for the C runtime's argument rules (trailing backslashes doubled).
std::wstring Quote(const std::wstring& path);

// A new random key file written by wqpatch genkey; true on success.
bool MakeKey(const std::wstring& keyFile);
// wqpatch pack: zips `folder` and seals it under the key into `output`.
int PackPatch(const std::wstring& folder, const std::wstring& output, const std::wstring& keyFile);
// wqpatch seal: seals any file.
int SealFile(const std::wstring& input, const std::wstring& output, const std::wstring& keyFile);

// A zip of stored entries, names taken byte for byte.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries);

// Whole-file helpers on full paths.
std::string ReadAll(const std::wstring& path);
bool WriteAll(const std::wstring& path, const std::string& bytes);
bool Exists(const std::wstring& path);
// Names in a directory (files and folders, without . and ..), sorted.
std::vector<std::wstring> List(const std::wstring& directory);

// Text of `size` bytes that compresses well, so that wqpatch deflates it.
std::string CompressibleText(size_t size, char seed);

// Waits up to ~10 s for `done`; true when it became true.
template <typename Done>
bool WaitFor(Done done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        Sleep(10);
    }
    return done();
}

}  // namespace patchfixture
