// Stand-in of the host's unzip tool:
//
//   wqzip.exe x -y "<archive>" -o"<directory>"
//
// extracts every entry of a standard zip archive (stored or deflated) into the
// directory, creating it and replacing files that exist. Exit code 0 on
// success; 1 when the archive cannot be read or a file cannot be written; 2 when
// an entry's name would leave the directory; 7 for a bad command line.
//
// No entry ever writes outside the directory: every name is checked before
// anything is written (no absolute path, drive, stream, ".." or other
// dots-only segment, with either slash), and the resolved path must still lie
// under the directory. Entries go to temporary files first and are renamed into
// place only once all of them have been extracted and verified.
#include <windows.h>

#include <stdio.h>

#include <set>
#include <string>
#include <vector>

#include "shared/console.h"
#include "shared/files.h"
#include "ziparchive.h"

// The runtime's wide formatting (PrintWide's vswprintf) follows the C
// standard, not the host's WriteLog: "%s" takes a narrow string and would print
// a wide one's first character only, so wide strings go through "%ls" and
// narrow ones through "%hs".
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUnsafeEntry = 2;
constexpr int kExitUsage = 7;

// Archives are read whole into memory, up to just under 2 GiB.
constexpr uint64_t kMaxArchiveBytes = 0x7FFFFFFE;

struct UnzipCommand {
    std::wstring archive;
    std::wstring target;
};

// Splits the raw command line the way the module writes it: white space
// separates, double quotes group and are dropped, and a backslash is only a
// backslash. (The C runtime's rules would read the closing \" of -o"C:\dir\"
// as an escaped quote.)
std::vector<std::wstring> SplitCommandLine(const wchar_t* line) {
    std::vector<std::wstring> words;
    std::wstring word;
    bool quoted = false, inWord = false;
    for (const wchar_t* p = line; *p; ++p) {
        if (*p == L'"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (*p == L' ' || *p == L'\t')) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += *p;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

bool ParseCommand(const std::vector<std::wstring>& words, UnzipCommand& command) {
    // words[0] is the program itself.
    if (words.size() < 3 || words[1] != L"x") return false;
    for (size_t i = 2; i < words.size(); ++i) {
        const std::wstring& word = words[i];
        if (word == L"-y") continue;  // never asks: existing files are replaced
        if (word.compare(0, 2, L"-o") == 0) {
            command.target = word.substr(2);
        } else if (!word.empty() && word[0] == L'-') {
            return false;
        } else if (command.archive.empty()) {
            command.archive = word;
        } else {
            return false;
        }
    }
    return !command.archive.empty() && !command.target.empty();
}

std::wstring FullPath(const std::wstring& path) {
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return {};
    std::wstring out(n, L'\0');
    n = GetFullPathNameW(path.c_str(), n, &out[0], nullptr);
    out.resize(n);
    return out;
}

std::wstring Lower(std::wstring text) {
    CharLowerBuffW(&text[0], static_cast<DWORD>(text.size()));
    return text;
}

bool IsDotsAndSpaces(const std::wstring& segment) {
    return segment.find_first_not_of(L". ") == std::wstring::npos;
}

// The entry's path under `root` (a full path ending in '\'), or false when the
// name could lead anywhere else.
bool EntryPath(const std::wstring& root, const std::wstring& name, bool isDirectory,
               std::wstring& out) {
    std::wstring relative = name;
    for (wchar_t& c : relative)
        if (c == L'/') c = L'\\';
    if (isDirectory)
        while (!relative.empty() && relative.back() == L'\\') relative.pop_back();
    if (relative.empty() || relative[0] == L'\\') return false;
    if (relative.find(L':') != std::wstring::npos) return false;  // drives and streams
    size_t begin = 0;
    for (;;) {
        const size_t end = relative.find(L'\\', begin);
        const std::wstring segment = relative.substr(begin, end - begin);
        if (segment.empty() || IsDotsAndSpaces(segment)) return false;
        for (wchar_t c : segment)
            if (c < 0x20) return false;
        if (end == std::wstring::npos) break;
        begin = end + 1;
    }
    out = FullPath(root + relative);
    // Device names (CON, NUL, ...) resolve outside the directory too.
    return out.size() > root.size() && Lower(out.substr(0, root.size())) == Lower(root);
}

bool CreateDirectories(const std::wstring& path) {
    if (path.empty()) return false;
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    std::wstring parent = path;
    while (!parent.empty() && parent.back() == L'\\') parent.pop_back();
    const size_t slash = parent.find_last_of(L'\\');
    if (slash != std::wstring::npos && slash > 0 && !CreateDirectories(parent.substr(0, slash + 1)))
        return false;
    return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

std::wstring ParentOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L'\\');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// One extracted file waiting in its temporary file to be renamed into place.
struct Pending {
    std::wstring temporary;
    std::wstring final;
};

// Deletes whatever temporary files are still pending when it goes.
class PendingFiles {
public:
    ~PendingFiles() {
        for (const Pending& file : files_) DeleteFileW(file.temporary.c_str());
    }
    void Add(Pending file) { files_.push_back(std::move(file)); }
    bool Commit() {
        while (!files_.empty()) {
            const Pending& file = files_.front();
            if (!MoveFileExW(file.temporary.c_str(), file.final.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                return false;
            files_.erase(files_.begin());
        }
        return true;
    }

private:
    std::vector<Pending> files_;
};

bool ExtractTo(const ZipArchive& archive, const ZipEntry& entry, const std::wstring& temporary) {
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = archive.Extract(entry, [file](const uint8_t* data, size_t size) {
        DWORD written = 0;
        return WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) &&
               written == size;
    });
    CloseHandle(file);
    return ok;
}

int Unzip(const UnzipCommand& command) {
    std::vector<uint8_t> bytes;
    {
        const standin::FileReader file(command.archive);
        if (!file.IsOpen()) {
            standin::PrintWide(stderr, L"wqzip: cannot open %ls (error %u)\n", command.archive.c_str(),
                     static_cast<unsigned>(GetLastError()));
            return kExitFailed;
        }
        if (!file.ReadAll(&bytes, kMaxArchiveBytes)) {
            standin::PrintWide(stderr, L"wqzip: cannot read %ls\n", command.archive.c_str());
            return kExitFailed;
        }
    }
    ZipArchive archive;
    if (!archive.Load(bytes)) {
        standin::PrintWide(stderr, L"wqzip: %ls: %hs\n", command.archive.c_str(), archive.why().c_str());
        return kExitFailed;
    }

    std::wstring root = FullPath(command.target);
    if (root.empty()) return kExitFailed;
    if (root.back() != L'\\') root += L'\\';

    // Every name is checked before anything is written.
    std::vector<std::wstring> paths;
    std::set<std::wstring> seen;
    for (const ZipEntry& entry : archive.entries()) {
        std::wstring path;
        if (!EntryPath(root, entry.name, entry.isDirectory, path)) {
            standin::PrintWide(stderr, L"wqzip: refused entry outside the target: %ls\n", entry.name.c_str());
            return kExitUnsafeEntry;
        }
        if (!seen.insert(Lower(path)).second) {
            standin::PrintWide(stderr, L"wqzip: entry twice in the archive: %ls\n", entry.name.c_str());
            return kExitFailed;
        }
        paths.push_back(path);
    }

    if (!CreateDirectories(root)) {
        standin::PrintWide(stderr, L"wqzip: cannot create %ls\n", root.c_str());
        return kExitFailed;
    }
    PendingFiles pending;
    for (size_t i = 0; i < paths.size(); ++i) {
        const ZipEntry& entry = archive.entries()[i];
        const std::wstring& path = paths[i];
        if (entry.isDirectory) {
            if (!CreateDirectories(path + L"\\")) return kExitFailed;
            continue;
        }
        if (!CreateDirectories(ParentOf(path))) return kExitFailed;
        const std::wstring temporary = path + L".wqzip-part";
        pending.Add({temporary, path});
        if (!ExtractTo(archive, entry, temporary)) {
            standin::PrintWide(stderr, L"wqzip: cannot extract %ls\n", entry.name.c_str());
            return kExitFailed;
        }
    }
    if (!pending.Commit()) {
        standin::PrintWide(stderr, L"wqzip: cannot replace files in %ls\n", root.c_str());
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

int wmain(int, wchar_t**) {
    standin::UseUtf8Output();
    UnzipCommand command;
    if (!ParseCommand(SplitCommandLine(GetCommandLineW()), command)) {
        standin::PrintWide(stderr, L"usage: wqzip x -y \"<archive>\" -o\"<directory>\"\n");
        return kExitUsage;
    }
    return Unzip(command);
}
