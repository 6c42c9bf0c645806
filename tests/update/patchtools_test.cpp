// The host's side of a library update, as the stand-ins and tools provide it:
// sealed patches (wqpatch.exe, WqCrypt.dll's DecryptFile), the unzip tool
// (wqzip.exe) and the delivery watch (ClientApp.dll).
#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <set>

#include <ClientApp/clientapp_control.h>
#include <WqCrypt/wqcrypt_control.h>

#include "host/hostlibs.h"
#include "support/libfiles.h"
#include "support/patchfixture.h"
#include "support/testsupport.h"

using namespace patchfixture;
using testsupport::PathExists;
using testsupport::Quote;
using testsupport::ScratchDir;
using testsupport::WaitUntil;
using testsupport::LibFileBytes;
using testsupport::UrlClassXml;

namespace {

// wqzip.exe with the module's command line: x -y "<archive>" -o"<dir>\".
int Unzip(const std::wstring& archive, const std::wstring& target) {
    // The target is quoted by hand because it ends in a single backslash right before the closing
    // quote, the form the updater's own command line has. A caller must pass the folder with that
    // trailing backslash.
    return RunTool(L"wqzip.exe", L"x -y " + Quote(archive) + L" -o\"" + target + L"\"");
}

// A tool's exit code and what it printed (stdout and stderr), line by line.
struct ToolOutput {
    int exitCode;
    std::vector<std::string> lines;
};

ToolOutput RunToolForOutput(const std::wstring& tool, const std::wstring& arguments) {
    std::string text;
    // RunProcess fills text while out is being initialised, so the splitting below must come after
    // this statement. The wait is INFINITE: a tool that hangs holds up the test program instead of
    // failing one test.
    ToolOutput out{testsupport::RunProcess(Quote(testsupport::BinDir() + tool) + L" " + arguments,
                                           INFINITE, &text),
                   {}};
    // Splits at '\n' and drops one '\r' before it. "a\r\nb" gives "a" (end 2, next start 3) and
    // then "b" (no newline left, so end becomes 4). A final newline adds no empty last line, while
    // a blank line in the middle is kept as an empty string.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.lines.push_back(line);
        start = end + 1;
    }
    return out;
}

// Puts the lines back together with plain '\n', the last one included, so a search in the result
// does not depend on the tool's line endings.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// A message naming a file, as the tools print it: the whole path.
struct MessageCase {
    const char* what;
    const wchar_t* tool;
    std::wstring arguments;
    int exitCode;
    std::string line;  // one line of the output, whole
};

// The wanted line must equal a whole output line but may stand anywhere, so a tool may print more
// around it. The cases run in the order given, and a later one may use a file that an earlier one
// made. A failed case does not stop the rest.
void ExpectMessages(const std::vector<MessageCase>& cases) {
    for (const MessageCase& c : cases) {
        const ToolOutput run = RunToolForOutput(c.tool, c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << "\n" << Joined(run.lines);
        EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), c.line), run.lines.end())
            << c.what << ": wanted \"" << c.line << "\" in\n" << Joined(run.lines);
    }
}

// The tools' output is compared as narrow strings, so the paths in the expected lines go through
// the same ANSI conversion.
std::string Narrow(const std::wstring& path) { return testsupport::ToAnsi(path); }

}  // namespace

// ---- wqzip.exe ------------------------------------------------------------

TEST(WqzipTest, ExtractsStoredAndDeflatedEntriesReplacingExistingFiles) {
    ScratchDir dir(L"wqzip ok");  // spaces in every path
    const std::string big = CompressibleText(200000, 'a');
    dir.WriteFile(L"lib\\urltype.ws", big);
    dir.WriteFile(L"lib\\urlclass.xml", "<x/>");
    dir.WriteFile(L"lib\\sub dir\\note.txt", "");
    // The names in the archive are relative to lib itself: the files later come out directly in
    // the target, with no lib folder above them.
    ASSERT_EQ(RunTool(L"wqpatch.exe",
                      L"zip " + Quote(dir.Sub(L"lib")) + L" " + Quote(dir.Sub(L"patch.zip"))),
              0);
    const std::string zip = dir.ReadFile(L"patch.zip");
    // 200000 / 4 is 50000 bytes for the whole archive. A stored copy of the text alone would take
    // 200000, so passing shows that the extraction below really goes through the deflate path.
    ASSERT_LT(zip.size(), big.size() / 4) << "urltype.ws should have been deflated";

    // One of the three files is already in the target with other contents, so the run must
    // overwrite it without asking.
    dir.WriteFile(L"out dir\\urltype.ws", "old contents");
    ASSERT_EQ(Unzip(dir.Sub(L"patch.zip"), dir.Sub(L"out dir\\")), 0);
    EXPECT_TRUE(dir.ReadFile(L"out dir\\urltype.ws") == big) << "deflated entry differs";
    EXPECT_EQ(dir.ReadFile(L"out dir\\urlclass.xml"), "<x/>");
    EXPECT_TRUE(dir.Exists(L"out dir\\sub dir\\note.txt"));
    // The list is compared whole, so a temporary file left behind or an extra folder level fails
    // here.
    EXPECT_EQ(List(dir.Sub(L"out dir")),
              (std::vector<std::wstring>{L"sub dir", L"urlclass.xml", L"urltype.ws"}));

    // A zip from another writer, stored entries, into a directory to be made.
    dir.WriteFile(L"stored.zip", StoredZip({{"urltypedel.ws", "a.com\r\n"}, {"dir/b.txt", "b"}}));
    // Neither new nor new\deep exists yet, so the tool has to make both levels. The entry
    // dir/b.txt is written with a forward slash and must still end up as b.txt in a folder dir.
    ASSERT_EQ(Unzip(dir.Sub(L"stored.zip"), dir.Sub(L"new\\deep\\")), 0);
    EXPECT_EQ(dir.ReadFile(L"new\\deep\\urltypedel.ws"), "a.com\r\n");
    EXPECT_EQ(dir.ReadFile(L"new\\deep\\dir\\b.txt"), "b");
}

TEST(WqzipTest, RefusesEveryEntryNameThatLeavesTheTarget) {
    // Besides plain climbing with "..", the list holds paths from a root, a path relative to the
    // current directory of drive C ("C:evil.txt"), a stream of another file ("good.txt:evil"), an
    // empty path component, a component with a trailing space, and the device name NUL, which is
    // no ordinary file in whatever folder it is opened.
    const char* const kEvilNames[] = {
        "..\\..\\evil.txt", "../../evil.txt", "..\\evil.txt",   "a\\..\\..\\evil.txt",
        "a/../../evil.txt", "\\evil.txt",     "/evil.txt",      "C:\\evil.txt",
        "C:evil.txt",       "C:/evil.txt",    "...\\evil.txt",  "good.txt:evil",
        "a\\\\evil.txt",    ".. \\evil.txt",  "NUL",
    };
    for (const char* name : kEvilNames) {
        // A new folder for each name, so that a file which escaped under one name cannot be blamed
        // on the next.
        ScratchDir dir(L"wqzip evil");
        // The good entry comes first: a tool that checked names only while extracting would
        // already have written good.txt when it met the bad one.
        dir.WriteFile(L"evil.zip", StoredZip({{"good.txt", "good"}, {name, "evil"}}));
        // The target lies three levels deep, so the climbing names would land inside the scratch
        // folder, where the checks below can find them: "..\evil.txt" in a\b, "..\..\evil.txt" in
        // a.
        const int code = Unzip(dir.Sub(L"evil.zip"), dir.Sub(L"a\\b\\target\\"));
        // 2 is the code for a refused name, apart from 1 for a damaged or missing archive and 7
        // for a bad command line. The updater's log shows this number.
        EXPECT_EQ(code, 2) << "entry " << name;
        // Nothing at all is written, not even the good entry.
        EXPECT_TRUE(List(dir.Sub(L"a\\b\\target")).empty()) << "entry " << name;
        EXPECT_FALSE(dir.Exists(L"evil.txt")) << "entry " << name;
        EXPECT_FALSE(dir.Exists(L"a\\evil.txt")) << "entry " << name;
        EXPECT_FALSE(dir.Exists(L"a\\b\\evil.txt")) << "entry " << name;
        // This check is for the names with a drive or a root. It looks outside the scratch folder,
        // so a C:\evil.txt already on the machine fails the test too.
        EXPECT_FALSE(PathExists(L"C:\\evil.txt")) << "entry " << name;
    }
}

TEST(WqzipTest, DamagedArchivesFailWithoutWritingAnything) {
    const std::string good = StoredZip({{"one.txt", "first"}, {"two.txt", "second entry"}});
    std::string badCrc = good;
    // Stored data begins after the 30-byte local header and the 7 characters of "one.txt", at
    // offset 37. Offset 39 is the 'r' of "first", which becomes 'R'. The length stays right, so
    // only the checksum can tell.
    badCrc[30 + 7 + 2] ^= 0x20;  // a byte of "first"
    std::string badDirectory = good;
    // The end record takes the last 22 bytes when no archive comment follows it, and the directory
    // offset starts 16 bytes into it: size - 22 + 16 = size - 6. The field is little-endian, so
    // this changes its lowest byte.
    badDirectory[badDirectory.size() - 6] = 0x7F;  // directory offset past the end
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"truncated", good.substr(0, good.size() / 2)},
        {"crc mismatch", badCrc},
        {"directory out of bounds", badDirectory},
        {"not a zip", "PK but not really a zip archive at all"},
        {"empty file", ""},
    };
    // Each kind of damage gives the same code 1 and leaves the target without files. For the
    // changed checksum this means that not even the damaged entry's own output may stay behind.
    for (const Case& c : cases) {
        ScratchDir dir(L"wqzip damaged");
        dir.WriteFile(L"bad.zip", c.bytes);
        EXPECT_EQ(Unzip(dir.Sub(L"bad.zip"), dir.Sub(L"target\\")), 1) << c.what;
        EXPECT_TRUE(List(dir.Sub(L"target")).empty()) << c.what;
    }
    ScratchDir dir(L"wqzip missing");
    // Kept out of the table because each case there writes its archive first, even the empty one;
    // here the file does not exist.
    EXPECT_EQ(Unzip(dir.Sub(L"missing.zip"), dir.Sub(L"target\\")), 1);
}

TEST(WqzipTest, RejectsCommandLinesItDoesNotKnow) {
    ScratchDir dir(L"wqzip usage");
    dir.WriteFile(L"a.zip", StoredZip({{"a.txt", "a"}}));
    const std::wstring archive = Quote(dir.Sub(L"a.zip"));
    const std::wstring target = L"-o\"" + dir.Sub(L"t\\") + L"\"";
    EXPECT_EQ(RunTool(L"wqzip.exe", L""), 7);
    EXPECT_EQ(RunTool(L"wqzip.exe", L"x -y " + archive), 7);              // no -o
    EXPECT_EQ(RunTool(L"wqzip.exe", L"e -y " + archive + L" " + target), 7);  // not x
    EXPECT_EQ(RunTool(L"wqzip.exe", L"x -p " + archive + L" " + target), 7);
    // Checked before the good run below, which makes this folder: the refused command lines must
    // not have created even an empty target.
    EXPECT_FALSE(dir.Exists(L"t"));
    // The same archive and target strings as in the refused calls. Their success here shows that
    // the refusals came from the form of the command line and not from the files.
    EXPECT_EQ(RunTool(L"wqzip.exe", L"x -y " + archive + L" " + target), 0);
    EXPECT_EQ(dir.ReadFile(L"t\\a.txt"), "a");
}

TEST(WqzipTest, MessagesNameTheWholeArchiveEntryAndFolder) {
    ScratchDir dir(L"wqzip messages");
    dir.WriteFile(L"evil.zip", StoredZip({{"good.txt", "good"}, {"../../evil.txt", "evil"}}));
    // Two entries of one name would have the second overwrite the first, so the tool is expected
    // to refuse the archive as a whole.
    dir.WriteFile(L"twice.zip", StoredZip({{"same.txt", "1"}, {"same.txt", "2"}}));
    dir.WriteFile(L"short.zip", "PK");
    dir.WriteFile(L"good.zip", StoredZip({{"a.txt", "a"}}));
    std::string badCrc = StoredZip({{"first.txt", "first"}});
    // The same trick as in the test of damaged archives, with a 9-character name: 30 + 9 + 2 = 41,
    // again the 'r' of "first".
    badCrc[30 + 9 + 2] ^= 0x20;  // a byte of "first"
    dir.WriteFile(L"badcrc.zip", badCrc);
    // A plain file where the last case wants a parent folder, so creating the target "a file\t\"
    // must fail.
    dir.WriteFile(L"a file", "not a folder");
    auto unzip = [&](const wchar_t* archive, const std::wstring& target) {
        return L"x -y " + Quote(dir.Sub(archive)) + L" -o\"" + target + L"\"";
    };
    const std::wstring target = dir.Sub(L"target\\");
    // Error 2 in the first case is Windows' ERROR_FILE_NOT_FOUND. The refused entry must be
    // printed as the archive spells it, with forward slashes, not as a Windows path.
    ExpectMessages({
        {"no archive", L"wqzip.exe", unzip(L"missing.zip", target), 1,
         "wqzip: cannot open " + Narrow(dir.Sub(L"missing.zip")) + " (error 2)"},
        {"not a zip", L"wqzip.exe", unzip(L"short.zip", target), 1,
         "wqzip: " + Narrow(dir.Sub(L"short.zip")) + ": too short for a zip archive"},
        {"an entry outside", L"wqzip.exe", unzip(L"evil.zip", target), 2,
         "wqzip: refused entry outside the target: ../../evil.txt"},
        {"an entry twice", L"wqzip.exe", unzip(L"twice.zip", target), 1,
         "wqzip: entry twice in the archive: same.txt"},
        {"a damaged entry", L"wqzip.exe", unzip(L"badcrc.zip", target), 1,
         "wqzip: cannot extract first.txt"},
        {"a target under a file", L"wqzip.exe", unzip(L"good.zip", dir.Sub(L"a file\\t\\")), 1,
         "wqzip: cannot create " + Narrow(dir.Sub(L"a file\\t\\"))},
    });
}

// ---- WqCrypt.dll and wqpatch.exe -----------------------------------------

class DecryptFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(MakeKey(keys.Sub(L"patch.key")));
        ASSERT_TRUE(MakeKey(keys.Sub(L"other.key")));
        StandinCrypt_SetKeyFile(keys.Sub(L"patch.key").c_str());
        plain = CompressibleText(5000, 'p');
        dir.WriteFile(L"plain.bin", plain);
        ASSERT_EQ(SealFile(dir.Sub(L"plain.bin"), dir.Sub(L"sealed.dat"), keys.Sub(L"patch.key")),
                  0);
        sealed = dir.ReadFile(L"sealed.dat");
        // Sealing adds 36 bytes: 20 in front of the ciphertext and 16 behind it, so 5000 bytes
        // become 5036. The tests below pick their offsets from this layout: the mark at 0, the
        // version at 4, the nonce at 8, the ciphertext from 20 and the tag at the end.
        ASSERT_EQ(sealed.size(), plain.size() + 36);
    }
    void TearDown() override { StandinCrypt_SetKeyFile(nullptr); }

    // Keys have a folder of their own, so that the exact listing of dir in the first test holds
    // only the input, the sealed file and the output.
    ScratchDir keys{L"keys"};
    ScratchDir dir{L"crypt"};
    std::string plain, sealed;
};

TEST_F(DecryptFileTest, OpensWhatWqpatchSealedAndReplacesTheDestination) {
    // Starts at 20 to skip the header and compares text with the bytes that stand in its place.
    EXPECT_NE(sealed.substr(20, 100), plain.substr(0, 100)) << "the text must be encrypted";
    EXPECT_EQ(sealed.substr(0, 4), "WQPT");
    dir.WriteFile(L"out.zip", "stale");
    // DecryptFile returns 1 on success and 0 on failure, the reverse of the tools' exit codes. The
    // stale out.zip must be replaced whole.
    ASSERT_EQ(DecryptFile(dir.Sub(L"sealed.dat").c_str(), dir.Sub(L"out.zip").c_str(), 0), 1);
    EXPECT_TRUE(dir.ReadFile(L"out.zip") == plain);
    EXPECT_EQ(dir.ReadFile(L"sealed.dat"), sealed) << "the source is left as it was";
    EXPECT_EQ(List(dir.path()), (std::vector<std::wstring>{L"out.zip", L"plain.bin",
                                                           L"sealed.dat"}));
}

TEST_F(DecryptFileTest, RefusesChangedPatchesOtherKeysAndMissingKeysLeavingNothing) {
    // Changes one bit in a copy; the fixture's sealed bytes stay intact for the other cases.
    auto flip = [this](size_t at) {
        std::string bytes = sealed;
        bytes[at] ^= 0x01;
        return bytes;
    };
    struct Case {
        const char* what;
        std::string bytes;
        std::wstring keyFile;
    } cases[] = {
        {"ciphertext byte", flip(20 + 1000), keys.Sub(L"patch.key")},
        {"tag byte", flip(sealed.size() - 1), keys.Sub(L"patch.key")},
        {"nonce byte", flip(8), keys.Sub(L"patch.key")},
        {"version byte", flip(4), keys.Sub(L"patch.key")},
        {"truncated", sealed.substr(0, sealed.size() - 1), keys.Sub(L"patch.key")},
        {"shorter than a header", sealed.substr(0, 30), keys.Sub(L"patch.key")},
        {"not sealed", plain, keys.Sub(L"patch.key")},
        {"other key", sealed, keys.Sub(L"other.key")},
        {"no key file", sealed, keys.Sub(L"missing.key")},
        {"key file not hex", sealed, keys.Sub(L"bad.key")},
    };
    // The right length, 64 characters, but not hexadecimal, so a check of the length alone would
    // accept it. It is written after the table is built, which does no harm since the table holds
    // only the path.
    keys.WriteFile(L"bad.key", std::string(64, 'z'));
    for (const Case& c : cases) {
        ScratchDir out(L"crypt out");
        out.WriteFile(L"in.dat", c.bytes);
        StandinCrypt_SetKeyFile(c.keyFile.c_str());
        EXPECT_EQ(DecryptFile(out.Sub(L"in.dat").c_str(), out.Sub(L"out.zip").c_str(), 0), 0)
            << c.what;
        // The source must be the only file left: neither an empty out.zip nor a partly decrypted
        // one, which a caller could take for a usable archive.
        EXPECT_EQ(List(out.path()), std::vector<std::wstring>{L"in.dat"}) << c.what;
    }
    StandinCrypt_SetKeyFile(nullptr);  // and no environment setting either
    ScratchDir out(L"crypt nokey");
    out.WriteFile(L"in.dat", sealed);
    EXPECT_EQ(DecryptFile(out.Sub(L"in.dat").c_str(), out.Sub(L"out.zip").c_str(), 0), 0);
    EXPECT_FALSE(out.Exists(L"out.zip"));
}

TEST(WqpatchTest, SaysWhatItWroteAndNamesTheWholeFileItCouldNot) {
    ScratchDir dir(L"wqpatch messages");
    dir.WriteFile(L"lib\\urltype.ws", "0123456789ABCDEF");
    dir.WriteFile(L"plain.bin", "plain");
    dir.WriteFile(L"bad.key", "not a key");
    // The key file does not exist yet at this point. The first case below, genkey, writes it, and
    // the pack and seal cases after it read it, so genkey has to stay first.
    const std::wstring key = L" --key-file " + Quote(dir.Sub(L"patch.key"));
    auto quoted = [&](const wchar_t* relative) { return Quote(dir.Sub(relative)); };
    ExpectMessages({
        {"genkey", L"wqpatch.exe", L"genkey " + quoted(L"patch.key"), 0,
         "wrote " + Narrow(dir.Sub(L"patch.key")) + ": a new random key, 64 hexadecimal digits"},
        {"genkey into no folder", L"wqpatch.exe", L"genkey " + quoted(L"none\\patch.key"), 1,
         "wqpatch: cannot write " + Narrow(dir.Sub(L"none\\patch.key"))},
        {"zip", L"wqpatch.exe", L"zip " + quoted(L"lib") + L" " + quoted(L"lib.zip"), 0,
         "wrote " + Narrow(dir.Sub(L"lib.zip")) + ": a zip archive"},
        {"pack", L"wqpatch.exe", L"pack " + quoted(L"lib") + L" " + quoted(L"lib.dat") + key, 0,
         "wrote " + Narrow(dir.Sub(L"lib.dat")) + ": a sealed zip archive"},
        {"seal", L"wqpatch.exe", L"seal " + quoted(L"plain.bin") + L" " + quoted(L"plain.dat") + key,
         0, "wrote " + Narrow(dir.Sub(L"plain.dat")) + ": a sealed file"},
        {"no input", L"wqpatch.exe",
         L"seal " + quoted(L"nosuchfile.bin") + L" " + quoted(L"out.dat") + key, 1,
         "wqpatch: cannot read " + Narrow(dir.Sub(L"nosuchfile.bin"))},
        {"no folder", L"wqpatch.exe", L"zip " + quoted(L"nosuchfolder") + L" " + quoted(L"out.zip"),
         1, "wqpatch: cannot list " + Narrow(dir.Sub(L"nosuchfolder"))},
        {"a bad key file", L"wqpatch.exe",
         L"seal " + quoted(L"plain.bin") + L" " + quoted(L"out.dat") + L" --key-file " +
             quoted(L"bad.key"),
         1, "wqpatch: no usable key file (64 hex digits): " + Narrow(dir.Sub(L"bad.key"))},
        {"no output folder", L"wqpatch.exe",
         L"seal " + quoted(L"plain.bin") + L" " + quoted(L"none\\out.dat") + key, 1,
         "wqpatch: cannot write " + Narrow(dir.Sub(L"none\\out.dat"))},
    });
    // The failing cases name out.dat and out.zip as outputs while the successful ones use other
    // names, so either file here would be the remains of a failed run.
    EXPECT_FALSE(dir.Exists(L"out.dat"));
    EXPECT_FALSE(dir.Exists(L"out.zip"));
}

TEST(WqpatchTest, HelpAfterACommandDescribesThatCommand) {
    const struct {
        const wchar_t* arguments;
        const char* first;
        const char* says;
    } cases[] = {
        {L"--help", "usage: wqpatch pack <folder> <out.dat> [--key-file <file>]",
         "wqpatch <command> --help describes a command."},
        {L"genkey --help", "usage: wqpatch genkey <key file>", "  Writes a new random key"},
        {L"seal --help", "usage: wqpatch seal <file> <out.dat> [--key-file <file>]",
         "  Seals any file"},
        {L"make --help", "usage: wqpatch make --from <old config> --to <new config> "
                         "<urltypepatch.dat>", "  A whole library patch"},
        {L"zip x.zip --help", "usage: wqpatch zip <folder> <out.zip>", "  Only the zip"},
    };
    for (const auto& c : cases) {
        const ToolOutput run = RunToolForOutput(L"wqpatch.exe", c.arguments);
        const std::string text = Joined(run.lines);
        EXPECT_EQ(run.exitCode, 0) << text;
        // ASSERT and not EXPECT, because the next line reads the first element, which an empty
        // output does not have.
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines[0], c.first) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
}

// ---- wqpatch make ----------------------------------------------------------

namespace {

// The keys of a deletion list, as the module reads its lines ("%X %u").
std::set<std::pair<uint32_t, unsigned>> DeletionKeys(const std::string& list) {
    std::set<std::pair<uint32_t, unsigned>> keys;
    // Only lines closed by "\r\n" count; text after the last one is ignored. The length is cut to
    // its low byte: "1A2B3C4D 273" gives {0x1A2B3C4D, 17}, since 273 is 256 + 17. A line that does
    // not parse leaves zeros and adds {0, 0}.
    for (size_t at = 0, end; (end = list.find("\r\n", at)) != std::string::npos; at = end + 2) {
        unsigned crc = 0, length = 0;
        sscanf(list.substr(at, end - at).c_str(), "%X %u", &crc, &length);
        keys.insert({crc, length & 0xFF});
    }
    return keys;
}

std::pair<uint32_t, unsigned> KeyOf(const std::wstring& url) {
    // The key comes from MakeUrlQuery and not from a second calculation here. DeletionKeys keeps 8
    // bits of the length, so a key from this function is found only while its length is at most
    // 255.
    const UrlQuery query = MakeUrlQuery(url);
    return {query.crc, query.len};
}

class WqpatchMakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(MakeKey(dir.Sub(L"patch.key")));
        // Between the two libraries one host goes (gone.com), one changes its category from 19 to
        // 12, one stays and one is new. The counts expected from the tool follow from these four
        // hosts. The old folder needs no dictionary.
        dir.WriteFile(L"from\\urltype.ws", LibFileBytes({{L"gone.com", 3}, {kMoved, 19},
                                                          {L"same.example.com", 3}}));
        dir.WriteFile(L"to\\urltype.ws", LibFileBytes({{kMoved, 12}, {L"same.example.com", 3},
                                                        {L"new.example.com", 12}}));
        dir.WriteFile(L"to\\urlclass.xml", UrlClassXml({{3, L"news"}, {12, L"gambling"}}));
    }
    // The output is the same urltypepatch.dat on each call, so a test that expects a refusal can
    // look for that one file.
    int Make(const std::wstring& from, const std::wstring& to, std::string* output = nullptr) {
        return testsupport::RunProcess(
            Quote(testsupport::BinDir() + L"wqpatch.exe") + L" make --from " + Quote(dir.Sub(from)) +
                L" --to " + Quote(dir.Sub(to)) + L" " + Quote(dir.Sub(L"urltypepatch.dat")) +
                L" --key-file " + Quote(dir.Sub(L"patch.key")),
            INFINITE, output);
    }

    const std::wstring kMoved = L"moved.example.com";  // 17 characters
    ScratchDir dir{L"wqpatch make"};
};

}  // namespace

TEST_F(WqpatchMakeTest, SealsTheNewLibraryItsDictionaryAndTheComputedDeletionList) {
    std::string output;
    ASSERT_EQ(Make(L"from", L"to", &output), 0) << output;
    // Three records in the new library. new.example.com is the added key, gone.com the removed
    // one, and moved.example.com counts once as moved, not as removed and added.
    EXPECT_NE(output.find("library: 3 records; added 1, removed 1, moved 1 keys"), std::string::npos)
        << output;

    StandinCrypt_SetKeyFile(dir.Sub(L"patch.key").c_str());
    ASSERT_EQ(DecryptFile(dir.Sub(L"urltypepatch.dat").c_str(), dir.Sub(L"patch.zip").c_str(), 0), 1);
    StandinCrypt_SetKeyFile(nullptr);
    ASSERT_EQ(Unzip(dir.Sub(L"patch.zip"), dir.Sub(L"unpacked\\")), 0);
    // The exact list: the two files given and the deletion list the tool worked out, which neither
    // input folder contains.
    EXPECT_EQ(List(dir.Sub(L"unpacked")),
              (std::vector<std::wstring>{L"urlclass.xml", L"urltype.ws", L"urltypedel.ws"}));
    EXPECT_TRUE(dir.ReadFile(L"unpacked\\urltype.ws") == dir.ReadFile(L"to\\urltype.ws"));
    EXPECT_EQ(dir.ReadFile(L"unpacked\\urlclass.xml"), dir.ReadFile(L"to\\urlclass.xml"));
    // The removed and the moved host and their "www." forms; nothing else
    // the caches may hold is withdrawn.
    const auto keys = DeletionKeys(dir.ReadFile(L"unpacked\\urltypedel.ws"));
    for (const wchar_t* url : {L"gone.com", L"www.gone.com", L"moved.example.com",
                               L"www.moved.example.com"})
        EXPECT_EQ(keys.count(KeyOf(url)), 1u) << testsupport::ToUtf8(url);
    // A host whose category did not change, and one the old library did not know, need no
    // withdrawal.
    for (const wchar_t* url : {L"same.example.com", L"new.example.com"})
        EXPECT_EQ(keys.count(KeyOf(url)), 0u) << testsupport::ToUtf8(url);
}

TEST_F(WqpatchMakeTest, RefusesAPatchItsChecksFailAndWritesNothing) {
    const std::string sorted = dir.ReadFile(L"to\\urltype.ws");
    // A record takes 16 bytes, so this moves the first one to the end: A, B, C becomes B, C, A. B
    // and C are still in order, and the break comes at the last record, index 2 when counted from
    // 0.
    dir.WriteFile(L"unsorted\\urltype.ws", sorted.substr(16) + sorted.substr(0, 16));
    dir.WriteFile(L"unsorted\\urlclass.xml", dir.ReadFile(L"to\\urlclass.xml"));
    dir.WriteFile(L"unnamed\\urltype.ws", sorted);
    // The new library uses categories 3 and 12, and this dictionary names only 3.
    dir.WriteFile(L"unnamed\\urlclass.xml", UrlClassXml({{3, L"news"}}));
    dir.WriteFile(L"empty\\urltype.ws", "");
    dir.WriteFile(L"empty\\urlclass.xml", dir.ReadFile(L"to\\urlclass.xml"));
    dir.WriteFile(L"nodictionary\\urltype.ws", sorted);
    dir.MakeDir(L"nothing");
    struct Case {
        const char* what;
        const wchar_t* from;
        const wchar_t* to;
        int exitCode;
        const char* says;
    } cases[] = {
        {"unsorted library", L"from", L"unsorted", 1, "the library is not sorted (record 2"},
        {"an id the dictionary does not name", L"from", L"unnamed", 1,
         "the dictionary names no category 12, which the library uses"},
        {"empty library", L"from", L"empty", 1, "the library is empty"},
        {"no dictionary", L"from", L"nodictionary", 2, "cannot read"},
        {"no old library", L"nothing", L"to", 2, "the library the patch replaces"},
    };
    // Exit code 1 stands for contents that were read and failed a check, 2 for an input that could
    // not be read. Neither the patch nor its .wqpatch-part file may exist after either.
    for (const Case& c : cases) {
        std::string output;
        EXPECT_EQ(Make(c.from, c.to, &output), c.exitCode) << c.what << "\n" << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << c.what << "\n" << output;
        EXPECT_FALSE(dir.Exists(L"urltypepatch.dat")) << c.what;
        EXPECT_FALSE(dir.Exists(L"urltypepatch.dat.wqpatch-part")) << c.what;
    }
    // With --to left out the command line is incomplete, which gives 2 as well.
    EXPECT_EQ(RunTool(L"wqpatch.exe", L"make --from " + Quote(dir.Sub(L"from")) + L" " +
                                          Quote(dir.Sub(L"urltypepatch.dat"))),
              2);
    EXPECT_EQ(RunTool(L"wqpatch.exe", L"make --help"), 0);
    EXPECT_FALSE(dir.Exists(L"urltypepatch.dat"));
}

// ---- ClientApp.dll --------------------------------------------------------

namespace {
// Atomic because the call-back writes them on the watcher's thread while the test reads them on
// its own.
std::atomic<int> g_deliveries{0};
std::atomic<DWORD> g_deliveryThread{0};
std::atomic<void*> g_deliveryContext{nullptr};
// The counter is raised last. A test that has seen the new count can then read the thread and the
// context and be sure they belong to that delivery.
int CountDelivery(uintptr_t, uintptr_t, void* context) {
    g_deliveryThread = GetCurrentThreadId();
    g_deliveryContext = context;
    ++g_deliveries;
    return 0;
}
}  // namespace

// Puts a delivery in place in one step, as a download that finishes by renaming
// does. A file written in place can be seen by the watcher half written (empty
// after CREATE_ALWAYS, before its bytes) and held still for one look on a busy
// machine, which is then a delivery of its own.
void DeliverWhole(const ScratchDir& dir, const std::wstring& name, const std::string& bytes) {
    // The part file lies in the same folder as the final name, so the move is a plain rename on
    // one volume, and the watched name goes from the old contents to the whole new ones.
    dir.WriteFile(name + L".part", bytes);
    ASSERT_TRUE(MoveFileExW(dir.Sub(name + L".part").c_str(), dir.Sub(name).c_str(),
                            MOVEFILE_REPLACE_EXISTING))
        << GetLastError();
}

TEST(ClientAppTest, CallsBackOnItsThreadEachTimeTheFileIsDeliveredUntilUnregistered) {
    ScratchDir dir(L"clientapp");
    StandinClientApp_Reset();
    StandinClientApp_SetPollInterval(10);
    const std::wstring path = dir.Sub(L"urltypepatch.dat");
    // In place before the registration, so the watcher has to take the present state as its
    // starting point.
    dir.WriteFile(L"urltypepatch.dat", "delivered before the watch");
    int context = 0;
    ASSERT_EQ(RegisterUpdateFileCallback(L"urltypepatch.dat", path.c_str(), CountDelivery,
                                         &context, 0, "test", 1),
              1);
    wchar_t watched[MAX_PATH] = {};
    // Asked in capitals although registered in small letters: the lookup must ignore case.
    EXPECT_EQ(StandinClientApp_IsWatching(L"URLTYPEPATCH.DAT", watched, MAX_PATH), 1);
    EXPECT_EQ(std::wstring(watched), path);
    // About ten looks of the watcher at 10 ms each, enough for a false delivery to show.
    Sleep(100);
    EXPECT_EQ(g_deliveries.load(), 0) << "a file already there is not a delivery";

    DeliverWhole(dir, L"urltypepatch.dat", "first delivery");
    EXPECT_TRUE(WaitUntil([] { return g_deliveries == 1; })) << g_deliveries.load();
    EXPECT_NE(g_deliveryThread.load(), GetCurrentThreadId());
    EXPECT_EQ(g_deliveryContext.load(), &context);
    DeliverWhole(dir, L"urltypepatch.dat", "second delivery, longer");
    EXPECT_TRUE(WaitUntil([] { return g_deliveries == 2; })) << g_deliveries.load();

    // The count is read without waiting, so Trigger has to run the call-back before it returns. It
    // also counts as a delivery: two files and one trigger make 3.
    EXPECT_EQ(StandinClientApp_Trigger(L"urltypepatch.dat"), 1);
    EXPECT_EQ(g_deliveries.load(), 3);
    EXPECT_EQ(StandinClientApp_DeliveryCount(L"urltypepatch.dat"), 3u);

    UnregisterUpdateFileCallback(L"urltypepatch.dat", 0, 0, "test", 2);
    EXPECT_EQ(StandinClientApp_IsWatching(L"urltypepatch.dat", nullptr, 0), 0);
    DeliverWhole(dir, L"urltypepatch.dat", "after the watch ended");
    Sleep(150);
    EXPECT_EQ(g_deliveries.load(), 3);
    // With no registration left Trigger finds nothing to call and returns 0.
    EXPECT_EQ(StandinClientApp_Trigger(L"urltypepatch.dat"), 0);

    StandinClientApp_Refuse(1);
    EXPECT_EQ(RegisterUpdateFileCallback(L"urltypepatch.dat", path.c_str(), CountDelivery,
                                         &context, 0, "test", 3),
              0);
    EXPECT_EQ(StandinClientApp_IsWatching(L"urltypepatch.dat", nullptr, 0), 0);
    // The refused registration is counted as well, so this is the number of calls made and not of
    // those that succeeded.
    EXPECT_EQ(StandinClientApp_RegisterCount(), 2u);
    EXPECT_EQ(StandinClientApp_UnregisterCount(), 1u);
    StandinClientApp_Reset();
}
