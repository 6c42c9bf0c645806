// The running module over a scratch installation, driven only through the
// four exports and the stand-in host DLLs: library files and dictionaries
// written by the test, a policy handed over as the host does, patches made and
// sealed by wqpatch.exe and delivered where the client puts them, driver
// queries and requests, and the tables the module sent back.
//
//   WriteLibrary({{L"a.com", 1}}, {{1, L"News"}});
//   StartModule();
//   FeedPolicy(kPolicy);                    // waits for its notification
//   Query(L"a.com");                        // a type-6 query, handled
//   Deliver(MakePatch({{L"urltype.ws", LibFileBytes({{L"b.com", 1}})}}));
//   ASSERT_TRUE(WaitForLog(1, "urllibcontext", kInstalledOnDelivery, 1));
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hostpolicy/hostpolicyfeeder.h"
#include "support/libfiles.h"
#include "support/testsupport.h"

extern "C" {
__declspec(dllimport) int32_t modInitialize(void);
__declspec(dllimport) int32_t modParsePolicy(uint32_t, uint32_t, void*, uint32_t, void*);
__declspec(dllimport) int32_t modRun(void);
__declspec(dllimport) int32_t modNotifyExit(void);
}

namespace moduleupdate {

// The module's lines that mark the end of an install.
extern const wchar_t kInstalledOnDelivery[];  // "update file and cache ruels ok\r\n"
extern const wchar_t kPendingFound[];         // "Url lib file changed, need update cache rules.\r\n"
extern const wchar_t kInstalledAtPolicy[];    // "update cache rules ok\r\n"
extern const wchar_t kDecryptFailed[];        // "decrypt zip failed\r\n"

using testsupport::DelListBytes;
using testsupport::LibEntry;
using testsupport::LibFileBytes;
using testsupport::UrlClassXml;
using testsupport::UrlType;

// A policy document that is on, with one enabled website rule per
// (websitetype list, control words) pair, e.g. {"1,2", "drop"}.
std::wstring PolicyXml(const std::vector<std::pair<std::string, std::string>>& rules);

// A record of a driver table: a host, its category id and its action flags.
struct Row {
    std::wstring host;
    unsigned id;
    unsigned action;
};
// The last table sent with `code` as readable rows ("a.com id=1 action=12"),
// in the order sent; one row "<never sent>" when nothing was sent with it.
std::vector<std::string> Table(uint32_t code);
// The rows the driver should hold, sorted by key as the module sends them.
std::vector<std::string> Rows(const std::vector<Row>& rows);

// modParsePolicy with the document as the host hands it over; returns once the
// policy's notification has rebuilt the driver's tables (its rule flags were
// sent), or fails the test.
void FeedPolicyAndWait(HostPolicyFeeder& feeder, const std::wstring& xml, uint32_t on);

// How long a wait on the running module may take: its worker and
// notification threads share the machine with the other tests' processes.
constexpr unsigned kModuleWaitMs = 20000;

class ModuleUpdateTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // config\urltype.ws and config\urlclass.xml of the installation.
    void WriteLibrary(const std::vector<LibEntry>& entries, const std::vector<UrlType>& types);
    // The installation as the host has it: its directory, the key of its
    // patches, wqzip.exe beside it. Then modInitialize.
    void StartModule();
    void FeedPolicy(const std::wstring& xml, uint32_t on = 1) {
        FeedPolicyAndWait(feeder, xml, on);
    }

    // Files of a patch, zipped and sealed by wqpatch.exe; the sealed file's path.
    std::wstring MakePatch(const std::map<std::wstring, std::string>& files);
    // A zip made elsewhere (names taken as they are), sealed by wqpatch.exe.
    std::wstring SealZip(const std::string& zip);
    // The client's update mechanism: the patch appears whole at
    // config\urltypepatch.dat.
    void Deliver(const std::wstring& made);

    // The driver asks for a host's category (type 6) and the worker handles it.
    void Query(const std::wstring& host);
    // A request for http://host/ that the driver redirects (type 7); the
    // category name on the module's page, read from its ANSI text.
    std::wstring Visit(const std::wstring& host);

    // Waits until `count` lines carry this level, source and text.
    bool WaitForLog(uint32_t level, const std::string& source, const std::wstring& text,
                    size_t count);
    size_t CountLogPrefix(uint32_t level, const std::string& source, const std::wstring& prefix);

    std::string UrlIni() const { return install.ReadFile(L"config\\url.ini"); }
    bool PatchDirExists() const { return install.Exists(L"infopage\\urltypepatch"); }
    std::wstring PatchPath() const { return install.Sub(L"config\\urltypepatch.dat"); }

    testsupport::ScratchDir install{L"module update"};
    testsupport::ScratchDir keys{L"module update keys"};
    testsupport::ScratchDir work{L"module update work"};
    HostPolicyFeeder feeder;

private:
    int patches_ = 0;
};

}  // namespace moduleupdate
