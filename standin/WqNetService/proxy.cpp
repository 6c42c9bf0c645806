#define WQNETSERVICE_BUILD
#include "proxy.h"

#include <windows.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "driversim.h"
#include "errortext.h"
#include "httphead.h"

namespace {

constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 1024 * 1024;
// The module needs the head; a large body is reported only this far.
constexpr size_t kMaxReportedBytes = 8 * 1024;
constexpr DWORD kClientTimeoutMs = 10000;
constexpr DWORD kOriginTimeoutMs = 15000;

std::string Narrow(const wchar_t* text) {
    std::string out;
    for (const wchar_t* p = text; p && *p; ++p) out += static_cast<char>(*p < 0x80 ? *p : '?');
    return out;
}

void SetTimeouts(SOCKET socket, DWORD ms) {
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

bool SendAll(SOCKET socket, const char* data, size_t length) {
    while (length > 0) {
        const int chunk = length > 65536 ? 65536 : static_cast<int>(length);
        const int sent = send(socket, data, chunk, 0);
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

void SendResponse(SOCKET client, int status, const char* reason, const char* contentType,
                  const std::string& body) {
    char head[512];
    snprintf(head, sizeof head,
             "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %u\r\n"
             "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
             status, reason, contentType, static_cast<unsigned>(body.size()));
    SendAll(client, head, strlen(head)) && SendAll(client, body.data(), body.size());
}

void SendText(SOCKET client, int status, const char* reason, const std::string& text) {
    SendResponse(client, status, reason, "text/plain; charset=us-ascii", text + "\n");
}

bool IsHopByHop(const std::string& name) {
    static const char* const kNames[] = {"connection", "proxy-connection", "keep-alive",
                                         "proxy-authorization", "te", "upgrade"};
    std::string lower = name;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* known : kNames)
        if (lower == known) return true;
    return false;
}

// The request as it goes to the origin, which is also what the driver sees on
// the wire and reports: origin-form target, the proxy's own headers left out,
// one request per connection.
std::string OriginRequest(const HttpHead& head, const std::string& body) {
    std::string text = head.method + " " + head.path + " " + head.version + "\r\n";
    // A proxy request may carry its host in the target alone.
    if (!FindHeader(head, "Host")) text += "Host: " + head.host + "\r\n";
    for (const auto& header : head.headers)
        if (!IsHopByHop(header.first)) text += header.first + ": " + header.second + "\r\n";
    text += "Connection: close\r\n\r\n";
    return text + body;
}

// Why a redirected request got no page, for the client and the report. The
// module builds pages only for requests it finds a URL in.
std::string NoPageReason(const DriverRequest& request, bool moduleFinished) {
    const std::string redirected = "the web-access policy redirects " + request.hostKey + ", but ";
    if (request.version != "HTTP/1.1")
        return redirected + "the module answers only HTTP/1.1 requests and this one is " +
               request.version + ": no page";
    if (request.hostHeader != "Host: ")
        return redirected + "the module reads the host only from a \"Host: \" header" +
               (request.hostHeader.empty() ? std::string(" and there is none")
                                           : " and this one is written \"" + request.hostHeader + "\"") +
               ": no page";
    return redirected + (moduleFinished ? "the module handled the request without a page"
                                        : "the module sent no page in time");
}

}  // namespace

DriverProxy& DriverProxy::Instance() {
    static DriverProxy proxy;
    return proxy;
}

void DriverProxy::Track(SOCKET socket, bool waiting) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (waiting) waiting_.insert(socket);
    else waiting_.erase(socket);
}

void DriverProxy::CloseWaiting() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Closing a socket another thread waits on ends that wait with an error.
    for (SOCKET socket : waiting_) shutdown(socket, SD_BOTH);
}

bool DriverProxy::ReadHead(SOCKET client, std::string* buffer) {
    char chunk[4096];
    while (buffer->size() < kMaxHeadBytes) {
        const int n = recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer->append(chunk, static_cast<size_t>(n));
        if (buffer->find("\r\n\r\n") != std::string::npos) return true;
    }
    return false;
}

void DriverProxy::Forward(SOCKET client, const std::string& requestText, DriverRequest* kept) {
    StandinDriverRequest* request = &kept->numbers;
    if (!originIp_) {
        SendText(client, 502, "Bad Gateway", "this proxy has no origin configured");
        request->httpStatus = 502;
        request->outcome = STANDIN_DRIVER_ORIGIN_FAILED;
        return;
    }
    SOCKET origin = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = originIp_;
    address.sin_port = htons(originPort_);
    if (origin == INVALID_SOCKET ||
        connect(origin, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (origin != INVALID_SOCKET) closesocket(origin);
        SendText(client, 502, "Bad Gateway", "the origin cannot be reached");
        request->httpStatus = 502;
        request->outcome = STANDIN_DRIVER_ORIGIN_FAILED;
        return;
    }
    SetTimeouts(origin, kOriginTimeoutMs);
    request->outcome = STANDIN_DRIVER_FORWARDED;
    if (!SendAll(origin, requestText.data(), requestText.size())) {
        closesocket(origin);
        SendText(client, 502, "Bad Gateway", "the origin did not take the request");
        request->httpStatus = 502;
        request->outcome = STANDIN_DRIVER_ORIGIN_FAILED;
        return;
    }
    char chunk[16384];
    bool first = true;
    int n;
    while ((n = recv(origin, chunk, sizeof chunk, 0)) > 0) {
        if (first && n >= 12 && memcmp(chunk, "HTTP/", 5) == 0) {
            const char* space = static_cast<const char*>(memchr(chunk, ' ', static_cast<size_t>(n)));
            if (space) request->httpStatus = static_cast<uint32_t>(atoi(space + 1));
        }
        first = false;
        if (!SendAll(client, chunk, static_cast<size_t>(n))) break;
    }
    closesocket(origin);
    if (first) {
        SendText(client, 502, "Bad Gateway", "the origin sent no answer");
        request->httpStatus = 502;
        request->outcome = STANDIN_DRIVER_ORIGIN_FAILED;
    }
}

void DriverProxy::HandleConnection(SOCKET client) {
    SetTimeouts(client, kClientTimeoutMs);
    std::string buffer;
    Track(client, true);
    const bool gotHead = ReadHead(client, &buffer);
    Track(client, false);
    if (!gotHead) {
        closesocket(client);
        return;
    }
    ++requestsTaken_;

    DriverSim& sim = DriverSim::Instance();
    DriverRequest request;
    HttpHead head;
    const bool parsed = ParseHttpHead(buffer.data(), buffer.size(), &head) && head.complete;
    auto refuse = [&](int status, const char* reason, const char* text) {
        request = DriverRequest();
        request.TakeHead(head);
        // A tunnel's target is its host and port, already shown as the host.
        if (head.method == "CONNECT") request.path.clear();
        request.note = text;
        SendText(client, status, reason, text);
        request.numbers.httpStatus = static_cast<uint32_t>(status);
        request.numbers.outcome = STANDIN_DRIVER_NOT_HTTP;
        sim.Complete(request);
        closesocket(client);
    };
    if (!parsed) return refuse(400, "Bad Request", "not an HTTP request");
    if (head.method == "CONNECT")
        return refuse(405, "Method Not Allowed", "this proxy does not tunnel (no HTTPS)");
    if (head.host.empty()) return refuse(400, "Bad Request", "the request names no host");
    if (FindHeader(head, "Transfer-Encoding"))
        return refuse(501, "Not Implemented", "chunked request bodies are not taken");

    size_t contentLength = 0;
    if (const std::string* value = FindHeader(head, "Content-Length"))
        contentLength = strtoul(value->c_str(), nullptr, 10);
    if (contentLength > kMaxBodyBytes)
        return refuse(413, "Payload Too Large", "request body too large");
    std::string body = buffer.substr(head.headLength);
    char chunk[8192];
    while (body.size() < contentLength) {
        const int n = recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        body.append(chunk, static_cast<size_t>(n));
    }
    if (body.size() > contentLength) body.resize(contentLength);

    const std::string text = OriginRequest(head, body);
    HttpHead reported;
    ParseHttpHead(text.data(), text.size(), &reported);
    std::string page;
    const size_t reportedLength = text.size() < kMaxReportedBytes ? text.size() : kMaxReportedBytes;
    request.TakeHead(reported);
    // What the client asked, not the rewritten line, is what a user recognises.
    request.target = head.target;
    sim.Intercept(DRIVER_MSG_HTTP_DATA, reinterpret_cast<const unsigned char*>(text.data()),
                  reportedLength, true, &request, &page);

    StandinDriverRequest& numbers = request.numbers;
    if (numbers.outcome == STANDIN_DRIVER_PAGE_SERVED) {
        SendResponse(client, 200, "OK", "text/html; charset=gb2312", page);
        numbers.httpStatus = 200;
    } else if (numbers.outcome == STANDIN_DRIVER_NO_PAGE) {
        request.note = NoPageReason(request, sim.ModuleHandled(numbers.sequence));
        SendText(client, 502, "Bad Gateway", request.note);
        numbers.httpStatus = 502;
    } else if (numbers.action & DRIVER_ACTION_DROP) {
        request.note = "the web-access policy drops requests to " + request.hostKey;
        SendText(client, 403, "Forbidden", request.note);
        numbers.httpStatus = 403;
        numbers.outcome = STANDIN_DRIVER_REFUSED;
    } else {
        Forward(client, text, &request);
    }
    shutdown(client, SD_SEND);
    closesocket(client);
    sim.Complete(request);
}

int32_t DriverProxy::Run(const StandinProxyOptions* options) {
    DriverSim& sim = DriverSim::Instance();
    if (!options) {
        sim.SetLastError(L"no proxy options");
        return -1;
    }
    WSADATA wsa;
    if (const int code = WSAStartup(MAKEWORD(2, 2), &wsa)) {
        sim.SetLastError(L"WSAStartup failed (" + WindowsErrorText(static_cast<DWORD>(code)) + L")");
        return -1;
    }
    const std::string listenText =
        options->listenAddress ? Narrow(options->listenAddress) : std::string("127.0.0.1");
    in_addr listenIp{};
    if (inet_pton(AF_INET, listenText.c_str(), &listenIp) != 1) {
        sim.SetLastError(L"not an IPv4 listen address");
        return -1;
    }
    // Nothing but this machine's own clients may use the proxy unless asked.
    if ((ntohl(listenIp.s_addr) >> 24) != 127 && !options->allowNonLoopback) {
        sim.SetLastError(L"the proxy listens on loopback addresses only (127.0.0.0/8)");
        return -1;
    }
    originIp_ = 0;
    originPort_ = options->originPort;
    if (options->originAddress) {
        in_addr originIp{};
        if (inet_pton(AF_INET, Narrow(options->originAddress).c_str(), &originIp) != 1 ||
            !originPort_) {
            sim.SetLastError(L"the origin is not an IPv4 address and port");
            return -1;
        }
        originIp_ = originIp.s_addr;
    }

    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = listenIp;
    address.sin_port = htons(options->port);
    int length = sizeof address;
    if (listener == INVALID_SOCKET ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const DWORD code = static_cast<DWORD>(WSAGetLastError());
        sim.SetLastError(L"cannot listen on " + std::wstring(listenText.begin(), listenText.end()) +
                         L":" + std::to_wstring(options->port) + L" (" +
                         (code == WSAEADDRINUSE ? std::wstring(L"address already in use, ")
                                                : std::wstring()) +
                         WindowsErrorText(code) + L")");
        if (listener != INVALID_SOCKET) closesocket(listener);
        return -1;
    }
    port_ = ntohs(address.sin_port);
    if (options->portFile) {
        // Written under another name and moved, so a reader never sees half of it.
        const std::wstring temporary = std::wstring(options->portFile) + L".tmp";
        FILE* file = _wfopen(temporary.c_str(), L"wb");
        if (file) {
            fprintf(file, "%u\n", static_cast<unsigned>(port_));
            fclose(file);
            MoveFileExW(temporary.c_str(), options->portFile, MOVEFILE_REPLACE_EXISTING);
        }
    }

    stop_ = false;
    requestsTaken_ = 0;
    const DWORD start = GetTickCount();
    std::vector<std::thread> connections;
    while (!stop_) {
        if (options->maxRequests && requestsTaken_ >= options->maxRequests) break;
        if (options->maxSeconds && GetTickCount() - start >= options->maxSeconds * 1000u) break;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener, &readable);
        timeval wait{0, 100 * 1000};
        if (select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
        SOCKET client = accept(listener, nullptr, nullptr);
        if (client == INVALID_SOCKET) continue;
        connections.emplace_back([this, client]() { HandleConnection(client); });
    }
    closesocket(listener);
    // Requests under way finish (each is bounded by its timeouts); idle
    // connections are closed.
    CloseWaiting();
    for (std::thread& connection : connections) connection.join();
    port_ = 0;
    return static_cast<int32_t>(requestsTaken_);
}
