// Reading documents through the stand-in XML library: encodings, entities,
// malformed input, location paths and typed attributes.
#include <gtest/gtest.h>

#include <WqCommon/wqcommon_control.h>
#include <WqDOMXML/wqdomxml_control.h>

#include <string>
#include <thread>
#include <vector>

#include "host/hostlibs.h"
#include "support/testsupport.h"

using testsupport::ScratchDir;

namespace {

// A text the library returned, taken over and released the host's way.
std::wstring Take(wchar_t* text) {
    std::wstring copy = text ? text : L"<null>";
    FreePathString(&text);
    return copy;
}

std::wstring Attribute(uint32_t doc, uint32_t node, const wchar_t* name) {
    wchar_t* text = nullptr;
    if (!GetNodeAttribute(doc, node, name, &text)) return L"<failed>";
    return Take(text);
}

std::wstring Text(uint32_t doc, uint32_t node) {
    wchar_t* text = nullptr;
    if (!GetNodeText(doc, node, &text)) return L"<failed>";
    return Take(text);
}

// Names of the elements of a list, e.g. "type(1) type(2)" from their "id".
std::wstring ListIds(uint32_t doc, uint32_t list) {
    std::wstring out;
    const int32_t n = GetNodeCount(doc, list);
    for (int32_t i = 0; i < n; ++i) {
        if (!out.empty()) out += L" ";
        out += Attribute(doc, WalkToNode(doc, list, static_cast<uint32_t>(i)), L"id");
    }
    return out;
}

class XmlFileTest : public ::testing::Test {
protected:
    uint32_t LoadBytes(const std::string& bytes) {
        dir_.WriteFile(L"doc.xml", bytes);
        return LoadXmlFile(dir_.Sub(L"doc.xml").c_str(), 0, "test", __LINE__);
    }
    void TearDown() override {
        EXPECT_EQ(StandinXml_OpenDocumentCount(), 0u) << "every document was closed";
    }

    ScratchDir dir_{L"xmlfile"};
};

}  // namespace

TEST_F(XmlFileTest, DecodesTheDeclaredOrMarkedEncoding) {
    const std::wstring name = L"站点类别";
    const std::string gbk = testsupport::ToAnsi(name);  // code page 936 under the tests' locale
    ASSERT_EQ(gbk, "\xD5\xBE\xB5\xE3\xC0\xE0\xB1\xF0");
    const std::string utf8 = testsupport::ToUtf8(name);
    std::string utf16le = "\xFF\xFE";
    for (wchar_t c : L"<?xml version=\"1.0\"?><root n=\"站点类别\"/>") {
        if (!c) break;
        utf16le += static_cast<char>(c & 0xFF);
        utf16le += static_cast<char>(c >> 8);
    }
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"GBK declared", "<?xml version=\"1.0\" encoding=\"GBK\"?><root n=\"" + gbk + "\"/>"},
        {"gb2312 declared", "<?xml version='1.0' encoding='gb2312'?>\r\n<root n=\"" + gbk + "\"/>"},
        {"UTF-8 declared", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><root n=\"" + utf8 + "\"/>"},
        {"UTF-8 by default", "<root n=\"" + utf8 + "\"/>"},
        {"UTF-8 with a mark", "\xEF\xBB\xBF<?xml version=\"1.0\"?><root n=\"" + utf8 + "\"/>"},
        {"UTF-16 with a mark", utf16le},
    };
    for (const auto& c : cases) {
        const uint32_t doc = LoadBytes(c.bytes);
        ASSERT_NE(doc, 0u) << c.what;
        EXPECT_EQ(Attribute(doc, GotoNode(doc, L"/root", 0), L"n"), name) << c.what;
        CloseXmlDoc(doc, "test", __LINE__);
    }
}

TEST_F(XmlFileTest, BadEncodingsGiveNoDocument) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"GBK bytes read as UTF-8", "<root n=\"\xD5\xBE\xB5\xE3\"/>"},
        {"unknown encoding", "<?xml version=\"1.0\" encoding=\"x-nothing\"?><root/>"},
        {"UTF-16 declared without a mark", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><root/>"},
    };
    for (const auto& c : cases) EXPECT_EQ(LoadBytes(c.bytes), 0u) << c.what;
}

TEST_F(XmlFileTest, ResolvesEntityAndCharacterReferences) {
    const uint32_t doc = LoadBytes(
        "<root a=\"&lt;&amp;&gt;&quot;&apos;\" b=\"&#x7AD9;&#28857;\">"
        "x &amp; y<![CDATA[<raw & text>]]><!-- comment --><?pi data?></root>");
    ASSERT_NE(doc, 0u);
    const uint32_t root = GotoNode(doc, L"/root", 0);
    EXPECT_EQ(Attribute(doc, root, L"a"), L"<&>\"'");
    EXPECT_EQ(Attribute(doc, root, L"b"), L"站点");
    EXPECT_EQ(Text(doc, root), L"x & y<raw & text>");
    CloseXmlDoc(doc, "test", __LINE__);
}

TEST_F(XmlFileTest, MalformedTruncatedOrMissingFilesGiveNoDocument) {
    const std::string cases[] = {
        "",
        "   ",
        "<root><types><type id=\"1\" name=\"a\"/>",  // truncated
        "<root><types></root></types>",             // crossed
        "<root></toor>",
        "<root a=\"1\" a=\"2\"/>",                  // duplicate attribute
        "<root a=1/>",
        "<root>&unknown;</root>",
        "<root/><second/>",
        "text before<root/>",
        "<root attr=\"<\"/>",
        "<!DOCTYPE root [<!ENTITY e \"boom\">]><root>&e;</root>",  // no entity expansion
        "<root>&#0;</root>",
        "<root>&#x110000;</root>",
        "<root>&amp</root>",
        std::string("\x00\x01\x02garbage", 10),
    };
    for (const std::string& bytes : cases) EXPECT_EQ(LoadBytes(bytes), 0u) << "'" << bytes << "'";
    std::string deep, shallow;
    for (int i = 0; i < 300; ++i) deep = "<a>" + deep + "</a>";
    EXPECT_EQ(LoadBytes(deep), 0u) << "nested 300 deep";
    for (int i = 0; i < 100; ++i) shallow = "<a>" + shallow + "</a>";
    const uint32_t doc = LoadBytes(shallow);
    EXPECT_NE(doc, 0u) << "nested 100 deep";
    CloseXmlDoc(doc, "test", __LINE__);
    EXPECT_EQ(LoadXmlFile(dir_.Sub(L"missing.xml").c_str(), 0, "test", __LINE__), 0u);
    EXPECT_EQ(LoadXmlFile(dir_.path().c_str(), 0, "test", __LINE__), 0u) << "a directory";
    EXPECT_EQ(LoadXmlFile(nullptr, 0, "test", __LINE__), 0u);
}

namespace {

const wchar_t kDictionary[] =
    L"<root><information><version> 1.2 </version></information>"
    L"<types><type id=\"1\"/><type id=\"2\"/><other id=\"x\"/><type id=\"3\"/></types>"
    L"<empty/><empty><type id=\"9\"/></empty></root>";

}  // namespace

TEST(XmlPathTest, AbsoluteAndRelativePathsSelectInDocumentOrder) {
    const uint32_t doc = StandinXml_LoadXmlString(kDictionary);
    ASSERT_NE(doc, 0u);
    const uint32_t types = GotoNode(doc, L"/root/types", 0);
    ASSERT_NE(types, 0u);
    const uint32_t root = GotoNode(doc, L"/root", 0);
    const struct {
        const wchar_t* path;
        uint32_t context;
        const wchar_t* ids;
    } cases[] = {
        {L"/root/types/type", 0, L"1 2 3"},
        {L"/root/types/*", 0, L"1 2 x 3"},
        {L"root/types/type", 0, L"1 2 3"},  // relative to the document
        {L"type", types, L"1 2 3"},
        {L"types/type", root, L"1 2 3"},
        {L"*/type", root, L"1 2 3 9"},  // under every child, in document order
        {L"./type", types, L"1 2 3"},
        {L"../empty/type", types, L"9"},
        {L"/root/types/type", types, L"1 2 3"},  // absolute ignores the context
        {L"/root/empty/type", 0, L"9"},
    };
    for (const auto& c : cases) {
        const uint32_t list = WalkNodes(doc, c.path, c.context);
        ASSERT_NE(list, 0u) << c.path;
        EXPECT_EQ(ListIds(doc, list), c.ids) << c.path;
    }
    EXPECT_EQ(Attribute(doc, GotoNode(doc, L"types/type", root), L"id"), L"1") << "the first";
    EXPECT_EQ(Text(doc, GotoNode(doc, L"/root/information/version", 0)), L" 1.2 ");
    // The same element always has the same handle.
    EXPECT_EQ(GotoNode(doc, L"/root/types", 0), types);
    CloseXmlDoc(doc, "test", __LINE__);
}

TEST(XmlPathTest, AListExistsWhenThePathUpToItsLastStepDoes) {
    const uint32_t doc =
        StandinXml_LoadXmlString(L"<root><types/><policy a=\"1\"/></root>");
    ASSERT_NE(doc, 0u);
    const uint32_t empty = WalkNodes(doc, L"/root/types/type", 0);
    ASSERT_NE(empty, 0u) << "an empty <types> gives an empty list";
    EXPECT_EQ(GetNodeCount(doc, empty), 0);
    EXPECT_EQ(WalkToNode(doc, empty, 0), 0u);
    const uint32_t policy = GotoNode(doc, L"/root/policy", 0);
    const uint32_t rules = WalkNodes(doc, L"websiterule", policy);
    ASSERT_NE(rules, 0u) << "a context element always has a (maybe empty) child list";
    EXPECT_EQ(GetNodeCount(doc, rules), 0);

    EXPECT_EQ(WalkNodes(doc, L"/root/missing/type", 0), 0u);
    EXPECT_EQ(WalkNodes(doc, L"/other/types", 0), 0u);
    EXPECT_EQ(GotoNode(doc, L"/root/types/type", 0), 0u);
    EXPECT_EQ(GotoNode(doc, L"/root/missing", 0), 0u);
    CloseXmlDoc(doc, "test", __LINE__);
}

TEST(XmlPathTest, UnknownHandlesAndUnsupportedPathsFail) {
    const uint32_t doc = StandinXml_LoadXmlString(L"<root><a id=\"1\"/></root>");
    const uint32_t other = StandinXml_LoadXmlString(L"<root><a id=\"2\"/></root>");
    ASSERT_NE(doc, 0u);
    ASSERT_NE(other, 0u);
    const uint32_t a = GotoNode(doc, L"/root/a", 0);
    const uint32_t list = WalkNodes(doc, L"/root/a", 0);
    for (const wchar_t* path : {L"//a", L"/root/a[1]", L"/root/@id", L"/", L"", L"root//a",
                                L"count(a)", L"/root/a/"})
        EXPECT_EQ(WalkNodes(doc, path, 0), 0u) << "'" << path << "'";
    EXPECT_EQ(GotoNode(doc, nullptr, 0), 0u);
    EXPECT_EQ(GotoNode(doc, L"a", 0xDEADu), 0u) << "unknown context";
    EXPECT_EQ(GotoNode(other, L"a", GotoNode(doc, L"/root", 0)), 0u) << "context of another doc";
    EXPECT_EQ(GotoNode(0xDEADu, L"/root", 0), 0u);
    EXPECT_EQ(GetNodeCount(other, list), 0) << "list of another document";
    EXPECT_EQ(WalkToNode(other, list, 0), 0u);
    EXPECT_EQ(WalkToNode(doc, list, 1), 0u) << "past the end";
    wchar_t* text = reinterpret_cast<wchar_t*>(1);
    EXPECT_FALSE(GetNodeAttribute(other, a, L"id", &text));
    EXPECT_EQ(text, nullptr);
    EXPECT_FALSE(GetNodeText(doc, 0xDEADu, &text));

    CloseXmlDoc(doc, "test", __LINE__);
    EXPECT_EQ(GotoNode(doc, L"/root", 0), 0u) << "closed";
    EXPECT_EQ(WalkToNode(doc, list, 0), 0u) << "lists end with their document";
    EXPECT_FALSE(GetNodeAttribute(doc, a, L"id", &text)) << "nodes end with their document";
    CloseXmlDoc(doc, "test", __LINE__);  // twice is harmless
    CloseXmlDoc(other, "test", __LINE__);
    EXPECT_EQ(StandinXml_OpenDocumentCount(), 0u);
}

TEST(XmlAttributeTest, NumbersAndBooleansAreReadStrictly) {
    const uint32_t doc = StandinXml_LoadXmlString(
        L"<r d1=\"0\" d2=\" 4294967295 \" d3=\"4294967296\" d4=\"-1\" d5=\"12abc\" d6=\"\""
        L" d7=\"0x10\" d8=\"007\" b1=\"true\" b2=\"FALSE\" b3=\"1\" b4=\" 0 \" b5=\"yes\""
        L" b6=\"\" b7=\"2\" b8=\"True\" empty=\"\"/>");
    ASSERT_NE(doc, 0u);
    const uint32_t r = GotoNode(doc, L"/r", 0);
    const struct {
        const wchar_t* name;
        int ok;
        uint32_t value;
    } dwords[] = {{L"d1", 1, 0},          {L"d2", 1, 4294967295u}, {L"d3", 0, 0},
                  {L"d4", 0, 0},          {L"d5", 0, 0},           {L"d6", 0, 0},
                  {L"d7", 0, 0},          {L"d8", 1, 7},           {L"missing", 0, 0}};
    for (const auto& c : dwords) {
        uint32_t value = 0xABCDu;
        EXPECT_EQ(GetNodeAttributeDWORD(doc, r, c.name, &value) ? 1 : 0, c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.name;
        }
    }
    const struct {
        const wchar_t* name;
        int ok;
        uint32_t value;
    } bools[] = {{L"b1", 1, 1}, {L"b2", 1, 0}, {L"b3", 1, 1}, {L"b4", 1, 0}, {L"b5", 0, 0},
                 {L"b6", 0, 0}, {L"b7", 0, 0}, {L"b8", 1, 1}, {L"missing", 0, 0}};
    for (const auto& c : bools) {
        uint32_t value = 0xABCDu;
        EXPECT_EQ(GetNodeAttributeBOOL(doc, r, c.name, &value) ? 1 : 0, c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.name;
        }
    }
    EXPECT_EQ(Attribute(doc, r, L"empty"), L"") << "present but empty is a success";
    EXPECT_EQ(Attribute(doc, r, L"missing"), L"<failed>");
    CloseXmlDoc(doc, "test", __LINE__);
}

TEST(XmlControlTest, FailCallFailsExactlyTheChosenCall) {
    const uint32_t doc = StandinXml_LoadXmlString(L"<root><a id=\"1\"/><a id=\"2\"/></root>");
    const uint32_t list = WalkNodes(doc, L"/root/a", 0);
    StandinXml_FailCall("WalkToNode", 2);
    EXPECT_NE(WalkToNode(doc, list, 0), 0u);
    EXPECT_EQ(WalkToNode(doc, list, 1), 0u) << "the second call from now";
    EXPECT_NE(WalkToNode(doc, list, 1), 0u) << "once only";
    StandinXml_FailCall("GetNodeText", 1);
    StandinXml_FailCall("GetNodeText", 0);
    EXPECT_EQ(Text(doc, GotoNode(doc, L"/root", 0)), L"") << "cancelled";
    CloseXmlDoc(doc, "test", __LINE__);
}

TEST(XmlThreadTest, ManyThreadsLoadReadAndCloseAtOnce) {
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 200; ++i) {
                const std::wstring id = std::to_wstring(t * 1000 + i);
                const uint32_t doc = StandinXml_LoadXmlString(
                    (L"<root><types><type id=\"" + id + L"\" name=\"n\"/></types></root>").c_str());
                uint32_t value = 0;
                const uint32_t list = WalkNodes(doc, L"/root/types/type", 0);
                if (!GetNodeAttributeDWORD(doc, WalkToNode(doc, list, 0), L"id", &value) ||
                    std::to_wstring(value) != id)
                    ++failures[static_cast<size_t>(t)];
                CloseXmlDoc(doc, "test", __LINE__);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
    EXPECT_EQ(StandinXml_OpenDocumentCount(), 0u);
}

// Documents that once brought the system's own reader down with the host.
TEST_F(XmlFileTest, HostileDocumentsLoadOrFailWithoutHarm) {
    const std::string longValue(16000, 'x');
    const std::string policyHead =
        "<?xml version=\"1.0\" encoding=\"GBK\"?><root><policy on=\"1\" prompt=\"";
    const uint32_t doc = LoadBytes(policyHead + longValue + "\"/></root>");
    ASSERT_NE(doc, 0u) << "a 16,000-character attribute is well-formed";
    EXPECT_EQ(Attribute(doc, GotoNode(doc, L"/root/policy", 0), L"prompt"),
              std::wstring(16000, L'x'));
    CloseXmlDoc(doc, "test", __LINE__);

    const std::string refused[] = {
        "<root><policy on=\"1\"/><!-- cut",
        "<root><policy on=\"1\"/></root><!-- cut after the root",
        "<!-- cut before the root",
        "<root><!-- a -- inside --></root>",
        policyHead + longValue,                       // cut inside the long attribute
        policyHead + longValue + "\"/><![CDATA[x",   // cut inside character data
        "<root><?pi cut",
        "<root a=\"1\"",
        "<root a=",
        "<",
        "<root></",
        "<?xml version=\"1.0\"",
        "<root>]]></root>",
        "<root><?xml version=\"1.0\"?></root>",      // a declaration after the start
        "<?xml encoding=\"UTF-8\"?><root/>",          // the version comes first
        "<root a=\"1\"b=\"2\"/>",                     // attributes need space between
        "<root><!ELEMENT a ANY></root>",
        std::string("<root>\x01</root>"),             // not an XML character
    };
    for (const std::string& bytes : refused)
        EXPECT_EQ(LoadBytes(bytes), 0u) << "'" << bytes.substr(0, 80) << "'";
}

TEST_F(XmlFileTest, NormalizesLineEndsAndAttributeSpaceAndDropsLayout) {
    const uint32_t doc = LoadBytes(
        "<?xml version=\"1.0\"?>\r\n<!-- before -->\r\n<root a=\"x\r\ny\tz\" b=\"&#13;&#10;\">\r\n"
        "  <item id=\"1\"/>\r\n  <note>one\r\ntwo\rthree</note>\r\n"
        "  <wide>&#x1F600;</wide>\r\n</root>\r\n<?after the root?>\r\n");
    ASSERT_NE(doc, 0u);
    const uint32_t root = GotoNode(doc, L"/root", 0);
    EXPECT_EQ(Attribute(doc, root, L"a"), L"x y z") << "white space in a value is a space";
    EXPECT_EQ(Attribute(doc, root, L"b"), L"\r\n") << "references are kept as written";
    EXPECT_EQ(Text(doc, GotoNode(doc, L"/root/note", 0)), L"one\ntwo\nthree");
    EXPECT_EQ(Text(doc, GotoNode(doc, L"/root/wide", 0)), L"\U0001F600");
    EXPECT_EQ(Text(doc, root), L"one\ntwo\nthree\U0001F600") << "layout is not text";
    CloseXmlDoc(doc, "test", __LINE__);
}

TEST_F(XmlFileTest, EveryCutOfAPolicyIsRefusedAndNoEditOfOneCrashes) {
    const std::string policy =
        "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<!-- policy -->\r\n<webaccess>"
        "<policy promptmsg=\"" + testsupport::ToAnsi(L"上网行为提示") + "&#13;&#10;\" logmergetime=\"30\">"
        "<websiterule enable=\"1\" websitetype=\"12,13\" control=\"redirect\" action=\"log\"/>"
        "<![CDATA[x]]><?pi data?></policy></webaccess>";
    const uint32_t whole = LoadBytes(policy);
    ASSERT_NE(whole, 0u);
    CloseXmlDoc(whole, "test", __LINE__);
    for (size_t length = 0; length < policy.size(); ++length) {
        const uint32_t doc = LoadBytes(policy.substr(0, length));
        EXPECT_EQ(doc, 0u) << "cut at " << length;
        if (doc) CloseXmlDoc(doc, "test", __LINE__);
    }
    // Each byte replaced by markup, a NUL or a byte no encoding here allows
    // alone: the document loads or is refused, and what loads reads back.
    for (size_t at = 0; at < policy.size(); ++at) {
        for (char replacement : {'<', '>', '&', '"', '\0', '\xFF', '-', ']'}) {
            std::string edited = policy;
            edited[at] = replacement;
            const uint32_t doc = LoadBytes(edited);
            if (!doc) continue;
            EXPECT_GE(StandinXml_SerializeSession(doc, nullptr, 0), 0) << "edit at " << at;
            CloseXmlDoc(doc, "test", __LINE__);
        }
    }
}
