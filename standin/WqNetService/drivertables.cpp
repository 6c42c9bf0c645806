#define WQNETSERVICE_BUILD
#include "drivertables.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "wqnetservice_control.h"

namespace {

constexpr uint32_t kCodes[] = {DRIVER_CODE_RULE_FLAGS, DRIVER_CODE_URLTYPE_CACHE,
                               DRIVER_CODE_SFDEF_URLS, DRIVER_CODE_NOINURLTYPE_CACHE};

bool KeyLess(const DriverUrlRecord& a, const DriverUrlRecord& b) {
    return a.crc != b.crc ? a.crc < b.crc : a.len < b.len;
}

}  // namespace

uint32_t DriverCrc32(const void* bytes, size_t count) {
    struct Table {
        uint32_t entries[256];
        Table() {
            for (uint32_t i = 0; i < 256; ++i) {
                uint32_t c = i;
                for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                entries[i] = c;
            }
        }
    };
    static const Table table;  // built once, thread-safely, at the first call
    const auto* p = static_cast<const unsigned char*>(bytes);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i) crc = table.entries[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void DriverTables::ReadTable(uint32_t code, Table& table) {
    // The table may grow between asking its size and copying it: retry.
    for (int attempt = 0; attempt < 4; ++attempt) {
        int32_t size = StandinNet_LastTable(code, nullptr, 0);
        if (size < 0) {
            table.received = false;
            table.bytes.clear();
            break;
        }
        std::vector<unsigned char> bytes(static_cast<size_t>(size));
        int32_t copied = StandinNet_LastTable(code, bytes.data(), static_cast<uint32_t>(size));
        if (copied == size) {
            table.received = true;
            table.bytes.swap(bytes);
            break;
        }
    }
    table.records.clear();
    if (code != DRIVER_CODE_RULE_FLAGS) {
        const size_t count = table.bytes.size() / sizeof(DriverUrlRecord);
        table.records.resize(count);
        if (count) memcpy(table.records.data(), table.bytes.data(), count * sizeof(DriverUrlRecord));
        // The module sends its tables sorted; a driver does not take that on trust.
        std::stable_sort(table.records.begin(), table.records.end(), KeyLess);
    }
}

void DriverTables::Refresh() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (uint32_t code : kCodes) {
        Table& table = tables_[code];
        const uint32_t sends = StandinNet_SendCount(code);
        if (sends == table.seenSends && (sends != 0 || !table.received)) continue;
        table.seenSends = sends;
        ReadTable(code, table);
    }
}

void DriverTables::Forget() {
    std::lock_guard<std::mutex> guard(mutex_);
    tables_.clear();
}

bool DriverTables::Lookup(const Table& table, uint32_t crc, uint8_t len,
                          DriverUrlRecord* record) {
    DriverUrlRecord key{};
    key.crc = crc;
    key.len = len;
    auto it = std::lower_bound(table.records.begin(), table.records.end(), key, KeyLess);
    if (it == table.records.end() || it->crc != crc || it->len != len) return false;
    if (record) *record = *it;
    return true;
}

DriverTables::Hit DriverTables::Find(uint32_t crc, uint8_t len, DriverUrlRecord* record) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (Lookup(tables_[DRIVER_CODE_SFDEF_URLS], crc, len, record)) return Hit::Sfdef;
    if (Lookup(tables_[DRIVER_CODE_URLTYPE_CACHE], crc, len, record)) return Hit::UrlType;
    if (Lookup(tables_[DRIVER_CODE_NOINURLTYPE_CACHE], crc, len, record)) return Hit::NoInLibrary;
    return Hit::None;
}

bool DriverTables::FindUrlType(uint32_t crc, uint8_t len, DriverUrlRecord* record) {
    std::lock_guard<std::mutex> guard(mutex_);
    return Lookup(tables_[DRIVER_CODE_URLTYPE_CACHE], crc, len, record);
}

bool DriverTables::HaveRuleFlags() {
    std::lock_guard<std::mutex> guard(mutex_);
    const Table& table = tables_[DRIVER_CODE_RULE_FLAGS];
    return table.received && table.bytes.size() >= sizeof(DriverRuleFlags);
}

DriverRuleFlags DriverTables::RuleFlags() {
    std::lock_guard<std::mutex> guard(mutex_);
    DriverRuleFlags flags{};
    const Table& table = tables_[DRIVER_CODE_RULE_FLAGS];
    if (table.received && table.bytes.size() >= sizeof flags)
        memcpy(&flags, table.bytes.data(), sizeof flags);
    return flags;
}

uint32_t DriverTables::RuleFlagsGeneration() {
    std::lock_guard<std::mutex> guard(mutex_);
    return tables_[DRIVER_CODE_RULE_FLAGS].seenSends;
}

int32_t DriverTables::RecordCount(uint32_t code) {
    std::lock_guard<std::mutex> guard(mutex_);
    const Table& table = tables_[code];
    if (!table.received) return -1;
    if (code == DRIVER_CODE_RULE_FLAGS) return static_cast<int32_t>(table.bytes.size());
    return static_cast<int32_t>(table.records.size());
}

uint32_t DriverTables::SendCount(uint32_t code) {
    std::lock_guard<std::mutex> guard(mutex_);
    return tables_[code].seenSends;
}

void DriverDecider::KeyOf(const std::string& host, uint32_t* crc, uint8_t* len) {
    *crc = DriverCrc32(host.data(), host.size());
    *len = static_cast<uint8_t>(host.size());  // the key keeps the low 8 bits
}

bool DriverDecider::FromTables(const std::string& host, DriverDecision* decision) {
    uint32_t crc;
    uint8_t len;
    KeyOf(host, &crc, &len);
    DriverUrlRecord record{};
    DriverTables::Hit hit = tables_.Find(crc, len, &record);
    // The host itself, then its two nearest parent domains in the URL-type table.
    // A host the module queued as not in the library is answered as such: it
    // asks no parent domain either.
    std::string form = host;
    for (int shortened = 0; shortened < 2 && hit == DriverTables::Hit::None; ++shortened) {
        const size_t firstDot = form.find('.');
        if (firstDot == std::string::npos || firstDot == form.rfind('.')) break;
        form = form.substr(firstDot + 1);
        KeyOf(form, &crc, &len);
        // The sfdef table lists hosts exactly; only the URL-type table has parents.
        if (tables_.FindUrlType(crc, len, &record)) hit = DriverTables::Hit::UrlType;
    }
    if (hit == DriverTables::Hit::Sfdef) decision->decidedBy = STANDIN_DRIVER_BY_SFDEF;
    else if (hit == DriverTables::Hit::UrlType) decision->decidedBy = STANDIN_DRIVER_BY_URLTYPE;
    else return false;
    decision->action = record.action;
    decision->categoryId = record.id;
    return true;
}

bool DriverDecider::MarkAsked(uint32_t crc, uint8_t len) {
    std::lock_guard<std::mutex> guard(mutex_);
    const uint32_t generation = tables_.RuleFlagsGeneration();
    if (generation != askedGeneration_) {
        // A rule rebuild (new policy, library update) may have changed what
        // the module knows: ask again.
        asked_.clear();
        askedGeneration_ = generation;
    }
    return asked_.insert({crc, len}).second;
}

void DriverDecider::ForgetAsked() {
    std::lock_guard<std::mutex> guard(mutex_);
    asked_.clear();
}

bool DriverDecider::WaitForKey(uint32_t crc, uint8_t len, uint32_t waitMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        tables_.Refresh();
        if (tables_.Find(crc, len, nullptr) != DriverTables::Hit::None) return true;
        if (GetTickCount() - start >= waitMs) return false;
        Sleep(3);
    }
}
