/*
 * Plays the driver's side of the exchange with the module. Intercept numbers a request, gets an
 * action from the decider, delivers the request in fragments followed by a marker, and may wait
 * for the page that RedirectInbox files under the same number; Complete stores a request and tells
 * the callback. mutex_ guards the settings, the stored requests and the last error and is held
 * briefly, while deliveryMutex_ spans a request's decision and delivery, so that the messages of
 * two intercepted requests do not mix.
 */
#define WQNETSERVICE_BUILD
#include "driversim.h"

#include <windows.h>

#include <cstring>

#include "wqnetservice_control.h"

namespace {

// Pages nobody waits for any more are dropped past this many.
constexpr size_t kMaxKeptPages = 1024;

// Lowest byte first, the order in which Report writes the number: the bytes 01 02 00 give
// 0x000201, or 513.
uint32_t RequestIdOfBlock(const unsigned char* block) {
    return block[DRIVER_REQUEST_ID_OFFSET] | (uint32_t(block[DRIVER_REQUEST_ID_OFFSET + 1]) << 8) |
           (uint32_t(block[DRIVER_REQUEST_ID_OFFSET + 2]) << 16);
}

}  // namespace

// The view borrows its texts: the pointers lead into this object's strings and are good only while
// it lives and those strings stay unchanged.
StandinDriverRequest DriverRequest::View() const {
    StandinDriverRequest view = numbers;
    view.method = method.c_str();
    view.host = host.c_str();
    view.hostKey = hostKey.c_str();
    view.path = path.c_str();
    view.target = target.c_str();
    view.version = version.c_str();
    view.hostHeader = hostHeader.c_str();
    view.note = note.c_str();
    return view;
}

void DriverRequest::TakeHead(const HttpHead& head) {
    method = head.method;
    host = head.host;
    hostKey = DriverHostKey(head.host);
    path = head.path;
    target = head.target;
    version = head.version;
    hostHeader = head.hostHeaderLine;
}

// Folds ASCII letters only, whatever the locale, and drops one dot at the end of the name while a
// port stays: "Host.:80" becomes "host:80". A lone "." is left as it is.
std::string DriverHostKey(const std::string& host) {
    std::string key = host;
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // "name.:80" and "name." are the host "name"; an IPv6 literal keeps its colons.
    size_t nameEnd = key.size();
    const size_t colon = key.rfind(':');
    if (colon != std::string::npos && key.find(']') == std::string::npos &&
        key.find(':') == colon)
        nameEnd = colon;
    if (nameEnd > 1 && key[nameEnd - 1] == '.') key.erase(nameEnd - 1, 1);
    return key;
}

// Take calls this with its lock held, as it moves cursor_ and fills pages_. Every new page is
// filed, whichever request it answers, so one waiting thread also gathers the pages of the others.
void RedirectInbox::Collect() {
    const uint32_t count = StandinNet_RedirectCount();
    if (count < cursor_) cursor_ = 0;  // the service forgot its pages
    for (; cursor_ < count; ++cursor_) {
        unsigned char block[328] = {};
        // The first call has no buffer and gives the size and the block; the second copies the
        // page into a string of that size. An index with a negative size is passed over for good.
        const int32_t size = StandinNet_Redirect(cursor_, nullptr, 0, block);
        if (size < 0) continue;
        std::string page(static_cast<size_t>(size), '\0');
        StandinNet_Redirect(cursor_, &page[0], static_cast<uint32_t>(size), nullptr);
        const uint32_t id = RequestIdOfBlock(block);
        if (id == 0) continue;  // not one of ours
        // Room is made before the insertion, so at most 1024 pages are held. A second page for the
        // same number replaces the first.
        if (pages_.size() >= kMaxKeptPages) pages_.erase(pages_.begin());
        pages_[id] = std::move(page);
    }
}

// Polls until the page is there or `waitMs` has passed; 0 means a single look. The lock is
// released before each sleep, so other threads can take their pages meanwhile. The unsigned
// difference of ticks survives the counter's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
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
    // The cursor goes to the present end, not to 0, or the next Collect would bring back the pages
    // just forgotten.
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

void DriverSim::SetHandledProbe(StandinDriverHandledFn probe, void* context) {
    std::lock_guard<std::mutex> guard(mutex_);
    probe_ = probe;
    probeContext_ = context;
}

// The probe is copied under the lock and called outside it, so it may call back into this object
// without a deadlock. With no probe set the answer is false, and a waiting Intercept ends by its
// page or its time limit.
bool DriverSim::ModuleHandled(uint32_t sequence) {
    StandinDriverHandledFn probe;
    void* context;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        probe = probe_;
        context = probeContext_;
    }
    return probe && probe(sequence, context) != 0;
}

uint32_t DriverSim::NextRequestId() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Zero marks a block that is not the driver's; the number wraps in 24 bits.
    lastRequestId_ = lastRequestId_ >= DRIVER_REQUEST_ID_MAX ? 1 : lastRequestId_ + 1;
    return lastRequestId_;
}

// A host of 150 bytes is cut to 99 here; the zeroed message then still ends the text with a NUL.
// `crc` and `len` go out as the caller gave them and are not computed from the cut text.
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

// Splits the bytes into messages of up to 300: 700 bytes go as 300, 300 and 100, and 600 as two
// full ones. The loop tests at its end, so an empty request still sends one message, with dataLen
// 0 and both fragment flags set.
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
        // Read before `offset` advances, while lastFragment is read after it; that order makes
        // both flags right for a request of one fragment.
        message.firstFragment = offset == 0;
        offset += n;
        message.lastFragment = offset >= length;
        StandinNet_Deliver(messageType, &message);
        ++request->fragments;
    } while (offset < length);
    request->messageType = messageType;
    request->reportedBytes = static_cast<uint32_t>(length);
}

// Carries the request's number in its type and no data. Intercept sends it after the last fragment
// under the same lock, so it follows everything reported for that request.
void DriverSim::SendMarker(uint32_t requestId) {
    DriverFragmentMsg marker{};
    marker.type = STANDIN_DRIVER_MARKER_BASE + requestId;
    // Delivered to the callback registered for type 7; the module goes by the
    // type inside the message.
    StandinNet_Deliver(DRIVER_MSG_HTTP_DATA, &marker);
}

// The caller fills the texts of `kept` first, hostKey above all, as the key and the decision come
// from it; the numbers are reset here. `page` may be null: the page is then still taken from the
// inbox and its size recorded.
void DriverSim::Intercept(uint32_t messageType, const unsigned char* bytes, size_t length,
                          bool waitForPage, DriverRequest* kept,
                          std::string* page) {
    StandinDriverRequest* request = &kept->numbers;
    *request = StandinDriverRequest();
    // One copy, so that both waits of this request follow the same options even if SetOptions runs
    // meanwhile.
    const StandinDriverOptions options = Options();
    request->sequence = NextRequestId();
    DriverDecider::KeyOf(kept->hostKey, &request->hostCrc, &request->hostLen);

    {
        // Held through the decision, including any wait for a query's answer, but released before
        // the wait for a page, so a slow page does not hold up the delivery of other requests.
        std::lock_guard<std::mutex> delivery(deliveryMutex_);
        const DriverDecision decision =
            decider_.Decide(kept->hostKey, options.queryWaitMs, [&]() {
                SendQuery(kept->hostKey, request->hostCrc, request->hostLen);
            });
        request->action = decision.action;
        request->decidedBy = decision.decidedBy;
        request->categoryId = decision.categoryId;
        request->queried = decision.queried;
        Report(messageType, bytes, length, decision.action, request->sequence, request);
        SendMarker(request->sequence);
    }
    request->outcome = STANDIN_DRIVER_REPORTED;
    if (waitForPage && (request->action & DRIVER_ACTION_REDIRECT)) {
        std::string received;
        bool got = false;
        const DWORD start = GetTickCount();
        // The probe is asked before the inbox is searched. The other way round, a page arriving
        // after the search but before the probe's answer would be missed and the request recorded
        // as having none.
        for (;;) {
            // The page comes before the marker is handled, if it comes at all.
            const bool finished = ModuleHandled(request->sequence);
            if (inbox_.Take(request->sequence, 0, &received)) {
                got = true;
                break;
            }
            if (finished || GetTickCount() - start >= options.redirectWaitMs) break;
            Sleep(2);
        }
        if (got) {
            request->outcome = STANDIN_DRIVER_PAGE_SERVED;
            request->pageBytes = static_cast<uint32_t>(received.size());
            if (page) page->swap(received);
        } else {
            request->outcome = STANDIN_DRIVER_NO_PAGE;
        }
    }
}

void DriverSim::Complete(const DriverRequest& request) {
    StandinDriverEventFn callback;
    void* context;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(request);
        callback = callback_;
        context = callbackContext_;
    }
    // Made from the caller's object, not from the stored copy, which another thread could clear
    // through Reset while the callback runs. The callback is called without the lock, so it may
    // ask for RequestCount or GetRequest.
    const StandinDriverRequest view = request.View();
    if (callback) callback(&view, context);
}

uint32_t DriverSim::RequestCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<uint32_t>(requests_.size());
}

// The index follows the order of the Complete calls, which can differ from the sequence numbers
// when requests overlap; it starts at 0 again after Reset.
bool DriverSim::GetRequest(uint32_t index, StandinDriverRequest* request) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (index >= requests_.size() || !request) return false;
    *request = requests_[index].View();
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
    // The slots go by ascending control code, 0x12C84C to 0x12C858, which is not the order of the
    // record counts above.
    out->sends[0] = tables_.SendCount(DRIVER_CODE_RULE_FLAGS);
    out->sends[1] = tables_.SendCount(DRIVER_CODE_URLTYPE_CACHE);
    out->sends[2] = tables_.SendCount(DRIVER_CODE_SFDEF_URLS);
    out->sends[3] = tables_.SendCount(DRIVER_CODE_NOINURLTYPE_CACHE);
}

// Options, callbacks and the last request number survive, so numbering goes on and a late page for
// an earlier request is not soon taken for a new one's.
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

// The pointer leads into lastError_ itself, so it is good only until the next SetLastError or
// Reset.
const wchar_t* DriverSim::LastError() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastError_.c_str();
}
