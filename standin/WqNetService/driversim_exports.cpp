// The control exports of the simulated driver: capture replays, single
// requests, the proxy and what they found.
#define WQNETSERVICE_BUILD
#include "driversim_control.h"

#include <windows.h>

#include "capture.h"
#include "driversim.h"
#include "httphead.h"
#include "proxy.h"

namespace {

// A frame or request text as the driver intercepted it; false when the bytes
// hold no HTTP request line.
bool InterceptOne(uint32_t messageType, const unsigned char* bytes, size_t length,
                  size_t httpOffset, uint32_t* sequence) {
    HttpHead head;
    if (httpOffset > length ||
        !ParseHttpHead(reinterpret_cast<const char*>(bytes + httpOffset), length - httpOffset,
                       &head))
        return false;
    DriverSim& sim = DriverSim::Instance();
    DriverRequest request;
    request.TakeHead(head);
    // Pacing: waiting for a redirected request's page keeps a replay in step
    // with the module, as a client waits for its answer.
    sim.Intercept(messageType, bytes, length, sim.Options().capturePacing != 0, &request,
                  nullptr);
    sim.Complete(request);
    if (sequence) *sequence = request.numbers.sequence;
    return true;
}

}  // namespace

WQDRIVERSIM_API void StandinDriver_SetOptions(const StandinDriverOptions* options) {
    DriverSim::Instance().SetOptions(options);
}

WQDRIVERSIM_API void StandinDriver_SetEventCallback(StandinDriverEventFn callback,
                                                    void* context) {
    DriverSim::Instance().SetEventCallback(callback, context);
}

WQDRIVERSIM_API void StandinDriver_SetHandledProbe(StandinDriverHandledFn probe, void* context) {
    DriverSim::Instance().SetHandledProbe(probe, context);
}

WQDRIVERSIM_API int32_t StandinDriver_ReplayPcap(const wchar_t* path) {
    DriverSim& sim = DriverSim::Instance();
    std::vector<CapturedRequest> requests;
    std::wstring error;
    sim.SetLastError(std::wstring());
    if (!path || !ReadPcapRequests(path, &requests, &error)) {
        sim.SetLastError(path ? error : L"no capture file named");
        return -1;
    }
    int32_t count = 0;
    for (const CapturedRequest& captured : requests) {
        if (InterceptOne(DRIVER_MSG_HTTP_PACKET, captured.frame.data(), captured.frame.size(),
                         captured.httpOffset, nullptr))
            ++count;
    }
    // A capture cut off in its last packet is still replayed up to there.
    if (!error.empty()) sim.SetLastError(error);
    return count;
}

WQDRIVERSIM_API int32_t StandinDriver_ReplayRequests(const wchar_t* path) {
    DriverSim& sim = DriverSim::Instance();
    std::vector<std::string> requests;
    std::wstring error;
    if (!path || !ReadRequestTexts(path, &requests, &error)) {
        sim.SetLastError(path ? error : L"no request file named");
        return -1;
    }
    int32_t count = 0;
    for (const std::string& text : requests) {
        if (InterceptOne(DRIVER_MSG_HTTP_DATA, reinterpret_cast<const unsigned char*>(text.data()),
                         text.size(), 0, nullptr))
            ++count;
    }
    return count;
}

WQDRIVERSIM_API uint32_t StandinDriver_Intercept(uint32_t messageType, const void* bytes,
                                                 uint32_t length) {
    if (!bytes) return 0;
    const auto* data = static_cast<const unsigned char*>(bytes);
    size_t httpOffset = 0;
    size_t frameLength = length;
    if (messageType == DRIVER_MSG_HTTP_PACKET) {
        httpOffset = TcpPayloadOffset(data, length, &frameLength);
        if (!httpOffset) return 0;
    } else if (messageType != DRIVER_MSG_HTTP_DATA) {
        return 0;
    }
    uint32_t sequence = 0;
    if (!InterceptOne(messageType, data, frameLength, httpOffset, &sequence)) return 0;
    return sequence;
}

WQDRIVERSIM_API int32_t StandinDriver_RunProxy(const StandinProxyOptions* options) {
    return DriverProxy::Instance().Run(options);
}

WQDRIVERSIM_API void StandinDriver_StopProxy(void) {
    DriverProxy::Instance().Stop();
}

WQDRIVERSIM_API uint16_t StandinDriver_ProxyPort(void) {
    return DriverProxy::Instance().Port();
}

WQDRIVERSIM_API uint32_t StandinDriver_RequestCount(void) {
    return DriverSim::Instance().RequestCount();
}

WQDRIVERSIM_API int StandinDriver_GetRequest(uint32_t index, StandinDriverRequest* request) {
    return DriverSim::Instance().GetRequest(index, request) ? 1 : 0;
}

WQDRIVERSIM_API void StandinDriver_GetTables(StandinDriverTables* tables) {
    if (tables) DriverSim::Instance().GetTables(tables);
}

WQDRIVERSIM_API const wchar_t* StandinDriver_LastError(void) {
    return DriverSim::Instance().LastError();
}

WQDRIVERSIM_API void StandinDriver_Reset(void) {
    DriverSim::Instance().Reset();
}
