/*
 * Runs the command-line tools that sit beside the test program, builds a zip archive in memory,
 * and reads, writes and lists files for the tests. The key, pack and seal helpers each compose a
 * quoted argument list and hand it through RunTool to Run, which blocks until the tool ends, so
 * its output can be read as soon as they return. No state is kept between calls, and failures come
 * back only as return values.
 */
#include "patchfixture.h"

#include <algorithm>

#include "frame/appmgr.h"  // Crc32

namespace patchfixture {

// Keeps the trailing backslash, so a file name can be appended directly: C:\t\a.exe gives C:\t\.
std::wstring BinDir() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring full(path, n);
    return full.substr(0, full.find_last_of(L'\\') + 1);
}

// Returns the program's exit code, or -1 when it could not be started. The wait has no time limit.
int Run(const std::wstring& commandLine) {
    // CreateProcessW may write to its command line, so it gets a mutable, terminated copy.
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process))
        return -1;
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

// For programs that read their arguments with the C runtime's rules, where a
// backslash before the closing quote would escape it.
std::wstring Quote(const std::wstring& path) {
    std::wstring quoted = L"\"" + path;
    for (size_t i = path.size(); i > 0 && path[i - 1] == L'\\'; --i) quoted += L'\\';
    return quoted + L"\"";
}

// Only the tool's path is quoted here; callers quote their own arguments.
int RunTool(const std::wstring& tool, const std::wstring& arguments) {
    return Run(Quote(BinDir() + tool) + L" " + arguments);
}

bool MakeKey(const std::wstring& keyFile) {
    return RunTool(L"wqpatch.exe", L"genkey " + Quote(keyFile)) == 0;
}

int PackPatch(const std::wstring& folder, const std::wstring& output,
              const std::wstring& keyFile) {
    return RunTool(L"wqpatch.exe", L"pack " + Quote(folder) + L" " + Quote(output) +
                                       L" --key-file " + Quote(keyFile));
}

int SealFile(const std::wstring& input, const std::wstring& output, const std::wstring& keyFile) {
    return RunTool(L"wqpatch.exe", L"seal " + Quote(input) + L" " + Quote(output) +
                                       L" --key-file " + Quote(keyFile));
}

namespace {
// Low byte first, as zip requires; bits above 16 are dropped.
void Put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, so 0x04034b50 goes out as the bytes 50 4B 03 04.
void Put32(std::string& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}
}  // namespace

// Builds both parts in one pass: headers and data go to `out`, while the matching central records
// collect in `directory` and are appended last. Entry counts and name lengths must fit 16 bits,
// sizes and offsets 32.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out, directory;
    for (const auto& entry : entries) {
        const std::string& name = entry.first;
        const std::string& data = entry.second;
        const uint32_t crc =
            Crc32(reinterpret_cast<const unsigned char*>(data.data()), data.size());
        // Taken before the header is written, because the central record must point at its start.
        // A 5-byte name with 3 bytes of data puts the next entry at 30 + 5 + 3 = 38.
        const uint32_t offset = static_cast<uint32_t>(out.size());
        Put32(out, 0x04034b50);
        Put16(out, 10);  // version needed
        Put16(out, 0);   // flags
        Put16(out, 0);   // stored
        Put32(out, 0);   // time, date
        Put32(out, crc);
        // Compressed and uncompressed size, equal because the data is stored as is.
        Put32(out, static_cast<uint32_t>(data.size()));
        Put32(out, static_cast<uint32_t>(data.size()));
        Put16(out, static_cast<uint32_t>(name.size()));
        Put16(out, 0);
        out += name;
        out += data;

        Put32(directory, 0x02014b50);
        Put16(directory, 10);
        Put16(directory, 10);
        Put16(directory, 0);
        Put16(directory, 0);
        Put32(directory, 0);
        Put32(directory, crc);
        Put32(directory, static_cast<uint32_t>(data.size()));
        Put32(directory, static_cast<uint32_t>(data.size()));
        Put16(directory, static_cast<uint32_t>(name.size()));
        Put16(directory, 0);  // extra
        Put16(directory, 0);  // comment
        Put16(directory, 0);  // disk
        Put16(directory, 0);  // internal attributes
        Put32(directory, 0);  // external attributes
        Put32(directory, offset);
        directory += name;
    }
    // Must be read before the directory is appended, or it would point past it.
    const uint32_t directoryOffset = static_cast<uint32_t>(out.size());
    out += directory;
    // With no entries, this 22-byte end record is the whole archive.
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<uint32_t>(entries.size()));
    Put16(out, static_cast<uint32_t>(entries.size()));
    Put32(out, static_cast<uint32_t>(directory.size()));
    Put32(out, directoryOffset);
    Put16(out, 0);
    return out;
}

// Shares every kind of access, so a file others hold open can still be read if they share reading.
// An unopenable file and an empty one both give an empty string.
std::string ReadAll(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string bytes;
    char chunk[65536];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
    CloseHandle(file);
    return bytes;
}

// Replaces an existing file but does not create missing folders; a short write counts as failure.
bool WriteAll(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size();
    CloseHandle(file);
    return ok;
}

// True for directories too.
bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::wstring> List(const std::wstring& directory) {
    std::wstring base = directory;
    // Accepts the directory with or without a trailing backslash.
    if (!base.empty() && base.back() == L'\\') base.pop_back();
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((base + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    // Search order depends on the file system; sorting makes results comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// The same size and seed always give the same text, and the seed changes every host name. Lines
// repeat after 97 * 13 = 1261.
std::string CompressibleText(size_t size, char seed) {
    std::string text;
    for (size_t i = 0; text.size() < size; ++i)
        text += "www.example" + std::to_string(i % 97) + seed + ".com\t" + std::to_string(i % 13) +
                "\r\n";
    // The loop stops after a whole line, so the excess is cut, possibly mid-line.
    text.resize(size);
    return text;
}

}  // namespace patchfixture
