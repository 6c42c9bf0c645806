#include "urllibfixture.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>

#include "urllib/urlrecord.h"

namespace urllibtest {

_WEBSITE_TYPE Custom(uint8_t id, const std::wstring& name, const std::vector<std::wstring>& urls) {
    for (const std::wstring& url : urls) testsupport::RememberUrl(url);
    return testsupport::Custom(id, name, urls);
}

UrlRecord Rec(const std::wstring& url, uint8_t id, uint8_t action) {
    const UrlQuery query = testsupport::RememberUrl(url);
    return UrlRecord{query.len, id, action, 0, query.crc};
}

std::vector<std::string> Show(const std::vector<UrlRecord>& records) {
    std::vector<std::string> rows;
    for (const UrlRecord& record : records) {
        char row[96];
        snprintf(row, sizeof(row), " id=%u action=%02X reserved=%u",
                 static_cast<unsigned>(record.id), static_cast<unsigned>(record.action),
                 static_cast<unsigned>(record.reserved));
        rows.push_back(testsupport::ShowKey(record.Key()) + row);
    }
    return rows;
}

std::vector<std::string> ShowSorted(std::vector<UrlRecord> records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const UrlRecord& a, const UrlRecord& b) { return a.Key() < b.Key(); });
    return Show(records);
}

std::vector<uint8_t> DriverBytes(uint32_t code) {
    std::vector<uint8_t> bytes(8 * 50000);
    const int32_t length =
        StandinNet_LastTable(code, bytes.data(), static_cast<uint32_t>(bytes.size()));
    bytes.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return bytes;
}

std::vector<std::string> DriverTable(uint32_t code) {
    if (StandinNet_SendCount(code) == 0) return {"<never sent>"};
    const std::vector<uint8_t> bytes = DriverBytes(code);
    EXPECT_EQ(0u, bytes.size() % sizeof(UrlRecord)) << "table " << code;
    std::vector<UrlRecord> records(bytes.size() / sizeof(UrlRecord));
    if (!records.empty()) memcpy(records.data(), bytes.data(), records.size() * sizeof(UrlRecord));
    return Show(records);
}

UrlLibTest::UrlLibTest() : dir(L"urllib") {}

void UrlLibTest::SetUp() {
    StandinCommon_SetInstallPath(dir.path().c_str());
    LoadHostModule(NETSERVICE_FILE);  // as the application manager has the host do
    StandinNet_Reset();
    testsupport::ClearHostLog();
    dir.MakeDir(L"config");
}

void UrlLibTest::TearDown() { ctx.reset(); }

void UrlLibTest::WriteUrlClass(const std::vector<UrlType>& types) {
    dir.WriteFile(L"config\\urlclass.xml", UrlClassXml(types));
}

void UrlLibTest::WriteLibFile(const std::vector<LibEntry>& entries) {
    dir.WriteFile(L"config\\urltype.ws", LibFileBytes(entries));
}

void UrlLibTest::WriteUrlTypeCacheFile(const std::wstring& url, uint8_t id) {
    const UrlQuery query = testsupport::RememberUrl(url);
    dir.WriteFile(L"config\\urltypecache.ws",
                  testsupport::CacheLine(query.crc, query.len, 1, time(nullptr), 0, id,
                                         testsupport::ToAnsi(url)));
}

void UrlLibTest::StartContext(UpdateFile* updater) {
    ctx = std::make_unique<UrlLibContext>(&policy, updater);
    ASSERT_EQ(1, ctx->InitCacheLib());
    ASSERT_EQ(1, ctx->InitFileLib());
}

void UrlLibTest::NotifyPolicy(std::shared_ptr<_URL_USER_POLICY> record) {
    policy.InstallUserPolicy(record);
    ctx->Update(static_cast<Subject*>(&policy));
}

std::wstring UrlLibTest::Lookup(const std::wstring& host) {
    std::wstring name;
    ctx->GetUrlType(testsupport::RememberUrl(host), name);
    return name;
}

std::wstring UrlLibTest::UrlIni() const {
    return testsupport::FromUtf8(dir.ReadFile(L"config\\url.ini"));
}

}  // namespace urllibtest
