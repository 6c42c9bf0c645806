#define WQNETSERVICE_BUILD
#include "driversim.h"

#include <windows.h>

#include <cstring>

#include "wqnetservice_control.h"

namespace {

// Pages nobody waits for any more are dropped past this many.
constexpr size_t kMaxKeptPages = 1024;

uint32_t RequestIdOfBlock(const unsigned char* block) {
    return block[DRIVER_REQUEST_ID_OFFSET] | (uint32_t(block[DRIVER_REQUEST_ID_OFFSET + 1]) << 8) |
           (uint32_t(block[DRIVER_REQUEST_ID_OFFSET + 2]) << 16);
}

}  // namespace

void RedirectInbox::Collect() {
    const uint32_t count = StandinNet_RedirectCount();
    if (count < cursor_) cursor_ = 0;  // the service forgot its pages
    for (; cursor_ < count; ++cursor_) {
        unsigned char block[328] = {};
        const int32_t size = StandinNet_Redirect(cursor_, nullptr, 0, block);
        if (size < 0) continue;
        std::string page(static_cast<size_t>(size), '\0');
        StandinNet_Redirect(cursor_, &page[0], static_cast<uint32_t>(size), nullptr);
        const uint32_t id = RequestIdOfBlock(block);
        if (id == 0) continue;  // not one of ours
        if (pages_.size() >= kMaxKeptPages) pages_.erase(pages_.begin());
        pages_[id] = std::move(page);
    }
}

bool RedirectInbox::Take(uint32_t requestId, uint32_t waitMs, std::string* page) {
    const DWORD start = GetTickCount();
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            Collect();
            auto it = pages_.find(requestId);
            if (it != pages_.end()) {
                page->swap(it->second);
                pages_.erase(it);
                return true;
            }
        }
        if (GetTickCount() - start >= waitMs) return false;
        Sleep(2);
    }
}

void RedirectInbox::Forget() {
    std::lock_guard<std::mutex> guard(mutex_);
    pages_.clear();
    cursor_ = StandinNet_RedirectCount();
}

DriverSim& DriverSim::Instance() {
    static DriverSim sim;
    return sim;
}

void DriverSim::SetOptions(const StandinDriverOptions* options) {
    std::lock_guard<std::mutex> guard(mutex_);
    options_ = options ? *options : StandinDriverOptions{1500, 3000, 1};
}

StandinDriverOptions DriverSim::Options() {
    std::lock_guard<std::mutex> guard(mutex_);
    return options_;
}

void DriverSim::SetEventCallback(StandinDriverEventFn callback, void* context) {
    std::lock_guard<std::mutex> guard(mutex_);
    callback_ = callback;
    callbackContext_ = context;
}

uint32_t DriverSim::NextRequestId() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Zero marks a block that is not the driver's; the number wraps in 24 bits.
    lastRequestId_ = lastRequestId_ >= DRIVER_REQUEST_ID_MAX ? 1 : lastRequestId_ + 1;
    return lastRequestId_;
}

void DriverSim::SendQuery(const std::string& host, uint32_t crc, uint8_t len) {
    DriverQueryMsg message{};
    message.type = DRIVER_MSG_URL_QUERY;
    const size_t n = host.size() < DRIVER_QUERY_URL_BYTES - 1 ? host.size()
                                                              : DRIVER_QUERY_URL_BYTES - 1;
    memcpy(message.urlText, host.data(), n);
    message.urlCrc = crc;
    message.urlLen = len;
    StandinNet_Deliver(DRIVER_MSG_URL_QUERY, &message);
}

void DriverSim::Report(uint32_t messageType, const unsigned char* bytes, size_t length,
                       uint8_t action, uint32_t requestId, StandinDriverRequest* request) {
    size_t offset = 0;
    do {
        DriverFragmentMsg message{};
        message.type = messageType;
        message.action = action;
        message.requestId[0] = static_cast<uint8_t>(requestId);
        message.requestId[1] = static_cast<uint8_t>(requestId >> 8);
        message.requestId[2] = static_cast<uint8_t>(requestId >> 16);
        const size_t n = length - offset < DRIVER_FRAGMENT_BYTES ? length - offset
                                                                 : DRIVER_FRAGMENT_BYTES;
        if (n) memcpy(message.data, bytes + offset, n);
        message.dataLen = static_cast<uint32_t>(n);
        message.firstFragment = offset == 0;
        offset += n;
        message.lastFragment = offset >= length;
        StandinNet_Deliver(messageType, &message);
        ++request->fragments;
    } while (offset < length);
    request->messageType = messageType;
    request->reportedBytes = static_cast<uint32_t>(length);
}

void DriverSim::Intercept(uint32_t messageType, const unsigned char* bytes, size_t length,
                          const HttpHead& head, bool waitForPage, StandinDriverRequest* request,
                          std::string* page) {
    *request = StandinDriverRequest();
    const StandinDriverOptions options = Options();
    request->sequence = NextRequestId();
    CopyField(request->method, head.method);
    CopyField(request->host, head.host);
    CopyField(request->path, head.path);
    DriverDecider::KeyOf(head.host, &request->hostCrc, &request->hostLen);

    const DriverDecision decision =
        decider_.Decide(head.host, options.queryWaitMs, [&]() {
            SendQuery(head.host, request->hostCrc, request->hostLen);
        });
    request->action = decision.action;
    request->decidedBy = decision.decidedBy;
    request->categoryId = decision.categoryId;
    request->queried = decision.queried;

    Report(messageType, bytes, length, decision.action, request->sequence, request);
    request->outcome = STANDIN_DRIVER_REPORTED;
    if (waitForPage && (decision.action & DRIVER_ACTION_REDIRECT)) {
        std::string received;
        if (inbox_.Take(request->sequence, options.redirectWaitMs, &received)) {
            request->outcome = STANDIN_DRIVER_PAGE_SERVED;
            request->pageBytes = static_cast<uint32_t>(received.size());
            if (page) page->swap(received);
        } else {
            request->outcome = STANDIN_DRIVER_NO_PAGE;
        }
    }
}

void DriverSim::Complete(const StandinDriverRequest& request) {
    StandinDriverEventFn callback;
    void* context;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(request);
        callback = callback_;
        context = callbackContext_;
    }
    if (callback) callback(&request, context);
}

uint32_t DriverSim::RequestCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<uint32_t>(requests_.size());
}

bool DriverSim::GetRequest(uint32_t index, StandinDriverRequest* request) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (index >= requests_.size() || !request) return false;
    *request = requests_[index];
    return true;
}

void DriverSim::GetTables(StandinDriverTables* out) {
    *out = StandinDriverTables();
    tables_.Refresh();
    out->sfdefRecords = tables_.RecordCount(DRIVER_CODE_SFDEF_URLS);
    out->urltypeRecords = tables_.RecordCount(DRIVER_CODE_URLTYPE_CACHE);
    out->noInLibraryRecords = tables_.RecordCount(DRIVER_CODE_NOINURLTYPE_CACHE);
    out->ruleFlagsBytes = tables_.RecordCount(DRIVER_CODE_RULE_FLAGS);
    const DriverRuleFlags flags = tables_.RuleFlags();
    memcpy(out->ruleFlags, &flags, sizeof flags);
    out->sends[0] = tables_.SendCount(DRIVER_CODE_RULE_FLAGS);
    out->sends[1] = tables_.SendCount(DRIVER_CODE_URLTYPE_CACHE);
    out->sends[2] = tables_.SendCount(DRIVER_CODE_SFDEF_URLS);
    out->sends[3] = tables_.SendCount(DRIVER_CODE_NOINURLTYPE_CACHE);
}

void DriverSim::Reset() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.clear();
        lastError_.clear();
    }
    decider_.ForgetAsked();
    tables_.Forget();
    inbox_.Forget();
}

void DriverSim::SetLastError(const std::wstring& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    lastError_ = text;
}

const wchar_t* DriverSim::LastError() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastError_.c_str();
}
