// Text as the programs a person runs (wqhost, wqurllib, wqpatch, wqzip) print
// it: UTF-8 bytes, written as they are to stdout and stderr whatever these
// are, a console, a pipe or a file, with LF line ends. A console is told to
// read UTF-8 for as long as the program runs.
//
//   int wmain(...) {
//       standin::UseUtf8Output();                          // first thing
//       printf("category %s\n", ToUtf8(name).c_str());
//       standin::PrintWide(stderr, L"cannot read %ls\n", path.c_str());
//
// Under Wine a console turns whatever reaches it into the Unix locale's code
// page (GBK under LC_ALL=zh_CN.GBK) and draws it character by character, so
// scripts/wine-run.sh hands the program pipes instead of a terminal: the
// bytes then reach the terminal untouched.
#pragma once

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdarg.h>
#include <stdio.h>
#include <wchar.h>

#include <string>

#include "text.h"

namespace standin {

namespace console_detail {

// The code page the console read output in before UseUtf8Output; 0 when neither
// stream is a console. Set once, at the program's start.
inline UINT& SavedConsoleCodePage() {
    static UINT codePage = 0;
    return codePage;
}

inline void RestoreConsoleCodePage() {
    fflush(stdout);
    fflush(stderr);
    if (SavedConsoleCodePage()) SetConsoleOutputCP(SavedConsoleCodePage());
}

inline bool IsConsole(DWORD stdHandle) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(stdHandle), &mode) != 0;
}

}  // namespace console_detail

// stdout and stderr pass bytes on unchanged: no CR before LF, so that lines
// read the same in a Linux terminal and a file; a Windows console starts a
// new line at LF alone. The console the program shares with its parent gets
// its code page back when the program ends.
inline void UseUtf8Output() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (console_detail::IsConsole(STD_OUTPUT_HANDLE) || console_detail::IsConsole(STD_ERROR_HANDLE)) {
        const UINT before = GetConsoleOutputCP();
        if (before != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
            console_detail::SavedConsoleCodePage() = before;
            atexit(console_detail::RestoreConsoleCodePage);
        }
    }
}

// fwprintf's format and arguments (the same conversions), the text written
// to the stream as UTF-8 like everything else the program prints.
inline void PrintWide(FILE* stream, const wchar_t* format, ...) {
    std::wstring text(256, L'\0');
    for (;;) {
        va_list arguments;
        va_start(arguments, format);
        const int n = vswprintf(&text[0], text.size(), format, arguments);
        va_end(arguments);
        if (n >= 0 && static_cast<size_t>(n) < text.size()) {
            text.resize(static_cast<size_t>(n));
            break;
        }
        // Too small, or a conversion that cannot be formatted: a message is
        // never longer than this, so the second case ends here.
        if (text.size() >= 65536) {
            text = format;
            break;
        }
        text.resize(text.size() * 4);
    }
    fputs(ToUtf8(text).c_str(), stream);
}

}  // namespace standin
