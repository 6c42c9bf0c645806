#include "urllibfixture.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <map>

#include "frame/appmgr.h"

namespace urllibtest {

namespace {

// Every URL a test named, by key, so that rows can show the URL.
std::map<UrlKey, std::wstring>& KnownUrls() {
    static std::map<UrlKey, std::wstring> urls;
    return urls;
}

UrlQuery Remember(const std::wstring& url) {
    UrlQuery query = MakeUrlQuery(url);
    KnownUrls()[query.Key()] = url;
    return query;
}

}  // namespace

std::string LibFileBytes(const std::vector<LibEntry>& entries) {
    struct Row {
        UrlKey key;
        uint8_t id;
    };
    std::vector<Row> rows;
    for (const LibEntry& entry : entries) rows.push_back({Remember(entry.url).Key(), entry.id});
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.key < b.key; });
    std::string bytes;
    for (const Row& row : rows) {
        char record[32];
        snprintf(record, sizeof(record), "%08X %02u %02u  ", static_cast<unsigned>(row.key.crc),
                 static_cast<unsigned>(row.key.len), static_cast<unsigned>(row.id));
        EXPECT_EQ(16u, strlen(record)) << "library record for length " << unsigned(row.key.len);
        bytes.append(record, 16);
    }
    return bytes;
}

std::string UrlClassXml(const std::vector<std::pair<unsigned, std::wstring>>& types) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<root><information>"
        "<vorunfiletype>urlclass</vorunfiletype><version>1.0</version><date>2024-01-01</date>"
        "<name>url class</name><copyright>test</copyright></information><types>";
    for (const auto& type : types) {
        xml += "<type id=\"" + std::to_string(type.first) + "\" name=\"" +
               testsupport::ToUtf8(type.second) + "\"/>";
    }
    xml += "</types></root>\r\n";
    return xml;
}

std::string DelListBytes(const std::vector<std::wstring>& urls) {
    std::string bytes;
    for (const std::wstring& url : urls) {
        const UrlQuery query = Remember(url);
        char line[32];
        snprintf(line, sizeof(line), "%08X %u\r\n", static_cast<unsigned>(query.crc),
                 static_cast<unsigned>(query.len));
        bytes += line;
    }
    return bytes;
}

_WEBSITE_TYPE Lib(uint8_t id) {
    _WEBSITE_TYPE type;
    type.id = id;
    return type;
}

_WEBSITE_TYPE Custom(uint8_t id, const std::wstring& name, const std::vector<std::wstring>& urls) {
    _WEBSITE_TYPE type;
    type.id = id;
    type.name = name;
    type.urls = urls;
    for (const std::wstring& url : urls) Remember(url);
    return type;
}

_WEBSITE_TYPE AnyOther() {
    _WEBSITE_TYPE type;
    type.id = CATEGORY_ANY;
    type.name = L"any";
    return type;
}

_WEBSITE_RULE Rule(uint8_t action, const std::vector<_WEBSITE_TYPE>& types) {
    _WEBSITE_RULE rule;
    rule.action = action;
    rule.enable = 1;
    rule.websitetypes = types;
    return rule;
}

std::shared_ptr<_URL_USER_POLICY> MakePolicy(const std::vector<_WEBSITE_RULE>& rules, uint32_t on,
                                         const std::wstring& logcontext) {
    auto record = std::make_shared<_URL_USER_POLICY>();
    record->policyOn = on;
    record->logcontext = logcontext;
    if (on) record->websiterules = rules;
    return record;
}

UrlRecord Rec(const std::wstring& url, uint8_t id, uint8_t action) {
    const UrlQuery query = Remember(url);
    return UrlRecord{query.len, id, action, 0, query.crc};
}

std::vector<std::string> Show(const std::vector<UrlRecord>& records) {
    std::vector<std::string> rows;
    for (const UrlRecord& record : records) {
        auto known = KnownUrls().find(record.Key());
        char row[96];
        snprintf(row, sizeof(row), " id=%u action=%02X reserved=%u",
                 static_cast<unsigned>(record.id), static_cast<unsigned>(record.action),
                 static_cast<unsigned>(record.reserved));
        char key[32];
        snprintf(key, sizeof(key), "%08X/%u", static_cast<unsigned>(record.crc),
                 static_cast<unsigned>(record.len));
        rows.push_back((known != KnownUrls().end() ? testsupport::ToUtf8(known->second)
                                                   : std::string(key)) +
                       row);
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

void UrlLibTest::WriteUrlClass(const std::vector<std::pair<unsigned, std::wstring>>& types) {
    dir.WriteFile(L"config\\urlclass.xml", UrlClassXml(types));
}

void UrlLibTest::WriteLibFile(const std::vector<LibEntry>& entries) {
    dir.WriteFile(L"config\\urltype.ws", LibFileBytes(entries));
}

void UrlLibTest::WriteUrlTypeCacheFile(const std::wstring& url, uint8_t id) {
    const UrlQuery query = Remember(url);
    char line[160];
    snprintf(line, sizeof(line), "%08X %02u %08X %lld %02X %02u %s\r\n",
             static_cast<unsigned>(query.crc), static_cast<unsigned>(query.len), 1u,
             static_cast<long long>(time(nullptr)), 0u, static_cast<unsigned>(id),
             testsupport::ToAnsi(url).c_str());
    dir.WriteFile(L"config\\urltypecache.ws", line);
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
    ctx->GetUrlType(Remember(host), name);
    return name;
}

std::wstring UrlLibTest::UrlIni() const {
    return testsupport::FromUtf8(dir.ReadFile(L"config\\url.ini"));
}

}  // namespace urllibtest
