// The simulated driver inside the stand-in packet service, with a fake module
// on the other side: the decisions it takes from the tables, the messages it
// sends, the capture readers and the loopback proxy.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <WqNetService/drivermsg.h>
#include <WqNetService/driversim_control.h>
#include <WqNetService/wqnetservice_control.h>

#include "support/testsupport.h"
#include "urllib/urlrecord.h"

namespace {

// The driver's CRC of a host, the one the module computes.
uint32_t Crc(const std::string& text) {
    // The terminating zero is not hashed, and no case is folded here: callers that want the key of
    // a host pass it in lower case and without a trailing dot.
    return Crc32(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// The length field is one byte, so a host longer than 255 characters keeps only the low 8 bits of
// its length; the CRC still covers the whole text.
DriverUrlRecord RecordOf(const std::string& host, uint8_t id, uint8_t action) {
    return DriverUrlRecord{static_cast<uint8_t>(host.size()), id, action, 0, Crc(host)};
}

// T is the function pointer type and has to match the export exactly, as nothing checks it.
// GetModuleHandleW only finds a DLL that is already in the process; it does not load one.
template <typename T>
T Export(const char* name) {
    return reinterpret_cast<T>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"WqNetService.dll"), name)));
}

// An empty table goes out as a null pointer with length 0, which lets a case state that a table
// holds nothing. The length is in bytes, not in records.
void Send(uint32_t code, const std::vector<DriverUrlRecord>& records) {
    static auto send = Export<int (*)(uint32_t, const void*, uint32_t)>("SendMsgToDriver");
    send(code, records.empty() ? nullptr : records.data(),
         static_cast<uint32_t>(records.size() * sizeof(DriverUrlRecord)));
}

// Sending the flags has an effect even when their values stay the same: it counts as a rule
// rebuild, after which the driver may ask again about hosts it has already asked about.
void SendRuleFlags(uint8_t on, uint8_t hasAllOther, uint8_t allOtherAction) {
    static auto send = Export<int (*)(uint32_t, const void*, uint32_t)>("SendMsgToDriver");
    const DriverRuleFlags flags{on, 0, hasAllOther, 0, allOtherAction};
    send(DRIVER_CODE_RULE_FLAGS, &flags, sizeof flags);
}

// The module's side of the packet service: keeps every message, answers a
// query when told how, and answers a redirect flag with a page.
class FakeModule {
public:
    // Registers one static callback for the three message types, with this object as the context
    // by which Callback finds its instance again.
    FakeModule() {
        auto registerFn = Export<int (*)(void (*)(uint32_t, void*, void*), void*, uint32_t)>(
            "WqRegisterNdisMsgCallBackFn");
        for (uint32_t type : {DRIVER_MSG_HTTP_PACKET, DRIVER_MSG_URL_QUERY, DRIVER_MSG_HTTP_DATA})
            registerFn(&FakeModule::Callback, this, type);
    }
    // The messages of types 5, 6 and 7, without the markers.
    std::vector<DriverFragmentMsg> Messages() {
        // Markers have types from STANDIN_DRIVER_MARKER_BASE upwards, so one comparison leaves
        // them out. The result is a copy made under the lock, which callers can walk while further
        // messages arrive.
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<DriverFragmentMsg> out;
        for (const DriverFragmentMsg& m : messages_)
            if (m.type < STANDIN_DRIVER_MARKER_BASE) out.push_back(m);
        return out;
    }
    // Every message as delivered, markers included.
    std::vector<DriverFragmentMsg> AllMessages() {
        std::lock_guard<std::mutex> guard(mutex_);
        return messages_;
    }
    // What the module sends when asked about a host (after the query).
    std::function<void(const std::string& host)> onQuery;
    // The body handed to LocalUrlRedirect for a redirected request. Its length is passed in 16
    // bits, so a page has to stay below 65536 bytes.
    std::string page = "<html>page</html>";

private:
    // Stores the message first and then plays the module's part: a query goes to onQuery, a
    // redirect flag is answered with the page.
    static void Callback(uint32_t, void* context, void* data) {
        auto* self = static_cast<FakeModule*>(context);
        DriverFragmentMsg message;
        // The message is copied because the list keeps it beyond this call.
        memcpy(&message, data, sizeof message);
        {
            // The lock covers only the list. onQuery and the redirect run after it is released,
            // since a message delivered from within them would come back here and the mutex is not
            // recursive.
            std::lock_guard<std::mutex> guard(self->mutex_);
            self->messages_.push_back(message);
        }
        // The data of a query begins with the host as zero-terminated text; its CRC and length
        // follow at fixed offsets further on.
        if (message.type == DRIVER_MSG_URL_QUERY && self->onQuery)
            self->onQuery(std::string(reinterpret_cast<const char*>(message.data)));
        // Each fragment of a request carries the action, so only the first one is answered;
        // otherwise a request of three fragments would get three pages.
        if ((message.type == DRIVER_MSG_HTTP_PACKET || message.type == DRIVER_MSG_HTTP_DATA) &&
            message.firstFragment && (message.action & DRIVER_ACTION_REDIRECT)) {
            // The block names the request the page belongs to: the message stands at its front,
            // and whatever it does not fill of the 328 bytes stays zero.
            unsigned char block[328] = {};
            memcpy(block, &message, sizeof message);
            static auto redirect =
                Export<int (*)(const char*, uint16_t, void*)>("LocalUrlRedirect");
            redirect(self->page.data(), static_cast<uint16_t>(self->page.size()), block);
        }
    }
    std::mutex mutex_;
    std::vector<DriverFragmentMsg> messages_;
};

// Writes the bytes to a file in the temporary folder and returns its path. An earlier file of that
// name is overwritten, so cases run one after the other can share a name.
std::wstring Scratch(const std::wstring& name, const std::string& bytes) {
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    const std::wstring path = std::wstring(folder) + name;
    // Binary mode keeps line ends and zero bytes as given; text mode would turn each LF into CR LF
    // and so change a capture.
    FILE* file = _wfopen(path.c_str(), L"wb");
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
    return path;
}

// Reads back what the driver noted about a request, counted from 0 in the order taken. A missing
// index is recorded as a failure and yields an all-zero request, because the fatal ASSERT macros
// cannot be used in a function that returns a value.
StandinDriverRequest Request(uint32_t index) {
    StandinDriverRequest request{};
    EXPECT_EQ(1, StandinDriver_GetRequest(index, &request)) << "request " << index;
    return request;
}

// Returns the request's sequence number, the one its fragments and its marker carry; 0 means that
// the text was not taken as a request.
uint32_t Intercept(const std::string& text) {
    return StandinDriver_Intercept(7, text.data(), static_cast<uint32_t>(text.size()));
}

// The closing blank line ends the header, and the host is written exactly as given, so capitals
// and trailing dots reach the driver.
std::string Get(const std::string& host, const std::string& path = "/") {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n";
}

}  // namespace

// The decision rules, one case a row: the tables the module sent, the host,
// what the module sends when asked, and the flags the driver must report.
TEST(DriverSim, DecidesFromTheTablesInOrder) {
    struct Case {
        const char* what;
        int ruleOn;             // -1: no rule flags sent
        uint8_t allOther, allOtherAction;
        std::vector<DriverUrlRecord> sfdef, urltype, noInLib;
        const char* host;
        int answer;             // on the query: 0 nothing, 1 url-type record, 2 not-in-library
        // What the driver must report: the action flags, which table or rule decided, and whether
        // it asked the module first.
        uint8_t action, decidedBy, queried;
    };
    // The cases keep pointers into this string, so it has to outlive them and stay unchanged.
    const std::string h = "www.example.com";
    const std::vector<Case> cases = {
        {"no rule flags yet: pass", -1, 0, 0, {}, {RecordOf(h, 3, 0x02)}, {}, h.c_str(), 0,
         0x01, STANDIN_DRIVER_BY_POLICY_OFF, 0},
        {"policy off: pass whatever the tables say", 0, 0, 0, {}, {RecordOf(h, 3, 0x02)}, {},
         h.c_str(), 0, 0x01, STANDIN_DRIVER_BY_POLICY_OFF, 0},
        {"sfdef before the url-type table", 1, 0, 0, {RecordOf(h, 150, 0x34)},
         {RecordOf(h, 3, 0x02)}, {}, h.c_str(), 0, 0x34, STANDIN_DRIVER_BY_SFDEF, 0},
        {"url-type table", 1, 1, 0x11, {}, {RecordOf(h, 3, 0x32)}, {}, h.c_str(), 0, 0x32,
         STANDIN_DRIVER_BY_URLTYPE, 0},
        {"not in library: all-other rule, no query", 1, 1, 0x11, {}, {}, {RecordOf(h, 0, 0)},
         h.c_str(), 1, 0x11, STANDIN_DRIVER_BY_ALL_OTHER, 0},
        {"unknown, the answer puts it in the url-type table", 1, 1, 0x11, {}, {}, {}, h.c_str(),
         1, 0x14, STANDIN_DRIVER_BY_URLTYPE, 1},
        {"unknown, answered not in library: all-other", 1, 1, 0x11, {}, {}, {}, h.c_str(), 2,
         0x11, STANDIN_DRIVER_BY_ALL_OTHER, 1},
        {"unknown, no answer, no all-other rule: pass", 1, 0, 0, {}, {}, {}, h.c_str(), 0, 0x01,
         STANDIN_DRIVER_BY_DEFAULT, 1},
        {"no more than two parent domains are tried", 1, 0, 0, {},
         {RecordOf("example.com", 3, 0x02)}, {}, "a.b.www.example.com", 0, 0x01,
         STANDIN_DRIVER_BY_DEFAULT, 1},
        {"the host's nearest parent domain", 1, 0, 0, {}, {RecordOf("example.com", 3, 0x02)}, {},
         "x.www.example.com", 0, 0x02, STANDIN_DRIVER_BY_URLTYPE, 0},
        {"parents are not asked for a host queued as not in the library", 1, 0, 0, {},
         {RecordOf("example.com", 3, 0x02)}, {RecordOf(h, 0, 0)}, h.c_str(), 0, 0x01,
         STANDIN_DRIVER_BY_DEFAULT, 0},
        {"a host in capitals is keyed in lower case", 1, 0, 0, {}, {RecordOf(h, 3, 0x32)}, {},
         "WWW.Example.COM", 0, 0x32, STANDIN_DRIVER_BY_URLTYPE, 0},
        {"a trailing dot is not part of the key", 1, 0, 0, {}, {RecordOf(h, 3, 0x32)}, {},
         "www.example.com.", 0, 0x32, STANDIN_DRIVER_BY_URLTYPE, 0},
        {"nor before a port", 1, 0, 0, {}, {RecordOf(h + ":8080", 3, 0x32)}, {},
         "WWW.example.com.:8080", 0, 0x32, STANDIN_DRIVER_BY_URLTYPE, 0},
        {"the sfdef table holds hosts, not their parents", 1, 0, 0,
         {RecordOf("example.com", 150, 0x04)}, {}, {}, h.c_str(), 0, 0x01,
         STANDIN_DRIVER_BY_DEFAULT, 1},
    };
    FakeModule module;
    StandinDriverOptions options{200, 500, 1};
    StandinDriver_SetOptions(&options);
    uint32_t index = 0;
    for (const Case& c : cases) {
        // Each case starts from nothing, as a table or an answer left by the row before could
        // decide this one. The request list starts again too, which is why index 0 is read each
        // time.
        StandinNet_Reset();
        StandinDriver_Reset();
        index = 0;
        // With -1 nothing is sent, which is a state of its own: the driver has not yet heard of a
        // policy and lets requests pass.
        if (c.ruleOn >= 0) SendRuleFlags(static_cast<uint8_t>(c.ruleOn), c.allOther, c.allOtherAction);
        Send(DRIVER_CODE_SFDEF_URLS, c.sfdef);
        Send(DRIVER_CODE_URLTYPE_CACHE, c.urltype);
        Send(DRIVER_CODE_NOINURLTYPE_CACHE, c.noInLib);
        // Has to be in place before the request is intercepted, as the query comes during it. The
        // record is built from the host named in the query, so the answer matches only if the
        // driver asked with the normalised key.
        module.onQuery = [&](const std::string& host) {
            if (c.answer == 1) Send(DRIVER_CODE_URLTYPE_CACHE, {RecordOf(host, 12, 0x14)});
            if (c.answer == 2) Send(DRIVER_CODE_NOINURLTYPE_CACHE, {RecordOf(host, 0, 0)});
        };
        ASSERT_NE(0u, Intercept(Get(c.host))) << c.what;
        const StandinDriverRequest r = Request(index);
        EXPECT_EQ(c.action, r.action) << c.what;
        EXPECT_EQ(c.decidedBy, r.decidedBy) << c.what;
        EXPECT_EQ(c.queried, r.queried) << c.what;
    }
}

TEST(DriverSim, AsksAboutAHostOnceUntilTheRulesChange) {
    FakeModule module;
    StandinDriverOptions options{100, 500, 1};
    StandinDriver_SetOptions(&options);
    SendRuleFlags(1, 0, 0);
    int queries = 0;
    // The host stays in no table, so what stops a second query is the driver's memory of having
    // asked, not a record found.
    module.onQuery = [&](const std::string&) { ++queries; };  // never answered
    Intercept(Get("unknown.example.net"));
    Intercept(Get("unknown.example.net"));
    EXPECT_EQ(1, queries) << "a host asked about and still in no table is not asked again";
    // The values are those sent before; the message itself makes the driver forget which hosts it
    // has asked about.
    SendRuleFlags(1, 0, 0);  // a rule rebuild
    Intercept(Get("unknown.example.net"));
    EXPECT_EQ(2, queries);
    std::vector<DriverFragmentMsg> messages = module.Messages();
    ASSERT_FALSE(messages.empty());
    // The query comes before the fragments of the request that caused it, so it is the first
    // message.
    const DriverFragmentMsg& query = messages[0];
    EXPECT_EQ(6u, query.type);
    EXPECT_STREQ("unknown.example.net", reinterpret_cast<const char*>(query.data));
    // Layout of a query's data: the host from offset 0, its CRC in the four bytes from 100, its
    // length in the byte at 104, here 19 for unknown.example.net. The CRC is copied out rather
    // than read through a cast pointer, which would need alignment.
    uint32_t crc;
    memcpy(&crc, query.data + 100, 4);
    EXPECT_EQ(Crc("unknown.example.net"), crc);
    EXPECT_EQ(19, query.data[104]);
}

// The report pairs the module's log with requests by these markers: one after
// each request's last message, naming its sequence number, with the query it
// caused before its fragments. Texts are kept whole, the key beside the host.
TEST(DriverSim, FollowsEachRequestWithAMarkerNamingIt) {
    FakeModule module;
    StandinDriverOptions options{100, 500, 1};
    StandinDriver_SetOptions(&options);
    StandinNet_Reset();
    StandinDriver_Reset();
    SendRuleFlags(1, 0, 0);
    Send(DRIVER_CODE_URLTYPE_CACHE, {RecordOf("known.example.com", 4, 0x11)});
    // The host has 293 characters. Its key loses the last dot and the capitals, which leaves 292,
    // and the one-byte length holds 292 - 256 = 36.
    const std::string longHost = std::string(280, 'a') + ".Example.COM.";
    const uint32_t first = Intercept(Get(longHost, "/long"));
    const uint32_t second = Intercept(Get("known.example.com"));
    ASSERT_NE(0u, first);
    // Sequence numbers go up by one per request, without a gap for the query or the fragments in
    // between.
    ASSERT_EQ(first + 1, second);

    std::vector<uint32_t> types;
    // Markers are wanted here, so this reads the unfiltered list in the order of delivery.
    for (const DriverFragmentMsg& m : module.AllMessages()) types.push_back(m.type);
    // The first host is in no table and causes the query, type 6. Its text of 336 bytes then takes
    // two fragments, 300 and 36, before its marker. The second host is known and its text fits one
    // fragment, so a single message and a marker follow.
    const std::vector<uint32_t> expected = {6, 7, 7, STANDIN_DRIVER_MARKER_BASE + first, 7,
                                            STANDIN_DRIVER_MARKER_BASE + second};
    EXPECT_EQ(expected, types);

    const StandinDriverRequest r = Request(0);
    // The host keeps the spelling of the request, with capitals and last dot; only hostKey is
    // normalised, and the CRC is taken from that.
    EXPECT_EQ(longHost, r.host);
    EXPECT_EQ(std::string(280, 'a') + ".example.com", r.hostKey);
    EXPECT_STREQ("/long", r.path);
    EXPECT_STREQ("HTTP/1.1", r.version);
    EXPECT_STREQ("Host: ", r.hostHeader);
    EXPECT_EQ(Crc(r.hostKey), r.hostCrc);
    EXPECT_EQ(static_cast<uint8_t>(strlen(r.hostKey)), r.hostLen) << "the key keeps the low 8 bits";
}

TEST(DriverSim, ReportsRequestsIn300ByteFragments) {
    FakeModule module;
    SendRuleFlags(1, 0, 0);
    Send(DRIVER_CODE_URLTYPE_CACHE, {RecordOf("big.example.com", 4, 0x11)});
    // The text has 654 bytes: 616 for the request line, 21 for the host header without its line
    // end, 17 for the rest. It therefore arrives as 300, 300 and 54.
    std::string text = Get("big.example.com", "/" + std::string(600, 'a'));
    const uint32_t sequence = Intercept(text);
    ASSERT_NE(0u, sequence);
    std::vector<DriverFragmentMsg> messages = module.Messages();
    // The loop below takes index 2 for the last fragment, so any other count has to end the test
    // here.
    ASSERT_EQ(3u, messages.size()) << "text of " << text.size() << " bytes";
    size_t offset = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
        const DriverFragmentMsg& m = messages[i];
        EXPECT_EQ(7u, m.type);
        EXPECT_EQ(0x11, m.action);
        EXPECT_EQ(i == 0, m.firstFragment != 0) << "fragment " << i;
        EXPECT_EQ(i == 2, m.lastFragment != 0) << "fragment " << i;
        // The sequence number travels in three bytes, the lowest first, and is the same in each
        // fragment of the request.
        const uint32_t id = m.requestId[0] | (m.requestId[1] << 8) | (m.requestId[2] << 16);
        EXPECT_EQ(sequence, id) << "fragment " << i;
        // Each fragment but the last is full; for the third, 654 - 600 leaves 54.
        EXPECT_EQ(std::min<size_t>(300, text.size() - offset), m.dataLen);
        EXPECT_EQ(text.substr(offset, m.dataLen),
                  std::string(reinterpret_cast<const char*>(m.data), m.dataLen));
        offset += m.dataLen;
    }
    // Together the fragments have to cover the text to its end, with nothing lost or sent twice.
    EXPECT_EQ(text.size(), offset);
}

TEST(DriverSim, TakesTheModulesPageForItsOwnRequest) {
    FakeModule module;
    module.page = "<html>blocked</html>";
    SendRuleFlags(1, 0, 0);
    // Both hosts are in the table, so no query is sent and the messages counted below are the
    // fragments alone. Only the action 0x14 makes the fake module answer with its page.
    Send(DRIVER_CODE_URLTYPE_CACHE,
         {RecordOf("bad.example.com", 12, 0x14), RecordOf("ok.example.com", 1, 0x01)});
    // The file uses bare LF and begins with a line marked #, which is not part of any request. The
    // reader turns the line ends into CR LF, as the text compared at the end shows.
    const std::wstring file = Scratch(L"driversim_requests.txt",
                                      "# two requests\nGET /a HTTP/1.1\nHost: ok.example.com\n\n"
                                      "GET /b HTTP/1.1\nHost: bad.example.com\n\n");
    ASSERT_EQ(2, StandinDriver_ReplayRequests(file.c_str())) << testsupport::ToUtf8(StandinDriver_LastError());
    // Requests are numbered in the order of the file, so the page belonging to the second must
    // leave the outcome of the first alone.
    const StandinDriverRequest ok = Request(0), bad = Request(1);
    EXPECT_STREQ("ok.example.com", ok.host);
    EXPECT_STREQ("/a", ok.path);
    EXPECT_EQ(static_cast<uint32_t>(STANDIN_DRIVER_REPORTED), ok.outcome);
    EXPECT_EQ(static_cast<uint32_t>(STANDIN_DRIVER_PAGE_SERVED), bad.outcome);
    // Counts the body alone, 20 bytes here, without any response header.
    EXPECT_EQ(module.page.size(), bad.pageBytes);
    std::vector<DriverFragmentMsg> messages = module.Messages();
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ("GET /a HTTP/1.1\r\nHost: ok.example.com\r\n\r\n",
              std::string(reinterpret_cast<const char*>(messages[0].data), messages[0].dataLen));
}

// Old pages are dropped once the total passes the bound, yet each page kept still answers to the
// number it was given, and the count includes the dropped ones.
TEST(PacketService, KeepsTheNewestPagesWithinItsBoundUnderTheirNumbers) {
    StandinNet_Reset();
    const auto redirect = Export<int (*)(const char*, uint16_t, void*)>("LocalUrlRedirect");
    ASSERT_NE(nullptr, redirect);
    const uint32_t answered = 120;  // 60000 bytes each: 7 MB in all
    for (uint32_t i = 0; i < answered; ++i) {
        // The letter follows from the page's number, so a page returned under a wrong number
        // shows, unless the two are a multiple of 26 apart; the number in the block settles that
        // case as well.
        std::string page(60000, static_cast<char>('a' + i % 26));
        unsigned char block[328] = {};
        // The first four bytes of the block carry the page's number, to be compared when the block
        // is read back.
        memcpy(block, &i, sizeof i);
        ASSERT_EQ(1, redirect(page.data(), static_cast<uint16_t>(page.size()), block));
    }
    ASSERT_EQ(answered, StandinNet_RedirectCount()) << "the count goes on past forgotten pages";

    // A call without a buffer returns the length of a kept page and -1 for a forgotten one.
    // Counting up from 0 therefore stops at the oldest page kept; with 69 kept of 120 that is
    // number 51.
    uint32_t oldest = 0;
    while (oldest < answered && StandinNet_Redirect(oldest, nullptr, 0, nullptr) < 0) ++oldest;
    // 4 MiB of pages are kept: 69 of them, less their bookkeeping.
    EXPECT_GE(answered - oldest, 60u) << "oldest kept: " << oldest;
    // The count is given a range because the bookkeeping per page also uses up some of the bound:
    // 4194304 / 60000 is just under 70.
    EXPECT_LE(answered - oldest, 70u) << "oldest kept: " << oldest;
    for (uint32_t i = oldest; i < answered; ++i) {
        std::string page(60000, '\0');
        unsigned char block[328] = {};
        ASSERT_EQ(60000, StandinNet_Redirect(i, &page[0], 60000, block)) << i;
        EXPECT_EQ(std::string(60000, static_cast<char>('a' + i % 26)), page) << i;
        uint32_t number = 0;
        memcpy(&number, block, sizeof number);
        EXPECT_EQ(i, number);
    }
    // The last page has the number answered - 1, so this one was never given out.
    EXPECT_EQ(-1, StandinNet_Redirect(answered, nullptr, 0, nullptr));

    StandinNet_Reset();
    EXPECT_EQ(0u, StandinNet_RedirectCount());
    // After a reset the numbering begins at 0 again. A redirect without a block is accepted too.
    ASSERT_EQ(1, redirect("after", 5, nullptr));
    EXPECT_EQ(5, StandinNet_Redirect(0, nullptr, 0, nullptr));
    StandinNet_Reset();
}

TEST(DriverSim, ReplaysTheDemoCaptureAsFrames) {
    FakeModule module;
    // The capture's path comes with forward slashes. They become backslashes, and the drive Z: is
    // put in front, under which Wine by default shows the root of the Unix file system.
    std::wstring path = testsupport::FromUtf8(WA_DEMO_CAPTURE);
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    path = L"Z:" + path;
    const int32_t count = StandinDriver_ReplayPcap(path.c_str());
    ASSERT_GT(count, 15) << testsupport::ToUtf8(StandinDriver_LastError());
    std::vector<DriverFragmentMsg> messages = module.Messages();
    size_t firsts = 0;
    for (const DriverFragmentMsg& m : messages) {
        // A replayed capture reaches the module as type 5, whole network frames, where intercepted
        // text arrives as type 7.
        ASSERT_EQ(5u, m.type);
        // Only the first fragment of a frame begins with the Ethernet and IP headers; at the same
        // offsets a later one holds bytes from the middle of the frame.
        if (!m.firstFragment) continue;
        ++firsts;
        // Bytes 12 and 13 of an Ethernet frame are the type, 0x0800 for IPv4. The IP header starts
        // at 14, and its byte 9 is the protocol.
        EXPECT_EQ(0x08, m.data[12]) << "an Ethernet frame of IPv4";
        EXPECT_EQ(0x00, m.data[13]);
        EXPECT_EQ(6, m.data[14 + 9]) << "TCP";
    }
    // The replay returns the number of requests, each reported as one frame, so it has to equal
    // the number of first fragments.
    EXPECT_EQ(static_cast<size_t>(count), firsts);
    EXPECT_STREQ("www.baidu.com", Request(0).host);
    EXPECT_STREQ("/s?wd=debian", Request(0).path);
}

TEST(DriverSim, RefusesCapturesItCannotRead) {
    // A pcap file header is 24 bytes long, with the magic number at offset 0 and the link type at
    // offset 20; the fields between stay zero.
    auto header = [](uint32_t magic, uint32_t link) {
        std::string bytes(24, '\0');
        memcpy(&bytes[0], &magic, 4);
        memcpy(&bytes[20], &link, 4);
        return bytes;
    };
    struct Case {
        const char* what;
        std::string bytes;
        int32_t result;
    };
    std::string truncated = header(0xA1B2C3D4u, 1);
    // The packet's header announces 0x40, that is 64 bytes, but only 10 follow. The length 16 is
    // given explicitly because the string would otherwise end at its first zero byte.
    truncated += std::string("\0\0\0\0\0\0\0\0\x40\0\0\0\x40\0\0\0", 16) + std::string(10, 'x');
    // A negative result means that the file cannot be read at all. A readable file without a
    // complete packet gives 0, so a capture cut off at its end is no error.
    const std::vector<Case> cases = {
        {"too short", "abc", -1},
        {"pcapng", header(0x0A0D0D0Au, 1), -1},
        {"Linux cooked capture", header(0xA1B2C3D4u, 113), -1},
        {"no packets", header(0xA1B2C3D4u, 1), 0},
        {"last packet cut short", truncated, 0},
    };
    for (const Case& c : cases) {
        const std::wstring file = Scratch(L"driversim_bad.pcap", c.bytes);
        EXPECT_EQ(c.result, StandinDriver_ReplayPcap(file.c_str())) << c.what;
        // A file that merely holds no requests leaves no error text to expect.
        if (c.result < 0) {
            EXPECT_NE(L'\0', StandinDriver_LastError()[0]) << c.what;
        }
    }
}

namespace {

// An origin on 127.0.0.1 that answers every request with its request line.
class Origin {
public:
    // Listens before the constructor returns, so a client may connect at once: its connection
    // waits in the backlog until the thread accepts it.
    Origin() {
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        // The port in the address is 0, which lets the system choose a free one; getsockname then
        // tells which. It can be asked only after the bind.
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 8);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread_ = std::thread([this]() {
            for (;;) {
                SOCKET client = accept(listener_, nullptr, nullptr);
                // Closing the listener in the destructor makes accept fail, and that is how the
                // thread ends.
                if (client == INVALID_SOCKET) return;
                std::string request;
                char buffer[4096];
                int n;
                // Reads up to the blank line that ends the header, which may take several calls; a
                // closed connection or an error ends the loop as well. A request body is not
                // waited for.
                while (request.find("\r\n\r\n") == std::string::npos &&
                       (n = recv(client, buffer, sizeof buffer, 0)) > 0)
                    request.append(buffer, static_cast<size_t>(n));
                {
                    // The request is recorded before the answer goes out, so whoever has the
                    // answer also finds the request in seen.
                    std::lock_guard<std::mutex> guard(mutex);
                    seen.push_back(request);
                }
                const std::string body = "origin saw " + request.substr(0, request.find("\r\n"));
                // The answer echoes the request line, so the client can see in which form the
                // proxy passed it on.
                const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body;
                send(client, answer.data(), static_cast<int>(answer.size()), 0);
                closesocket(client);
            }
        });
    }
    ~Origin() {
        // The listener has to be closed first; joining before that would wait for a thread still
        // blocked in accept.
        closesocket(listener_);
        thread_.join();
    }
    uint16_t port = 0;
    // Guards seen, which the thread appends to.
    std::mutex mutex;
    std::vector<std::string> seen;

private:
    SOCKET listener_;
    std::thread thread_;
};

// Sends one request and collects the answer until the other side closes the connection. A failed
// connect comes back as text, which then shows up in the failing comparison.
std::string Fetch(uint16_t port, const std::string& request) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // Ten seconds without data end the reading with what has arrived so far, so a connection left
    // open cannot hang the test.
    DWORD timeout = 10000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        closesocket(s);
        return "connect failed";
    }
    send(s, request.data(), static_cast<int>(request.size()), 0);
    std::string answer;
    char buffer[4096];
    int n;
    while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
    closesocket(s);
    return answer;
}

}  // namespace

TEST(DriverSim, ProxyAnswersAsTheDriverDecided) {
    // Winsock has to be started before the origin below creates its socket.
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    FakeModule module;
    // Bytes outside ASCII stand in the page to show that the proxy passes it on unconverted; the
    // charset it declares is looked at further down.
    module.page = "<html>\xD5\xBE\xB5\xE3\xC0\xE0\xB1\xF0[x]</html>";
    SendRuleFlags(1, 0, 0);
    Send(DRIVER_CODE_URLTYPE_CACHE,
         {RecordOf("pass.example.com", 1, 0x11), RecordOf("drop.example.com", 6, 0x32),
          RecordOf("page.example.com", 12, 0x14)});
    Origin origin;
    StandinProxyOptions options{};
    options.originAddress = L"127.0.0.1";
    options.originPort = origin.port;
    // Matches the four fetches below: after the fourth the proxy returns by itself, which lets the
    // join come back. The time limit ends it if one of them does not arrive.
    options.maxRequests = 4;
    options.maxSeconds = 30;
    // A value that tells a proxy that never returned from one that was refused with -1.
    int32_t taken = -2;
    std::thread proxy([&]() { taken = StandinDriver_RunProxy(&options); });
    // The proxy starts on its own thread, and its port is 0 until it listens. The wait is at most
    // 500 times 10 ms, five seconds.
    for (int i = 0; i < 500 && StandinDriver_ProxyPort() == 0; ++i) Sleep(10);
    const uint16_t port = StandinDriver_ProxyPort();
    ASSERT_NE(0, port);

    // A client of a proxy names the whole URL in the request line; the origin must see only the
    // path and query.
    const std::string passed = Fetch(port,
        "GET http://pass.example.com/x?y=1 HTTP/1.1\r\nHost: pass.example.com\r\n"
        "Proxy-Connection: keep-alive\r\n\r\n");
    EXPECT_NE(std::string::npos, passed.find("origin saw GET /x?y=1 HTTP/1.1")) << passed;
    // The action 0x32 drops the request, which the proxy shows to its client as a 403 and not as a
    // silent close.
    const std::string dropped = Fetch(port, "GET http://drop.example.com/ HTTP/1.1\r\nHost: drop.example.com\r\n\r\n");
    EXPECT_EQ(0u, dropped.find("HTTP/1.1 403 Forbidden\r\n")) << dropped;
    const std::string page = Fetch(port, "GET http://page.example.com/p HTTP/1.1\r\nHost: page.example.com\r\n\r\n");
    EXPECT_EQ(0u, page.find("HTTP/1.1 200 OK\r\n")) << page;
    EXPECT_NE(std::string::npos, page.find("Content-Type: text/html; charset=gb2312\r\n")) << page;
    // Everything behind the blank line has to be the module's page, byte for byte.
    EXPECT_EQ(module.page, page.substr(page.find("\r\n\r\n") + 4));
    // A tunnel is refused with 405. It still counts as one of the four requests, but is neither
    // reported to the module nor passed to the origin.
    const std::string tunnel = Fetch(port, "CONNECT pass.example.com:443 HTTP/1.1\r\nHost: pass.example.com:443\r\n\r\n");
    EXPECT_EQ(0u, tunnel.find("HTTP/1.1 405")) << tunnel;
    // taken is written by the proxy's thread, so it may be read only after the join. From then on
    // no request can reach the origin either, and seen is read without its mutex.
    proxy.join();
    EXPECT_EQ(4, taken);

    ASSERT_EQ(1u, origin.seen.size()) << "only the passed request reaches the origin";
    // Proxy-Connection is meant for the proxy alone and has to be removed, while the other headers
    // go on.
    EXPECT_EQ(std::string::npos, origin.seen[0].find("Proxy-Connection")) << origin.seen[0];
    EXPECT_NE(std::string::npos, origin.seen[0].find("\r\nHost: pass.example.com\r\n")) << origin.seen[0];
    // The module was told of the three HTTP requests, in origin form.
    std::vector<DriverFragmentMsg> messages = module.Messages();
    // Each of the three texts fits one fragment and each host is in the table, so there is one
    // message per request and no query.
    ASSERT_EQ(3u, messages.size());
    const std::string first(reinterpret_cast<const char*>(messages[0].data), messages[0].dataLen);
    EXPECT_EQ(0u, first.find("GET /x?y=1 HTTP/1.1\r\nHost: pass.example.com\r\n")) << first;
}

TEST(DriverSim, ProxyListensOnLoopbackOnly) {
    StandinProxyOptions options{};
    options.listenAddress = L"0.0.0.0";
    // Keeps the run short should the address be accepted after all; the test would then fail
    // instead of waiting.
    options.maxSeconds = 1;
    // The refusal is a result of -1 with an error text that names the reason.
    EXPECT_EQ(-1, StandinDriver_RunProxy(&options));
    EXPECT_NE(std::wstring::npos, std::wstring(StandinDriver_LastError()).find(L"loopback"));
}
