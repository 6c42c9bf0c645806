// Request sources of the simulated driver read from files: a pcap capture
// (Ethernet, IPv4, TCP) and a text file of plain requests.
//
// pcap layout (all little- or big-endian as the magic says):
//   global header, 24 bytes: magic a1b2c3d4 (microseconds) or a1b23c4d
//   (nanoseconds), version 2.4, zone, sigfigs, snaplen, link type (1 = Ethernet)
//   then per packet: 16-byte header {seconds, fraction, captured length,
//   original length} and the captured bytes.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

// One captured frame whose TCP payload starts an HTTP request.
struct CapturedRequest {
    std::vector<unsigned char> frame;  // Ethernet header to the end of the IPv4 packet
    size_t httpOffset = 0;             // where the request text starts in `frame`
};

// The offset of the TCP payload in an Ethernet/IPv4/TCP frame, with the
// frame's length up to the end of its IPv4 packet; 0 when the frame is not
// IPv4/TCP or is cut short.
size_t TcpPayloadOffset(const unsigned char* frame, size_t length, size_t* frameLength);

// Every TCP segment of the capture whose payload starts an HTTP request, in
// capture order. Packets that are not Ethernet/IPv4/TCP are skipped; false
// (with a reason) only when the file itself cannot be used. A file cut short
// in its last packet gives the packets before it, true, and the reason in
// `error`.
bool ReadPcapRequests(const std::wstring& path, std::vector<CapturedRequest>* requests,
                      std::wstring* error);

// Requests written as blocks of lines, each ended by an empty line (or the end
// of the file); '#' lines outside a block are comments. Each block becomes a
// request text with CR LF line ends and the closing empty line.
bool ReadRequestTexts(const std::wstring& path, std::vector<std::string>* requests,
                      std::wstring* error);
