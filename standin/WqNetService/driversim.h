// The simulated network filter driver: decides each intercepted request's
// action flags (drivertables.h), reports the request to the module in
// 300-byte fragments and collects the page the module answers a redirected
// request with.
#pragma once

#include <stdint.h>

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

class DriverSim {
public:
    static DriverSim& Instance();

    void SetOptions(const StandinDriverOptions* options);
    StandinDriverOptions Options();
    void SetEventCallback(StandinDriverEventFn callback, void* context);

    // Decides and reports one request: `bytes` is request text (type 7) or a
    // frame (type 5) whose HTTP text is described by `head`. Fills `request`;
    // with waitForPage, a redirected request waits for its page, which is
    // returned in `page`.
    void Intercept(uint32_t messageType, const unsigned char* bytes, size_t length,
                   const HttpHead& head, bool waitForPage, StandinDriverRequest* request,
                   std::string* page);
    // Keeps a handled request and tells the event callback of it.
    void Complete(const StandinDriverRequest& request);

    uint32_t RequestCount();
    bool GetRequest(uint32_t index, StandinDriverRequest* request);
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

    DriverTables tables_;
    DriverDecider decider_;
    RedirectInbox inbox_;

    std::mutex mutex_;
    StandinDriverOptions options_{1500, 3000, 1};
    StandinDriverEventFn callback_ = nullptr;
    void* callbackContext_ = nullptr;
    uint32_t lastRequestId_ = 0;
    std::vector<StandinDriverRequest> requests_;
    std::wstring lastError_;
};

// Copies text into a fixed char field, NUL-terminated, cut to fit.
template <size_t N>
void CopyField(char (&field)[N], const std::string& text) {
    const size_t n = text.size() < N - 1 ? text.size() : N - 1;
    for (size_t i = 0; i < n; ++i) field[i] = text[i];
    field[n] = '\0';
}
