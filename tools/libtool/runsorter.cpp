#include "runsorter.h"

#include <windows.h>

#include <algorithm>
#include <queue>

#include "base/winhandle.h"

namespace libtool {

namespace {

static_assert(sizeof(ImportEntry) == 32, "an import entry is 32 bytes");

// The smallest buffer worth a run; below it the budget is not honoured.
constexpr size_t MIN_CAPACITY = 4096;
constexpr size_t MIN_RUN_BUFFER = 256;

// A run file's entries in order from its start, through a buffer.
class RunReader {
public:
    RunReader(HANDLE file, size_t bufferEntries) : file_(file), buffer_(bufferEntries) {
        LARGE_INTEGER start{};
        if (!SetFilePointerEx(file_, start, nullptr, FILE_BEGIN)) failed_ = true;
    }
    RunReader(const RunReader&) = delete;
    RunReader& operator=(const RunReader&) = delete;

    // The next entry, or null at the end; Failed() tells an error from it.
    const ImportEntry* Next() {
        if (at_ == filled_) {
            DWORD read = 0;
            if (failed_ ||
                !ReadFile(file_, buffer_.data(),
                          static_cast<DWORD>(buffer_.size() * sizeof(ImportEntry)), &read,
                          nullptr) ||
                read % sizeof(ImportEntry)) {
                failed_ = true;
                return nullptr;
            }
            filled_ = read / sizeof(ImportEntry);
            at_ = 0;
            if (filled_ == 0) return nullptr;
        }
        return &buffer_[at_++];
    }
    bool Failed() const { return failed_; }

private:
    const HANDLE file_;  // the run's, which it keeps
    std::vector<ImportEntry> buffer_;
    size_t filled_ = 0, at_ = 0;
    bool failed_ = false;
};

bool IsDigits(const std::wstring& text) {
    return !text.empty() && text.find_first_not_of(L"0123456789") == std::wstring::npos;
}

}  // namespace

// One run on disk: written once, read back once, deleted when it goes.
class RunSorter::RunFile {
public:
    // No sharing, so that RemoveStaleRuns of another import cannot delete it.
    explicit RunFile(const std::wstring& path)
        : path_(path),
          file_(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr)) {}
    ~RunFile() {
        file_.Reset();
        DeleteFileW(path_.c_str());  // where delete-on-close is not kept
    }
    RunFile(const RunFile&) = delete;
    RunFile& operator=(const RunFile&) = delete;

    HANDLE get() const { return file_.get(); }
    bool IsOpen() const { return file_.valid(); }

private:
    const std::wstring path_;
    UniqueHandle file_;
};

size_t RemoveStaleRuns(const std::wstring& outputPath) {
    size_t removed = 0;
    const size_t slash = outputPath.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? L"" : outputPath.substr(0, slash + 1);
    const std::wstring name = outputPath.substr(folder.size());
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((outputPath + L".*part").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    do {
        // Exactly "<name>.part" or "<name>.run<digits>.part", nothing else
        // the wildcard (or a short name) lets through.
        const std::wstring candidate = found.cFileName;
        const std::wstring run = name + L".run";
        const bool isOutput = candidate == name + L".part";
        const bool isRun = candidate.size() > run.size() + 5 && candidate.compare(0, run.size(), run) == 0 &&
                           candidate.compare(candidate.size() - 5, 5, L".part") == 0 &&
                           IsDigits(candidate.substr(run.size(), candidate.size() - 5 - run.size()));
        if ((isOutput || isRun) && !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            DeleteFileW((folder + candidate).c_str()))
            ++removed;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return removed;
}

bool EntryBefore(const ImportEntry& a, const ImportEntry& b) {
    if (a.sortKey != b.sortKey) return a.sortKey < b.sortKey;
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.source != b.source) return a.source < b.source;
    return a.line < b.line;
}

RunSorter::RunSorter(const std::wstring& outputPath, uint64_t budgetBytes)
    : outputPath_(outputPath), budgetBytes_(budgetBytes) {
    // Half the budget for the buffer: while it grows, the old and the new
    // block are held at once (one and a half times the buffer at most); the
    // rest is for the merge's run buffers and the file buffers.
    capacity_ =
        std::max<size_t>(MIN_CAPACITY, static_cast<size_t>(budgetBytes / 2 / sizeof(ImportEntry)));
}

RunSorter::~RunSorter() = default;

bool RunSorter::SpillRun() {
    std::sort(buffer_.begin(), buffer_.end(), EntryBefore);
    const std::wstring path = outputPath_ + L".run" + std::to_wstring(runs_.size()) + L".part";
    runs_.push_back(std::unique_ptr<RunFile>(new RunFile(path)));
    const HANDLE file = runs_.back()->get();
    bool ok = runs_.back()->IsOpen();
    const char* bytes = reinterpret_cast<const char*>(buffer_.data());
    size_t left = buffer_.size() * sizeof(ImportEntry);
    while (ok && left > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1u << 24));
        DWORD written = 0;
        ok = WriteFile(file, bytes, chunk, &written, nullptr) && written == chunk;
        bytes += chunk;
        left -= chunk;
    }
    if (!ok)
        error_ = "cannot write a sort run beside the output (error " +
                 std::to_string(GetLastError()) + "); is the disk full?";
    buffer_.clear();
    return ok;
}

bool RunSorter::Add(const ImportEntry& entry) {
    if (buffer_.size() == capacity_ && !SpillRun()) return false;
    if (buffer_.size() == buffer_.capacity())
        buffer_.reserve(
            std::min(capacity_, std::max<size_t>(MIN_CAPACITY, buffer_.capacity() * 2)));
    buffer_.push_back(entry);
    ++count_;
    return true;
}

bool RunSorter::Merge(const std::function<bool(const ImportEntry&)>& take) {
    std::sort(buffer_.begin(), buffer_.end(), EntryBefore);
    if (runs_.empty()) {
        for (const ImportEntry& entry : buffer_)
            if (!take(entry)) return false;
        return true;
    }
    // The last buffer stays in memory as one more source of the merge.
    const uint64_t free = budgetBytes_ > buffer_.size() * sizeof(ImportEntry)
                              ? budgetBytes_ - buffer_.size() * sizeof(ImportEntry)
                              : 0;
    const size_t perRun = std::max<size_t>(
        MIN_RUN_BUFFER, static_cast<size_t>(free / 2 / runs_.size() / sizeof(ImportEntry)));
    std::vector<std::unique_ptr<RunReader>> readers;
    for (const std::unique_ptr<RunFile>& run : runs_)
        readers.push_back(std::unique_ptr<RunReader>(
            new RunReader(run->get(), std::min<size_t>(perRun, 1u << 16))));

    struct Head {
        ImportEntry entry;
        size_t source;  // a reader, or readers.size() for the buffer
    };
    auto later = [](const Head& a, const Head& b) { return EntryBefore(b.entry, a.entry); };
    std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
    size_t bufferAt = 0;
    auto pull = [&](size_t source) {
        if (source == readers.size()) {
            if (bufferAt < buffer_.size()) heads.push({buffer_[bufferAt++], source});
            return true;
        }
        const ImportEntry* next = readers[source]->Next();
        if (next) heads.push({*next, source});
        return !readers[source]->Failed();
    };
    for (size_t source = 0; source <= readers.size(); ++source)
        if (!pull(source)) {
            error_ = "cannot read a sort run";
            return false;
        }
    while (!heads.empty()) {
        const Head head = heads.top();
        heads.pop();
        if (!take(head.entry)) return false;
        if (!pull(head.source)) {
            error_ = "cannot read a sort run";
            return false;
        }
    }
    return true;
}

}  // namespace libtool
