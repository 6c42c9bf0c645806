#include "seeds.h"

#include <WqNetService/drivermsg.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "inprocess.h"
#include "support/libfiles.h"
#include "urllib/urlrecord.h"
#include "support/testsupport.h"

using testsupport::ReadWholeFile;

std::vector<std::string> DemoRequests(const std::wstring& installDir) {
    const std::string text = ReadWholeFile(installDir + L"capture\\requests.txt");
    std::vector<std::string> requests;
    std::string request;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '#') continue;
        if (line.empty()) {
            if (!request.empty()) requests.push_back(request + "\r\n");
            request.clear();
            continue;
        }
        request += line + "\r\n";
    }
    if (!request.empty()) requests.push_back(request + "\r\n");
    return requests;
}

namespace {

// A frame as a capture holds it: 14-byte link header, IPv4 (total length and
// protocol set), TCP with a 20-byte header, then the text.
std::string Frame(const std::string& text) {
    std::string frame(14 + 20 + 20, '\0');
    frame[12] = 0x08;  // IPv4
    frame[14] = 0x45;
    const size_t total = 20 + 20 + text.size();
    frame[14 + 2] = static_cast<char>((total >> 8) & 0xFF);
    frame[14 + 3] = static_cast<char>(total & 0xFF);
    frame[14 + 8] = 64;
    frame[14 + 9] = 6;  // TCP
    frame[34 + 12] = 0x50;
    return frame + text;
}

}  // namespace

std::string QueryMessage(const std::wstring& host) {
    const UrlQuery query = MakeUrlQuery(host);
    DriverQueryMsg message{};
    message.type = DRIVER_MSG_URL_QUERY;
    const std::string text = testsupport::ToAnsi(host);
    memcpy(message.urlText, text.data(), std::min(text.size(), sizeof message.urlText - 1));
    message.urlCrc = query.crc;
    message.urlLen = query.len;
    return std::string(reinterpret_cast<const char*>(&message), sizeof message);
}

namespace {

std::string HostOf(const std::string& request) {
    const size_t at = request.find("Host: ");
    if (at == std::string::npos) return std::string();
    const size_t end = request.find("\r\n", at);
    return request.substr(at + 6, end - at - 6);
}

void AddIfPresent(std::vector<std::string>* inputs, const std::string& bytes) {
    if (!bytes.empty()) inputs->push_back(bytes);
}

// A cache file of `count` valid lines in key order, as a save writes them.
std::string GeneratedCacheFile(uint32_t count) {
    std::vector<std::pair<UrlKey, std::string>> entries;
    for (uint32_t i = 0; i < count; ++i) {
        const std::string url = "c" + std::to_string(i) + ".example";
        const UrlQuery query = MakeUrlQuery(testsupport::FromAnsi(url));
        char line[160];
        snprintf(line, sizeof line, "%08X %02u %08X %lld %02X %02u %s\r\n",
                 static_cast<unsigned>(query.crc), static_cast<unsigned>(query.len), i % 7,
                 1700000000ll + i, 0x11u, 150u + i % 5, url.c_str());
        entries.emplace_back(query.Key(), line);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    for (const auto& entry : entries) text += entry.second;
    return text;
}

// Cache files as a run saved them, each also with a buffer file beside it (the
// other cache's, or itself), and a table past the cache's capacity, so that a
// load evicts and an addition evicts again.
std::vector<std::string> CacheSeeds(const std::vector<std::string>& savedCaches) {
    std::vector<std::string> inputs;
    for (const std::string& cache : savedCaches) AddIfPresent(&inputs, cache);
    for (size_t i = 0; i < savedCaches.size(); ++i) {
        const std::string& other = savedCaches[(i + 1) % savedCaches.size()];
        inputs.push_back(savedCaches[i] + kBufferFileSeparator + other);
        inputs.push_back(std::string() + kBufferFileSeparator + savedCaches[i]);
    }
    inputs.push_back(GeneratedCacheFile(41000));
    inputs.push_back(GeneratedCacheFile(300) + kBufferFileSeparator + GeneratedCacheFile(40960));
    return inputs;
}

}  // namespace

std::string FragmentMessages(const std::string& request, uint32_t type, uint8_t action) {
    const std::string payload = type == DRIVER_MSG_HTTP_PACKET ? Frame(request) : request;
    std::string messages;
    for (size_t at = 0; at < payload.size() || at == 0; at += DRIVER_FRAGMENT_BYTES) {
        DriverFragmentMsg message{};
        message.type = type;
        message.action = action;
        const size_t length = std::min(DRIVER_FRAGMENT_BYTES, payload.size() - at);
        memcpy(message.data, payload.data() + at, length);
        message.dataLen = static_cast<uint32_t>(length);
        message.firstFragment = at == 0;
        message.lastFragment = at + length >= payload.size();
        messages.append(reinterpret_cast<const char*>(&message), sizeof message);
        if (payload.empty()) break;
    }
    return messages;
}

SeedSet SeedsFor(FuzzTarget target, const std::wstring& installDir, const std::wstring& patchDir,
                 const std::vector<std::string>& savedCaches) {
    SeedSet seeds;
    const std::wstring config = installDir + L"config\\";
    switch (target) {
        case FuzzTarget::Frames: {
            const uint8_t actions[] = {DRIVER_ACTION_PASS, DRIVER_ACTION_REDIRECT,
                                       DRIVER_ACTION_DROP | DRIVER_ACTION_LOG | DRIVER_ACTION_PROMPT,
                                       DRIVER_ACTION_PASS | DRIVER_ACTION_LOG};
            size_t n = 0;
            for (const std::string& request : DemoRequests(installDir)) {
                const uint8_t action = actions[n++ % (sizeof actions)];
                seeds.inputs.push_back(FragmentMessages(request, DRIVER_MSG_HTTP_DATA, action));
                seeds.inputs.push_back(FragmentMessages(request, DRIVER_MSG_HTTP_PACKET, action));
            }
            seeds.tokens = {"GET ", "POST ", " HTTP/1.1\r\n", "Host: ", "Referer: http://",
                            "\r\n", "\r\n\r\n", ":", "%", "%00", "http://", "?", "#", "/../"};
            break;
        }
        case FuzzTarget::Query:
            for (const std::string& request : DemoRequests(installDir))
                seeds.inputs.push_back(QueryMessage(testsupport::FromAnsi(HostOf(request))));
            seeds.inputs.push_back(QueryMessage(L"a.b.c.d.e.f.g.h.example.com"));
            seeds.tokens = {".", "www.", ".com", ".cn", "\xD5\xBE", "%", ":8080", "\0"};
            break;
        case FuzzTarget::Policy:
            AddIfPresent(&seeds.inputs, ReadWholeFile(config + L"policy.xml"));
            seeds.tokens = {"<", ">", "/>", "</", "=\"", "\"", "&amp;", "&#x", "&#", ";", "<!--",
                            "-->", "<![CDATA[", "]]>", "<?", "?>", "<!DOCTYPE", "websiterule",
                            "websitetype=\"", "control=\"", "action=\"", "enable=\"1\"",
                            "631001", "631002", ",", "drop", "redirect", "pass", "log,prompt",
                            "encoding=\"GBK\"", "\xEF\xBB\xBF", "\xFF\xFE"};
            break;
        case FuzzTarget::CacheFile:
        case FuzzTarget::Restart:
            seeds.inputs = CacheSeeds(savedCaches);
            seeds.tokens = {"\r\n", "\n", ",", " ", "0", "255", "4294967295", "-1", ".com",
                            "http://", kBufferFileSeparator};
            break;
        case FuzzTarget::LibraryFile:
            AddIfPresent(&seeds.inputs, ReadWholeFile(config + L"urltype.ws"));
            AddIfPresent(&seeds.inputs, ReadWholeFile(patchDir + L"urltype.ws"));
            break;
        case FuzzTarget::Patch:
            // Each seed is one file of the patch; the campaign packs it with
            // the demo's other patch files.
            AddIfPresent(&seeds.inputs, ReadWholeFile(patchDir + L"urltype.ws"));
            AddIfPresent(&seeds.inputs, ReadWholeFile(patchDir + L"urlclass.xml"));
            AddIfPresent(&seeds.inputs, ReadWholeFile(patchDir + L"urltypedel.ws"));
            seeds.tokens = {"<", ">", "\"", "&#x", "<type ", "id=\"", "name=\"", "\r\n"};
            break;
    }
    if (seeds.inputs.empty()) seeds.inputs.push_back(std::string());
    return seeds;
}
