// What tests of the module share: a scratch installation directory, the host
// log as the stand-in logger kept it, and text conversions.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace testsupport {

struct LogLine {
    uint32_t level;
    std::string source;
    uint32_t line;
    uint32_t threadId;
    std::wstring text;
};

// Every line the module wrote through WriteLog since the last ClearHostLog.
std::vector<LogLine> HostLog();
void ClearHostLog();
// How many lines carry exactly this level, source and text.
size_t CountLog(uint32_t level, const std::string& source, const std::wstring& text);
// All kept lines, one per row, for failure messages.
std::string DumpHostLog();

// The host calls the stand-in WqCommon.dll recorded, in order.
std::vector<std::wstring> CommonCalls();

std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);
// Thread-ANSI (code page 936 under the tests' locale) form of a wide text.
std::string ToAnsi(const std::wstring& text);

// A fresh, empty directory for one test, removed when the object goes. Its path
// ends in a backslash, like the host's installation directory.
class ScratchDir {
public:
    explicit ScratchDir(const std::wstring& name);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::wstring& path() const { return path_; }
    // path() + relative, e.g. Sub(L"config\\urlclass.xml").
    std::wstring Sub(const std::wstring& relative) const { return path_ + relative; }
    // Creates the folders of `relative` and writes `bytes` into it.
    void WriteFile(const std::wstring& relative, const std::string& bytes) const;
    // Reads a whole file; empty when it does not exist.
    std::string ReadFile(const std::wstring& relative) const;
    bool Exists(const std::wstring& relative) const;
    void MakeDir(const std::wstring& relative) const;

private:
    std::wstring path_;
};

// Removes a directory tree; quiet when it is not there.
void RemoveTree(const std::wstring& path);

}  // namespace testsupport
