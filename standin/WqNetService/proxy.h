// The simulated driver's second request source: an HTTP proxy on a loopback
// address. Each request is intercepted like a captured one (reported to the
// module as type-7 request text), then answered as the driver decided: the
// module's page for a redirect, a refusal for a drop, otherwise the answer of
// the configured origin. HTTPS (CONNECT) is refused.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "driversim.h"

class DriverProxy {
public:
    static DriverProxy& Instance();

    // Serves until a limit is reached or Stop is called; the number of
    // requests taken, or -1 with the reason in the driver's last error.
    int32_t Run(const StandinProxyOptions* options);
    void Stop() { stop_ = true; }
    uint16_t Port() const { return port_; }

private:
    DriverProxy() = default;
    void HandleConnection(SOCKET client);
    // Reads the head (and no more than it) up to the empty line; false when
    // the client sent none in time.
    bool ReadHead(SOCKET client, std::string* buffer);
    void Forward(SOCKET client, const std::string& requestText, DriverRequest* request);
    // Sockets still waiting for a request head, closed when the proxy stops.
    void Track(SOCKET socket, bool waiting);
    void CloseWaiting();

    std::atomic<bool> stop_{false};
    std::atomic<uint16_t> port_{0};
    std::atomic<uint32_t> requestsTaken_{0};
    uint32_t originIp_ = 0;  // network order; 0: no origin
    uint16_t originPort_ = 0;
    std::mutex mutex_;
    std::set<SOCKET> waiting_;
};
