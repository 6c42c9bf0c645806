#include "logbuffer.h"

#include <stdio.h>

#include <algorithm>

namespace wqlogger {

namespace {

int64_t FileTimeUnits(const FILETIME& time) {
    return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                                time.dwLowDateTime);
}

FILETIME ToFileTime(int64_t units) {
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(units));
    time.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(units) >> 32);
    return time;
}

// Local minus UTC now, to the minute (no zone is offset by seconds).
int64_t AskUtcOffset() {
    SYSTEMTIME local, utc;
    GetLocalTime(&local);
    GetSystemTime(&utc);
    FILETIME localTime, utcTime;
    if (!SystemTimeToFileTime(&local, &localTime) || !SystemTimeToFileTime(&utc, &utcTime))
        return 0;
    constexpr int64_t MINUTE = 60LL * 10000000;
    const int64_t difference = FileTimeUnits(localTime) - FileTimeUnits(utcTime);
    return (difference >= 0 ? difference + MINUTE / 2 : difference - MINUTE / 2) / MINUTE * MINUTE;
}

}  // namespace

int64_t LocalClock::Now() {
    const uint64_t tick = GetTickCount64();
    const uint64_t asked = askedAt_.load(std::memory_order_acquire);
    if (asked == 0 || tick - asked >= REFRESH_MS) {
        std::lock_guard<std::mutex> guard(mutex_);
        const uint64_t again = askedAt_.load(std::memory_order_relaxed);
        if (again == 0 || tick - again >= REFRESH_MS) {
            offset_.store(AskUtcOffset(), std::memory_order_relaxed);
            askedAt_.store(tick ? tick : 1, std::memory_order_release);
        }
    }
    FILETIME utc;
    GetSystemTimeAsFileTime(&utc);
    return FileTimeUnits(utc) + offset_.load(std::memory_order_relaxed);
}

namespace {

// UTF-8 of `count` UTF-16 units added to `out`, converted in place.
void AppendUtf8(const wchar_t* text, size_t count, std::string* out) {
    if (count == 0) return;
    const size_t at = out->size();
    out->resize(at + 3 * count);  // a unit takes at most 3 bytes, a pair of them 4
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(count), &(*out)[at],
                                      static_cast<int>(3 * count), nullptr, nullptr);
    out->resize(at + static_cast<size_t>(n > 0 ? n : 0));
}

// One line of the log file from its parts, added to `out`.
void AppendDisplayLine(int64_t time, uint32_t level, uint32_t threadId, const char* source,
                       size_t sourceLength, uint32_t line, const wchar_t* text, size_t textLength,
                       std::string* out) {
    SYSTEMTIME at{};
    const FILETIME local = ToFileTime(time);
    FileTimeToSystemTime(&local, &at);
    char head[160];
    const int n = snprintf(head, sizeof head, "%04u-%02u-%02u %02u:%02u:%02u.%03u [%5lu] %s %.*s:%u ",
                           at.wYear, at.wMonth, at.wDay, at.wHour, at.wMinute, at.wSecond,
                           at.wMilliseconds, static_cast<unsigned long>(threadId),
                           level == 2 ? "ERROR" : "INFO ", static_cast<int>(sourceLength), source,
                           line);
    if (n > 0) out->append(head, std::min(static_cast<size_t>(n), sizeof head - 1));
    size_t end = textLength;
    if (end >= 2 && text[end - 2] == L'\r' && text[end - 1] == L'\n') end -= 2;
    // The text's own line breaks shown rather than obeyed, as standin::ShowLineBreaks
    // shows them, without a copy of the text.
    size_t start = 0;
    for (size_t i = 0; i < end; ++i) {
        if (text[i] != L'\r' && text[i] != L'\n') continue;
        AppendUtf8(text + start, i - start, out);
        out->append(text[i] == L'\r' ? "\\r" : "\\n");
        start = i + 1;
    }
    AppendUtf8(text + start, end - start, out);
    out->push_back('\n');
}

}  // namespace

std::string DisplayLine(const LogEntry& entry) {
    std::string line;
    AppendDisplayLine(entry.time, entry.level, entry.threadId, entry.source.data(),
                      entry.source.size(), entry.line, entry.text.data(), entry.text.size(), &line);
    return line;
}

void LineBatch::Add(const LogEntry& entry) {
    lines_.push_back({entry.time, entry.level, entry.line, entry.threadId,
                      static_cast<uint32_t>(entry.source.size()), sources_.size(), texts_.size(),
                      entry.text.size()});
    sources_ += entry.source;
    texts_ += entry.text;
}

void LineBatch::AppendDisplay(std::string* out) const {
    for (const Line& l : lines_)
        AppendDisplayLine(l.time, l.level, l.threadId, sources_.data() + l.sourceAt,
                          l.sourceLength, l.line, texts_.data() + l.textAt, l.textLength, out);
}

void LineBatch::Clear(size_t keepBytes) {
    lines_.clear();
    texts_.clear();
    sources_.clear();
    if (texts_.capacity() * sizeof(wchar_t) > keepBytes) std::wstring().swap(texts_);
    if (sources_.capacity() > keepBytes) std::string().swap(sources_);
    if (lines_.capacity() * sizeof(Line) > keepBytes) std::vector<Line>().swap(lines_);
}

void LineBatch::swap(LineBatch& other) {
    lines_.swap(other.lines_);
    texts_.swap(other.texts_);
    sources_.swap(other.sources_);
}

void BufferedLogFile::Append(const LogEntry& entry) {
    bool full;
    {
        std::lock_guard<std::mutex> guard(pendingMutex_);
        if (!fileDecided_) {
            fileOn_ = !standin::EnvironmentPath(variable_).empty();
            fileDecided_ = true;
        }
        if (!fileOn_) return;
        pending_.Add(entry);
        full = pending_.size() >= FLUSH_AT_LINES || pending_.Bytes() >= FLUSH_AT_BYTES;
        if (!flusherStarted_) StartFlusher();
    }
    // Memory stays bounded however fast lines come.
    if (full) Flush();
}

void BufferedLogFile::Flush() {
    std::lock_guard<std::mutex> fileGuard(fileMutex_);
    {
        std::lock_guard<std::mutex> guard(pendingMutex_);
        inFlight_.swap(pending_);
    }
    if (!inFlight_.empty()) Write(inFlight_);
    inFlight_.Clear(FLUSH_AT_BYTES);
}

void BufferedLogFile::Write(const LineBatch& batch) {
    text_.clear();  // keeps its capacity from batch to batch
    batch.AppendDisplay(&text_);
    file_.Append(text_);
    if (text_.capacity() > 2 * FLUSH_AT_BYTES) std::string().swap(text_);
}

void BufferedLogFile::Choose(const wchar_t* path) {
    Flush();
    std::lock_guard<std::mutex> fileGuard(fileMutex_);
    file_.Choose(path);
    std::lock_guard<std::mutex> guard(pendingMutex_);
    fileOn_ = path && *path;
    fileDecided_ = true;
}

void BufferedLogFile::FlushAtExit() {
    // A batch the flusher was ended with may or may not have been written: it
    // is written again, as a line twice is better than a line lost.
    if (!inFlight_.empty()) Write(inFlight_);
    if (!pending_.empty()) Write(pending_);
    inFlight_.Clear(0);
    pending_.Clear(0);
}

void BufferedLogFile::StartFlusher() {
    // The flusher runs code of this DLL until the process ends, so the DLL is
    // pinned: unloading it under a running thread would crash the process.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&BufferedLogFile::FlusherMain), &self);
    HANDLE thread = CreateThread(nullptr, 0, &BufferedLogFile::FlusherMain, this, 0, nullptr);
    // Without a flusher lines still reach the file when the buffer fills and at exit.
    if (thread) CloseHandle(thread);
    flusherStarted_ = true;
}

DWORD WINAPI BufferedLogFile::FlusherMain(void* self) {
    auto* log = static_cast<BufferedLogFile*>(self);
    for (;;) {
        Sleep(FLUSH_INTERVAL_MS);
        log->Flush();
    }
}

}  // namespace wqlogger
