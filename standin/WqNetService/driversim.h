// The simulated network filter driver: decides each intercepted request's
// action flags (drivertables.h), reports the request to the module in
// 300-byte fragments and collects the page the module answers a redirected
// request with.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "drivermsg.h"
#include "driversim_control.h"
#include "drivertables.h"
#include "httphead.h"

// The pages that came back through LocalUrlRedirect, by the request number
// the driver put into each message.
class RedirectInbox {
public:
    // Waits up to waitMs for the page of that request.
    bool Take(uint32_t requestId, uint32_t waitMs, std::string* page);
    void Forget();

private:
    void Collect();  // caller holds mutex_

    std::mutex mutex_;
    uint32_t cursor_ = 0;
    std::map<uint32_t, std::string> pages_;
};

// One request as the driver saw and handled it: the numbers of the control
// record and the whole texts its pointers show.
struct DriverRequest {
    StandinDriverRequest numbers{};  // text pointers unset; View() sets them
    std::string method, host, hostKey, path, target, version, hostHeader, note;

    // The control record, pointing into this object.
    StandinDriverRequest View() const;
    // Method, host, key, path, target, version and Host header line of `head`.
    void TakeHead(const HttpHead& head);
};

// The driver's key text of a host: lower case, without a trailing dot (also
// before a port), so that WWW.Example.COM. and www.example.com are one host.
// The module keys what it is sent and does not do this itself.
std::string DriverHostKey(const std::string& host);

class DriverSim {
public:
    static DriverSim& Instance();

    void SetOptions(const StandinDriverOptions* options);
    StandinDriverOptions Options();
    void SetEventCallback(StandinDriverEventFn callback, void* context);

    void SetHandledProbe(StandinDriverHandledFn probe, void* context);

    // Decides and reports one request: `bytes` is request text (type 7) or a
    // frame (type 5); `request` has its texts (TakeHead) and gets its numbers. With waitForPage, a redirected
    // request waits for its page, which is returned in `page`, until the
    // module is known to have finished the request or the wait runs out.
    void Intercept(uint32_t messageType, const unsigned char* bytes, size_t length,
                   bool waitForPage, DriverRequest* request,
                   std::string* page);
    // Keeps a handled request and tells the event callback of it.
    void Complete(const DriverRequest& request);

    uint32_t RequestCount();
    bool GetRequest(uint32_t index, StandinDriverRequest* request);
    // True when the host's probe says the module handled that request's marker.
    bool ModuleHandled(uint32_t sequence);
    void GetTables(StandinDriverTables* tables);
    void Reset();

    void SetLastError(const std::wstring& text);
    const wchar_t* LastError();

private:
    DriverSim() : decider_(tables_) {}
    uint32_t NextRequestId();
    void SendQuery(const std::string& host, uint32_t crc, uint8_t len);
    void Report(uint32_t messageType, const unsigned char* bytes, size_t length, uint8_t action,
                uint32_t requestId, StandinDriverRequest* request);
    void SendMarker(uint32_t requestId);

    DriverTables tables_;
    DriverDecider decider_;
    RedirectInbox inbox_;

    // Held from a request's decision to its marker, so that the query, the
    // fragments and the marker of one request reach the module back to back
    // even when several proxy connections intercept at once.
    std::mutex deliveryMutex_;

    // Guards the members below.
    std::mutex mutex_;
    StandinDriverOptions options_{1500, 3000, 1};
    StandinDriverHandledFn probe_ = nullptr;
    void* probeContext_ = nullptr;
    StandinDriverEventFn callback_ = nullptr;
    void* callbackContext_ = nullptr;
    uint32_t lastRequestId_ = 0;
    std::deque<DriverRequest> requests_;  // a deque: kept texts never move
    std::wstring lastError_;
};

