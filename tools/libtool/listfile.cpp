/*
 * Turns the bytes of a list file into entries, each handed to a callback with its line number and
 * either a key or the reason it was rejected. ReadListFile reads blocks of 1 MiB, carries a line
 * cut by the end of a block over into the next one, and passes each complete line through Decode,
 * LineEntries and KeyEntry in that order. A line over 64 KiB is not stored but reported as one
 * rejected entry, which bounds the memory a line can take. The callback sees entries in file order
 * and ends the reading by returning false.
 */
#include "listfile.h"

#include <string.h>

#include <shared/text.h>

#include "tools/shared/toolconsole.h"

namespace libtool {

namespace {

constexpr size_t READ_BUFFER_BYTES = 1 << 20;
// A longer line is not a list entry; reading stops holding it here.
constexpr size_t MAX_LINE_BYTES = 64 * 1024;

// The carriage return counts as a blank, so a CRLF line end falls away when the words are split.
bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == 0x3000 || c == L'\f' ||
           c == L'\v';
}

// A pure ASCII line is widened directly. The first byte of 0x80 or above abandons that attempt,
// and the whole line is decoded from its bytes again.
std::wstring Decode(const char* bytes, size_t size) {
    std::wstring text(size, L'\0');
    bool ascii = true;
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x80) {
            ascii = false;
            break;
        }
        text[i] = c;
    }
    return ascii ? text : standin::DecodeUtf8OrAnsi(std::string(bytes, size));
}

bool IsHostsAddress(const std::wstring& word) {
    return word == L"0.0.0.0" || word == L"127.0.0.1" || word == L"::" || word == L"::1";
}

}  // namespace

std::vector<std::wstring> LineEntries(const std::wstring& rawLine, bool& rejectedWhole) {
    rejectedWhole = false;
    std::wstring line = rawLine;
    // Only a '#' at the start or after a blank cuts the line, so "a.com/#top" keeps its fragment.
    for (size_t i = 0; i < line.size(); ++i)
        if (line[i] == L'#' && (i == 0 || IsBlank(line[i - 1]))) {
            line.erase(i);
            break;
        }
    std::vector<std::wstring> words;
    for (size_t i = 0; i < line.size();) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !IsBlank(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    if (words.empty()) return words;
    if (IsHostsAddress(words[0])) return std::vector<std::wstring>(words.begin() + 1, words.end());
    if (words.size() > 1) {
        // One entry a line: blanks inside it are the entry's fault.
        rejectedWhole = true;
        // The loops need no bounds: the line holds at least two words here, so each of them meets
        // a non-blank character.
        size_t begin = 0, end = line.size();
        while (IsBlank(line[begin])) ++begin;
        while (IsBlank(line[end - 1])) --end;
        return {line.substr(begin, end - begin)};
    }
    return words;
}

bool ReadListFile(const std::wstring& path, PathRule pathRule,
                  const std::function<bool(const ListEntry&)>& onEntry, std::string& error) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error =
            "cannot open " + tools::Ansi(path) + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    std::vector<char> buffer(READ_BUFFER_BYTES);
    std::string line;
    bool lineTooLong = false;
    uint32_t lineNumber = 0;
    bool first = true;
    bool stopped = false;

    // False once `onEntry` asked to stop.
    auto finishLine = [&]() {
        ++lineNumber;
        const char* bytes = line.data();
        size_t size = line.size();
        // A byte order mark is dropped from the first line only; left in place it would become
        // part of that line's first word.
        if (first && size >= 3 && memcmp(bytes, "\xEF\xBB\xBF", 3) == 0) {
            bytes += 3;
            size -= 3;
        }
        first = false;
        if (lineTooLong) {
            ListEntry entry{lineNumber, L"", {}};
            entry.key.rejection = Rejection::LineTooLong;
            stopped = !onEntry(entry);
        } else {
            bool whole = false;
            for (const std::wstring& word : LineEntries(Decode(bytes, size), whole)) {
                ListEntry entry{lineNumber, word, {}};
                if (whole)
                    entry.key.rejection = Rejection::Blanks;
                else
                    entry.key = KeyEntry(word, pathRule);
                stopped = !onEntry(entry);
                if (stopped) break;
            }
        }
        line.clear();
        lineTooLong = false;
        return !stopped;
    };

    bool ok = true;
    while (!stopped) {
        DWORD read = 0;
        if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
            error = "cannot read " + tools::Ansi(path) + " (error " +
                    std::to_string(GetLastError()) + ")";
            ok = false;
            break;
        }
        // A successful read of 0 bytes is the end of the file.
        if (read == 0) break;
        const char* at = buffer.data();
        const char* end = at + read;
        while (at < end) {
            const char* newline =
                static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
            const char* stop = newline ? newline : end;
            // Once a line is too long its remaining bytes are skipped up to the newline, where
            // finishLine reports it and resets the flag.
            if (!lineTooLong) {
                // Tested before appending, so `line` never grows past the limit; a line of exactly
                // 65536 bytes is still accepted.
                if (line.size() + static_cast<size_t>(stop - at) > MAX_LINE_BYTES) {
                    lineTooLong = true;
                    line.clear();
                } else {
                    line.append(at, stop);
                }
            }
            // The rest of the block is an unfinished line; it waits in `line` for the next read.
            if (!newline) break;
            if (!finishLine()) break;
            at = newline + 1;
        }
    }
    // The last line may lack a newline. It is left out after a read error or once the callback
    // asked to stop.
    if (ok && !stopped && (!line.empty() || lineTooLong)) finishLine();
    CloseHandle(file);
    return ok;
}

}  // namespace libtool
