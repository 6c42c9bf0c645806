/*
 * Turns a capture or a plain text file into requests for replay. ReadPcapRequests loads the whole
 * file, settles the byte order from its magic and walks the packet records; each frame goes
 * through TcpPayloadOffset, and a payload is kept if LooksLikeHttpRequest accepts it.
 * ReadRequestTexts splits its file into blocks at empty lines instead. Both append to the caller's
 * vector, so requests already found stay there when a later packet ends the walk.
 */
#include "capture.h"

#include <cstdint>
#include <cstring>

#include "httphead.h"
#include "shared/files.h"

namespace {

constexpr size_t kPcapHeaderBytes = 24;
constexpr size_t kRecordHeaderBytes = 16;
constexpr uint32_t kLinkEthernet = 1;
constexpr size_t kEthernetBytes = 14;
// No sane capture holds a packet this large; past it the file is corrupt.
constexpr uint32_t kMaxPacketBytes = 256 * 1024;

// Assembled byte by byte, so neither the host's byte order nor the alignment of `p` matters. The
// bytes D4 C3 B2 A1 give 0xA1B2C3D4 with `swapped` false, and A1 B2 C3 D4 give it with `swapped`
// true.
uint32_t Read32(const unsigned char* p, bool swapped) {
    if (swapped) return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

uint16_t ReadNet16(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

size_t TcpPayloadOffset(const unsigned char* frame, size_t length, size_t* frameLength) {
    // 14 + 20 = 34 bytes hold an IPv4 header without options, which covers the fixed reads up to
    // ip[9].
    if (length < kEthernetBytes + 20) return 0;
    if (ReadNet16(frame + 12) != 0x0800) return 0;
    const unsigned char* ip = frame + kEthernetBytes;
    if ((ip[0] >> 4) != 4 || ip[9] != 6) return 0;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    const size_t ipHeader = size_t(ip[0] & 0x0F) * 4;
    const size_t total = ReadNet16(ip + 2);
    // Once this passes, the frame holds at least 20 bytes after the IP header, so tcp[12] can be
    // read.
    if (ipHeader < 20 || total < ipHeader + 20 || kEthernetBytes + total > length) return 0;
    const unsigned char* tcp = ip + ipHeader;
    const size_t tcpHeader = size_t(tcp[12] >> 4) * 4;
    if (tcpHeader < 20 || ipHeader + tcpHeader > total) return 0;
    *frameLength = kEthernetBytes + total;  // Ethernet padding is not part of the packet
    // With two 20-byte headers this is 14 + 20 + 20 = 54. A segment without data has a total of
    // 40, so *frameLength is 54 too; a caller must compare the two before it reads a payload.
    return kEthernetBytes + ipHeader + tcpHeader;
}

bool ReadPcapRequests(const std::wstring& path, std::vector<CapturedRequest>* requests,
                      std::wstring* error) {
    std::vector<unsigned char> bytes;
    if (!standin::ReadWholeFile(path, &bytes, standin::kAnyFileSize)) {
        *error = L"cannot read the capture " + path;
        return false;
    }
    if (bytes.size() < kPcapHeaderBytes) {
        *error = L"not a pcap file (too short): " + path;
        return false;
    }
    const uint32_t magic = Read32(bytes.data(), false);
    bool swapped;
    if (magic == 0xA1B2C3D4u || magic == 0xA1B23C4Du) swapped = false;
    else if (magic == 0xD4C3B2A1u || magic == 0x4D3CB2A1u) swapped = true;
    else if (magic == 0x0A0D0D0Au) {
        *error = L"pcapng is not read; write the capture as pcap (tcpdump -w does): " + path;
        return false;
    } else {
        *error = L"not a pcap file: " + path;
        return false;
    }
    const uint32_t linkType = Read32(bytes.data() + 20, swapped) & 0x0FFFFFFF;
    if (linkType != kLinkEthernet) {
        *error = L"capture link type " + std::to_wstring(linkType) +
                 L" is not Ethernet (capture on one interface, e.g. tcpdump -i lo)";
        return false;
    }
    size_t pos = kPcapHeaderBytes;
    while (pos + kRecordHeaderBytes <= bytes.size()) {
        // The captured length, not the original length that follows it: only the captured bytes
        // are in the file.
        const uint32_t captured = Read32(bytes.data() + pos + 8, swapped);
        if (captured > kMaxPacketBytes) {
            *error = L"corrupt capture: a packet claims " + std::to_wstring(captured) + L" bytes";
            return false;
        }
        pos += kRecordHeaderBytes;
        if (pos + captured > bytes.size()) {
            // Not an error that loses the packets before it; the caller says so.
            *error = L"the capture's last packet is cut short (" +
                     std::to_wstring(bytes.size() - pos) + L" of " + std::to_wstring(captured) +
                     L" bytes); replayed up to it: " + path;
            break;
        }
        const unsigned char* frame = bytes.data() + pos;
        size_t frameLength = 0;
        const size_t payload = TcpPayloadOffset(frame, captured, &frameLength);
        if (payload && payload < frameLength &&
            LooksLikeHttpRequest(reinterpret_cast<const char*>(frame + payload),
                                 frameLength - payload)) {
            CapturedRequest request;
            request.frame.assign(frame, frame + frameLength);
            request.httpOffset = payload;
            requests->push_back(std::move(request));
        }
        pos += captured;
    }
    // Reached with 1 to 15 bytes left over. After a packet cut short the reason is already set,
    // and it is kept.
    if (pos < bytes.size() && error->empty())
        *error = L"the capture ends inside a packet header; replayed up to it: " + path;
    return true;
}

bool ReadRequestTexts(const std::wstring& path, std::vector<std::string>* requests,
                      std::wstring* error) {
    std::vector<unsigned char> bytes;
    if (!standin::ReadWholeFile(path, &bytes, standin::kAnyFileSize)) {
        *error = L"cannot read the request file " + path;
        return false;
    }
    std::string text(bytes.begin(), bytes.end());
    std::string current;
    size_t pos = 0;
    auto finish = [&]() {
        // Each line in `current` already ends in CR LF, so one more makes the closing empty line.
        // Several empty lines in a row add nothing, as `current` is empty by then.
        if (!current.empty()) requests->push_back(current + "\r\n");
        current.clear();
    };
    // A pass at pos == text.size() is legal for find and substr; it sees an empty line and ends
    // the loop.
    while (pos <= text.size()) {
        size_t eol = text.find('\n', pos);
        const bool last = eol == std::string::npos;
        if (last) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) finish();
        else if (current.empty() && line[0] == '#') {
            // a comment between requests
        } else current += line + "\r\n";
        if (last) break;
        pos = eol + 1;
    }
    // Closes a block whose last line is not followed by an empty one.
    finish();
    return true;
}
