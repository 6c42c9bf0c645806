// The library tool wqurllib.exe: what it builds is what the module finds, and
// its check tells a sound library from a faulty one.
#include "filelibfixture.h"

#include <stdio.h>

#include <algorithm>
#include <set>

#include "support/libfiles.h"
#include "support/patchfixture.h"

namespace filelibtest {
namespace {

// A text split into lines without their line ends.
std::vector<std::string> Lines(const std::string& text) {
    // Splits at '\n' and drops one '\r' before it, so "a\r\n\r\nb" gives "a", "" and "b". A text
    // that ends in a line end gives no empty last row, while a last line without one still counts.
    // Tests that compare the whole vector rely on both.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Compares whole lines, so "kept: 1" is not satisfied by "kept: 10". Order and repeats are not
// looked at; tests that care about those compare Lines(output) as a vector.
bool HasLine(const std::string& output, const std::string& line) {
    for (const std::string& l : Lines(output))
        if (l == line) return true;
    return false;
}

// Runs the tool as a separate process on files in the scratch folder. Build and Check work on the
// path LibPath() names, so a later Open() reads what the tool wrote. Build does not make the
// config folder: a test that expects a library makes it first.
class LibToolTest : public FileLibTest {
protected:
    std::wstring Quoted(const std::wstring& relative) const {
        return testsupport::Quote(dir.Sub(relative));
    }
    // The list goes to the one name list.txt, so a second Build in the same test replaces the
    // first list. Its bytes are written as given, which lets a test choose the encoding and the
    // line ends.
    ToolRun Build(const std::string& list) {
        dir.WriteFile(L"list.txt", list);
        return RunTool(L"build " + Quoted(L"list.txt") + L" " + Quoted(L"config\\urltype.ws"));
    }
    ToolRun Check() { return RunTool(L"check " + Quoted(L"config\\urltype.ws")); }
    ToolRun Find(const std::wstring& host) {
        return RunTool(L"find " + Quoted(L"config\\urltype.ws") + L" " + host);
    }
};

// 140 + 12 characters make 152, which a record stores as "15". The host is found only if the tool
// writes and the module compares the same two digits.
const std::wstring kLongHost = std::wstring(140, L'a') + L".example.com";  // length byte 152
const std::wstring kChineseHost = L"\u4e2d\u6587.example.com";

// Builds the same five hosts from a UTF-8 and from an ANSI list, then looks them up through the
// module's own reader. The tool and the module must therefore agree on the record layout, the key
// of a host and how its text was decoded.
TEST_F(LibToolTest, BuiltLibraryIsFoundByTheModuleUnderEitherListEncoding) {
    // The ids include both ends of the two-digit range. Id 0 matters most: a hit with id 0 must
    // differ from a miss, which is why FoundId reports a miss as 1000.
    const std::vector<std::pair<std::wstring, unsigned>> hosts = {
        {L"www.example.com", 7}, {L"news.example.org", 12}, {kLongHost, 99},
        {kChineseHost, 0},       {L"b.c.example.net", 42}};
    // Only the host goes through `encode`; the comment line, blanks, ids and line ends are ASCII,
    // the same bytes in UTF-8 and GBK. The prefix is put once at the start of the list, where a
    // UTF-8 mark belongs.
    struct Case {
        const char* what;
        std::string (*encode)(const std::wstring&);
        std::string prefix;
    } cases[] = {
        {"UTF-8 with its mark", testsupport::ToUtf8, "\xEF\xBB\xBF"},
        {"ANSI code page (GBK)", testsupport::ToAnsi, ""},
    };
    dir.MakeDir(L"config");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The comment line and the empty line must not become records: the summary below wants 5
        // records, 5 * 16 = 80 bytes.
        std::string list = c.prefix + "# host category\r\n\r\n";
        for (const auto& host : hosts)
            list += c.encode(host.first) + " " + std::to_string(host.second) + "\r\n";
        const ToolRun built = Build(list);
        ASSERT_EQ(0u, built.exitCode) << built.output;
        EXPECT_TRUE(HasLine(built.output, "wrote " + testsupport::ToUtf8(LibPath()) +
                                              ": 5 records, 80 bytes, 1 load, 0 duplicates dropped"))
            << built.output;
        const ToolRun checked = Check();
        EXPECT_EQ(0u, checked.exitCode) << checked.output;
        EXPECT_TRUE(HasLine(checked.output, "result: OK")) << checked.output;

        // Opened anew in each round, after the build, since a library object shows the file as it
        // stood when opened. It is destroyed at the end of the round, before the next Build
        // replaces the file.
        auto lib = Open();
        for (const auto& host : hosts) {
            EXPECT_EQ(host.second, FoundId(lib->FindUrl(MakeUrlQuery(host.first))))
                << testsupport::ToUtf8(host.first);
        }
        // example.com is the parent of two listed hosts but is not listed itself. FindUrl compares
        // one key only, so a listed host must not make its parent a hit.
        EXPECT_FALSE(lib->FindUrl(MakeUrlQuery(L"example.com")));
    }
}

// One good line does not rescue a list with bad ones. The whole output is compared, so the
// messages must come in line order, count lines from 1 and be followed by nothing but the closing
// line. Exit code 1 stands for faulty content; a bad command line gives 2.
TEST_F(LibToolTest, BuildRejectsBadLinesAndWritesNothing) {
    const ToolRun run = Build(
        "good.example.com 5\n"
        "big.example.com 100\n"
        "neg.example.com -1\n"
        "word.example.com seven\n"
        "lonely.example.com\n"
        "three.example.com 1 2\n");
    EXPECT_EQ(1u, run.exitCode);
    EXPECT_EQ((std::vector<std::string>{
                  "line 2: category id 100 of big.example.com is out of range: a library record "
                  "holds two digits, 0 to 99",
                  "line 3: category id \"-1\" of neg.example.com is not a number",
                  "line 4: category id \"seven\" of word.example.com is not a number",
                  "line 5: expected \"<host> <category id>\", got \"lonely.example.com\"",
                  "line 6: expected \"<host> <category id>\", got \"three.example.com 1 2\"",
                  "no library written"}),
              Lines(run.output));
    EXPECT_FALSE(dir.Exists(L"config\\urltype.ws"));
}

// The key a.example.com comes twice with different ids, 1 and 3. The first line wins, so the
// lookup gives 1 and two records remain, which the module's log shows as a size of 32 bytes.
TEST_F(LibToolTest, BuildKeepsTheFirstOfEqualKeysAndReportsTheOthers) {
    dir.MakeDir(L"config");
    const ToolRun run = Build("a.example.com 1\nb.example.com 2\na.example.com 3\n");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_TRUE(HasLine(run.output, "line 3: duplicate of line 1 (a.example.com), dropped"))
        << run.output;
    auto lib = Open();
    EXPECT_EQ(1u, FoundId(lib->FindUrl(MakeUrlQuery(L"a.example.com"))));
    // Row 0 is the one logged on opening; the lookups above add their rows after it. at() throws
    // if nothing was logged, so an empty log fails the test instead of reading past the vector.
    EXPECT_EQ(Opened(LibPath(), 32, 1), LibLog().at(0));
}

// A fault ends the check with 1, a warning leaves the exit code at 0. Records are counted from 0
// and offsets are the record number times 16, so in a + c + b the misplaced b is record 2 at
// offset 32.
TEST_F(LibToolTest, CheckTellsFaultsFromWarnings) {
    // The CRCs ascend from a to c, so the order in which the cases join them decides whether the
    // file is sorted. A record has its CRC at 0 to 7, the length at 9 and 10 and the id at 12 and
    // 13, which is why replace(12, 2, "AB") spoils the id alone.
    const std::string a = Record(0x10000000, 20, 1);
    const std::string b = Record(0x20000000, 20, 2);
    const std::string c = Record(0x30000000, 20, 3);
    struct Case {
        const char* what;
        std::string bytes;
        DWORD exitCode;
        std::string line;
    } cases[] = {
        {"sorted", a + b + c, 0, "result: OK"},
        {"not sorted", a + c + b, 1,
         "FAULT: NOT SORTED: 1 records come before their predecessor, the first is record 2 "
         "(offset 32): \"30000000 20 03\" before \"20000000 20 02\"; the module's binary search "
         "misses such keys"},
        {"trailing bytes", a + b + "12345", 1,
         "FAULT: the size is not a multiple of 16; the last 5 bytes are ignored"},
        {"id without digits", a + Record(0x20000000, 20, 0).replace(12, 2, "AB"), 1,
         "FAULT: 1 malformed records, the first is record 1 (offset 16): category id is not 2 "
         "decimal digits (the module reads it as 0): \"20000000 20 AB\""},
        {"empty", "", 1, "FAULT: no records; the module cannot map the file and finds nothing"},
        {"equal keys only warn", a + b + b, 0,
         "warning: 1 records repeat the key before them, the first is record 2: \"20000000 20 "
         "02\"; the module finds only the first of equal keys"},
    };
    // WriteLib replaces the library each time, so the cases do not depend on one another. Only the
    // named line is looked for, as the check prints others beside it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteLib(c.bytes);
        const ToolRun run = Check();
        EXPECT_EQ(c.exitCode, run.exitCode) << run.output;
        EXPECT_TRUE(HasLine(run.output, c.line)) << run.output;
    }
}

// Find prints one line per form it tries, from the full host towards its parents, and stops at
// three. For a.b.c.d.example.com these are the host, b.c.d.example.com and c.d.example.com; the
// last is the only one in the library, so the hit comes at the furthest parent tried.
TEST_F(LibToolTest, FindTriesTheHostAndItsTwoNearestParents) {
    dir.MakeDir(L"config");
    ASSERT_EQ(0u, Build("c.d.example.com 7\n").exitCode);

    const ToolRun hit = Find(L"a.b.c.d.example.com");
    EXPECT_EQ(0u, hit.exitCode) << hit.output;
    const std::vector<std::string> lines = Lines(hit.output);
    // An ASSERT, because the lines below index the vector and must not run on a shorter one.
    // Finding a text at position 0 means the line starts with it; comparing with npos accepts it
    // at any position.
    ASSERT_EQ(3u, lines.size()) << hit.output;
    EXPECT_EQ(0u, lines[0].find("a.b.c.d.example.com: key ")) << lines[0];
    EXPECT_NE(std::string::npos, lines[1].find(": not in the library")) << lines[1];
    EXPECT_NE(std::string::npos, lines[2].find("c.d.example.com: key ")) << lines[2];
    EXPECT_NE(std::string::npos, lines[2].find(": found in load 1 of 1: ")) << lines[2];
    EXPECT_NE(std::string::npos, lines[2].find(", category 7")) << lines[2];

    // A miss also prints its three forms, x.y.z.d, y.z.d and z.d before example.com, but ends with
    // 1. The listed c.d.example.com is no parent of this host, so sharing the tail d.example.com
    // must not help.
    const ToolRun miss = Find(L"x.y.z.d.example.com");  // z.d.example.com is the last form
    EXPECT_EQ(1u, miss.exitCode) << miss.output;
    EXPECT_EQ(3u, Lines(miss.output).size()) << miss.output;
    EXPECT_EQ(1u, Find(L"example.com").exitCode);
}

TEST_F(LibToolTest, FindKeysTheHostAsTheImportDoesAndSaysWhichKeyItLookedUp) {
    dir.WriteFile(L"map.txt", "gambling 12\n");
    dir.WriteFile(L"list.txt", testsupport::ToUtf8(L"Stake.com\nb\u00fccher.example\n"
                                                   L"\u65b0\u95fb.\u4e2d\u56fd\n"));
    dir.MakeDir(L"config");
    const ToolRun imported =
        RunTool(L"import --map " + Quoted(L"map.txt") + L" " +
                testsupport::Quote(L"gambling=" + dir.Sub(L"list.txt")) + L" " +
                Quoted(L"config\\urltype.ws"));
    ASSERT_EQ(0u, imported.exitCode) << imported.output;

    // An empty `key` means the typed text is already the form that was keyed: one output line is
    // then expected. Otherwise there are two, the first explaining the change with the ending in
    // `why`. The path case has its own ending because the text was cut there, not respelled.
    struct Case {
        const wchar_t* typed;
        const char* key;  // the form the import keyed; empty when typed as keyed
        const char* why;  // the end of the first line
    } cases[] = {
        {L"stake.com", "", ""},
        {L"Stake.com", "stake.com", ", as the import keys it"},
        {L"STAKE.COM.", "stake.com", ", as the import keys it"},
        {L"b\u00fccher.example", "xn--bcher-kva.example", ", as the import keys it"},
        {L"\u65b0\u95fb.\u4e2d\u56fd", "xn--efvy88h.xn--fiqs8s", ", as the import keys it"},
        {L"stake.com/casino/live", "stake.com",
         " (the module looks up the host alone, never a path)"},
    };
    for (const Case& c : cases) {
        const std::string typed = testsupport::ToUtf8(c.typed);
        SCOPED_TRACE(testsupport::ToUtf8(c.typed));
        const ToolRun run = Find(c.typed);
        EXPECT_EQ(0u, run.exitCode) << run.output;
        const std::vector<std::string> lines = Lines(run.output);
        const std::string key = *c.key ? c.key : typed;
        // Checked before lines[0] and lines.back() are used. The exact count also shows that the
        // host itself was the hit, since a parent tried after it would add a line.
        ASSERT_EQ(*c.key ? 2u : 1u, lines.size()) << run.output;
        if (*c.key) {
            EXPECT_EQ(typed + ": looked up as " + key + c.why, lines[0]);
        }
        EXPECT_EQ(0u, lines.back().find(key + ": key \"")) << lines.back();
        EXPECT_NE(std::string::npos, lines.back().find(": found in load 1 of 1: ")) << lines.back();
        EXPECT_NE(std::string::npos, lines.back().find(", category 12")) << lines.back();
    }

    // A miss ends with 1 but still explains the respelling. The line count is left open here, as
    // the parents of the host are tried too.
    const ToolRun missing = Find(L"Missing.Example.com");
    EXPECT_EQ(1u, missing.exitCode) << missing.output;
    EXPECT_TRUE(HasLine(missing.output, "Missing.Example.com: looked up as missing.example.com, as "
                                        "the import keys it"))
        << missing.output;
    // A scheme is refused, not cut off as a path is. It counts as a bad command line, hence 2 and
    // a single line of output with no lookup.
    const ToolRun scheme = Find(L"http://stake.com/");
    EXPECT_EQ(2u, scheme.exitCode) << scheme.output;
    EXPECT_EQ((std::vector<std::string>{"wqurllib: \"http://stake.com/\" has a scheme; no host "
                                        "name the module looks up"}),
              Lines(scheme.output));
}

// `generate` is held to what the module finds, not only to its own check: host number i is
// h<i>.bench.test with id i % 100, and 5000 records of 16 bytes make the 80000 reported.
TEST_F(LibToolTest, GeneratedLibraryIsSortedAndFoundByTheModule) {
    dir.MakeDir(L"config");
    const ToolRun run = RunTool(L"generate 5000 " + Quoted(L"config\\urltype.ws"));
    ASSERT_EQ(0u, run.exitCode) << run.output;
    const ToolRun checked = Check();
    EXPECT_EQ(0u, checked.exitCode) << checked.output;
    EXPECT_TRUE(HasLine(checked.output, "size: 80000 bytes, 5000 records, 0 trailing bytes"))
        << checked.output;
    auto lib = Open();
    // The first two hosts, one from the middle and the last, with ids 0, 1, 0 and 99. An index
    // that is off by one at either end of the generated range would show as a miss or a wrong id.
    for (unsigned i : {0u, 1u, 2500u, 4999u}) {
        const std::wstring host = L"h" + std::to_wstring(i) + L".bench.test";
        EXPECT_EQ(i % 100, FoundId(lib->FindUrl(MakeUrlQuery(host)))) << i;
    }
}


// ---- import -------------------------------------------------------------------

// The library file the module should find for these entries: records sorted
// by key, each "%08X %02u %02u\r\n".
std::string LibraryOf(const std::vector<std::pair<std::wstring, unsigned>>& entries) {
    // Sorting goes by key, not by host name, because the module searches the file by key. Hosts
    // must be given in the form the import keys, such as xn--bcher-kva.example, and once each:
    // std::sort leaves the order of equal keys open, and nothing here drops a repeat.
    std::vector<std::pair<UrlKey, unsigned>> keys;
    for (const auto& entry : entries) keys.push_back({MakeUrlQuery(entry.first).Key(), entry.second});
    std::sort(keys.begin(), keys.end(),
              [](const std::pair<UrlKey, unsigned>& a, const std::pair<UrlKey, unsigned>& b) {
                  return a.first < b.first;
              });
    std::string bytes;
    // Record cuts a length of 100 or more to two digits only now, after the sort, so the order
    // rests on the full length byte.
    for (const auto& key : keys) bytes += Record(key.first.crc, key.first.len, key.second);
    return bytes;
}

class LibImportTest : public LibToolTest {
protected:
    // The output path goes last, after the options and the sources in `arguments`. It is the same
    // path for all imports of a test, so a second Import replaces the library of the first.
    ToolRun Import(const std::wstring& arguments) {
        return RunTool(L"import " + arguments + L" " + Quoted(L"config\\urltype.ws"));
    }
    // What a failed run must leave: the library as it was and no partial file.
    void ExpectNothingWritten(const std::string& before, const char* what) {
        // The listing of config is compared whole, so a forgotten .part or run file fails the test
        // as surely as a changed library. That also means a test calling this must keep nothing
        // but urltype.ws in config. `what` names the case in the failure message.
        EXPECT_EQ(before, dir.ReadFile(L"config\\urltype.ws")) << what;
        EXPECT_EQ((std::vector<std::wstring>{L"urltype.ws"}), patchfixture::List(dir.Sub(L"config")))
            << what;
    }
};

// The order of the lines is the ranking that settles conflicts: news comes before gambling, so a
// host listed in both stays in news. Tests count on these ids and this order; the CRLF ends and
// the '#' line are part of what the import must cope with.
const std::string kMapping = "# category id, the first named keeps a host listed twice\r\n"
                             "news 1\r\ngambling 12\r\nads 20\r\nadult 30\r\n";

// One import over the three kinds of source, a category tree, a hosts file and a plain list, with
// at least one entry for each outcome: kept, rejected, duplicate, conflict. The library is
// compared byte for byte and the summary line by line, so adding an entry to a list changes
// several expected counts and maybe the line numbers in the messages.
TEST_F(LibImportTest, ImportsATreeAHostsFileAndAPlainListKeyedAsTheDriverSendsHosts) {
    // 252 + 4 = 256, one more than the 255 a length byte can hold.
    const std::string longHost = std::string(252, 'a') + ".com";  // 256 bytes
    dir.WriteFile(L"map.txt", kMapping);
    dir.WriteFile(L"tree\\news\\domains",
                  "# news sites\n"
                  "news.example.com\n"
                  "NEWS.Example.COM.\n"
                  "http://portal.example.com/\n"
                  "portal.example.com:8080\n" +
                      testsupport::ToUtf8(L"\u4e2d\u6587.example.com") + "\n"
                      "bet.example.com\n" +
                      longHost + "\n");
    // The module looks up hosts alone: a path never matches, "/" alone is the site.
    dir.WriteFile(L"tree\\news\\urls",
                  "news.example.com/World/Today\r\nnews.example.com/a b\r\n"
                  "www.sportinglife.com/racing/betting\r\nSport.example.com/\r\n");
    // An empty list is still read: it counts as one of the 6 files and gives adult a row of zeros.
    dir.WriteFile(L"tree\\adult\\domains", "");
    dir.WriteFile(L"tree\\gambling\\domains",
                  "bet.example.com\n"
                  "casino.example.org   # a comment after the entry\n");
    // notes is missing from the mapping, which would refuse the import if the folder held a list.
    // With neither a domains nor a urls file in it, it is passed over and does not count among the
    // 6 files.
    dir.WriteFile(L"tree\\notes\\README", "a folder without lists is no category\n");
    // The address at the start of a line is not an entry, but each name after it is: the first
    // line gives two, and the file gives 5 in all. localhost is rejected as a local name and
    // ADS.example.net repeats ads.example.net once its case is lowered.
    dir.WriteFile(L"hosts",
                  "# a blocklist in hosts-file form\n"
                  "0.0.0.0 ads.example.net tracker.example.net\n"
                  "127.0.0.1 localhost\n"
                  "127.0.0.1 ADS.example.net\n"
                  "0.0.0.0 " + testsupport::ToUtf8(L"B\u00dcCHER.example") + "  # upper case too\n");
    // GBK, not UTF-8: the line is read in the ANSI code page.
    dir.WriteFile(L"plain.txt", "plain-ads.example.com\n" + testsupport::ToAnsi(L"b\u00fccher.example") +
                                    "\n*.wild.example.com\n");
    dir.MakeDir(L"config");

    // Quote wraps the whole of ads=<path>, so a blank in the scratch path cannot split the
    // argument. Naming ads twice joins both files into one category.
    const std::wstring sources = L"--map " + Quoted(L"map.txt") + L" " + Quoted(L"tree") + L" " +
                                 testsupport::Quote(L"ads=" + dir.Sub(L"hosts")) + L" " +
                                 testsupport::Quote(L"ads=" + dir.Sub(L"plain.txt"));
    const ToolRun run = Import(sources);
    ASSERT_EQ(0u, run.exitCode) << run.output;

    // Hosts are written here in their keyed form. The two spellings of the last one, upper case in
    // UTF-8 and lower case in the ANSI code page, must meet in the single entry
    // xn--bcher-kva.example.
    EXPECT_EQ(LibraryOf({{L"news.example.com", 1},
                         {L"xn--fiq228c.example.com", 1},
                         {L"bet.example.com", 1},
                         {L"sport.example.com", 1},
                         {L"casino.example.org", 12},
                         {L"ads.example.net", 20},
                         {L"tracker.example.net", 20},
                         {L"plain-ads.example.com", 20},
                         {L"xn--bcher-kva.example", 20}}),
              dir.ReadFile(L"config\\urltype.ws"));

    const std::string news = testsupport::ToUtf8(dir.Sub(L"tree\\news\\domains"));
    const std::string urls = testsupport::ToUtf8(dir.Sub(L"tree\\news\\urls"));
    // The counts add up: 9 kept + 8 rejected + 3 duplicates + 1 conflict = 21 entries read. The
    // same holds for each category row, for news 4 + 6 + 1 + 0 = 11. A conflict is booked on the
    // category that loses, here gambling, whose message points to the winner's file and line.
    const std::vector<std::string> expected = {
        "entries read: 21 from 6 files",
        "kept: 9",
        "rejected: 8",
        "  has a scheme: 1",
        "  has a port: 1",
        "  has blanks: 1",
        "  has a path, which the module never looks up: 2",
        "  host name over 255 bytes: 1",
        "  not a host name: 1",
        "  a local name: 1",
        "duplicates: 3",
        "conflicts: 1 (a host in two categories stays in the one first in the mapping file's order)",
        "key collisions: 0",
        "per category: id read kept rejected duplicates lost-to-conflicts",
        "  news: 1 11 4 6 1 0",
        "  gambling: 12 2 1 0 0 1",
        "  ads: 20 8 4 2 2 0",
        "  adult: 30 0 0 0 0 0",
        "wrote " + testsupport::ToUtf8(LibPath()) + ": 9 records, 144 bytes, 1 load, sorted in 1 run",
        news + ":4: \"http://portal.example.com/\": has a scheme; left out",
        news + ":5: \"portal.example.com:8080\": has a port; left out",
        news + ":8: \"" + longHost + "\": host name over 255 bytes; left out",
        urls + ":1: \"news.example.com/World/Today\": has a path, which the module never looks "
               "up (--url-paths host keys its host); left out",
        urls + ":2: \"news.example.com/a b\": has blanks; left out",
        urls + ":3: \"www.sportinglife.com/racing/betting\": has a path, which the module never "
               "looks up (--url-paths host keys its host); left out",
        testsupport::ToUtf8(dir.Sub(L"hosts")) + ":3: \"localhost\": a local name; left out",
        testsupport::ToUtf8(dir.Sub(L"plain.txt")) + ":3: \"*.wild.example.com\": not a host "
                                                     "name; left out",
        testsupport::ToUtf8(dir.Sub(L"tree\\gambling\\domains")) + ":1: also listed in news (" +
            news + ":7), which ranks first; left out of gambling",
    };
    for (const std::string& line : expected) EXPECT_TRUE(HasLine(run.output, line)) << line << "\n" << run.output;

    // The module's own library file finds what the import kept.
    auto lib = Open();
    for (const auto& host : std::vector<std::pair<std::wstring, unsigned>>{
             {L"xn--fiq228c.example.com", 1}, {L"bet.example.com", 1}, {L"casino.example.org", 12},
             {L"tracker.example.net", 20}}) {
        EXPECT_EQ(host.second, FoundId(lib->FindUrl(MakeUrlQuery(host.first))))
            << testsupport::ToUtf8(host.first);
    }
    // Lets the opened library go before the next import replaces the same file.
    lib.reset();

    // Asked for, the paths are dropped and their hosts keyed.
    const ToolRun byHost = Import(L"--url-paths host " + sources);
    ASSERT_EQ(0u, byHost.exitCode) << byHost.output;
    for (const std::string& line :
         {std::string("kept: 10"), std::string("rejected: 6"),
          std::string("url entries keyed by their host alone (--url-paths host): 2"),
          std::string("duplicates: 4"), std::string("  news: 1 11 5 4 2 0")})
        EXPECT_TRUE(HasLine(byHost.output, line)) << line << "\n" << byHost.output;
    EXPECT_EQ(std::string::npos, byHost.output.find("has a path, which")) << byHost.output;
    // Opened afresh, as the new library has a host the earlier one did not. An id of 1 shows the
    // host took the category of the list its path entry stood in.
    EXPECT_EQ(1u, FoundId(Open()->FindUrl(MakeUrlQuery(L"www.sportinglife.com"))));
}

// With --classes the names and the ranking come from the dictionary instead of a mapping file. The
// id 120 in it does no harm by itself: the first import succeeds, and only a list for that
// category makes the second one fail.
TEST_F(LibImportTest, DictionaryNamesMapCategoriesAndItsOrderSettlesConflicts) {
    // 网络博彩 (12) comes before 体育 (19) in the dictionary.
    dir.WriteFile(L"urlclass.xml", testsupport::UrlClassXml({{12, L"\u7f51\u7edc\u535a\u5f69"},
                                                             {19, L"\u4f53\u80b2"},
                                                             {120, L"\u592a\u5927"}}));
    // By name this folder sorts before the other one (U+4F53 before U+7F51), yet bet365.com must
    // go to 12. Ranking by folder order would give 19, so the test can tell the two apart.
    dir.WriteFile(L"tree\\\u4f53\u80b2\\domains", "bet365.com\nespn.com\n");
    dir.WriteFile(L"tree\\\u7f51\u7edc\u535a\u5f69\\domains", "bet365.com\n");
    dir.MakeDir(L"config");
    const ToolRun run = Import(L"--classes " + Quoted(L"urlclass.xml") + L" " + Quoted(L"tree"));
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ(LibraryOf({{L"bet365.com", 12}, {L"espn.com", 19}}), dir.ReadFile(L"config\\urltype.ws"));
    EXPECT_TRUE(HasLine(run.output, "conflicts: 1 (a host in two categories stays in the one first "
                                    "in the dictionary's order)"))
        << run.output;

    // A category whose id a record cannot hold is refused.
    dir.WriteFile(L"tree\\\u592a\u5927\\domains", "big.example.com\n");
    // Read after the good import, so the refused one is compared with a real library, not with an
    // absent file.
    const std::string before = dir.ReadFile(L"config\\urltype.ws");
    const ToolRun refused = Import(L"--classes " + Quoted(L"urlclass.xml") + L" " + Quoted(L"tree"));
    EXPECT_EQ(1u, refused.exitCode) << refused.output;
    EXPECT_TRUE(HasLine(refused.output, "category \"" + testsupport::ToUtf8(L"\u592a\u5927") +
                                            "\" has id 120; a library record holds ids 0 to 99; "
                                            "no library written"))
        << refused.output;
    ExpectNothingWritten(before, "id 120");
}

// At 32 bytes an entry, 512 KiB holds 16384 entries, and the 60002 listed here need four runs. The
// merged result must equal the one sorted in memory, byte for byte, and the duplicates must be
// counted the same.
TEST_F(LibImportTest, SortingInRunsWithinASmallBudgetGivesTheSameLibrary) {
    // 60000 entries of 32 bytes do not fit the 512 KiB a 1 MiB budget sorts in.
    std::string list;
    for (int i = 0; i < 60000; ++i) list += "h" + std::to_string(i) + ".runs.test\n";
    // By position, h17 lies among the first 16384 entries and its repeat among the last ones, so
    // only a merge that compares across runs can drop it. h59999 and its repeat lie close together
    // at the end.
    list += "h17.runs.test\nh59999.runs.test\n";  // duplicates across runs
    dir.WriteFile(L"list.txt", list);
    dir.WriteFile(L"map.txt", kMapping);
    dir.MakeDir(L"config");
    const std::wstring sources = L"--map " + Quoted(L"map.txt") + L" " +
                                 testsupport::Quote(L"news=" + dir.Sub(L"list.txt"));
    const ToolRun whole = Import(sources);
    ASSERT_EQ(0u, whole.exitCode) << whole.output;
    EXPECT_TRUE(HasLine(whole.output, "duplicates: 2")) << whole.output;
    const std::string inMemory = dir.ReadFile(L"config\\urltype.ws");
    // 60000 hosts of 16 bytes each: the two repeats are gone and no other host was lost.
    ASSERT_EQ(60000u * 16, inMemory.size());

    const ToolRun runs = Import(L"--memory-mb 1 " + sources);
    ASSERT_EQ(0u, runs.exitCode) << runs.output;
    EXPECT_TRUE(HasLine(runs.output, "wrote " + testsupport::ToUtf8(LibPath()) +
                                         ": 60000 records, 960000 bytes, 1 load, sorted in 4 runs"))
        << runs.output;
    EXPECT_TRUE(HasLine(runs.output, "duplicates: 2")) << runs.output;
    // Compared with == inside EXPECT_TRUE so that a failure prints the short message, not two
    // texts of 960000 bytes.
    EXPECT_TRUE(dir.ReadFile(L"config\\urltype.ws") == inMemory) << "the merged library differs";
    // The runs are gone.
    EXPECT_EQ((std::vector<std::wstring>{L"urltype.ws"}), patchfixture::List(dir.Sub(L"config")));
    EXPECT_EQ(0u, Check().exitCode);
}

// wqurllib started and left running, its output dropped, until the test ends it.
class RunningTool {
public:
    // Starts the tool and returns without waiting, unlike RunTool. On failure the object still
    // exists, with Started() false, so a test must ask before it relies on the process.
    explicit RunningTool(const std::wstring& arguments) {
        // The handle has to be inheritable, and CreateProcessW is called with TRUE for inheriting,
        // or the tool could not write to it. Sending the output to NUL means no pipe can fill up
        // and stall a tool nobody reads from.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        null_ = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = startup.hStdError = null_;
        // Kept in a string of its own because CreateProcessW may write into the command line
        // buffer, so it needs memory it can change.
        std::wstring line =
            testsupport::Quote(testsupport::BinDir() + L"wqurllib.exe") + L" " + arguments;
        if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                            &startup, &process_))
            process_ = PROCESS_INFORMATION{};
    }
    // Also runs when a failed ASSERT leaves the test early, so the tool does not go on writing
    // into the scratch folder. Kill does nothing if the test has already called it.
    ~RunningTool() {
        Kill();
        if (null_ != INVALID_HANDLE_VALUE) CloseHandle(null_);
    }
    // A copy would hold the same handles and close them a second time.
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;

    bool Started() const { return process_.hProcess != nullptr; }
    bool Running() const {
        // A timeout of 0 asks without waiting: WAIT_TIMEOUT means the process has not ended yet.
        return Started() && WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT;
    }
    // TerminateProcess: the tool runs no code of its own any more.
    void Kill() {
        // TerminateProcess only starts the end of the process, so the wait, at most 30 seconds,
        // comes before the caller looks at the files it held. Clearing process_ last makes a
        // second call return here and Started() report false.
        if (!Started()) return;
        TerminateProcess(process_.hProcess, 9);
        WaitForSingleObject(process_.hProcess, 30000);
        CloseHandle(process_.hProcess);
        CloseHandle(process_.hThread);
        process_ = PROCESS_INFORMATION{};
    }

private:
    HANDLE null_ = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION process_{};
};

// Follows one output path through three imports: a long one that is killed, a short one that runs
// beside it, and a later one that finds left-over files. Runs in use must survive, and those
// nobody uses must go.
TEST_F(LibImportTest, AKilledImportLeavesNoSortRunsAndALaterOneRemovesOnlyDeadOnes) {
    // Two million entries sorted in runs of 16384 (a 1 MiB budget): seconds of work.
    std::string big;
    // The longest line, h1999999.kill.test with its line end, is 19 bytes, so 20 for each entry is
    // enough to build the list without growing the string again.
    big.reserve(2000000 * 20);
    for (int i = 0; i < 2000000; ++i) big += "h" + std::to_string(i) + ".kill.test\n";
    dir.WriteFile(L"big.txt", big);
    dir.WriteFile(L"small.txt", "small.kill.test\n");
    dir.WriteFile(L"map.txt", kMapping);
    dir.MakeDir(L"config");
    const std::wstring map = L"--map " + Quoted(L"map.txt") + L" ";
    const std::wstring small = map + testsupport::Quote(L"news=" + dir.Sub(L"small.txt"));
    // Lists the folder again on each call, so it can be polled while the import works.
    auto runs = [&] {
        std::vector<std::wstring> found;
        for (const std::wstring& name : patchfixture::List(dir.Sub(L"config")))
            if (name.find(L".run") != std::wstring::npos) found.push_back(name);
        return found;
    };

    RunningTool killed(L"import --memory-mb 1 " + map +
                       testsupport::Quote(L"news=" + dir.Sub(L"big.txt")) + L" " +
                       Quoted(L"config\\urltype.ws"));
    ASSERT_TRUE(killed.Started());
    // Three run files show that the import is in the middle of its sorting; two million entries in
    // runs of 16384 make more than 120 of them. The check after it guards against an import that
    // has already ended, since killing that would test nothing.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return runs().size() >= 3; }, 120000));
    ASSERT_TRUE(killed.Running()) << "the import ended before it could be killed";

    // Another import meanwhile removes none of the live import's runs.
    const std::vector<std::wstring> live = runs();
    // Writes to the same output as the live import, the case in which its runs could be taken for
    // left-overs. It must finish, report no removal and leave the files listed just before in
    // place.
    const ToolRun beside = Import(small);
    ASSERT_EQ(0u, beside.exitCode) << beside.output;
    EXPECT_EQ(std::string::npos, beside.output.find("import: removed")) << beside.output;
    for (const std::wstring& run : live)
        EXPECT_TRUE(dir.Exists(L"config\\" + run)) << testsupport::ToUtf8(run);
    // One record of 16 bytes, from the small list. It is the library the killed import has to
    // leave as it is.
    const std::string library = dir.ReadFile(L"config\\urltype.ws");
    ASSERT_EQ(16u, library.size());

    // Killed, it leaves no run behind and the library as it was.
    killed.Kill();
    // The killed tool cannot tidy up after itself, so its runs have to vanish without its help.
    // They are polled for up to 10 seconds, as that need not be done the moment the process ends.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return runs().empty(); }, 10000))
        << testsupport::ToUtf8(runs().front());
    EXPECT_EQ(library, dir.ReadFile(L"config\\urltype.ws"));
    EXPECT_EQ((std::vector<std::wstring>{L"urltype.ws"}), patchfixture::List(dir.Sub(L"config")));

    // Files a killed import left where the system kept them (the machine went
    // down) are removed by the next import to that output; other names stay.
    for (const wchar_t* name : {L"urltype.ws.run0.part", L"urltype.ws.run17.part",
                                L"urltype.ws.part", L"urltype.ws.runs.part", L"other.ws.run0.part"})
        dir.WriteFile(std::wstring(L"config\\") + name, "left by a killed import");
    // Three of the five files match: the two with a number after .run, and urltype.ws.part.
    // urltype.ws.runs.part has no number there and other.ws.run0.part belongs to another output,
    // so both stay.
    const ToolRun next = Import(small);
    ASSERT_EQ(0u, next.exitCode) << next.output;
    EXPECT_TRUE(HasLine(next.output, "import: removed 3 files an interrupted import of " +
                                         testsupport::ToUtf8(LibPath()) + " left"))
        << next.output;
    EXPECT_EQ((std::vector<std::wstring>{L"other.ws.run0.part", L"urltype.ws",
                                         L"urltype.ws.runs.part"}),
              patchfixture::List(dir.Sub(L"config")));
}

// Exit code 1 means the lists were read but give no library; 2 means the command line, the mapping
// or a named path is of no use. In both cases the library that was there must stay as it was.
TEST_F(LibImportTest, RefusesWhatMakesNoLibraryAndKeepsTheOldOne) {
    dir.WriteFile(L"map.txt", kMapping);
    // The second line has no id, so the message is expected to point to :2.
    dir.WriteFile(L"badmap.txt", "news 1\nsports\n");
    dir.WriteFile(L"tree\\news\\domains", "a.example.com\n");
    // weather and sport are not in kMapping. The import must name both in one message, not stop at
    // the first.
    dir.WriteFile(L"tree\\weather\\domains", "rain.example.com\n");
    dir.WriteFile(L"tree\\sport\\urls", "ball.example.com/x\n");
    dir.WriteFile(L"rejects.txt", "http://a.com/\nb.com:1\n");
    // An existing library of one record, so that each refusal can be seen to leave its bytes
    // alone.
    const std::string before = Record(0x12345678, 10, 1);
    dir.WriteFile(L"config\\urltype.ws", before);
    const std::wstring map = L"--map " + Quoted(L"map.txt") + L" ";
    // Gives the path with '/' so the cases can show that messages still print it with '\\'. The
    // caller quotes the result.
    auto Slashed = [&](const wchar_t* relative) {
        std::wstring path = dir.Sub(relative);
        std::replace(path.begin(), path.end(), L'\\', L'/');
        return path;
    };
    struct Case {
        const char* what;
        std::wstring arguments;
        DWORD exitCode;
        std::string line;
    } cases[] = {
        {"unknown categories", map + Quoted(L"tree"), 1,
         "unknown categories \"sport\", \"weather\": not in the mapping file; no library written"},
        {"every entry rejected", map + testsupport::Quote(L"news=" + dir.Sub(L"rejects.txt")), 1,
         "no entry kept; the module cannot map an empty library; no library written"},
        {"a mapping line without id", L"--map " + Quoted(L"badmap.txt") + L" " + Quoted(L"tree"), 2,
         testsupport::ToUtf8(dir.Sub(L"badmap.txt")) + ":2: expected \"<category name> <id>\", got "
                                                       "\"sports\""},
        {"a folder that is not there", map + Quoted(L"missing"), 2,
         testsupport::ToUtf8(dir.Sub(L"missing")) + ": no such folder"},
        {"a list file that is not there", map + testsupport::Quote(L"news=" + dir.Sub(L"gone.txt")),
         2, testsupport::ToUtf8(dir.Sub(L"gone.txt")) +
                ", the list file of category \"news\", does not exist"},
        {"a list file that is a folder", map + testsupport::Quote(L"news=" + dir.Sub(L"tree")), 2,
         testsupport::ToUtf8(dir.Sub(L"tree")) + ", the list file of category \"news\", is a folder"},
        {"a list file without its category", map + Quoted(L"rejects.txt"), 2,
         testsupport::ToUtf8(dir.Sub(L"rejects.txt")) +
             " is neither a folder of category folders nor <category>=<list file>"},
        // Given with '/', the paths are printed with '\' alone.
        {"a list given with forward slashes", map + testsupport::Quote(L"news=" + Slashed(L"rejects.txt")),
         1, testsupport::ToUtf8(dir.Sub(L"rejects.txt")) +
                ":1: \"http://a.com/\": has a scheme; left out"},
        {"a folder given with forward slashes", map + testsupport::Quote(Slashed(L"missing")), 2,
         testsupport::ToUtf8(dir.Sub(L"missing")) + ": no such folder"},
        {"an unknown treatment of paths", L"--url-paths keep " + map + Quoted(L"tree"), 2,
         "wqurllib: --url-paths wants reject or host"},
        {"no category names", Quoted(L"tree"), 2, "wqurllib: import wants one of --classes and --map"},
        {"no budget", L"--memory-mb 0 " + map + Quoted(L"tree"), 2,
         "wqurllib: --memory-mb wants a number of MiB, 1 to 1048576"},
        {"an unknown option", L"--memory 5 " + map + Quoted(L"tree"), 2,
         "wqurllib: unknown option --memory"},
    };
    // The library is compared after each case, not once at the end, so a failure names the case
    // that touched it.
    for (const Case& c : cases) {
        const ToolRun run = Import(c.arguments);
        EXPECT_EQ(c.exitCode, run.exitCode) << c.what << "\n" << run.output;
        EXPECT_TRUE(HasLine(run.output, c.line)) << c.what << "\n" << run.output;
        ExpectNothingWritten(before, c.what);
    }
}

// ---- diff and stats -----------------------------------------------------------

// A deletion list's keys, each "%X %u\r\n" line read as the module reads it.
std::set<std::pair<uint32_t, unsigned>> DeletionKeys(const std::string& list, size_t& lines) {
    // The set holds distinct keys and `lines` counts what was read, so a caller sees a repeated
    // key when the two differ. A line that cannot be parsed leaves zeros and still counts, and
    // text after the last "\r\n" is not read. The mask keeps the low byte of the length: 300 would
    // become 44.
    std::set<std::pair<uint32_t, unsigned>> keys;
    lines = 0;
    for (size_t at = 0, end; (end = list.find("\r\n", at)) != std::string::npos; at = end + 2) {
        unsigned crc = 0, length = 0;
        sscanf(list.substr(at, end - at).c_str(), "%X %u", &crc, &length);
        keys.insert({crc, length & 0xFF});
        ++lines;
    }
    return keys;
}

// Gives a host's key in the pair form DeletionKeys collects, so the two can be compared directly.
std::pair<uint32_t, unsigned> KeyOf(const std::wstring& url) {
    const UrlQuery query = MakeUrlQuery(url);
    return {query.crc, query.len};
}

// A library record keeps two digits of the length, so the tool cannot tell from it which length
// byte was meant and has to withdraw each one that fits. "17" may be 17 or 170 to 179, 11 lengths,
// and "15" likewise. "04" can only be 4, and "35" only 35, as 350 does not fit a byte.
TEST_F(LibToolTest, DiffCountsChangesPerCategoryAndWithdrawsEveryRemovedOrMovedKey) {
    const std::wstring shortHost = L"x.co";                                   // 4: exact
    const std::wstring mediumHost = L"moved.example.com";                     // 17: or 170-179
    const std::wstring longHost = L"a-rather-long-host-name.example.org";    // 35: exact
    const std::wstring hugeHost = std::wstring(140, L'h') + L".example.com";  // 152: field "15"
    // Between the two files shortHost and longHost disappear, mediumHost goes from 19 to 12 and
    // hugeHost from 3 to 5, one host stays and one is new. This gives each count in the summary a
    // known cause.
    dir.WriteFile(L"old.ws", LibraryOf({{shortHost, 3}, {mediumHost, 19}, {longHost, 3},
                                        {hugeHost, 3}, {L"same.example.com", 5}}));
    dir.WriteFile(L"new.ws", LibraryOf({{mediumHost, 12}, {hugeHost, 5}, {L"same.example.com", 5},
                                        {L"new.example.com", 12}}));
    dir.WriteFile(L"urlclass.xml", testsupport::UrlClassXml({{12, L"gambling"}, {19, L"sports"}}));
    const ToolRun run = RunTool(L"diff " + Quoted(L"old.ws") + L" " + Quoted(L"new.ws") +
                                L" --del-list " + Quoted(L"urltypedel.ws") + L" --classes " +
                                Quoted(L"urlclass.xml"));
    // The whole output is compared. In each row after = before + added - removed + moved-in -
    // moved-out, as for 5: 1 + 0 - 0 + 1 - 0 = 2. Names come from the dictionary, so 3 and 5 have
    // none. The 24 lengths, taken for both forms of the host, make the 48 lines.
    ASSERT_EQ(0u, run.exitCode) << run.output;
    // Lengths tried: 1 + 11 + 1 + 11, each for the host and its "www." form.
    EXPECT_EQ((std::vector<std::string>{
                  "added: 1, removed: 2, moved: 2, unchanged: 1",
                  "per category: id before after added removed moved-in moved-out",
                  "  3: 3 0 0 2 0 1",
                  "  5: 1 2 0 0 1 0",
                  "  12: 0 2 1 0 1 0 gambling",
                  "  19: 1 0 0 0 0 1 sports",
                  "wrote " + testsupport::ToUtf8(dir.Sub(L"urltypedel.ws")) +
                      ": 4 keys withdrawn, 48 lines",
              }),
              Lines(run.output));
    size_t lines = 0;
    const auto keys = DeletionKeys(dir.ReadFile(L"urltypedel.ws"), lines);
    EXPECT_EQ(48u, lines);
    EXPECT_EQ(48u, keys.size()) << "no key is listed twice";
    for (const std::wstring& withdrawn : {shortHost, mediumHost, longHost, hugeHost}) {
        // The host, and the form a browser asks for, which the caches hold
        // when the host's parent domain answered.
        EXPECT_EQ(1u, keys.count(KeyOf(withdrawn))) << testsupport::ToUtf8(withdrawn);
        EXPECT_EQ(1u, keys.count(KeyOf(L"www." + withdrawn))) << testsupport::ToUtf8(withdrawn);
    }
    for (const wchar_t* kept : {L"same.example.com", L"new.example.com", L"www.same.example.com"})
        EXPECT_EQ(0u, keys.count(KeyOf(kept))) << testsupport::ToUtf8(kept);

    // An unsorted library is refused before a deletion list is written.
    dir.WriteFile(L"unsorted.ws", Record(0x20000000, 20, 1) + Record(0x10000000, 20, 1));
    const ToolRun refused = RunTool(L"diff " + Quoted(L"old.ws") + L" " + Quoted(L"unsorted.ws") +
                                    L" --del-list " + Quoted(L"other.ws"));
    // An unsorted file is a fault of content, hence 1, while the missing file below gives 2.
    // Neither the list nor its .part may be there afterwards.
    EXPECT_EQ(1u, refused.exitCode) << refused.output;
    EXPECT_TRUE(HasLine(refused.output, "the new library " + testsupport::ToUtf8(dir.Sub(L"unsorted.ws")) +
                                            " is not sorted (record 1); run wqurllib check on it; "
                                            "no deletion list written"))
        << refused.output;
    EXPECT_FALSE(dir.Exists(L"other.ws"));
    EXPECT_FALSE(dir.Exists(L"other.ws.part"));
    EXPECT_EQ(2u, RunTool(L"diff " + Quoted(L"old.ws") + L" " + Quoted(L"missing.ws")).exitCode);
}

// Checks the same numbers twice, as an exact table and as an HTML page. Three of five keys make
// 60.0%. Id 42 is missing from the dictionary on purpose: its key must still be counted and shown
// with a note.
TEST_F(LibToolTest, StatsShowsKeysAndSharesPerCategoryAsATableAndAPage) {
    // The second name is written escaped in the XML, so its real value is <video>. The table must
    // print it like that, and the page must escape it again, or a browser would take the name for
    // a tag.
    dir.WriteFile(L"urlclass.xml",
                  testsupport::UrlClassDocument("<type id=\"1\" name=\"" +
                                                testsupport::ToUtf8(L"\u65b0\u95fb") +
                                                "\"/><type id=\"7\" name=\"&lt;video&gt;\"/>"));
    dir.WriteFile(L"urltype.ws",
                  LibraryOf({{L"a.example.com", 1}, {L"b.example.com", 1}, {L"c.example.com", 1},
                             {L"v.example.com", 7}, {L"u.example.com", 42}}));
    const ToolRun run = RunTool(L"stats " + Quoted(L"urltype.ws") + L" --classes " +
                                Quoted(L"urlclass.xml") + L" --html " + Quoted(L"stats.html"));
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ((std::vector<std::string>{
                  "library: " + testsupport::ToUtf8(dir.Sub(L"urltype.ws")) + ": 5 keys, 5 records",
                  "  id  keys  share  category",
                  "   1  3  60.0%  " + testsupport::ToUtf8(L"\u65b0\u95fb"),
                  "   7  1  20.0%  <video>",
                  "  42  1  20.0%  (not in the dictionary)",
                  "page: " + testsupport::ToUtf8(dir.Sub(L"stats.html")),
              }),
              Lines(run.output));
    const std::string page = dir.ReadFile(L"stats.html");
    EXPECT_NE(std::string::npos, page.find("<svg")) << page;
    EXPECT_NE(std::string::npos, page.find(testsupport::ToUtf8(L"\u65b0\u95fb") + " (1)")) << page;
    EXPECT_NE(std::string::npos, page.find("&lt;video&gt;")) << "names are escaped";
    EXPECT_EQ(std::string::npos, page.find("<video>")) << "names are escaped";
    // Counts the <rect elements and expects one for each of the three categories, so another
    // rectangle in the page, such as a background, would break this test.
    size_t bars = 0;
    for (size_t at = page.find("<rect"); at != std::string::npos; at = page.find("<rect", at + 1)) ++bars;
    EXPECT_EQ(3u, bars);
    for (const char* fetch : {"src=", "href=", "url(", "@import"})
        EXPECT_EQ(std::string::npos, page.find(fetch)) << "the page fetches nothing: " << fetch;

    dir.WriteFile(L"unsorted.ws", Record(0x20000000, 20, 1) + Record(0x10000000, 20, 1));
    const ToolRun faulty = RunTool(L"stats " + Quoted(L"unsorted.ws"));
    // An unsorted library gives the exit code 1 and a FAULT line; what else is printed is left
    // open.
    EXPECT_EQ(1u, faulty.exitCode);
    EXPECT_TRUE(HasLine(faulty.output, "FAULT: the library is not sorted; the module misses keys in "
                                       "it (see wqurllib check)"))
        << faulty.output;
}

// Ties the help text to the reasons the import can count, so a reason renamed in the one but not
// in the other fails here.
TEST_F(LibToolTest, ImportHelpNamesEveryReasonTheSummaryCountsAndTheUrlPathOption) {
    const ToolRun help = RunTool(L"import --help");
    ASSERT_EQ(0u, help.exitCode) << help.output;
    // The help wraps its lines; the reasons are compared with single blanks.
    std::string text;
    // Joins the lines with one blank after taking off their indent, so a reason that the help
    // breaks over two lines is still found. Blank lines add nothing, and the first piece gets no
    // blank before it.
    for (const std::string& line : Lines(help.output)) {
        const size_t start = line.find_first_not_of(' ');
        if (start != std::string::npos) text += (text.empty() ? "" : " ") + line.substr(start);
    }
    for (const char* reason :
         {"has a scheme", "has a port", "has blanks", "has a path in a domain list",
          "has a path, which the module never looks up", "has no host name",
          "host name over 255 bytes", "not a host name", "a local name", "line over 64 KiB",
          "--url-paths reject|host", "Ctrl-C stops the import"})
        EXPECT_NE(std::string::npos, text.find(reason)) << reason << "\n" << help.output;
}

// Help must start with the usage line at the first byte, so nothing may be printed before it, and
// it ends with 0. A new command belongs in this list too.
TEST_F(LibToolTest, EveryCommandHasHelpAndABadCommandLineExitsWithTwo) {
    for (const wchar_t* command : {L"build", L"import", L"check", L"find", L"diff", L"stats",
                                   L"generate"}) {
        const ToolRun help = RunTool(std::wstring(command) + L" --help");
        EXPECT_EQ(0u, help.exitCode) << testsupport::ToUtf8(command);
        EXPECT_EQ(0u, help.output.find(std::string("usage: wqurllib ") + testsupport::ToUtf8(command)))
            << help.output;
    }
    EXPECT_EQ(0u, RunTool(L"--help").exitCode);
    // No command at all, an unknown command, a diff with one library, an --html without its file,
    // and an option that belongs to another command: the expected exit code is 2 for all five.
    for (const wchar_t* bad : {L"", L"frobnicate", L"diff a.ws", L"stats a.ws --html",
                               L"check a.ws --classes x.xml"})
        EXPECT_EQ(2u, RunTool(bad).exitCode) << testsupport::ToUtf8(bad);
}

}  // namespace
}  // namespace filelibtest
