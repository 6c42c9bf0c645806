// The library tool wqurllib.exe: what it builds is what the module finds, and
// its check tells a sound library from a faulty one.
#include "filelibfixture.h"

namespace filelibtest {
namespace {

// A text split into lines without their line ends.
std::vector<std::string> Lines(const std::string& text) {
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

bool HasLine(const std::string& output, const std::string& line) {
    for (const std::string& l : Lines(output))
        if (l == line) return true;
    return false;
}

class LibToolTest : public FileLibTest {
protected:
    std::wstring Quoted(const std::wstring& relative) const {
        return testsupport::Quote(dir.Sub(relative));
    }
    ToolRun Build(const std::string& list) {
        dir.WriteFile(L"list.txt", list);
        return RunTool(L"build " + Quoted(L"list.txt") + L" " + Quoted(L"config\\urltype.ws"));
    }
    ToolRun Check() { return RunTool(L"check " + Quoted(L"config\\urltype.ws")); }
    ToolRun Find(const std::wstring& host) {
        return RunTool(L"find " + Quoted(L"config\\urltype.ws") + L" " + host);
    }
};

const std::wstring kLongHost = std::wstring(140, L'a') + L".example.com";  // length byte 152
const std::wstring kChineseHost = L"\u4e2d\u6587.example.com";

TEST_F(LibToolTest, BuiltLibraryIsFoundByTheModuleUnderEitherListEncoding) {
    const std::vector<std::pair<std::wstring, unsigned>> hosts = {
        {L"www.example.com", 7}, {L"news.example.org", 12}, {kLongHost, 99},
        {kChineseHost, 0},       {L"b.c.example.net", 42}};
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
        std::string list = c.prefix + "# host category\r\n\r\n";
        for (const auto& host : hosts)
            list += c.encode(host.first) + " " + std::to_string(host.second) + "\r\n";
        const ToolRun built = Build(list);
        ASSERT_EQ(0u, built.exitCode) << built.output;
        EXPECT_TRUE(HasLine(built.output, "wrote " + testsupport::ToAnsi(LibPath()) +
                                              ": 5 records, 80 bytes, 1 loads, 0 duplicates dropped"))
            << built.output;
        const ToolRun checked = Check();
        EXPECT_EQ(0u, checked.exitCode) << checked.output;
        EXPECT_TRUE(HasLine(checked.output, "result: OK")) << checked.output;

        auto lib = Open();
        for (const auto& host : hosts) {
            EXPECT_EQ(1, lib->FindUrl(MakeUrlQuery(host.first))) << testsupport::ToUtf8(host.first);
            EXPECT_EQ(host.second, LastId(*lib)) << testsupport::ToUtf8(host.first);
        }
        EXPECT_EQ(0, lib->FindUrl(MakeUrlQuery(L"example.com")));
    }
}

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

TEST_F(LibToolTest, BuildKeepsTheFirstOfEqualKeysAndReportsTheOthers) {
    dir.MakeDir(L"config");
    const ToolRun run = Build("a.example.com 1\nb.example.com 2\na.example.com 3\n");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_TRUE(HasLine(run.output, "line 3: duplicate of line 1 (a.example.com), dropped"))
        << run.output;
    auto lib = Open();
    ASSERT_EQ(1, lib->FindUrl(MakeUrlQuery(L"a.example.com")));
    EXPECT_EQ(1u, LastId(*lib));
    EXPECT_EQ(Opened(LibPath(), 32, 1), LibLog().at(0));
}

TEST_F(LibToolTest, CheckTellsFaultsFromWarnings) {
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteLib(c.bytes);
        const ToolRun run = Check();
        EXPECT_EQ(c.exitCode, run.exitCode) << run.output;
        EXPECT_TRUE(HasLine(run.output, c.line)) << run.output;
    }
}

TEST_F(LibToolTest, FindTriesTheHostAndItsTwoNearestParents) {
    dir.MakeDir(L"config");
    ASSERT_EQ(0u, Build("c.d.example.com 7\n").exitCode);

    const ToolRun hit = Find(L"a.b.c.d.example.com");
    EXPECT_EQ(0u, hit.exitCode) << hit.output;
    const std::vector<std::string> lines = Lines(hit.output);
    ASSERT_EQ(3u, lines.size()) << hit.output;
    EXPECT_EQ(0u, lines[0].find("a.b.c.d.example.com: key ")) << lines[0];
    EXPECT_NE(std::string::npos, lines[1].find(": not in the library")) << lines[1];
    EXPECT_NE(std::string::npos, lines[2].find("c.d.example.com: key ")) << lines[2];
    EXPECT_NE(std::string::npos, lines[2].find(": found in load 1 of 1: ")) << lines[2];
    EXPECT_NE(std::string::npos, lines[2].find(", category 7")) << lines[2];

    const ToolRun miss = Find(L"x.y.z.d.example.com");  // z.d.example.com is the last form
    EXPECT_EQ(1u, miss.exitCode) << miss.output;
    EXPECT_EQ(3u, Lines(miss.output).size()) << miss.output;
    EXPECT_EQ(1u, Find(L"example.com").exitCode);
}

TEST_F(LibToolTest, GeneratedLibraryIsSortedAndFoundByTheModule) {
    dir.MakeDir(L"config");
    const ToolRun run = RunTool(L"generate 5000 " + Quoted(L"config\\urltype.ws"));
    ASSERT_EQ(0u, run.exitCode) << run.output;
    const ToolRun checked = Check();
    EXPECT_EQ(0u, checked.exitCode) << checked.output;
    EXPECT_TRUE(HasLine(checked.output, "size: 80000 bytes, 5000 records, 0 trailing bytes"))
        << checked.output;
    auto lib = Open();
    for (unsigned i : {0u, 1u, 2500u, 4999u}) {
        const std::wstring host = L"h" + std::to_wstring(i) + L".bench.test";
        EXPECT_EQ(1, lib->FindUrl(MakeUrlQuery(host))) << i;
        EXPECT_EQ(i % 100, LastId(*lib)) << i;
    }
}

}  // namespace
}  // namespace filelibtest
