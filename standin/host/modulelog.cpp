#include "modulelog.h"

#include <windows.h>

#include <cwchar>

#include <WqLogger/wqlogger_control.h>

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
    for (uint32_t i = since; StandinLog_Get(i, &record); ++i)
        if (Has(record.text, text.c_str())) ++count;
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

std::vector<ModuleHandling> ModuleLog::Read(uint32_t since, uint32_t firstAudit) {
    std::vector<ModuleHandling> handlings;
    StandinLogRecord record;
    // The worker is the thread that writes the look-up lines.
    uint32_t worker = 0;
    for (uint32_t i = since; StandinLog_Get(i, &record); ++i)
        if (Has(record.text, L"要查询的URL信息：") || Has(record.text, L"url is null.")) {
            worker = record.threadId;
            break;
        }
    if (!worker) return handlings;
    uint32_t audits = firstAudit;
    for (uint32_t i = since; StandinLog_Get(i, &record); ++i) {
        if (record.threadId != worker || !record.text) continue;
        const wchar_t* text = record.text;
        if (Has(text, L"要查询的URL信息：")) {
            ModuleHandling handling;
            const wchar_t* host = wcsstr(text, L"：") + 1;
            const wchar_t* end = wcsstr(host, L", crc32:");
            handling.host = end ? std::wstring(host, end) : std::wstring(host);
            const wchar_t* action = wcsstr(text, L", action:");
            handling.isQuery = action == nullptr;
            if (action) handling.action = static_cast<uint32_t>(wcstoul(action + 9, nullptr, 16));
            handlings.push_back(handling);
            continue;
        }
        if (Has(text, L"url is null.")) {
            ModuleHandling handling;
            handling.foundUrl = false;
            handlings.push_back(handling);
            continue;
        }
        if (handlings.empty()) continue;
        ModuleHandling& h = handlings.back();
        if (Has(text, L"in sfdef url cache")) h.sfdef = true;
        else if (Has(text, L"find it in cache lib")) h.cacheHit = true;
        else if (Has(text, L"次load文件时找到")) h.libraryHit = true;
        else if (Has(text, L"没有找到，加到不在库队列中")) h.notInLibrary = true;
        else if (Has(text, L"新增url:")) h.added = true;
        else if (Has(text, L"send redirect url:")) h.pageSent = true;
        else if (Has(text, L"url is merged, so don't send it.")) h.merged = true;
        else if (Has(text, L"send audit msg, url:")) {
            h.auditSent = true;
            h.auditIndex = audits++;
        } else if (Has(text, L"Send Prompt msg:")) {
            h.promptShown = true;
            h.promptText = text + wcslen(L"Send Prompt msg:");
        }
    }
    return handlings;
}
