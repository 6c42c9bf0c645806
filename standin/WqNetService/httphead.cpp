#include "httphead.h"

#include <cstring>

namespace {

bool EqualNoCase(const std::string& a, const char* b) {
    const size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string Trim(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

bool LooksLikeHttpRequest(const char* data, size_t length) {
    size_t i = 0;
    while (i < length && i < 16 && data[i] >= 'A' && data[i] <= 'Z') ++i;
    return i > 0 && i < length && data[i] == ' ';
}

bool ParseHttpHead(const char* data, size_t length, HttpHead* head) {
    *head = HttpHead();
    if (!LooksLikeHttpRequest(data, length)) return false;
    // Lines end in CR LF; a lone LF is taken too.
    size_t pos = 0;
    bool first = true;
    while (pos < length) {
        const void* found = memchr(data + pos, '\n', length - pos);
        if (!found) break;
        const size_t eol = static_cast<size_t>(static_cast<const char*>(found) - data);
        size_t lineEnd = eol;
        if (lineEnd > pos && data[lineEnd - 1] == '\r') --lineEnd;
        std::string line(data + pos, lineEnd - pos);
        pos = eol + 1;
        if (first) {
            const size_t sp1 = line.find(' ');
            const size_t sp2 = line.rfind(' ');
            if (sp1 == std::string::npos || sp2 == sp1) return false;
            head->method = line.substr(0, sp1);
            head->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            head->version = line.substr(sp2 + 1);
            if (head->version.compare(0, 5, "HTTP/") != 0) return false;
            first = false;
            continue;
        }
        if (line.empty()) {
            head->complete = true;
            head->headLength = pos;
            break;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        head->headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
        if (head->hostHeaderLine.empty() && EqualNoCase(head->headers.back().first, "Host")) {
            size_t valueStart = colon + 1;
            while (valueStart < line.size() && (line[valueStart] == ' ' || line[valueStart] == '\t'))
                ++valueStart;
            head->hostHeaderLine = line.substr(0, valueStart);
        }
    }
    if (first) return false;
    if (!head->complete) head->headLength = pos;

    std::string authority;
    head->path = head->target;
    const char* scheme = "http://";
    if (head->target.size() >= 7 && EqualNoCase(head->target.substr(0, 7), scheme)) {
        const size_t slash = head->target.find('/', 7);
        authority = head->target.substr(7, slash == std::string::npos ? std::string::npos
                                                                       : slash - 7);
        head->path = slash == std::string::npos ? "/" : head->target.substr(slash);
    }
    const std::string* host = FindHeader(*head, "Host");
    head->host = host ? *host : authority;
    return true;
}

const std::string* FindHeader(const HttpHead& head, const char* name) {
    for (const auto& header : head.headers)
        if (EqualNoCase(header.first, name)) return &header.second;
    return nullptr;
}
