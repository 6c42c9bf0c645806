// A URL library context over a scratch installation: library files built from
// (URL, category) lists, a category dictionary, policies built from rule lists,
// and the tables the stand-in packet service received.
//
//   WriteUrlClass({{7, L"News"}});
//   WriteLibFile({{L"c.d.e", 7}});
//   StartContext();
//   NotifyPolicy(MakePolicy({Rule(ACTION_DROP, {Lib(7)})}));
//   EXPECT_EQ(L"News", Lookup(L"a.b.c.d.e"));
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include <WqCommon/wqcommon_control.h>
#include <WqNetService/wqnetservice_control.h>

#include "base/hostlog.h"
#include "host/netservice.h"
#include "policy/qvlpolicy.h"
#include "support/libfiles.h"
#include "support/policybuild.h"
#include "support/testsupport.h"
#include "urllib/updatefile.h"
#include "urllib/urllibcontext.h"

namespace urllibtest {

using testsupport::AnyOther;
using testsupport::DelListBytes;
using testsupport::Lib;
using testsupport::LibEntry;
using testsupport::LibFileBytes;
using testsupport::MakePolicy;
using testsupport::Rule;
using testsupport::UrlClassXml;
using testsupport::UrlType;

// A custom category entry whose URLs table rows show by name.
_WEBSITE_TYPE Custom(uint8_t id, const std::wstring& name, const std::vector<std::wstring>& urls);

// The record the driver should hold for `url`.
UrlRecord Rec(const std::wstring& url, uint8_t id, uint8_t action);
// Records as readable rows ("a.b.com id=7 action=02"), for whole-table
// comparisons; a URL shows by name once a helper here has seen it.
std::vector<std::string> Show(const std::vector<UrlRecord>& records);
// Records sorted by key, as every table reaches the driver.
std::vector<std::string> ShowSorted(std::vector<UrlRecord> records);
// The last table sent with `code`, as rows; one row "<never sent>" when none was.
std::vector<std::string> DriverTable(uint32_t code);
// The last payload sent with `code` as raw bytes (empty when never sent).
std::vector<uint8_t> DriverBytes(uint32_t code);

class UrlLibTest : public ::testing::Test {
protected:
    UrlLibTest();
    void SetUp() override;
    void TearDown() override;

    void WriteUrlClass(const std::vector<UrlType>& types);
    void WriteLibFile(const std::vector<LibEntry>& entries);
    // A URL-type cache file holding `url` under category `id`. A rule-driven
    // cache re-derives its actions only once it has loaded a file, so tests of
    // re-derivation across policies need one.
    void WriteUrlTypeCacheFile(const std::wstring& url, uint8_t id);
    // Creates the context and runs its start-up as the application manager does.
    void StartContext(UpdateFile* updater = nullptr);
    // Installs the record and tells the context, as the policy's notification does.
    void NotifyPolicy(std::shared_ptr<_URL_USER_POLICY> record);
    std::wstring Lookup(const std::wstring& host);
    std::wstring UrlIni() const;  // the text of config\url.ini

    testsupport::ScratchDir dir;
    QVLPolicy policy;
    std::unique_ptr<UrlLibContext> ctx;
};

}  // namespace urllibtest
