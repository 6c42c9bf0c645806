// The simulated driver's own reading of an HTTP request head: enough to key
// the host and to rewrite a proxy request for its origin. Deliberately more
// lenient than the module's analysis (header names in any case), as a driver
// must key every request it intercepts.
#pragma once

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

struct HttpHead {
    std::string method;
    std::string target;   // as in the request line
    std::string version;  // e.g. HTTP/1.1
    std::string host;     // Host header, else the authority of an absolute target
    std::string path;     // origin-form path ("/" when the target has none)
    // The first Host header's line up to its value, as written ("Host: ",
    // "host:"); empty when there is none.
    std::string hostHeaderLine;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    size_t headLength = 0;  // bytes up to and including the empty line
    bool complete = false;  // the empty line was found
};

// Reads the head at the start of `data`. False when the bytes do not start
// with a request line ("METHOD SP target SP HTTP/x.y").
bool ParseHttpHead(const char* data, size_t length, HttpHead* head);

// The value of the first header of that name (any case), or null.
const std::string* FindHeader(const HttpHead& head, const char* name);

// True when `data` starts like an HTTP request line (a method token of
// capitals followed by a space).
bool LooksLikeHttpRequest(const char* data, size_t length);
