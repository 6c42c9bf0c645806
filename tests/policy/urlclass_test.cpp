// UrlClass reading config\urlclass.xml under the host's installation
// directory through the stand-in XML library.
#include <gtest/gtest.h>

#include <windows.h>

#include <WqCommon/wqcommon_control.h>
#include <WqDOMXML/wqdomxml_control.h>

#include <map>
#include <string>
#include <vector>

#include "policy/urlclass.h"
#include "support/libfiles.h"
#include "support/testsupport.h"

using testsupport::ScratchDir;

namespace {

// A dictionary around these <type> elements, taken as they are.
std::string Dictionary(const std::string& types) { return testsupport::UrlClassDocument(types); }

std::wstring Shown(const std::map<uint8_t, std::wstring>& types) {
    std::wstring out;
    for (const auto& type : types)
        out += (out.empty() ? L"" : L" ") + std::to_wstring(type.first) + L"=" + type.second;
    return out;
}

class UrlClassTest : public ::testing::Test {
protected:
    // The dictionary's path is built once per process, so every test of a
    // process shares one installation directory.
    static ScratchDir& Install() {
        static ScratchDir dir(L"urlclass");
        return dir;
    }

    void SetUp() override {
        StandinCommon_SetInstallPath(Install().path().c_str());
        DeleteFileW(Install().Sub(L"config\\urlclass.xml").c_str());
        testsupport::ClearHostLog();
    }
    void TearDown() override { EXPECT_EQ(StandinXml_OpenDocumentCount(), 0u) << "closed"; }

    void Write(const std::string& bytes) { Install().WriteFile(L"config\\urlclass.xml", bytes); }

    std::vector<std::wstring> Errors() {
        std::vector<std::wstring> texts;
        for (const testsupport::LogLine& line : testsupport::HostLog())
            if (line.source == "urlclass" && line.level == 2) texts.push_back(line.text);
        return texts;
    }

    // A dictionary that loaded, as the previous one a failed load must keep.
    void LoadPrevious(UrlClass* urlClass) {
        Write(Dictionary("<type id=\"1\" name=\"新闻资讯\"/><type id=\"2\" name=\"门户网站\"/>"));
        ASSERT_EQ(urlClass->Load(), 1);
        ASSERT_EQ(Shown(urlClass->types), L"1=新闻资讯 2=门户网站");
        testsupport::ClearHostLog();
    }
};

const std::vector<std::wstring> kNoErrors;

}  // namespace

TEST_F(UrlClassTest, ReadsEveryTypeAndTheFirstOfAnIdWins) {
    Write(Dictionary(
        "<type id=\"5\" name=\"即时通讯\"/><type id=\"12\" name=\"博彩\"/>"
        "<type id=\"5\" name=\"second five\"/>"
        "<type id=\"261\" name=\"five again\"/>"  // 261 is id 5, already taken
        "<type id=\"262\" name=\"six\"/><type id=\"0\" name=\"\"/><type id=\"255\" name=\"&amp;\"/>"));
    UrlClass urlClass;
    EXPECT_EQ(urlClass.Load(), 1);
    EXPECT_EQ(Shown(urlClass.types), L"0= 5=即时通讯 6=six 12=博彩 255=&");
    EXPECT_EQ(Errors(), kNoErrors) << testsupport::DumpHostLog();
}

TEST_F(UrlClassTest, ATypeWithoutIdOrNameIsSkipped) {
    Write(Dictionary("<type name=\"no id\"/><type id=\"x\" name=\"bad id\"/><type id=\"3\"/>"
                     "<type id=\"4\" name=\"kept\"/>"));
    UrlClass urlClass;
    EXPECT_EQ(urlClass.Load(), 1);
    EXPECT_EQ(Shown(urlClass.types), L"4=kept");
    const std::vector<std::wstring> errors = {L"GetNodeAttributeDWORD failed.\r\n\r\n",
                                              L"GetNodeAttributeDWORD failed.\r\n\r\n",
                                              L"GetNodeAttribute failed.\r\n\r\n"};
    EXPECT_EQ(Errors(), errors);
}

TEST_F(UrlClassTest, AnUnreachableTypeIsSkipped) {
    Write(Dictionary("<type id=\"1\" name=\"a\"/><type id=\"2\" name=\"b\"/>"));
    StandinXml_FailCall("WalkToNode", 1);
    UrlClass urlClass;
    EXPECT_EQ(urlClass.Load(), 1);
    EXPECT_EQ(Shown(urlClass.types), L"2=b");
    EXPECT_EQ(Errors(), std::vector<std::wstring>{L"WalkToNode failed.\r\n\r\n"});
}

TEST_F(UrlClassTest, AnEmptyTypeListEmptiesTheTable) {
    UrlClass urlClass;
    LoadPrevious(&urlClass);
    Write(Dictionary(""));
    EXPECT_EQ(urlClass.Load(), 1);
    EXPECT_EQ(Shown(urlClass.types), L"");
    EXPECT_EQ(Errors(), kNoErrors);
}

TEST_F(UrlClassTest, AFailedLoadKeepsThePreviousTable) {
    const std::string noTypes =
        std::string("<root>") + testsupport::kUrlClassInformation + "<other/></root>";
    auto without = [](const std::string& element) {
        std::string dictionary = Dictionary("<type id=\"9\" name=\"new\"/>");
        const size_t at = dictionary.find("<" + element + ">");
        const size_t end = dictionary.find("</" + element + ">");
        return dictionary.erase(at, end + element.size() + 3 - at);
    };
    const struct {
        const char* what;
        std::string bytes;
        const wchar_t* error;
    } cases[] = {
        {"no version", without("version"), L"goto node failed.\r\n\r\n"},
        {"no copyright", without("copyright"), L"goto node failed.\r\n\r\n"},
        {"no information", std::string("<root><types><type id=\"9\" name=\"new\"/></types></root>"),
         L"goto node failed.\r\n\r\n"},
        {"no type list", noTypes, L"WalkNodes failed.\r\n\r\n"},
        {"truncated", Dictionary("<type id=\"9\" name=\"new\"/>").substr(0, 200),
         L"load urlclass failed.\r\n\r\n"},
        {"not XML", "urlclass", L"load urlclass failed.\r\n\r\n"},
    };
    for (const auto& c : cases) {
        UrlClass urlClass;
        LoadPrevious(&urlClass);
        Write(c.bytes);
        EXPECT_EQ(urlClass.Load(), 0) << c.what;
        EXPECT_EQ(Shown(urlClass.types), L"1=新闻资讯 2=门户网站") << c.what;
        EXPECT_EQ(Errors(), std::vector<std::wstring>{c.error}) << c.what;
    }
}

TEST_F(UrlClassTest, AnUnreadableInformationTextFailsTheLoad) {
    UrlClass urlClass;
    LoadPrevious(&urlClass);
    StandinXml_FailCall("GetNodeText", 3);
    EXPECT_EQ(urlClass.Load(), 0);
    EXPECT_EQ(Shown(urlClass.types), L"1=新闻资讯 2=门户网站");
    EXPECT_EQ(Errors(), std::vector<std::wstring>{L"GetNodeText failed.\r\n\r\n"});
}

TEST_F(UrlClassTest, AMissingFileKeepsThePreviousTable) {
    UrlClass urlClass;
    LoadPrevious(&urlClass);
    DeleteFileW(Install().Sub(L"config\\urlclass.xml").c_str());
    EXPECT_EQ(urlClass.Load(), 0);
    EXPECT_EQ(Shown(urlClass.types), L"1=新闻资讯 2=门户网站");
    EXPECT_EQ(Errors(), std::vector<std::wstring>{L"urlclass.xml is not exit.\r\n\r\n"});
}

TEST_F(UrlClassTest, ThePathIsBuiltOnceAtTheFirstLoad) {
    UrlClass urlClass;
    LoadPrevious(&urlClass);
    ScratchDir elsewhere(L"urlclass-elsewhere");
    elsewhere.WriteFile(L"config\\urlclass.xml", Dictionary("<type id=\"7\" name=\"other\"/>"));
    StandinCommon_SetInstallPath(elsewhere.path().c_str());
    Write(Dictionary("<type id=\"8\" name=\"same place\"/>"));
    UrlClass another;
    EXPECT_EQ(another.Load(), 1);
    EXPECT_EQ(Shown(another.types), L"8=same place") << "read from the first installation";
}
