// What the update and whole-module tests share: running the build's tools,
// making keys and patches with wqpatch.exe, and hand-made zip archives for
// names no real folder could hold.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace patchfixture {

// Runs a tool of bin\ (e.g. L"wqpatch.exe") with the arguments to its end;
// its exit code, or -1 when it did not start.
int RunTool(const std::wstring& tool, const std::wstring& arguments);

// A new random key file written by wqpatch genkey; true on success.
bool MakeKey(const std::wstring& keyFile);
// wqpatch pack: zips `folder` and seals it under the key into `output`.
int PackPatch(const std::wstring& folder, const std::wstring& output, const std::wstring& keyFile);
// wqpatch seal: seals any file.
int SealFile(const std::wstring& input, const std::wstring& output, const std::wstring& keyFile);

// A zip of stored entries, names taken byte for byte.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries);

// Names in a directory (files and folders, without . and ..), sorted.
std::vector<std::wstring> List(const std::wstring& directory);

// Text of `size` bytes that compresses well, so that wqpatch deflates it.
std::string CompressibleText(size_t size, char seed);

}  // namespace patchfixture
