// A library file over a scratch installation: records written byte by byte,
// keys chosen freely, and the library file's own log lines as readable rows.
//
//   WriteLib(Filler(1000, 0x10000000, 0x70000000) + Record(0x80000000, 20, 42));
//   auto lib = Open();   // a snapshot of the file as it stands
//   EXPECT_EQ(7u, FoundId(lib->FindUrl(Key(0x80000000, 20))));
//   EXPECT_EQ((std::vector<std::string>{Opened(LibPath(), 16016, 1), Found(1)}), LibLog());
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "support/testsupport.h"
#include "urllib/filelib.h"
#include "urllib/urlrecord.h"

namespace filelibtest {

constexpr uint32_t WINDOW = 0x500000;  // the module's 5 MiB load window

// One record "%08X %02u %02u\r\n"; a length of 100 or more keeps its first two
// digits, the only ones a search compares.
std::string Record(uint32_t crc, unsigned length, unsigned id);
// `count` ascending records with CRCs spread over [from, to), length 10, id 0.
std::string Filler(size_t count, uint32_t from, uint32_t to);
// A query with this key; FindUrl reads nothing else.
UrlQuery Key(uint32_t crc, uint8_t length);

// The library file's log lines as "[level] text" rows, "\r\n" shown as "\\r\\n".
std::vector<std::string> LibLog();
// The expected rows.
std::string Opened(const std::wstring& path, uint32_t size, uint32_t loads);
std::string Found(uint32_t pass);
std::string Failed(const char* call, DWORD error);

// How the library's tool ended (~0u when it did not start) and what it
// printed (stdout and stderr).
struct ToolRun {
    DWORD exitCode;
    std::string output;
};
// Runs wqurllib.exe (beside the test program) with these arguments.
ToolRun RunTool(const std::wstring& arguments);

class FileLibTest : public ::testing::Test {
protected:
    FileLibTest() : dir(L"filelib") {}
    void SetUp() override;

    void WriteLib(const std::string& bytes) { dir.WriteFile(L"config\\urltype.ws", bytes); }
    std::wstring LibPath() const { return dir.Sub(L"config\\urltype.ws"); }
    // The library file opened as the context opens it (opened() false when it
    // could not be); without `wholeView` it is searched as a file too large
    // to map whole is, each window mapped by the search.
    std::shared_ptr<const UTFileLib> Open(uint32_t window = WINDOW, bool wholeView = true);
    // The category id of a lookup's hit; NOT_FOUND for a miss, which no id is.
    static constexpr unsigned NOT_FOUND = 1000;
    static unsigned FoundId(const std::optional<UrlRecord>& hit) {
        return hit ? hit->id : NOT_FOUND;
    }

    testsupport::ScratchDir dir;
};

}  // namespace filelibtest
