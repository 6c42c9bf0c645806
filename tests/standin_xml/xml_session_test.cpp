// Writable sessions of the stand-in XML library, as the management-message
// stand-in builds them: elements under object ids, attributes, one-line output.
#include <gtest/gtest.h>

#include <WqDOMXML/wqdomxml_control.h>

#include <string>

#include "host/hostlibs.h"
#include "support/testsupport.h"

namespace {

std::wstring Serialize(uint32_t session) {
    int32_t length = StandinXml_SerializeSession(session, nullptr, 0);
    if (length < 0) return L"<unknown session>";
    std::wstring line(static_cast<size_t>(length) + 1, L'\0');
    EXPECT_EQ(StandinXml_SerializeSession(session, &line[0], static_cast<uint32_t>(line.size())),
              length);
    line.resize(static_cast<size_t>(length));
    return line;
}

}  // namespace

TEST(XmlSessionTest, BuildsElementsAndAttributesInOrderOnOneLine) {
    uint32_t root = 0;
    const uint32_t session = StandinXml_CreateSession(L"urlmsg", &root);
    ASSERT_NE(session, 0u);
    ASSERT_NE(root, 0u);
    SetNodeAttribute(session, root, L"url", L"http://a.com/?q=1&r=<2>\"");
    SetNodeAttributeDWORD(session, root, L"action", 50);
    SetNodeAttributeTime(session, root, L"time", 1700000000, 0);
    SetNodeAttribute(session, root, L"note", L"two\r\nlines\tand tab");
    // Setting an attribute again replaces its value where it stands.
    SetNodeAttributeDWORD(session, root, L"action", 18);
    const uint32_t child = AddNode(session, L"item", root);
    ASSERT_NE(child, 0u);
    SetNodeAttribute(session, child, L"name", L"站点类别");
    const uint32_t grandchild = AddNode(session, L"sub", child);
    ASSERT_NE(grandchild, 0u);
    EXPECT_EQ(Serialize(session),
              L"<urlmsg url=\"http://a.com/?q=1&amp;r=&lt;2&gt;&quot;\" action=\"18\" "
              L"time=\"2023-11-14 22:13:20\" note=\"two&#13;&#10;lines&#9;and tab\">"
              L"<item name=\"站点类别\"><sub/></item></urlmsg>");
    StandinXml_CloseSession(session);
}

TEST(XmlSessionTest, SerializeReportsTheNeededLengthWhenTheBufferIsShort) {
    uint32_t root = 0;
    const uint32_t session = StandinXml_CreateSession(L"urlmsg", &root);
    SetNodeAttribute(session, root, L"a", L"1");
    const std::wstring expected = L"<urlmsg a=\"1\"/>";
    wchar_t small[8] = L"keep";
    EXPECT_EQ(StandinXml_SerializeSession(session, small, 8),
              static_cast<int32_t>(expected.size()));
    EXPECT_STREQ(small, L"keep") << "a short buffer is left alone";
    // Exactly the length is still one short of the terminating NUL.
    std::wstring exact(expected.size(), L'x');
    EXPECT_EQ(StandinXml_SerializeSession(session, &exact[0], static_cast<uint32_t>(exact.size())),
              static_cast<int32_t>(expected.size()));
    EXPECT_EQ(exact, std::wstring(expected.size(), L'x'));
    EXPECT_EQ(Serialize(session), expected);
    StandinXml_CloseSession(session);
}

TEST(XmlSessionTest, TimesAreUtcCalendarDates) {
    uint32_t root = 0;
    const uint32_t session = StandinXml_CreateSession(L"t", &root);
    SetNodeAttributeTime(session, root, L"epoch", 0, 0);
    SetNodeAttributeTime(session, root, L"leap", 951782400, 0);      // 2000-02-29
    SetNodeAttributeTime(session, root, L"before", -1, 0);
    SetNodeAttributeTime(session, root, L"y2038", 2147483648LL, 0);
    EXPECT_EQ(Serialize(session),
              L"<t epoch=\"1970-01-01 00:00:00\" leap=\"2000-02-29 00:00:00\" "
              L"before=\"1969-12-31 23:59:59\" y2038=\"2038-01-19 03:14:08\"/>");
    StandinXml_CloseSession(session);
}

TEST(XmlSessionTest, RefusesUnknownIdsAndBadNames) {
    uint32_t root = 99;
    EXPECT_EQ(StandinXml_CreateSession(L"", &root), 0u);
    EXPECT_EQ(root, 0u);
    EXPECT_EQ(StandinXml_CreateSession(L"two words", nullptr), 0u);
    EXPECT_EQ(StandinXml_SerializeSession(12345678, nullptr, 0), -1);

    const uint32_t session = StandinXml_CreateSession(L"urlmsg", &root);
    const uint32_t other = StandinXml_CreateSession(L"other", nullptr);
    EXPECT_EQ(AddNode(session, L"item", 0), 0u);
    EXPECT_EQ(AddNode(session, L"item", 12345678), 0u);
    EXPECT_EQ(AddNode(other, L"item", root), 0u) << "an object id of another session";
    EXPECT_EQ(AddNode(session, L"<bad>", root), 0u);
    EXPECT_EQ(AddNode(session, nullptr, root), 0u);
    SetNodeAttribute(session, root, L"bad name", L"x");
    SetNodeAttribute(session, 12345678, L"a", L"x");
    SetNodeAttribute(session, root, L"empty", nullptr);
    EXPECT_EQ(Serialize(session), L"<urlmsg empty=\"\"/>");
    StandinXml_CloseSession(session);
    StandinXml_CloseSession(other);
    EXPECT_EQ(StandinXml_SerializeSession(session, nullptr, 0), -1) << "closed";
    EXPECT_EQ(AddNode(session, L"item", root), 0u) << "closed";
    EXPECT_EQ(StandinXml_OpenDocumentCount(), 0u);
}

TEST(XmlSessionTest, ASessionReadsBackThroughTheReadingFunctions) {
    uint32_t root = 0;
    const uint32_t session = StandinXml_CreateSession(L"urlmsg", &root);
    const uint32_t item = AddNode(session, L"item", root);
    SetNodeAttributeDWORD(session, item, L"id", 7);
    EXPECT_EQ(GotoNode(session, L"/urlmsg/item", 0), item);
    uint32_t id = 0;
    EXPECT_TRUE(GetNodeAttributeDWORD(session, item, L"id", &id));
    EXPECT_EQ(id, 7u);
    StandinXml_CloseSession(session);
}

TEST(XmlSessionTest, ADocumentsTextIsWrittenBackEscapedAndItsQuotesAsTheyAre) {
    const uint32_t doc =
        StandinXml_LoadXmlString(L"<a k=\"1 &amp; 2\">x &amp; \"y\"<b/>&lt;tail&gt;</a>");
    ASSERT_NE(doc, 0u);
    EXPECT_EQ(Serialize(doc), L"<a k=\"1 &amp; 2\">x &amp; \"y\"<b/>&lt;tail&gt;</a>");
    StandinXml_CloseSession(doc);
    EXPECT_EQ(Serialize(doc), L"<unknown session>");
}
