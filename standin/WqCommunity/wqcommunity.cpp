// Stand-in of the host's management channel: a message is a WqDOMXML session;
// "sending" it writes its XML to the host's audit log and keeps it for tests.
#define WQCOMMUNITY_BUILD
#include "wqcommunity_control.h"

#include <windows.h>

#include <stddef.h>

#include <deque>
#include <mutex>
#include <set>
#include <string>

#include <WqDOMXML/wqdomxml_control.h>

#include "shared/textlog.h"

#define COMM_EXPORT extern "C" __declspec(dllexport)

extern "C" __declspec(dllimport) void SetNodeAttributeDWORD(uint32_t sessionId, uint32_t element,
                                                            const wchar_t* name, uint32_t value);

namespace {

// The message as the host lays it out: session id at byte 24, object id at 28.
// What precedes them is the stand-in's own.
struct CommMessage {
    char magic[8];
    uint32_t kind;
    uint32_t reserved;
    uint64_t serial;
    uint32_t sessionId;
    uint32_t objectId;
    uint32_t realSession;  // the session behind it, also when sessionId is faulted
};
static_assert(offsetof(CommMessage, sessionId) == 24, "session id at byte 24");
static_assert(offsetof(CommMessage, objectId) == 28, "object id at byte 28");

std::mutex g_mutex;
std::set<CommMessage*> g_live;
std::deque<std::wstring> g_sent;  // a deque keeps element addresses stable
uint32_t g_freed = 0;
uint32_t g_fault = COMM_FAULT_NONE;
uint64_t g_serial = 0;
standin::LogFileSetting g_file(L"WQ_AUDIT_LOG");

std::wstring Serialize(uint32_t session) {
    int32_t length = StandinXml_SerializeSession(session, nullptr, 0);
    if (length <= 0) return {};
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    StandinXml_SerializeSession(session, &text[0], static_cast<uint32_t>(text.size()));
    text.resize(static_cast<size_t>(length));
    return text;
}

// Takes a message out of the live set; null for anything this DLL did not make
// or has already released.
CommMessage* TakeLive(void* message) {
    auto* candidate = static_cast<CommMessage*>(message);
    std::lock_guard<std::mutex> guard(g_mutex);
    auto it = g_live.find(candidate);
    if (it == g_live.end()) return nullptr;
    g_live.erase(it);
    return candidate;
}

}  // namespace

COMM_EXPORT void* CreateCommMsg(uint32_t kind) {
    uint32_t fault;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        fault = g_fault;
    }
    if (fault == COMM_FAULT_NO_MESSAGE) return nullptr;
    uint32_t root = 0;
    const uint32_t session = StandinXml_CreateSession(L"commmsg", &root);
    if (!session) return nullptr;
    SetNodeAttributeDWORD(session, root, L"kind", kind);

    auto* message = new CommMessage{{'C', 'O', 'M', 'M', 'M', 'S', 'G', 0}, kind, 0, 0,
                                    session, root, session};
    if (fault == COMM_FAULT_ZERO_IDS) {
        message->sessionId = 0;
        message->objectId = 0;
    } else if (fault == COMM_FAULT_BAD_OBJECT) {
        message->objectId = 0x7FFFFFF0;
    }
    std::lock_guard<std::mutex> guard(g_mutex);
    message->serial = ++g_serial;
    g_live.insert(message);
    return message;
}

COMM_EXPORT int SendCommMsg(void* message, uint32_t, uint32_t, uint32_t, const char*, uint32_t) {
    CommMessage* sent = TakeLive(message);
    if (!sent) return 0;
    const std::wstring xml = Serialize(sent->realSession);
    StandinXml_CloseSession(sent->realSession);
    delete sent;

    std::lock_guard<std::mutex> guard(g_mutex);
    g_file.Append(standin::ToUtf8(xml) + "\n");
    g_sent.push_back(xml);
    return 1;
}

COMM_EXPORT void FreeCommMsg(void* message) {
    CommMessage* freed = TakeLive(message);
    if (!freed) return;
    StandinXml_CloseSession(freed->realSession);
    delete freed;
    std::lock_guard<std::mutex> guard(g_mutex);
    ++g_freed;
}

WQCOMMUNITY_API void StandinComm_SetFault(uint32_t fault) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_fault = fault;
}

WQCOMMUNITY_API void StandinComm_SetFile(const wchar_t* path) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_file.Choose(path);
}

WQCOMMUNITY_API void StandinComm_Clear(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_sent.clear();
    g_freed = 0;
}

WQCOMMUNITY_API uint32_t StandinComm_SentCount(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return static_cast<uint32_t>(g_sent.size());
}

WQCOMMUNITY_API const wchar_t* StandinComm_Sent(uint32_t index) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return index < g_sent.size() ? g_sent[index].c_str() : nullptr;
}

WQCOMMUNITY_API uint32_t StandinComm_FreedCount(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_freed;
}

WQCOMMUNITY_API uint32_t StandinComm_LiveCount(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return static_cast<uint32_t>(g_live.size());
}
