// Stand-in of the host's packet service: it takes the module's callback
// registrations and tables, and hands driver messages to the module.
#define WQNETSERVICE_BUILD
#include "wqnetservice_control.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#define NET_EXPORT extern "C" __declspec(dllexport)

typedef void (*DriverMsgCallbackFn)(uint32_t type, void* context, void* data);

namespace {

constexpr size_t DRIVER_MSG_BYTES = 316;
constexpr size_t DRIVER_BLOCK_BYTES = 328;

struct Registration {
    DriverMsgCallbackFn callback;
    void* context;
    uint32_t type;
};

struct Table {
    uint32_t sendCount = 0;
    std::vector<unsigned char> bytes;
};

struct Redirect {
    std::string page;
    std::vector<unsigned char> block;
};

// The pages answered, the newest within MAX_BYTES: a long run forgets the
// oldest. Pages keep the numbers they were answered under, counted from the
// last reset, so that a reader's cursor stays valid. The caller serialises.
class RedirectPages {
public:
    static constexpr size_t MAX_BYTES = 4u << 20;

    void Add(Redirect redirect) {
        bytes_ += BytesOf(redirect);
        pages_.push_back(std::move(redirect));
        while (bytes_ > MAX_BYTES && !pages_.empty()) {
            bytes_ -= BytesOf(pages_.front());
            pages_.pop_front();
            ++first_;
        }
    }
    // Null once forgotten and past the newest.
    const Redirect* At(uint32_t index) const {
        if (index < first_ || index - first_ >= pages_.size()) return nullptr;
        return &pages_[index - first_];
    }
    uint32_t End() const { return first_ + static_cast<uint32_t>(pages_.size()); }
    void Clear() {
        pages_.clear();
        first_ = 0;
        bytes_ = 0;
    }

private:
    static size_t BytesOf(const Redirect& r) {
        return sizeof(Redirect) + r.page.capacity() + r.block.capacity();
    }

    std::deque<Redirect> pages_;
    uint32_t first_ = 0;  // the number of pages_.front()
    size_t bytes_ = 0;
};

std::mutex g_mutex;
uint32_t g_initCount = 0;
std::vector<Registration> g_registrations;
std::map<uint32_t, Table> g_tables;
RedirectPages g_redirects;
uint32_t g_useIpPacketCount = 0;
uint32_t g_lastUseIpPacket = 0;

}  // namespace

NET_EXPORT int modWqPacketInit(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    ++g_initCount;
    return 1;
}

NET_EXPORT int modWqPacketDeinit(void) {
    return 1;
}

NET_EXPORT int WqRegisterNdisMsgCallBackFn(DriverMsgCallbackFn callback, void* context,
                                           uint32_t type) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_registrations.push_back({callback, context, type});
    return 1;
}

NET_EXPORT int SendMsgToDriver(uint32_t code, const void* data, uint32_t lengthInBytes) {
    std::lock_guard<std::mutex> guard(g_mutex);
    Table& table = g_tables[code];
    ++table.sendCount;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // A cache's table grows by one record a send while it fills; assign alone
    // would reallocate the whole table at every such send.
    if (bytes && table.bytes.capacity() < lengthInBytes)
        table.bytes.reserve(std::max<size_t>(lengthInBytes, table.bytes.capacity() * 2));
    table.bytes.assign(bytes, bytes ? bytes + lengthInBytes : bytes);
    return 1;
}

NET_EXPORT int LocalUrlRedirect(const char* page, uint16_t pageLengthInBytes,
                                void* driverMsgBlock) {
    Redirect redirect;
    if (page) redirect.page.assign(page, pageLengthInBytes);
    if (driverMsgBlock) {
        const auto* block = static_cast<const unsigned char*>(driverMsgBlock);
        redirect.block.assign(block, block + DRIVER_BLOCK_BYTES);
    }
    std::lock_guard<std::mutex> guard(g_mutex);
    g_redirects.Add(std::move(redirect));
    return 1;
}

NET_EXPORT int UseIpPacket(uint32_t policySwitch, const wchar_t*, const char*) {
    std::lock_guard<std::mutex> guard(g_mutex);
    ++g_useIpPacketCount;
    g_lastUseIpPacket = policySwitch;
    return 1;
}

WQNETSERVICE_API uint32_t StandinNet_InitCount(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_initCount;
}

WQNETSERVICE_API uint32_t StandinNet_RegistrationCount(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return static_cast<uint32_t>(g_registrations.size());
}

WQNETSERVICE_API uint32_t StandinNet_RegisteredType(uint32_t index) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return index < g_registrations.size() ? g_registrations[index].type : 0;
}

WQNETSERVICE_API uint32_t StandinNet_Deliver(uint32_t type, const void* data) {
    // Copied out, so that no lock is held while the module runs. The few
    // callbacks a module registers for one type fit on the stack; a delivery
    // is made for every request, and allocates only for more than those.
    constexpr size_t ON_STACK = 8;
    Registration onStack[ON_STACK];
    std::vector<Registration> more;
    size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        for (const Registration& r : g_registrations) {
            if (r.type != type) continue;
            if (count < ON_STACK) {
                onStack[count] = r;
            } else {
                if (more.empty()) more.assign(onStack, onStack + ON_STACK);
                more.push_back(r);
            }
            ++count;
        }
    }
    const Registration* targets = count <= ON_STACK ? onStack : more.data();
    // The driver's buffer belongs to the service: the module must copy it.
    unsigned char message[DRIVER_MSG_BYTES];
    memcpy(message, data, DRIVER_MSG_BYTES);
    for (size_t i = 0; i < count; ++i) targets[i].callback(type, targets[i].context, message);
    return static_cast<uint32_t>(count);
}

namespace {

struct DeliveryRun {
    uint32_t type;
    const unsigned char* messages;
    uint32_t first;
    uint32_t end;
    HANDLE go;
    uint32_t calls;
};

DWORD WINAPI DeliverRun(LPVOID parameter) {
    auto* run = static_cast<DeliveryRun*>(parameter);
    WaitForSingleObject(run->go, INFINITE);
    for (uint32_t i = run->first; i < run->end; ++i)
        run->calls += StandinNet_Deliver(run->type, run->messages + size_t{i} * DRIVER_MSG_BYTES);
    return 0;
}

}  // namespace

WQNETSERVICE_API uint32_t StandinNet_DeliverFromThreads(uint32_t type, const void* messages,
                                                        uint32_t count, uint32_t threads) {
    if (!messages || count == 0) return 0;
    if (threads == 0) threads = 1;
    if (threads > count) threads = count;
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!go) return 0;
    std::vector<DeliveryRun> runs(threads);
    std::vector<HANDLE> handles;
    for (uint32_t t = 0; t < threads; ++t) {
        const uint32_t first = static_cast<uint32_t>(uint64_t{count} * t / threads);
        const uint32_t end = static_cast<uint32_t>(uint64_t{count} * (t + 1) / threads);
        runs[t] = {type, static_cast<const unsigned char*>(messages), first, end, go, 0};
        HANDLE thread = CreateThread(nullptr, 0, DeliverRun, &runs[t], 0, nullptr);
        if (thread) {
            handles.push_back(thread);
        } else {
            // No thread for this share: deliver it from here once the others run.
            runs[t].go = nullptr;
        }
    }
    SetEvent(go);
    for (DeliveryRun& run : runs)
        if (!run.go) {
            run.go = go;
            DeliverRun(&run);
        }
    for (HANDLE thread : handles) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    CloseHandle(go);
    uint32_t calls = 0;
    for (const DeliveryRun& run : runs) calls += run.calls;
    return calls;
}

WQNETSERVICE_API uint32_t StandinNet_SendCount(uint32_t code) {
    std::lock_guard<std::mutex> guard(g_mutex);
    auto it = g_tables.find(code);
    return it == g_tables.end() ? 0 : it->second.sendCount;
}

WQNETSERVICE_API int32_t StandinNet_LastTable(uint32_t code, void* buffer, uint32_t capacity) {
    std::lock_guard<std::mutex> guard(g_mutex);
    auto it = g_tables.find(code);
    if (it == g_tables.end()) return -1;
    const auto& bytes = it->second.bytes;
    if (buffer) memcpy(buffer, bytes.data(), bytes.size() < capacity ? bytes.size() : capacity);
    return static_cast<int32_t>(bytes.size());
}

WQNETSERVICE_API uint32_t StandinNet_RedirectCount(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_redirects.End();
}

WQNETSERVICE_API int32_t StandinNet_Redirect(uint32_t index, char* page, uint32_t capacity,
                                             unsigned char* block) {
    std::lock_guard<std::mutex> guard(g_mutex);
    const Redirect* kept = g_redirects.At(index);
    if (!kept) return -1;
    const Redirect& r = *kept;
    if (page) memcpy(page, r.page.data(), r.page.size() < capacity ? r.page.size() : capacity);
    if (block && !r.block.empty()) memcpy(block, r.block.data(), DRIVER_BLOCK_BYTES);
    return static_cast<int32_t>(r.page.size());
}

WQNETSERVICE_API uint32_t StandinNet_UseIpPacketCount(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_useIpPacketCount;
}

WQNETSERVICE_API uint32_t StandinNet_LastUseIpPacket(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_lastUseIpPacket;
}

WQNETSERVICE_API void StandinNet_Reset(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_tables.clear();
    g_redirects.Clear();
    g_useIpPacketCount = 0;
    g_lastUseIpPacket = 0;
}
