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

#include "host/netservice.h"
#include "support/patchfixture.h"
#include "urllib/urlrecord.h"  // header only: the key the driver computes

namespace moduleupdate {

const wchar_t kInstalledOnDelivery[] = L"update file and cache ruels ok\r\n";
const wchar_t kPendingFound[] = L"Url lib file changed, need update cache rules.\r\n";
const wchar_t kInstalledAtPolicy[] = L"update cache rules ok\r\n";
const wchar_t kDecryptFailed[] = L"decrypt zip failed\r\n";

namespace {

// Id 9 with action 4 ends in " id=9 action=04": id in decimal, action as two hex digits. Two rows
// are equal only if these and the shown key agree.
std::string ShowRecord(const DriverUrlRecord& record) {
    char rest[64];
    snprintf(rest, sizeof rest, " id=%u action=%02X", static_cast<unsigned>(record.id),
             static_cast<unsigned>(record.action));
    return testsupport::ShowKey(UrlKey{record.crc, record.len}) + rest;
}

// Counts over the whole host log, so only the difference between two calls means anything, and the
// log must not be cleared between them. Calling rfind with position 0 is a starts-with test;
// whatever follows the prefix is ignored.
size_t HandledLookups() {
    size_t n = 0;
    for (const testsupport::LogLine& line : testsupport::HostLog())
        if (line.source == "msgmgr" && line.text.rfind(L"\u5904\u7406\u7528\u65f6", 0) == 0)
            ++n;  // 处理用时
    return n;
}

}  // namespace

// The pair {"1,2", "drop"} becomes websitetype="1,2" control="drop", in the order given. Strings
// are widened char by char and nothing is escaped, so pass plain ASCII without quotes, ampersands
// or angle brackets.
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
    // Keeps "never sent" apart from "sent with no records", which comes back as an empty list.
    if (StandinNet_SendCount(code) == 0) return {"<never sent>"};
    std::vector<DriverUrlRecord> records(50000);
    const int32_t length = StandinNet_LastTable(
        code, records.data(), static_cast<uint32_t>(records.size() * sizeof(DriverUrlRecord)));
    EXPECT_EQ(0, length % 8) << "table " << code;
    // A record takes eight bytes, so a length of 24 gives three rows; zero or a negative length
    // gives none.
    records.resize(length > 0 ? static_cast<size_t>(length) / 8 : 0);
    std::vector<std::string> rows;
    for (const DriverUrlRecord& record : records) rows.push_back(ShowRecord(record));
    return rows;
}

std::vector<std::string> Rows(const std::vector<Row>& rows) {
    std::vector<std::pair<UrlKey, DriverUrlRecord>> records;
    for (const Row& row : rows) {
        // The key comes from the same call that Query uses, so an expected row carries the key the
        // driver message had.
        const UrlKey key = testsupport::RememberUrl(row.host).Key();
        records.push_back({key, DriverUrlRecord{key.len, static_cast<uint8_t>(row.id),
                                                static_cast<uint8_t>(row.action), 0, key.crc}});
    }
    // Being stable, the sort leaves rows with equal keys in the order the test wrote them.
    std::stable_sort(records.begin(), records.end(),
                     [](const std::pair<UrlKey, DriverUrlRecord>& a,
                        const std::pair<UrlKey, DriverUrlRecord>& b) { return a.first < b.first; });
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
    ASSERT_TRUE(CopyFileW((testsupport::BinDir() + L"wqzip.exe").c_str(),
                          install.Sub(L"wqzip.exe").c_str(), FALSE));
}

void ModuleUpdateTest::TearDown() {
    // No delivery may reach the module while the scratch directories go.
    StandinClientApp_Reset();
    StandinCommon_SetRunCommandHang(0);
}

void ModuleUpdateTest::WriteLibrary(const std::vector<LibEntry>& entries,
                                    const std::vector<UrlType>& types) {
    install.WriteFile(L"config\\urltype.ws", LibFileBytes(entries));
    install.WriteFile(L"config\\urlclass.xml", UrlClassXml(types));
}

void ModuleUpdateTest::StartModule() { ASSERT_EQ(0, modInitialize()); }

void FeedPolicyAndWait(HostPolicyFeeder& feeder, const std::wstring& xml, uint32_t on) {
    // Read before feeding, because the flags may already have gone out by the time Feed returns.
    const uint32_t flagsBefore = StandinNet_SendCount(MSG_RULE_FLAGS);
    ASSERT_TRUE(feeder.LoadPolicyString(xml));
    ASSERT_EQ(0, feeder.Feed(modParsePolicy, on));
    // The rule flags go out near the end of the library's rebuild; at the
    // first policy that is on, the task manager, the observer after the
    // library, registers its two tasks once the library is done.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            // The flag count must grow with each policy, while the task count is a fixed
            // threshold. A policy that is off waits for the flags alone.
            return StandinNet_SendCount(MSG_RULE_FLAGS) > flagsBefore &&
                   (!on || StandinTask_RegisteredCount() >= 2);
        },
        kModuleWaitMs))
        << testsupport::DumpHostLog();
}

// The counter is shared with SealZip, so one test's patches are patch1, patch2 and so on without
// clashing. Everything is built in the work directory, so the watched path stays untouched until
// Deliver.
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
    // The move uses up the made file, so each patch can be delivered once; a later one replaces
    // its predecessor. Copying is not allowed as a fallback, so a move across volumes fails
    // instead of letting a half-written patch appear.
    ASSERT_TRUE(MoveFileExW(made.c_str(), PatchPath().c_str(), MOVEFILE_REPLACE_EXISTING))
        << GetLastError();
}

void ModuleUpdateTest::Query(const std::wstring& host) {
    // The driver sends the host's ANSI text with the key it computed.
    const UrlQuery query = testsupport::RememberUrl(host);
    const std::string text = testsupport::ToAnsi(host);
    DriverQueryMsg message{};
    message.type = DRIVER_MSG_URL_QUERY;
    // Strictly less, so at least one zero byte of the cleared message remains after the text.
    ASSERT_LT(text.size(), sizeof message.urlText);
    memcpy(message.urlText, text.data(), text.size());
    message.urlCrc = query.crc;
    message.urlLen = query.len;
    const size_t before = HandledLookups();
    ASSERT_EQ(1u, StandinNet_Deliver(MSG_URL_QUERY, &message));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return HandledLookups() > before; }, kModuleWaitMs))
        << "query for " << testsupport::ToUtf8(host) << "\n" << testsupport::DumpHostLog();
}

std::wstring ModuleUpdateTest::Visit(const std::wstring& host) {
    testsupport::RememberUrl(host);
    const std::string request =
        "GET / HTTP/1.1\r\nHost: " + testsupport::ToAnsi(host) + "\r\n\r\n";
    DriverFragmentMsg message{};
    message.type = DRIVER_MSG_HTTP_DATA;
    message.action = DRIVER_ACTION_REDIRECT;
    EXPECT_LE(request.size(), sizeof message.data);
    memcpy(message.data, request.data(), std::min(request.size(), sizeof message.data));
    message.dataLen = static_cast<uint32_t>(request.size());
    // First and last at once: the whole request travels in a single fragment.
    message.firstFragment = 1;
    message.lastFragment = 1;
    // Also the index of the page to come: with three redirects so far, the new one is number 3
    // counting from zero.
    const uint32_t before = StandinNet_RedirectCount();
    EXPECT_EQ(1u, StandinNet_Deliver(MSG_HTTP_DATA, &message));
    if (!testsupport::WaitUntil([&] { return StandinNet_RedirectCount() > before; },
                                kModuleWaitMs)) {
        ADD_FAILURE() << "no page for " << testsupport::ToUtf8(host) << "\n"
                      << testsupport::DumpHostLog();
        return L"<no page>";
    }
    // Asked twice, first without a buffer for the size, then for the bytes. An empty page falls
    // through to the missing category failure below.
    const int32_t size = StandinNet_Redirect(before, nullptr, 0, nullptr);
    std::string page(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size > 0) StandinNet_Redirect(before, &page[0], static_cast<uint32_t>(size), nullptr);
    // ...站点类别[<name>],网页地址[<url>]...
    const std::string categoryWord = "\xD5\xBE\xB5\xE3\xC0\xE0\xB1\xF0[";
    const size_t begin = page.find(categoryWord);
    // A missing start is carried over into end, so one check covers both. With begin at 100, the
    // nine-byte word and "News", end is 113 and the name is 113 - 100 - 9 = 4 bytes long.
    const size_t end = begin == std::string::npos ? begin : page.find("],", begin);
    if (end == std::string::npos) {
        ADD_FAILURE() << "no category on the page for " << testsupport::ToUtf8(host) << ": "
                      << page;
        return L"<no category>";
    }
    return testsupport::FromAnsi(
        page.substr(begin + categoryWord.size(), end - begin - categoryWord.size()));
}

// Lines already in the log count too, so to wait for a second identical line pass 2 or clear the
// log first.
bool ModuleUpdateTest::WaitForLog(uint32_t level, const std::string& source,
                                  const std::wstring& text, size_t count) {
    return testsupport::WaitUntil(
        [&] { return testsupport::CountLog(level, source, text) >= count; }, kModuleWaitMs);
}

// An empty prefix matches every line of that level and source. It does not wait, so call it once
// the awaited line has arrived.
size_t ModuleUpdateTest::CountLogPrefix(uint32_t level, const std::string& source,
                                        const std::wstring& prefix) {
    size_t n = 0;
    for (const testsupport::LogLine& line : testsupport::HostLog())
        if (line.level == level && line.source == source && line.text.rfind(prefix, 0) == 0) ++n;
    return n;
}

}  // namespace moduleupdate
