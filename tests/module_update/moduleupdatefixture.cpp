#include "moduleupdatefixture.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <ClientApp/clientapp_control.h>
#include <WqCommon/wqcommon_control.h>
#include <WqCrypt/wqcrypt_control.h>
#include <WqNetService/drivermsg.h>
#include <WqNetService/wqnetservice_control.h>
#include <WqTask/wqtask_control.h>

#include "frame/appmgr.h"  // GetUrlCrc, header only: the key the driver computes
#include "host/netservice.h"
#include "update/patchfixture.h"

namespace moduleupdate {

const wchar_t kInstalledOnDelivery[] = L"update file and cache ruels ok\r\n";
const wchar_t kPendingFound[] = L"Url lib file changed, need update cache rules.\r\n";
const wchar_t kInstalledAtPolicy[] = L"update cache rules ok\r\n";
const wchar_t kDecryptFailed[] = L"decrypt zip failed\r\n";

namespace {

struct Key {
    uint32_t crc;
    uint8_t len;
    bool operator<(const Key& o) const { return crc != o.crc ? crc < o.crc : len < o.len; }
};

// Every host a test named, by key, so that table rows can show the host.
std::map<Key, std::string>& KnownHosts() {
    static std::map<Key, std::string> hosts;
    return hosts;
}

Key Remember(const std::string& host) {
    const Key key{GetUrlCrc(std::wstring(host.begin(), host.end())),
                  static_cast<uint8_t>(host.size())};
    KnownHosts()[key] = host;
    return key;
}

std::string ShowRecord(const DriverUrlRecord& record) {
    auto known = KnownHosts().find(Key{record.crc, record.len});
    char key[32];
    snprintf(key, sizeof key, "%08X/%u", static_cast<unsigned>(record.crc),
             static_cast<unsigned>(record.len));
    char rest[64];
    snprintf(rest, sizeof rest, " id=%u action=%02X", static_cast<unsigned>(record.id),
             static_cast<unsigned>(record.action));
    return (known != KnownHosts().end() ? known->second : std::string(key)) + rest;
}

std::wstring FromAnsi(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()),
                                nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

size_t HandledLookups() {
    size_t n = 0;
    for (const testsupport::LogLine& line : testsupport::HostLog())
        if (line.source == "msgmgr" && line.text.rfind(L"\u5904\u7406\u7528\u65f6", 0) == 0)
            ++n;  // 处理用时
    return n;
}

}  // namespace

std::string LibFileBytes(const std::vector<LibEntry>& entries) {
    std::vector<std::pair<Key, unsigned>> rows;
    for (const LibEntry& entry : entries) rows.push_back({Remember(entry.host), entry.id});
    std::stable_sort(rows.begin(), rows.end(),
                     [](const std::pair<Key, unsigned>& a, const std::pair<Key, unsigned>& b) {
                         return a.first < b.first;
                     });
    std::string bytes;
    for (const auto& row : rows) {
        char record[32];
        snprintf(record, sizeof record, "%08X %02u %02u  ", static_cast<unsigned>(row.first.crc),
                 static_cast<unsigned>(row.first.len), row.second);
        bytes.append(record, 16);
    }
    return bytes;
}

std::string UrlClassXml(const Dictionary& types) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<root><information>"
        "<vorunfiletype>urlclass</vorunfiletype><version>1.0</version><date>2024-01-01</date>"
        "<name>url class</name><copyright>test</copyright></information><types>";
    for (const auto& type : types)
        xml += "<type id=\"" + std::to_string(type.first) + "\" name=\"" + type.second + "\"/>";
    return xml + "</types></root>\r\n";
}

std::string DelListBytes(const std::vector<std::string>& hosts) {
    std::string bytes;
    for (const std::string& host : hosts) {
        const Key key = Remember(host);
        char line[32];
        snprintf(line, sizeof line, "%08X %u\r\n", static_cast<unsigned>(key.crc),
                 static_cast<unsigned>(key.len));
        bytes += line;
    }
    return bytes;
}

std::wstring PolicyXml(const std::vector<std::pair<std::string, std::string>>& rules) {
    std::wstring xml =
        L"<webaccess><policy promptmsg=\"\" redirect_url_context=\"\" logcontext=\"\" "
        L"logmergetype=\"\" logmergetime=\"0\">";
    for (const auto& rule : rules) {
        xml += L"<websiterule enable=\"1\" websitetype=\"" +
               std::wstring(rule.first.begin(), rule.first.end()) + L"\" control=\"" +
               std::wstring(rule.second.begin(), rule.second.end()) + L"\" action=\"\"/>";
    }
    return xml + L"</policy></webaccess>";
}

std::vector<std::string> Table(uint32_t code) {
    if (StandinNet_SendCount(code) == 0) return {"<never sent>"};
    std::vector<DriverUrlRecord> records(50000);
    const int32_t length = StandinNet_LastTable(
        code, records.data(), static_cast<uint32_t>(records.size() * sizeof(DriverUrlRecord)));
    EXPECT_EQ(0, length % 8) << "table " << code;
    records.resize(length > 0 ? static_cast<size_t>(length) / 8 : 0);
    std::vector<std::string> rows;
    for (const DriverUrlRecord& record : records) rows.push_back(ShowRecord(record));
    return rows;
}

std::vector<std::string> Rows(const std::vector<Row>& rows) {
    std::vector<std::pair<Key, DriverUrlRecord>> records;
    for (const Row& row : rows) {
        const Key key = Remember(row.host);
        records.push_back({key, DriverUrlRecord{key.len, static_cast<uint8_t>(row.id),
                                                static_cast<uint8_t>(row.action), 0, key.crc}});
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const std::pair<Key, DriverUrlRecord>& a,
                        const std::pair<Key, DriverUrlRecord>& b) { return a.first < b.first; });
    std::vector<std::string> shown;
    for (const auto& record : records) shown.push_back(ShowRecord(record.second));
    return shown;
}

void ModuleUpdateTest::SetUp() {
    StandinCommon_SetInstallPath(install.path().c_str());
    StandinClientApp_SetPollInterval(10);
    ASSERT_TRUE(patchfixture::MakeKey(keys.Sub(L"patch.key")));
    StandinCrypt_SetKeyFile(keys.Sub(L"patch.key").c_str());
    install.MakeDir(L"config");
    ASSERT_TRUE(CopyFileW((patchfixture::BinDir() + L"wqzip.exe").c_str(),
                          install.Sub(L"wqzip.exe").c_str(), FALSE));
}

void ModuleUpdateTest::TearDown() {
    // No delivery may reach the module while the scratch directories go.
    StandinClientApp_Reset();
}

void ModuleUpdateTest::WriteLibrary(const std::vector<LibEntry>& entries,
                                    const Dictionary& types) {
    install.WriteFile(L"config\\urltype.ws", LibFileBytes(entries));
    install.WriteFile(L"config\\urlclass.xml", UrlClassXml(types));
}

void ModuleUpdateTest::StartModule() { ASSERT_EQ(0, modInitialize()); }

void FeedPolicyAndWait(HostPolicyFeeder& feeder, const std::wstring& xml, uint32_t on) {
    const uint32_t flagsBefore = StandinNet_SendCount(MSG_RULE_FLAGS);
    ASSERT_TRUE(feeder.LoadPolicyString(xml));
    ASSERT_EQ(0, feeder.Feed(modParsePolicy, on));
    // The rule flags go out near the end of the library's rebuild; at the
    // first policy that is on, the task manager, the observer after the
    // library, registers its two tasks once the library is done.
    ASSERT_TRUE(WaitUpTo20s([&] {
        return StandinNet_SendCount(MSG_RULE_FLAGS) > flagsBefore &&
               (!on || StandinTask_RegisteredCount() >= 2);
    })) << testsupport::DumpHostLog();
}

std::wstring ModuleUpdateTest::MakePatch(const std::map<std::wstring, std::string>& files) {
    const std::wstring name = L"patch" + std::to_wstring(++patches_);
    for (const auto& file : files) work.WriteFile(name + L"\\" + file.first, file.second);
    const std::wstring sealed = work.Sub(name + L".dat");
    EXPECT_EQ(0, patchfixture::PackPatch(work.Sub(name), sealed, keys.Sub(L"patch.key")));
    return sealed;
}

std::wstring ModuleUpdateTest::SealZip(const std::string& zip) {
    const std::wstring name = L"patch" + std::to_wstring(++patches_);
    work.WriteFile(name + L".zip", zip);
    const std::wstring sealed = work.Sub(name + L".dat");
    EXPECT_EQ(0, patchfixture::SealFile(work.Sub(name + L".zip"), sealed, keys.Sub(L"patch.key")));
    return sealed;
}

void ModuleUpdateTest::Deliver(const std::wstring& made) {
    ASSERT_TRUE(MoveFileExW(made.c_str(), PatchPath().c_str(), MOVEFILE_REPLACE_EXISTING))
        << GetLastError();
}

void ModuleUpdateTest::Query(const std::string& host) {
    Remember(host);
    DriverQueryMsg message{};
    message.type = DRIVER_MSG_URL_QUERY;
    ASSERT_LT(host.size(), sizeof message.urlText);
    memcpy(message.urlText, host.data(), host.size());
    message.urlCrc = GetUrlCrc(std::wstring(host.begin(), host.end()));
    message.urlLen = static_cast<uint8_t>(host.size());
    const size_t before = HandledLookups();
    ASSERT_EQ(1u, StandinNet_Deliver(MSG_URL_QUERY, &message));
    ASSERT_TRUE(WaitUpTo20s([&] { return HandledLookups() > before; }))
        << "query for " << host << "\n" << testsupport::DumpHostLog();
}

std::wstring ModuleUpdateTest::Visit(const std::string& host) {
    Remember(host);
    const std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    DriverFragmentMsg message{};
    message.type = DRIVER_MSG_HTTP_DATA;
    message.action = DRIVER_ACTION_REDIRECT;
    EXPECT_LE(request.size(), sizeof message.data);
    memcpy(message.data, request.data(), std::min(request.size(), sizeof message.data));
    message.dataLen = static_cast<uint32_t>(request.size());
    message.firstFragment = 1;
    message.lastFragment = 1;
    const uint32_t before = StandinNet_RedirectCount();
    EXPECT_EQ(1u, StandinNet_Deliver(MSG_HTTP_DATA, &message));
    if (!WaitUpTo20s([&] { return StandinNet_RedirectCount() > before; })) {
        ADD_FAILURE() << "no page for " << host << "\n" << testsupport::DumpHostLog();
        return L"<no page>";
    }
    const int32_t size = StandinNet_Redirect(before, nullptr, 0, nullptr);
    std::string page(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size > 0) StandinNet_Redirect(before, &page[0], static_cast<uint32_t>(size), nullptr);
    // ...站点类别[<name>],网页地址[<url>]...
    const std::string categoryWord = "\xD5\xBE\xB5\xE3\xC0\xE0\xB1\xF0[";
    const size_t begin = page.find(categoryWord);
    const size_t end = begin == std::string::npos ? begin : page.find("],", begin);
    if (end == std::string::npos) {
        ADD_FAILURE() << "no category on the page for " << host << ": " << page;
        return L"<no category>";
    }
    return FromAnsi(page.substr(begin + categoryWord.size(), end - begin - categoryWord.size()));
}

bool ModuleUpdateTest::WaitForLog(uint32_t level, const std::string& source,
                                  const std::wstring& text, size_t count) {
    return WaitUpTo20s([&] { return testsupport::CountLog(level, source, text) >= count; });
}

size_t ModuleUpdateTest::CountLogPrefix(uint32_t level, const std::string& source,
                                        const std::wstring& prefix) {
    size_t n = 0;
    for (const testsupport::LogLine& line : testsupport::HostLog())
        if (line.level == level && line.source == source && line.text.rfind(prefix, 0) == 0) ++n;
    return n;
}

}  // namespace moduleupdate
