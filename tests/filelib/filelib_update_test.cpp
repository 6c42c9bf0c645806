// Taking a library patch over: the patch directory's files are copied aside
// into config\ while the library in force answers, then moved in, the library
// file with the library in force closed only for its move; a refused move
// leaves the old library in force and the update pending.
#include "filelibfixture.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "policy/qvlpolicy.h"
#include "support/libfiles.h"
#include "support/patchfixture.h"
#include "support/policybuild.h"
#include "urllib/updatefile.h"
#include "urllib/urllibcontext.h"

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
    bool StagedCopiesLeft() const {
        for (const wchar_t* name : kFiles)
            if (dir.Exists(std::wstring(L"config\\") + name + PATCH_COPY_SUFFIX)) return true;
        return false;
    }
    bool Pending() const {
        return dir.ReadFile(L"config\\url.ini").find("Update=1") != std::string::npos;
    }
    // The URL library as the module starts it, told of an unpacked patch.
    struct Library {
        Library() {
            updater.InitPaths();
            context.InitCacheLib();
            context.InitFileLib();
        }
        int Install() {
            WriteLibUpdateMark(true);
            return context.Update(static_cast<Subject*>(&updater));
        }
        unsigned Answer(uint32_t crc) {
            const std::shared_ptr<const UTFileLib> lib = context.Library();
            if (!lib) return NOT_FOUND;
            return FoundId(lib->FindUrl(Key(crc, 20)));
        }
        QVLPolicy policy;
        UpdateFile updater{&policy};
        UrlLibContext context{&policy, &updater};
    };
};

TEST_F(FileLibUpdateTest, PatchFilesPresentAreMovedInAndTheNewLibraryAnswers) {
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

        Library library;
        ASSERT_EQ(1u, library.Answer(OLD_CRC));
        testsupport::ClearHostLog();
        EXPECT_EQ(1, library.Install()) << testsupport::DumpHostLog();
        EXPECT_EQ(expected, ConfigFiles());
        EXPECT_FALSE(StagedCopiesLeft());
        EXPECT_FALSE(Pending());
        EXPECT_FALSE(dir.Exists(L"infopage\\urltypepatch"));
        EXPECT_EQ(newLibrary ? NOT_FOUND : 1u, library.Answer(OLD_CRC));
        EXPECT_EQ(newLibrary ? 2u : NOT_FOUND, library.Answer(NEW_CRC));
        // Only a new library file is opened again.
        const std::vector<std::string> log = LibLog();
        EXPECT_EQ(newLibrary ? 1 : 0, std::count(log.begin(), log.end(), Opened(LibPath(), 32, 1)));
    }
}

TEST_F(FileLibUpdateTest, ARefusedMoveLeavesTheOldLibraryAnsweringAndTheUpdatePending) {
    WriteInstalledFiles();
    for (const wchar_t* name : kFiles) WritePatchFile(name);
    Library library;
    ASSERT_EQ(1u, library.Answer(OLD_CRC));
    {
        // Someone reading config\urltype.ws without sharing writes: it cannot be replaced.
        testsupport::HeldOpen reader(LibPath(), FILE_SHARE_READ);
        ASSERT_TRUE(reader.ok()) << reader.error();
        testsupport::ClearHostLog();
        EXPECT_EQ(0, library.Install());
        EXPECT_EQ((std::vector<std::string>{"urlclass.xml: old class",
                                            "urltype.ws: " + Record(OLD_CRC, 20, 1),
                                            "urltypedel.ws: old del"}),
                  ConfigFiles())
            << "the library goes first: nothing is moved in after its refusal";
        EXPECT_FALSE(StagedCopiesLeft()) << "the copies made aside go";
        EXPECT_TRUE(Pending());
        EXPECT_EQ(3u, patchfixture::List(dir.Sub(L"infopage\\urltypepatch")).size());
        EXPECT_EQ(1u, library.Answer(OLD_CRC)) << "the old library is open again";
        EXPECT_EQ((std::vector<std::string>{Failed("MoveFileEx", ERROR_ACCESS_DENIED),
                                            Opened(LibPath(), 16, 1), Found(1)}),
                  LibLog());
    }

    EXPECT_EQ(1, library.Install()) << testsupport::DumpHostLog();
    EXPECT_EQ(2u, library.Answer(NEW_CRC));
    EXPECT_EQ("urltypedel.ws: new urltypedel.ws", ConfigFiles()[2]);
    EXPECT_FALSE(Pending());
}

// A copy that cannot be made aside (a full disk, a name taken) changes
// nothing in force: the library was never closed.
TEST_F(FileLibUpdateTest, ACopyThatCannotBeMadeAsideChangesNothingInForce) {
    WriteInstalledFiles();
    for (const wchar_t* name : kFiles) WritePatchFile(name);
    dir.MakeDir(L"config\\urltype.ws_new");
    Library library;
    ASSERT_EQ(1u, library.Answer(OLD_CRC));
    testsupport::ClearHostLog();
    EXPECT_EQ(0, library.Install());
    EXPECT_EQ((std::vector<std::string>{"urlclass.xml: old class",
                                        "urltype.ws: " + Record(OLD_CRC, 20, 1),
                                        "urltypedel.ws: old del"}),
              ConfigFiles());
    EXPECT_FALSE(dir.Exists(L"config\\urlclass.xml_new")) << "the copies made aside go";
    EXPECT_TRUE(Pending());
    EXPECT_EQ((std::vector<std::string>{Failed("CopyFile", ERROR_ACCESS_DENIED)}), LibLog())
        << "not even reopened";
    EXPECT_EQ(1u, library.Answer(OLD_CRC));
}

// Lookups go on while the patch is copied and checked; they wait only for the
// moment the library file is moved in, and never find the library closed.
TEST_F(FileLibUpdateTest, LookupsAnswerFromTheOldLibraryOrTheNewOneThroughoutAnInstall) {
    std::vector<testsupport::LibEntry> oldEntries, newEntries;
    for (int i = 0; i < 200000; ++i) {
        oldEntries.push_back({L"h" + std::to_wstring(i) + L".old.test", 1});
        newEntries.push_back({L"h" + std::to_wstring(i) + L".new.test", 1});
    }
    oldEntries.push_back({L"both.test", 1});
    newEntries.push_back({L"both.test", 2});
    const std::string classes = testsupport::UrlClassXml({{1, L"One"}, {2, L"Two"}});
    dir.WriteFile(L"config\\urlclass.xml", classes);
    WriteLib(testsupport::LibFileBytes(oldEntries));
    dir.WriteFile(std::wstring(kPatchDir) + L"urlclass.xml", classes);
    dir.WriteFile(std::wstring(kPatchDir) + L"urltype.ws", testsupport::LibFileBytes(newEntries));
    // The host's old verdict goes from the cache with the update.
    dir.WriteFile(std::wstring(kPatchDir) + L"urltypedel.ws", testsupport::DelListBytes({L"both.test"}));

    Library library;
    library.policy.InstallUserPolicy(testsupport::MakePolicy(
        {testsupport::Rule(ACTION_PASS, {testsupport::Lib(1), testsupport::Lib(2)})}));
    library.context.Update(static_cast<Subject*>(&library.policy));

    std::atomic<bool> stop{false};
    std::atomic<int> one{0}, two{0}, other{0}, lookups{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                std::wstring name;
                library.context.GetUrlType(MakeUrlQuery(L"both.test"), name);
                if (name == L"One") ++one;
                else if (name == L"Two") ++two;
                else ++other;
                ++lookups;
            }
        });
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return lookups > 100; }));
    const int installed = library.Install();
    const int lookupsAtInstall = lookups;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return lookups > lookupsAtInstall + 100; }));
    stop = true;
    for (std::thread& reader : readers) reader.join();

    EXPECT_EQ(1, installed) << testsupport::DumpHostLog();
    EXPECT_GT(one, 0) << "lookups before the move found the old library";
    EXPECT_GT(two, 0) << "lookups after it find the new one";
    EXPECT_EQ(0, other) << "no lookup found the library closed";
}

}  // namespace
}  // namespace filelibtest
