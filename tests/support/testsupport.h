// What tests of the module share: a scratch installation directory, the host
// log as the stand-in logger kept it, text conversions, whole files, held
// files, processes and waits.
#pragma once

#include <stdint.h>

#include <functional>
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
std::wstring FromAnsi(const std::string& text);
// CR and LF written out as \r and \n, so that a line's ending shows in a message.
std::wstring ShowLineBreaks(const std::wstring& text);

// The value of an environment variable; empty when it is not set.
std::wstring Environment(const wchar_t* name);

// Whole-file helpers on full paths. ReadWholeFile is empty when the file
// cannot be opened; WriteWholeFile replaces the file, whose folder must exist.
std::string ReadWholeFile(const std::wstring& path);
bool WriteWholeFile(const std::wstring& path, const std::string& bytes);
bool PathExists(const std::wstring& path);

// A file kept open for as long as the object lives, shared with others only
// as `shareMode` (FILE_SHARE_* flags) allows: what the mode does not share
// (a write, a delete, a rename) fails with a sharing violation meanwhile.
//   HeldOpen held(path, FILE_SHARE_READ);
//   ASSERT_TRUE(held.ok()) << held.error();
class HeldOpen {
public:
    // The file must exist unless `createIfMissing`.
    HeldOpen(const std::wstring& path, unsigned long shareMode, bool createIfMissing = false);
    ~HeldOpen();
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;

    bool ok() const;
    // GetLastError() of a failed open; 0 after a good one.
    unsigned long error() const { return error_; }

private:
    void* const handle_;
    const unsigned long error_;
};

// The build's bin directory (where the test program runs from), ending in '\'.
std::wstring BinDir();
// Quoted for the C runtime's argument rules, where a backslash before the
// closing quote would escape it (trailing backslashes are doubled).
std::wstring Quote(const std::wstring& argument);
// Runs a command line to its end, waiting at most `timeoutMs` (INFINITE for
// no limit) before stopping it. Its exit code; -1 when it did not start or
// had to be stopped. With `output`, what it wrote to stdout and stderr.
int RunProcess(const std::wstring& commandLine, unsigned long timeoutMs,
               std::string* output = nullptr);

// Asks `condition` every 10 ms for up to `timeoutMs`; true once it held.
bool WaitUntil(const std::function<bool()>& condition, unsigned timeoutMs = 10000);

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
