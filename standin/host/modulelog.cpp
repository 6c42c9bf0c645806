#include "modulelog.h"

#include <windows.h>

#include <cwchar>

#include <WqLogger/wqlogger_control.h>
#include <WqNetService/driversim_control.h>

// The logger keeps only its newest lines: a line it has forgotten reads as
// none, and the lines after it are still read.

namespace {

bool Has(const wchar_t* text, const wchar_t* part) {
    return text && wcsstr(text, part) != nullptr;
}

}  // namespace

uint32_t ModuleLog::Mark() {
    return StandinLog_Count();
}

void ModuleLog::WaitQuiet(uint32_t quietMs, uint32_t maxMs) {
    const DWORD start = GetTickCount();
    uint32_t count = StandinLog_Count();
    DWORD lastChange = start;
    while (GetTickCount() - start < maxMs) {
        Sleep(20);
        const uint32_t now = StandinLog_Count();
        if (now != count) {
            count = now;
            lastChange = GetTickCount();
        } else if (GetTickCount() - lastChange >= quietMs) {
            return;
        }
    }
}

uint32_t ModuleLog::Count(const std::wstring& text, uint32_t since) {
    uint32_t count = 0;
    StandinLogRecord record;
    for (uint32_t i = since; i < StandinLog_Count(); ++i)
        if (StandinLog_Get(i, &record) && Has(record.text, text.c_str())) ++count;
    return count;
}

bool ModuleLog::WaitFor(const std::wstring& text, uint32_t since, uint32_t maxMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (Count(text, since) > 0) return true;
        if (GetTickCount() - start >= maxMs) return false;
        Sleep(20);
    }
}

namespace {

const wchar_t kMarkerLine[] = L"unexcept msg type:";

// The sequence number of a marker line; 0 when the line is none.
uint32_t MarkerSequence(const wchar_t* text) {
    const wchar_t* at = wcsstr(text, kMarkerLine);
    if (!at) return 0;
    const unsigned long type = wcstoul(at + wcslen(kMarkerLine), nullptr, 10);
    if (type <= STANDIN_DRIVER_MARKER_BASE) return 0;
    return static_cast<uint32_t>(type - STANDIN_DRIVER_MARKER_BASE);
}

const wchar_t* After(const wchar_t* text, const wchar_t* part) {
    const wchar_t* at = wcsstr(text, part);
    return at ? at + wcslen(part) : nullptr;
}

std::wstring UpToLineEnd(const wchar_t* text) {
    std::wstring out = text;
    while (!out.empty() && (out.back() == L'\n' || out.back() == L'\r')) out.pop_back();
    return out;
}

}  // namespace

bool ModuleLog::MarkerSeen(uint32_t sequence, uint32_t since) {
    StandinLogRecord record;
    // The driver sends markers in sequence order and the module handles them
    // in that order, so the newest marker tells: the search goes back no
    // further than it.
    for (uint32_t i = StandinLog_Count(); i > since;) {
        --i;
        if (!StandinLog_Get(i, &record) || !record.text) continue;
        if (const uint32_t seen = MarkerSequence(record.text)) return seen >= sequence;
    }
    return false;
}

std::map<uint32_t, MessageTrail> ModuleLog::Read(uint32_t since, uint32_t firstAudit) {
    std::map<uint32_t, MessageTrail> trails;
    StandinLogRecord record;
    // The worker is the thread that logs the markers.
    uint32_t worker = 0;
    for (uint32_t i = since; i < StandinLog_Count(); ++i)
        if (StandinLog_Get(i, &record) && record.text && MarkerSequence(record.text)) {
            worker = record.threadId;
            break;
        }
    if (!worker) return trails;
    uint32_t audits = firstAudit;
    MessageTrail trail;
    for (uint32_t i = since; i < StandinLog_Count(); ++i) {
        if (!StandinLog_Get(i, &record) || record.threadId != worker || !record.text) continue;
        const wchar_t* text = record.text;
        if (const uint32_t sequence = MarkerSequence(text)) {
            trails[sequence] = trail;
            trail = MessageTrail();
            continue;
        }
        if (const wchar_t* host = After(text, L"要查询的URL信息：")) {
            ModuleHandling handling;
            const wchar_t* end = wcsstr(host, L", crc32:");
            handling.host = end ? std::wstring(host, end) : UpToLineEnd(host);
            if (end) handling.crc = static_cast<uint32_t>(wcstoul(end + 8, nullptr, 16));
            if (const wchar_t* len = After(text, L", len:"))
                handling.len = static_cast<uint32_t>(wcstoul(len, nullptr, 10));
            const wchar_t* action = After(text, L", action:");
            handling.isQuery = action == nullptr;
            if (action) handling.action = static_cast<uint32_t>(wcstoul(action, nullptr, 16));
            if (handling.isQuery) {
                trail.hasQuery = true;
                trail.query = handling;
            } else {
                trail.hasRequest = true;
                trail.request = handling;
            }
            continue;
        }
        if (Has(text, L"url is null.")) {
            trail.hasRequest = true;
            trail.request = ModuleHandling();
            trail.request.foundUrl = false;
            continue;
        }
        // Lines after the look-up line belong to the request, before it to the query.
        ModuleHandling& h = trail.hasRequest ? trail.request : trail.query;
        if (Has(text, L"in sfdef url cache")) h.sfdef = true;
        else if (Has(text, L"find it in cache lib")) h.cacheHit = true;
        else if (Has(text, L"次load文件时找到")) h.libraryHit = true;
        else if (const wchar_t* id = After(text, L"在文件中, id:"))
            h.libraryId = static_cast<uint32_t>(wcstoul(id, nullptr, 10));
        else if (Has(text, L"没有找到，加到不在库队列中")) h.notInLibrary = true;
        else if (Has(text, L"新增url:")) h.added = true;
        else if (const wchar_t* url = After(text, L"send redirect url:")) {
            h.pageSent = true;
            h.pageUrl = UpToLineEnd(url);
        } else if (Has(text, L"url is merged, so don't send it.")) h.merged = true;
        else if (const wchar_t* audited = After(text, L"send audit msg, url:")) {
            h.auditSent = true;
            h.auditUrl = UpToLineEnd(audited);
            h.auditIndex = audits++;
        } else if (const wchar_t* prompt = After(text, L"Send Prompt msg:")) {
            h.promptShown = true;
            h.promptText = UpToLineEnd(prompt);
        } else if (record.level >= 2 && !Has(text, L"处理用时")) {
            trail.otherErrors.push_back(UpToLineEnd(text));
        }
    }
    return trails;
}
