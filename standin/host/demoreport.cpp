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

// The policy element of the host's policy document; 0 when it has none.
uint32_t PolicyElement(uint32_t doc) {
    const uint32_t policy = GotoNode(doc, L"/policy", 0);
    return policy ? policy : GotoNode(doc, L"/*/policy", 0);
}

const char* DecidedBy(uint8_t by) {
    switch (by) {
    case STANDIN_DRIVER_BY_POLICY_OFF: return "policy off";
    case STANDIN_DRIVER_BY_SFDEF: return "custom-category table";
    case STANDIN_DRIVER_BY_URLTYPE: return "URL-type table";
    case STANDIN_DRIVER_BY_ALL_OTHER: return "all-other rule";
    case STANDIN_DRIVER_BY_DEFAULT: return "no table, passed";
    default: return "-";
    }
}

std::string Joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) out += (out.empty() ? "" : ", ") + part;
    return out;
}

std::string QueryDoings(const ReportedRequest& r) {
    if (!r.driver.numbers.queried) return std::string();
    if (!r.trail.hasQuery) return "asked about the host first: the query is not in the log";
    const ModuleHandling& q = r.trail.query;
    std::string what = q.sfdef         ? "a custom category"
                       : q.cacheHit    ? "in a cache"
                       : q.libraryHit  ? "in the library"
                       : q.notInLibrary ? "not in the library"
                                        : "looked up";
    std::string out = "asked about " + ToUtf8(q.host) + " first: " + what;
    // The query message holds at most 99 bytes of the host, its key the whole.
    if (q.host.size() + 1 < r.driver.hostKey.size() && q.host.size() >= 99)
        out += " (the query's 100-byte text field holds the first 99 bytes; its key is the whole host's)";
    return out;
}

std::string ModuleDoings(const ReportedRequest& r) {
    if (r.driver.numbers.messageType == 0)
        return "never reported to it: " +
               (r.driver.note.empty() ? std::string("the proxy did not take the request")
                                      : r.driver.note);
    if (!r.seenByModule) return "not in the module's log: the run ended before it handled the request";
    if (!r.trail.hasRequest) {
        std::string out = "handled the request without a look-up";
        for (const std::wstring& line : r.trail.otherErrors) out += " (\"" + ToUtf8(line) + "\")";
        return out;
    }
    const ModuleHandling& m = r.trail.request;
    std::vector<std::string> parts;
    const std::string query = QueryDoings(r);
    if (!query.empty()) parts.push_back(query);
    if (!m.foundUrl) {
        const std::string why = NoUrlReason(r.driver);
        parts.push_back("found no URL" + (why.empty() ? std::string() : ": " + why));
        return Joined(parts);
    }
    if (ToUtf8(m.host) != r.driver.host) {
        std::string why = "looked up \"" + ToUtf8(m.host) + "\"";
        if (r.driver.target.compare(0, 7, "http://") == 0 ||
            r.driver.target.compare(0, 7, "HTTP://") == 0)
            why += " (the request line names a whole URL, which the module keeps after the Host "
                   "header's value)";
        parts.push_back(why);
    }
    if (m.sfdef) parts.push_back("custom category");
    if (m.cacheHit) parts.push_back("cache hit");
    if (m.libraryHit) parts.push_back("library hit");
    if (m.notInLibrary) parts.push_back("not in library");
    if (m.pageSent) parts.push_back("page served");
    if (m.auditSent) parts.push_back("audit message sent");
    if (m.promptShown) parts.push_back("prompt shown");
    if (m.merged)
        parts.push_back("merged" + (r.mergedWith.empty() ? std::string(" (reported before this run's pass)")
                                                         : " into " + r.mergedWith + "'s report"));
    if (parts.empty()) parts.push_back("looked up");
    return Joined(parts);
}

// The next non-empty line of `text` from `*pos` holding `part`; `*pos` moves
// past it. False at the end.
bool NextLineWith(const std::string& text, const std::string& part, size_t* pos, std::string* line) {
    while (*pos < text.size()) {
        const size_t found = text.find(part, *pos);
        if (found == std::string::npos) break;
        const size_t before = found == 0 ? std::string::npos : text.rfind('\n', found - 1);
        const size_t lineStart = before == std::string::npos ? 0 : before + 1;
        size_t lineEnd = text.find('\n', found);
        if (lineEnd == std::string::npos) lineEnd = text.size();
        *line = text.substr(lineStart, lineEnd - lineStart);
        *pos = lineEnd + 1;
        if (!line->empty() && line->back() == '\r') line->pop_back();
        if (!line->empty()) return true;
    }
    line->clear();
    return false;
}

std::string XmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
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
        const uint32_t policy = PolicyElement(doc);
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

void MergeSettings::Load(const HostSettings& settings) {
    *this = MergeSettings();
    if (!settings.policyOn) return;
    if (uint32_t doc = LoadXmlFile(settings.policyFile.c_str(), 0, "wqhost", __LINE__)) {
        if (const uint32_t policy = PolicyElement(doc)) {
            type = TakeAttribute(doc, policy, L"logmergetype");
            // The module's own test: a case-sensitive substring.
            byHost = type.find(L"byhomesite") != std::wstring::npos;
            GetNodeAttributeDWORD(doc, policy, L"logmergetime", &seconds);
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

std::wstring CategoryNames::DictionaryName(uint8_t id) const {
    auto it = dictionary_.find(id);
    return it != dictionary_.end() ? it->second : std::wstring();
}

DriverView DriverView::From(const StandinDriverRequest& request) {
    DriverView view;
    view.numbers = request;
    auto text = [](const char* p) { return p ? std::string(p) : std::string(); };
    view.method = text(request.method);
    view.host = text(request.host);
    view.hostKey = text(request.hostKey);
    view.path = text(request.path);
    view.target = text(request.target);
    view.version = text(request.version);
    view.hostHeader = text(request.hostHeader);
    view.note = text(request.note);
    view.numbers.method = view.numbers.host = view.numbers.hostKey = view.numbers.path = nullptr;
    view.numbers.target = view.numbers.version = view.numbers.hostHeader = view.numbers.note = nullptr;
    return view;
}

std::string NoUrlReason(const DriverView& request) {
    if (request.version != "HTTP/1.1")
        return "the request line is " + (request.version.empty() ? std::string("not HTTP") : request.version) +
               "; the module reads only HTTP/1.1 requests";
    if (request.hostHeader.empty())
        return "the request has no Host header; the module reads the host only from \"Host: \"";
    if (request.hostHeader != "Host: ")
        return "the Host header is written \"" + request.hostHeader +
               "\"; the module reads only \"Host: \" (capital H, one space)";
    return std::string();
}

std::string ShortHost(const std::string& host, size_t maxChars) {
    if (host.size() <= maxChars || maxChars < 2) return host;
    return "\xE2\x80\xA6" + host.substr(host.size() - (maxChars - 1));
}

void DemoReport::Categorise(ReportedRequest* r) const {
    const ModuleHandling& m = r->trail.request;
    if (r->driver.numbers.messageType == 0 || !r->seenByModule || !r->trail.hasRequest) {
        r->category = L"-";
        r->categoryWhy = "the module did not look it up";
        return;
    }
    if (!m.foundUrl) {
        r->category = L"-";
        r->categoryWhy = r->trail.hasQuery
                             ? "no URL in the request, so no category for it; only the driver's "
                               "query about " + ToUtf8(r->trail.query.host) + " was looked up"
                             : "no URL, no look-up";
        return;
    }
    std::wstring name;
    // What the module itself said, where it said it.
    if (m.promptShown && Between(m.promptText, L"站点类别[", &name)) {
        r->category = name;
    } else if (m.auditSent) {
        const wchar_t* xml = StandinComm_Sent(m.auditIndex);
        const std::wstring text = xml ? xml : L"";
        const size_t start = text.find(L" type=\"");
        const size_t end = start == std::wstring::npos ? start : text.find(L'"', start + 7);
        if (end != std::wstring::npos) r->category = XmlUnescape(text.substr(start + 7, end - start - 7));
    }
    if (m.sfdef) {
        if (r->category.empty()) r->category = names_.NameFor(r->driver.numbers.categoryId);
        r->categoryWhy = "a custom category of the host's settings lists the host";
        return;
    }
    if (m.libraryHit || m.cacheHit) {
        const uint8_t id = static_cast<uint8_t>(m.libraryHit ? m.libraryId : r->driver.numbers.categoryId);
        if (r->category.empty()) r->category = names_.NameFor(id);
        const std::wstring dictionary = names_.DictionaryName(id);
        const std::string idText = "library category " + std::to_string(id) +
                                   (dictionary.empty() ? std::string() : " " + ToUtf8(dictionary));
        if (id == 0)
            r->categoryWhy = m.cacheHit ? "in the module's not-in-library cache: the library does "
                                          "not know the host"
                                        : "from the library";
        else if (names_.Named(id))
            r->categoryWhy = idText + ", named by a rule";
        else
            r->categoryWhy = idText + "; no rule names it, so the module calls it " + ToUtf8(kOther);
        return;
    }
    if (r->category.empty()) r->category = kOther;
    r->categoryWhy = m.notInLibrary ? "not in the library (nor its parent domains)"
                                    : "no category found";
}

std::wstring DemoReport::MergeKey(const ReportedRequest& r) const {
    const ModuleHandling& m = r.trail.request;
    if (merge_.byHost) return m.host;
    if (m.auditSent) return m.auditUrl;  // the key as the module logged it
    std::wstring url;
    if (m.promptShown && Between(m.promptText, L"网页地址[", &url)) return url;
    // The module's full URL: the Host header's value, then the request line's target.
    return standin::FromUtf8(r.driver.host + r.driver.target);
}

void DemoReport::Collect(const std::vector<StandinDriverRequest>& requests,
                         const std::map<uint32_t, MessageTrail>& trails) {
    names_.Load(settings_);
    merge_.Load(settings_);
    batch_.clear();
    for (const StandinDriverRequest& driver : requests) {
        ReportedRequest r;
        r.driver = DriverView::From(driver);
        if (driver.messageType != 0) {
            auto it = trails.find(driver.sequence);
            if (it != trails.end()) {
                r.seenByModule = true;
                r.trail = it->second;
            }
        }
        Categorise(&r);
        const ModuleHandling& m = r.trail.request;
        if (m.pageSent) ++totalPages_;
        if (m.merged) {
            auto earlier = lastReported_.find(MergeKey(r));
            if (earlier != lastReported_.end()) r.mergedWith = "#" + std::to_string(earlier->second);
        }
        if (m.auditSent) ++totalAudits_;
        if (m.promptShown) ++totalPrompts_;
        if (m.auditSent || m.promptShown) lastReported_[MergeKey(r)] = driver.sequence;
        batch_.push_back(r);
        all_.push_back(r);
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
        const DriverView& d = r.driver;
        std::string head = d.method + " " + d.host + d.path;
        if (d.hostKey != d.host) head += "   (driver's key: " + d.hostKey + ")";
        char sequence[16] = "    -";
        if (d.numbers.sequence) snprintf(sequence, sizeof sequence, "%5u", d.numbers.sequence);
        char status[32] = "";
        if (d.numbers.httpStatus) snprintf(status, sizeof status, " -> HTTP %u", d.numbers.httpStatus);
        printf("%s  %s\n       category %s (%s)\n       driver %s by the %s%s\n       module: %s\n",
               sequence, head.c_str(), ToUtf8(r.category).c_str(), r.categoryWhy.c_str(),
               DescribeAction(d.numbers.action).c_str(), DecidedBy(d.numbers.decidedBy), status,
               ModuleDoings(r).c_str());
    }

    struct Totals {
        uint32_t requests = 0, pass = 0, drop = 0, redirect = 0, log = 0, prompt = 0;
        uint32_t pages = 0, audits = 0, prompts = 0, merged = 0;
    };
    std::map<std::wstring, Totals> byCategory;
    Totals all;
    for (const ReportedRequest& r : batch_) {
        const uint8_t action = r.driver.numbers.action;
        const ModuleHandling& m = r.trail.request;
        for (Totals* t : {&byCategory[r.category], &all}) {
            ++t->requests;
            t->pass += (action & 0x01) != 0;
            t->drop += (action & 0x02) != 0;
            t->redirect += (action & 0x04) != 0;
            t->log += (action & 0x10) != 0;
            t->prompt += (action & 0x20) != 0;
            t->pages += m.pageSent;
            t->audits += m.auditSent;
            t->prompts += m.promptShown;
            t->merged += m.merged;
        }
    }
    printf("\n  per category and action     requests  pass  drop redir   log prompt | pages audits prompts merged\n");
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

void DemoReport::PrintLegend() const {
    fputs("\n== legend ==\n"
          "  driver flags    0x01 pass, 0x02 drop, 0x04 redirect (the module's page answers the request),\n"
          "                  0x10 log (an audit message), 0x20 prompt (a message to the user)\n"
          "  by the ...      which of the driver's tables gave the flags: the custom-category table\n"
          "                  (hosts of the policy's custom categories), the URL-type table (hosts the module\n"
          "                  found in its library: with an all-other rule in the policy every one, with\n"
          "                  the flags of its category's rule or else the all-other rule's; without one\n"
          "                  only those under a category a rule names), the all-other rule (hosts in\n"
          "                  neither table), policy off (no rules sent yet)\n"
          "  driver's key    the driver keys a host in lower case without a trailing dot; the module\n"
          "                  looks up the host exactly as the request names it\n"
          "  asked ... first the driver did not know the host and asked the module about it (a type-6\n"
          "                  query) before reporting the request\n"
          "  reported as     type 5: the captured frame; type 7: the request text (proxy, request file)\n"
          "  not in library  the module queued the host in its not-in-library table; it is \"\xE5\x85\xB6\xE4\xBB\x96\"\n"
          "  rule flags      on: the policy switch; all-other: whether the policy has an all-other rule,\n"
          "                  action: its flags; moreinfo and lib-first are sent but not used by this driver\n",
          stdout);
    // Under the policy's settings, not in general: what counts as the same differs.
    const std::string key = merge_.byHost ? "host" : "URL (host and path)";
    printf("  merged          neither an audit message nor a prompt: one went for the same %s\n"
           "                  within the merge interval (logmergetype \"%s\", logmergetime %u s);\n"
           "                  \"into #N's report\" names the request whose report it was\n",
           key.c_str(), ToUtf8(merge_.type).c_str(), merge_.seconds);
}

std::string DemoReport::FirstDisagreement(const HostFiles& files) const {
    size_t pagePos = 0, markerPos = 0, auditPos = 0, promptPos = 0;
    for (const ReportedRequest& r : all_) {
        const DriverView& d = r.driver;
        const std::string name = "request #" + std::to_string(d.numbers.sequence) + " (" + d.method +
                                 " " + d.host + d.path + ")";
        if (d.numbers.messageType == 0) continue;
        if (!r.seenByModule) return name + ": its marker is not in the module's log";
        const ModuleHandling& m = r.trail.request;
        if (r.trail.hasRequest && m.foundUrl && m.action != d.numbers.action)
            return name + ": the driver reported " + DescribeAction(d.numbers.action) +
                   ", the module's log says " + DescribeAction(static_cast<uint8_t>(m.action));
        const bool pageDelivered = d.numbers.outcome == STANDIN_DRIVER_PAGE_SERVED;
        if ((d.numbers.outcome == STANDIN_DRIVER_PAGE_SERVED || d.numbers.outcome == STANDIN_DRIVER_NO_PAGE) &&
            pageDelivered != m.pageSent)
            return name + (m.pageSent ? ": the module's log says a page was sent, the driver got none"
                                      : ": the driver got a page the module's log does not tell of");
        std::string line;
        const std::string marker =
            "unexcept msg type:" + std::to_string(STANDIN_DRIVER_MARKER_BASE + d.numbers.sequence) + ".";
        if (!files.hostLogWritten) return name + ": the host log was not written";
        if (!NextLineWith(files.hostLog, marker, &markerPos, &line))
            return name + ": its marker is not in the host log file (after the request before it)";
        if (m.pageSent) {
            if (!NextLineWith(files.hostLog, "send redirect url:", &pagePos, &line) ||
                line.find("send redirect url:" + ToUtf8(m.pageUrl)) == std::string::npos)
                return name + ": the report says its page was served, the host log's next page line is " +
                       (line.empty() ? std::string("missing") : "\"" + line + "\"");
            if (pagePos > markerPos)
                return name + ": the host log's page line for it comes after its marker";
        }
        if (m.auditSent) {
            if (!files.auditLogWritten) return name + ": audit message sent, but the audit log was not written";
            if (!NextLineWith(files.auditLog, "<", &auditPos, &line) ||
                line.find(XmlEscaped(ToUtf8(m.host))) == std::string::npos)
                return name + ": audit message sent, the audit log's next message is " +
                       (line.empty() ? std::string("missing") : "\"" + line + "\"");
        }
        if (m.promptShown) {
            if (!files.promptLogWritten) return name + ": prompt shown, but the prompt log was not written";
            if (!NextLineWith(files.promptLog, "", &promptPos, &line) ||
                line.find(ToUtf8(m.host)) == std::string::npos)
                return name + ": prompt shown, the prompt log's next prompt is " +
                       (line.empty() ? std::string("missing") : "\"" + line + "\"");
        }
    }
    std::string line;
    if (NextLineWith(files.hostLog, "send redirect url:", &pagePos, &line))
        return "the host log holds a page the report does not: \"" + line + "\"";
    if (NextLineWith(files.auditLog, "<", &auditPos, &line))
        return "the audit log holds a message the report does not: \"" + line + "\"";
    return std::string();
}
