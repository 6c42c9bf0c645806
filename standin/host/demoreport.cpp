#include "demoreport.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>

#include <WqCommunity/wqcommunity_control.h>

#include "host/hostlibs.h"
#include "shared/text.h"

using standin::ToUtf8;

namespace {

const wchar_t kOther[] = L"其他";

std::wstring TakeAttribute(uint32_t doc, uint32_t node, const wchar_t* name) {
    wchar_t* text = nullptr;
    std::wstring value;
    if (GetNodeAttribute(doc, node, name, &text) && text) value = text;
    if (text) FreePathString(&text);
    return value;
}

// The text between `open` and the next ']' of `text`.
bool Between(const std::wstring& text, const std::wstring& open, std::wstring* out) {
    const size_t start = text.find(open);
    if (start == std::wstring::npos) return false;
    const size_t end = text.find(L']', start + open.size());
    if (end == std::wstring::npos) return false;
    *out = text.substr(start + open.size(), end - start - open.size());
    return true;
}

std::wstring XmlUnescape(const std::wstring& text) {
    static const std::pair<const wchar_t*, wchar_t> kEntities[] = {
        {L"&amp;", L'&'}, {L"&lt;", L'<'}, {L"&gt;", L'>'}, {L"&quot;", L'"'}, {L"&apos;", L'\''}};
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        bool replaced = false;
        if (text[i] == L'&')
            for (const auto& entity : kEntities) {
                const size_t n = wcslen(entity.first);
                if (text.compare(i, n, entity.first) == 0) {
                    out += entity.second;
                    i += n - 1;
                    replaced = true;
                    break;
                }
            }
        if (!replaced) out += text[i];
    }
    return out;
}

const char* DecidedBy(uint8_t by) {
    switch (by) {
    case STANDIN_DRIVER_BY_POLICY_OFF: return "policy off";
    case STANDIN_DRIVER_BY_SFDEF: return "sfdef";
    case STANDIN_DRIVER_BY_URLTYPE: return "url-type";
    case STANDIN_DRIVER_BY_ALL_OTHER: return "all-other";
    case STANDIN_DRIVER_BY_DEFAULT: return "default";
    default: return "-";
    }
}

std::string ModuleDoings(const ReportedRequest& r) {
    if (!r.seenByModule) return "not in the module's log";
    const ModuleHandling& m = r.module;
    if (!m.foundUrl) return "no URL found";
    std::string out;
    auto add = [&](const char* what) {
        if (!out.empty()) out += ", ";
        out += what;
    };
    if (r.driver.queried) {
        const ModuleHandling& q = r.query;
        add(!r.queryAnswered  ? "asked first"
            : q.sfdef         ? "asked first: custom category"
            : q.libraryHit    ? "asked first: library hit"
            : q.notInLibrary  ? "asked first: not in library"
            : q.cacheHit      ? "asked first: cache hit"
                              : "asked first");
    }
    if (m.sfdef) add("custom category");
    if (m.cacheHit) add("cache hit");
    if (m.libraryHit) add("library hit");
    if (m.notInLibrary) add("not in library");
    if (m.pageSent) add("page served");
    if (m.auditSent) add("audit message sent");
    if (m.promptShown) add("prompt shown");
    if (m.merged) add("merged");
    return out.empty() ? "looked up" : out;
}

}  // namespace

std::string DescribeAction(uint8_t action) {
    static const std::pair<uint8_t, const char*> kFlags[] = {
        {0x01, "pass"}, {0x02, "drop"}, {0x04, "redirect"}, {0x10, "log"}, {0x20, "prompt"}};
    char head[8];
    snprintf(head, sizeof head, "0x%02X", action);
    std::string words;
    for (const auto& flag : kFlags)
        if (action & flag.first) words += (words.empty() ? "" : "+") + std::string(flag.second);
    return std::string(head) + (words.empty() ? "" : " " + words);
}

long CountFileLines(const std::wstring& path) {
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (!file) return -1;
    long lines = 0;
    int c;
    while ((c = fgetc(file)) != EOF)
        if (c == '\n') ++lines;
    fclose(file);
    return lines;
}

void CategoryNames::Load(const HostSettings& settings) {
    dictionary_.clear();
    custom_.clear();
    named_.clear();
    const std::wstring dictionaryFile = settings.installDir + L"config\\urlclass.xml";
    if (uint32_t doc = LoadXmlFile(dictionaryFile.c_str(), 0, "wqhost", __LINE__)) {
        const uint32_t list = WalkNodes(doc, L"/root/types/type", 0);
        const int32_t count = list ? GetNodeCount(doc, list) : 0;
        for (int32_t i = 0; i < count; ++i) {
            const uint32_t node = WalkToNode(doc, list, static_cast<uint32_t>(i));
            uint32_t id = 0;
            if (!node || !GetNodeAttributeDWORD(doc, node, L"id", &id)) continue;
            dictionary_.emplace(static_cast<uint8_t>(id), TakeAttribute(doc, node, L"name"));
        }
        CloseXmlDoc(doc, "wqhost", __LINE__);
    }
    for (const HostCategory& category : settings.categories)
        custom_[static_cast<uint8_t>(category.value - 630852)] = category.name;
    if (!settings.policyOn) return;  // with the policy off every name is "其他"
    if (uint32_t doc = LoadXmlFile(settings.policyFile.c_str(), 0, "wqhost", __LINE__)) {
        uint32_t policy = GotoNode(doc, L"/policy", 0);
        if (!policy) policy = GotoNode(doc, L"/*/policy", 0);
        const uint32_t list = policy ? WalkNodes(doc, L"websiterule", policy) : 0;
        const int32_t count = list ? GetNodeCount(doc, list) : 0;
        for (int32_t i = 0; i < count; ++i) {
            const uint32_t node = WalkToNode(doc, list, static_cast<uint32_t>(i));
            uint32_t enabled = 0;
            if (!node || !GetNodeAttributeBOOL(doc, node, L"enable", &enabled) || !enabled) continue;
            const std::wstring types = TakeAttribute(doc, node, L"websitetype");
            size_t pos = 0;
            while (pos < types.size()) {
                const uint32_t value = static_cast<uint32_t>(wcstoul(types.c_str() + pos, nullptr, 10));
                if (value == 631001) break;  // "any" ends the list
                named_.insert(static_cast<uint8_t>(value > 631001 ? value - 630852 : value));
                const size_t comma = types.find(L',', pos);
                if (comma == std::wstring::npos) break;
                pos = comma + 1;
            }
        }
        CloseXmlDoc(doc, "wqhost", __LINE__);
    }
}

std::wstring CategoryNames::NameFor(uint8_t id) const {
    if (!named_.count(id)) return kOther;
    auto it = dictionary_.find(id);
    if (it != dictionary_.end()) return it->second;
    auto custom = custom_.find(id);
    return custom != custom_.end() ? custom->second : kOther;
}

std::wstring DemoReport::CategoryOf(const ReportedRequest& r) const {
    std::wstring name;
    // What the module itself said, where it said it.
    if (r.module.promptShown && Between(r.module.promptText, L"站点类别[", &name)) return name;
    if (r.module.auditSent) {
        const wchar_t* xml = StandinComm_Sent(r.module.auditIndex);
        if (xml) {
            const std::wstring text = xml;
            const size_t start = text.find(L" type=\"");
            if (start != std::wstring::npos) {
                const size_t end = text.find(L'"', start + 7);
                if (end != std::wstring::npos) return XmlUnescape(text.substr(start + 7, end - start - 7));
            }
        }
    }
    if (r.driver.decidedBy == STANDIN_DRIVER_BY_SFDEF || r.driver.decidedBy == STANDIN_DRIVER_BY_URLTYPE)
        return names_.NameFor(r.driver.categoryId);
    return kOther;
}

void DemoReport::Collect(const std::vector<StandinDriverRequest>& requests,
                         const std::vector<ModuleHandling>& handlings) {
    const_cast<CategoryNames&>(names_).Load(settings_);
    batch_.clear();
    size_t next = 0;
    for (const StandinDriverRequest& driver : requests) {
        ReportedRequest r;
        r.driver = driver;
        if (driver.messageType != 0) {
            // Queries come before the request that caused them.
            while (next < handlings.size() && handlings[next].isQuery) {
                if (ToUtf8(handlings[next].host) == driver.host) {
                    r.query = handlings[next];
                    r.queryAnswered = true;
                }
                ++next;
            }
            if (next < handlings.size()) {
                const ModuleHandling& h = handlings[next];
                if (!h.foundUrl || ToUtf8(h.host) == driver.host) {
                    r.module = h;
                    r.seenByModule = true;
                    ++next;
                }
            }
        }
        // A request the module found no URL in has no category of the module's.
        r.category = r.seenByModule && !r.module.foundUrl ? L"-" : CategoryOf(r);
        if (r.module.pageSent) ++totalPages_;
        if (r.module.auditSent) ++totalAudits_;
        if (r.module.promptShown) ++totalPrompts_;
        batch_.push_back(r);
    }
}

void DemoReport::Print(const char* title, size_t maxLines) const {
    printf("\n== %s: %u request(s) ==\n", title, static_cast<unsigned>(batch_.size()));
    size_t shown = 0;
    for (const ReportedRequest& r : batch_) {
        if (shown++ >= maxLines) {
            printf("  ... %u more request(s) not listed\n",
                   static_cast<unsigned>(batch_.size() - maxLines));
            break;
        }
        char outcome[64] = "";
        if (r.driver.httpStatus) snprintf(outcome, sizeof outcome, " -> HTTP %u", r.driver.httpStatus);
        printf("%5u  %s %s%s\n       category %s | driver %s by %s%s | module: %s\n",
               r.driver.sequence, r.driver.method, r.driver.host, r.driver.path,
               ToUtf8(r.category).c_str(), DescribeAction(r.driver.action).c_str(),
               DecidedBy(r.driver.decidedBy), outcome, ModuleDoings(r).c_str());
    }

    struct Totals {
        uint32_t requests = 0, pass = 0, drop = 0, redirect = 0, log = 0, prompt = 0;
        uint32_t pages = 0, audits = 0, prompts = 0, merged = 0, notInLibrary = 0;
    };
    std::map<std::wstring, Totals> byCategory;
    Totals all;
    for (const ReportedRequest& r : batch_) {
        for (Totals* t : {&byCategory[r.category], &all}) {
            ++t->requests;
            t->pass += (r.driver.action & 0x01) != 0;
            t->drop += (r.driver.action & 0x02) != 0;
            t->redirect += (r.driver.action & 0x04) != 0;
            t->log += (r.driver.action & 0x10) != 0;
            t->prompt += (r.driver.action & 0x20) != 0;
            t->pages += r.module.pageSent;
            t->audits += r.module.auditSent;
            t->prompts += r.module.promptShown;
            t->merged += r.module.merged;
            t->notInLibrary += r.module.notInLibrary;
        }
    }
    printf("\n  per category and action     requests  pass  drop redir   log prompt | pages audits prompts merged")
        ;
    printf("\n");
    auto row = [](const std::string& label, const Totals& t) {
        // Chinese names take two columns each on a terminal: pad by display width.
        int width = 0;
        for (unsigned char c : label) width += (c & 0xC0) != 0x80 ? (c >= 0xE0 ? 2 : 1) : 0;
        printf("  %s%*s %8u %5u %5u %5u %5u %6u | %5u %6u %7u %6u\n", label.c_str(),
               width < 26 ? 26 - width : 0, "", t.requests, t.pass, t.drop, t.redirect, t.log,
               t.prompt, t.pages, t.audits, t.prompts, t.merged);
    };
    for (const auto& entry : byCategory) row(ToUtf8(entry.first), entry.second);
    row("all", all);
}
