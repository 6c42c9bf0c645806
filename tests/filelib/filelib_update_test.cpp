// Taking a library patch over: the patch directory's files are copied into
// config\ and the library file is reopened on what it now holds.
#include "filelibfixture.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace filelibtest {
namespace {

const wchar_t kPatchDir[] = L"infopage\\urltypepatch\\";
const wchar_t* const kFiles[] = {L"urlclass.xml", L"urltype.ws", L"urltypedel.ws"};

constexpr uint32_t OLD_CRC = 0x11111111;
constexpr uint32_t NEW_CRC = 0x22222222;

class FileLibUpdateTest : public FileLibTest {
protected:
    // config\ with an old version of every file; the library holds OLD_CRC.
    void WriteInstalledFiles() {
        dir.WriteFile(L"config\\urlclass.xml", "old class");
        dir.WriteFile(L"config\\urltypedel.ws", "old del");
        WriteLib(Record(OLD_CRC, 20, 1));
    }
    // The patch's version of a file; its library holds NEW_CRC.
    static std::string PatchBytes(const std::wstring& name) {
        if (name == L"urltype.ws") return Record(0x00000001, 20, 0) + Record(NEW_CRC, 20, 2);
        return "new " + testsupport::ToUtf8(name);
    }
    void WritePatchFile(const std::wstring& name) {
        dir.WriteFile(kPatchDir + name, PatchBytes(name));
    }
    // config\ as it stands: one "name: content" row a file.
    std::vector<std::string> ConfigFiles() const {
        std::vector<std::string> rows;
        for (const wchar_t* name : kFiles) {
            const std::wstring path = std::wstring(L"config\\") + name;
            rows.push_back(testsupport::ToUtf8(name) + ": " +
                           (dir.Exists(path) ? dir.ReadFile(path) : std::string("<missing>")));
        }
        return rows;
    }
};

TEST_F(FileLibUpdateTest, PatchFilesPresentAreCopiedAndTheLibraryReopened) {
    struct Case {
        const char* what;
        std::vector<std::wstring> patch;
    } cases[] = {
        {"only urltype.ws", {L"urltype.ws"}},
        {"all three files", {L"urlclass.xml", L"urltype.ws", L"urltypedel.ws"}},
        {"urlclass.xml and urltypedel.ws", {L"urlclass.xml", L"urltypedel.ws"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::RemoveTree(dir.path());
        WriteInstalledFiles();
        for (const std::wstring& name : c.patch) WritePatchFile(name);
        std::vector<std::string> expected = ConfigFiles();
        for (size_t i = 0; i < 3; ++i)
            for (const std::wstring& name : c.patch)
                if (name == kFiles[i]) expected[i] = testsupport::ToUtf8(name) + ": " + PatchBytes(name);
        const bool newLibrary = std::find(c.patch.begin(), c.patch.end(), L"urltype.ws") != c.patch.end();

        auto lib = Open();
        testsupport::ClearHostLog();
        EXPECT_EQ(1, lib->UpdateLib());
        EXPECT_EQ(expected, ConfigFiles());
        EXPECT_EQ(1u, lib->IsLoaded());
        EXPECT_EQ(!newLibrary, lib->FindUrl(Key(OLD_CRC, 20)).has_value());
        EXPECT_EQ(newLibrary, lib->FindUrl(Key(NEW_CRC, 20)).has_value());
        EXPECT_EQ((std::vector<std::string>{Opened(LibPath(), newLibrary ? 32 : 16, 1), Found(1)}),
                  LibLog());
    }
}

TEST_F(FileLibUpdateTest, FailedCopyStopsTheUpdateAndLeavesTheLibraryClosedUntilTheNext) {
    WriteInstalledFiles();
    for (const wchar_t* name : kFiles) WritePatchFile(name);
    auto lib = Open();
    ASSERT_TRUE(lib->FindUrl(Key(OLD_CRC, 20)));

    {
        // Someone reading config\urltype.ws without sharing writes: it cannot be replaced.
        testsupport::HeldOpen reader(LibPath(), FILE_SHARE_READ);
        ASSERT_TRUE(reader.ok()) << reader.error();
        testsupport::ClearHostLog();
        EXPECT_EQ(0, lib->UpdateLib());
        EXPECT_EQ((std::vector<std::string>{"urlclass.xml: new urlclass.xml",
                                            "urltype.ws: " + Record(OLD_CRC, 20, 1),
                                            "urltypedel.ws: old del"}),
                  ConfigFiles())
            << "urlclass.xml is copied before the failure, urltypedel.ws not after it";
        EXPECT_FALSE(dir.Exists(L"config\\urltype.ws_new")) << "the refused copy is not left behind";
        EXPECT_EQ(1u, lib->IsLoaded()) << "the flag stays; the handle is closed";
        EXPECT_FALSE(lib->FindUrl(Key(OLD_CRC, 20)));
        EXPECT_FALSE(lib->FindUrl(Key(NEW_CRC, 20)));
        // The copy is made whole beside it; swapping it in is what is refused.
        EXPECT_EQ((std::vector<std::string>{Failed("MoveFileEx", ERROR_ACCESS_DENIED),
                                            Failed("CreateFileMapping", ERROR_INVALID_HANDLE),
                                            Failed("CreateFileMapping", ERROR_INVALID_HANDLE)}),
                  LibLog());
    }

    testsupport::ClearHostLog();
    EXPECT_EQ(1, lib->UpdateLib());
    EXPECT_TRUE(lib->FindUrl(Key(NEW_CRC, 20)));
    EXPECT_EQ("urltypedel.ws: new urltypedel.ws", ConfigFiles()[2]);
    EXPECT_EQ((std::vector<std::string>{Opened(LibPath(), 32, 1), Found(1)}), LibLog());
}

// A lookup that retried the open after a failed start and the update's reopen
// must not leave the file open twice: a leaked handle would make every later
// patch copy of urltype.ws fail.
TEST_F(FileLibUpdateTest, ReopeningKeepsOneHandleSoTheNextPatchCanReplaceTheFile) {
    WriteInstalledFiles();
    auto lib = Open();
    ASSERT_EQ(1u, lib->IsLoaded());
    EXPECT_EQ(1, lib->OpenLibFile()) << "an open while open";
    WritePatchFile(L"urltype.ws");
    testsupport::ClearHostLog();
    EXPECT_EQ(1, lib->UpdateLib()) << testsupport::DumpHostLog();
    EXPECT_TRUE(lib->FindUrl(Key(NEW_CRC, 20)));
}

// The whole file stays mapped while it is open, and Windows replaces no mapped
// file: the patch copy has to release the view under the lookups' lock, and
// the lookups running meanwhile must neither stop it nor read a released view.
TEST_F(FileLibUpdateTest, APatchCopySucceedsWhileLookupsRunInOtherThreads) {
    // Six windows of records, the old key in the last: each lookup reads the view
    // at both ends of the file.
    WriteInstalledFiles();
    WriteLib(Filler(6 * WINDOW / 16 - 1, 0x00000010, 0x10000000) + Record(OLD_CRC, 20, 1));
    for (const wchar_t* name : kFiles) WritePatchFile(name);
    auto lib = Open();
    ASSERT_TRUE(lib->FindUrl(Key(OLD_CRC, 20)));

    std::atomic<bool> stop{false};
    std::atomic<int> oldFound{0}, newFound{0}, lookups{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                if (lib->FindUrl(Key(OLD_CRC, 20))) ++oldFound;
                if (lib->FindUrl(Key(NEW_CRC, 20))) ++newFound;
                ++lookups;
            }
        });
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return lookups > 100; }));
    const int updated = lib->UpdateLib();
    const int lookupsAtUpdate = lookups;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return lookups > lookupsAtUpdate + 100; }));
    stop = true;
    for (std::thread& reader : readers) reader.join();

    EXPECT_EQ(1, updated) << testsupport::DumpHostLog();
    // The old library is too large to show: only whether it was replaced.
    EXPECT_TRUE(dir.ReadFile(L"config\\urltype.ws") == PatchBytes(L"urltype.ws"));
    EXPECT_EQ("new urlclass.xml", dir.ReadFile(L"config\\urlclass.xml"));
    EXPECT_EQ("new urltypedel.ws", dir.ReadFile(L"config\\urltypedel.ws"));
    EXPECT_GT(oldFound, 0) << "lookups before the copy found the old library";
    EXPECT_GT(newFound, 0) << "lookups after the reopen find the new library";
    EXPECT_FALSE(lib->FindUrl(Key(OLD_CRC, 20)));
    EXPECT_EQ(2u, FoundId(lib->FindUrl(Key(NEW_CRC, 20))));
}

}  // namespace
}  // namespace filelibtest
