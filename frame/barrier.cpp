#include "frame/barrier.h"

#include <windows.h>

#include <stddef.h>

#include "frame/hostlog.h"

void LogBoundaryException(const BoundarySite& site, const char* what) noexcept {
    // A bounded copy on the stack, as the heap is the likely reason for the
    // exception. The runtime's texts are ASCII; any other byte shows as '?'.
    wchar_t whatText[256] = L"unknown exception";
    if (what && what[0]) {
        size_t i = 0;
        for (; what[i] && i + 1 < ARRAYSIZE(whatText); ++i) {
            const unsigned char byte = static_cast<unsigned char>(what[i]);
            whatText[i] = byte < 0x80 ? static_cast<wchar_t>(byte) : L'?';
        }
        whatText[i] = L'\0';
    }
    WriteLog(LOG_ERROR, 0, 0, site.source, site.line,
             L"exception in %s: %s, the call is abandoned.\r\n", site.name ? site.name : L"",
             whatText);
}
