// wqpatch: makes URL-library patches for the module.
//
//   wqpatch pack <folder> <urltypepatch.dat> [--key-file <file>]
//       zips every file under <folder> (names relative to it) and seals the zip
//   wqpatch zip <folder> <archive.zip>
//       only the zip
//   wqpatch seal <file> <urltypepatch.dat> [--key-file <file>]
//       seals any file, e.g. a zip made elsewhere
//   wqpatch genkey <key file>
//       writes a new random key as 64 hexadecimal digits
//   wqpatch make --from <old config> --to <new config> <urltypepatch.dat> [--key-file <file>]
//       a whole patch: the new config's urltype.ws and urlclass.xml and the
//       deletion list computed from the two libraries, checked before sealing
//
// The key file defaults to the one the environment variable WQ_PATCH_KEY_FILE
// names, the same setting the host's DecryptFile reads. Outputs are written
// under a temporary name and renamed into place, so that a watcher never sees a
// half-written patch. Paths given Unix-style (/work/...) are taken through
// Wine's Z: drive. Each command says what it wrote, or names the whole file
// it could not read or write; `wqpatch <command> --help` describes one
// command. Exit code 0 on success, 1 on failure, 2 for a bad command line (or,
// for make, an unreadable input).
#include <windows.h>

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include <WqCrypt/patchformat.h>
#include <shared/console.h>
#include <shared/text.h>

#include "patchmaker.h"
#include "tools/shared/replacingfile.h"
#include "tools/shared/windowspath.h"
#include "zipwriter.h"

using standin::ToUtf8;
using tools::WindowsPath;

// The runtime's wide formatting (PrintWide's vswprintf) follows the C
// standard, not the host's WriteLog: "%s" takes a narrow string and would print
// a wide one's first character only, so wide strings go through "%ls" and
// narrow ones through "%hs".
namespace {

bool WriteReplacing(const std::wstring& path, const std::vector<uint8_t>& bytes) {
    tools::ReplacingFile file(path, L".wqpatch-part");
    return file.IsOpen() && file.Write(bytes.data(), bytes.size()) && file.Commit();
}

struct FoundFile {
    std::wstring path;
    std::string name;  // relative, '/' separated, UTF-8
    FILETIME modified;
};

bool ListFiles(const std::wstring& folder, const std::string& prefix,
               std::vector<FoundFile>& out) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = folder + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            ok = ListFiles(path, prefix + ToUtf8(name) + "/", out) && ok;
        else
            out.push_back({path, prefix + ToUtf8(name), found.ftLastWriteTime});
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return ok;
}

bool MakeZip(const std::wstring& folder, std::vector<uint8_t>& archive) {
    std::wstring root = folder;
    while (root.size() > 1 && (root.back() == L'\\' || root.back() == L'/')) root.pop_back();
    std::vector<FoundFile> files;
    if (!ListFiles(root, "", files)) {
        standin::PrintWide(stderr, L"wqpatch: cannot list %ls\n", folder.c_str());
        return false;
    }
    std::sort(files.begin(), files.end(),
              [](const FoundFile& a, const FoundFile& b) { return a.name < b.name; });
    ZipWriter zip;
    for (const FoundFile& file : files) {
        std::vector<uint8_t> content;
        if (!wqpatch::ReadWholeFile(file.path, content) ||
            !zip.Add(file.name, content, file.modified)) {
            standin::PrintWide(stderr, L"wqpatch: cannot add %ls\n", file.path.c_str());
            return false;
        }
    }
    archive = zip.Finish();
    return true;
}

bool Seal(const std::vector<uint8_t>& plain, const std::wstring& keyFile,
          const std::wstring& output) {
    wqpatch::Key key;
    if (!wqpatch::ReadKeyFile(keyFile, key)) {
        standin::PrintWide(stderr, L"wqpatch: no usable key file (64 hex digits): %ls\n",
                 keyFile.empty() ? L"(WQ_PATCH_KEY_FILE not set)" : keyFile.c_str());
        return false;
    }
    std::vector<uint8_t> sealed;
    if (!wqpatch::Seal(key, plain, sealed)) {
        standin::PrintWide(stderr, L"wqpatch: encryption failed\n");
        return false;
    }
    if (!WriteReplacing(output, sealed)) {
        standin::PrintWide(stderr, L"wqpatch: cannot write %ls\n", output.c_str());
        return false;
    }
    return true;
}

bool GenerateKey(const std::wstring& output) {
    uint8_t bytes[wqpatch::kKeySize];
    if (!wqpatch::RandomBytes(bytes, sizeof bytes)) {
        standin::PrintWide(stderr, L"wqpatch: no random bytes for a key (error %lu)\n", GetLastError());
        return false;
    }
    static const char kHex[] = "0123456789abcdef";
    std::vector<uint8_t> text;
    for (uint8_t b : bytes) {
        text.push_back(static_cast<uint8_t>(kHex[b >> 4]));
        text.push_back(static_cast<uint8_t>(kHex[b & 15]));
    }
    text.push_back('\n');
    const bool ok = WriteReplacing(output, text);
    SecureZeroMemory(bytes, sizeof bytes);
    SecureZeroMemory(text.data(), text.size());
    if (!ok) standin::PrintWide(stderr, L"wqpatch: cannot write %ls\n", output.c_str());
    return ok;
}

// What a command wrote, so that a run that succeeds says so.
void ReportWritten(const std::wstring& output, const wchar_t* what) {
    standin::PrintWide(stdout, L"wrote %ls: %ls\n", output.c_str(), what);
}

struct Command {
    const wchar_t* name;
    const wchar_t* synopsis;
    const wchar_t* help;
};

const Command kCommands[] = {
    {L"pack", L"wqpatch pack <folder> <out.dat> [--key-file <file>]",
     L"  Zips every file under <folder> (names relative to it) and seals the zip.\n"},
    {L"zip", L"wqpatch zip <folder> <out.zip>", L"  Only the zip, not sealed.\n"},
    {L"seal", L"wqpatch seal <file> <out.dat> [--key-file <file>]",
     L"  Seals any file, e.g. a zip made elsewhere.\n"},
    {L"genkey", L"wqpatch genkey <key file>",
     L"  Writes a new random key as 64 hexadecimal digits.\n"},
    {L"make",
     L"wqpatch make --from <old config> --to <new config> <urltypepatch.dat>\n"
     L"                    [--key-file <file>]",
     L"  A whole library patch: urltype.ws and urlclass.xml of the new config folder\n"
     L"  and the deletion list urltypedel.ws that withdraws from the caches every key\n"
     L"  the new library removes or moves, after checking that the library is sorted\n"
     L"  and well formed and that the dictionary names every id it uses.\n"},
};

const wchar_t kKeyAndExitCodes[] =
    L"The key file defaults to the one WQ_PATCH_KEY_FILE names. Exit code 0 on\n"
    L"success, 1 on failure, 2 for a bad command line or an unreadable input.\n";

void PrintUsage(FILE* to) {
    for (size_t i = 0; i < sizeof kCommands / sizeof kCommands[0]; ++i)
        standin::PrintWide(to, L"%ls%ls\n", i == 0 ? L"usage: " : L"       ", kCommands[i].synopsis);
    standin::PrintWide(to, L"wqpatch <command> --help describes a command. %ls", kKeyAndExitCodes);
}

void PrintCommandUsage(const Command& command) {
    standin::PrintWide(stdout, L"usage: %ls\n%ls%ls", command.synopsis, command.help, kKeyAndExitCodes);
}

const Command* FindCommand(const std::wstring& name) {
    for (const Command& command : kCommands)
        if (name == command.name) return &command;
    return nullptr;
}

int Usage() {
    PrintUsage(stderr);
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    standin::UseUtf8Output();
    std::vector<std::wstring> words;
    std::wstring keyFile = wqpatch::KeyFileFromEnvironment();
    std::wstring from, to;
    for (int i = 1; i < argc; ++i) {
        const std::wstring word = argv[i];
        if (word == L"--help" || word == L"-h") {
            // After a command word, that command's usage; else all of them.
            const Command* command = i > 1 ? FindCommand(argv[1]) : nullptr;
            if (command)
                PrintCommandUsage(*command);
            else
                PrintUsage(stdout);
            return 0;
        }
        std::wstring* value = word == L"--key-file" ? &keyFile
                              : word == L"--from"   ? &from
                              : word == L"--to"     ? &to
                                                    : nullptr;
        if (value) {
            if (i + 1 >= argc) return Usage();
            *value = WindowsPath(argv[++i]);
        } else {
            words.push_back(word);
        }
    }
    if (words.empty()) return Usage();
    const std::wstring& command = words[0];
    if (command == L"make") {
        if (words.size() != 2 || from.empty() || to.empty()) return Usage();
        wqpatch::PatchContents patch;
        const int checked = wqpatch::MakePatchZip(from, to, patch);
        if (checked != 0) return checked;
        if (!Seal(patch.zip, keyFile, WindowsPath(words[1]))) return 1;
        ReportWritten(WindowsPath(words[1]), L"a sealed library patch");
        fputs(patch.summary.c_str(), stdout);
        return 0;
    }
    if (!from.empty() || !to.empty()) return Usage();
    if (command == L"genkey" && words.size() == 2) {
        const std::wstring output = WindowsPath(words[1]);
        if (!GenerateKey(output)) return 1;
        ReportWritten(output, L"a new random key, 64 hexadecimal digits");
        return 0;
    }
    if (words.size() != 3) return Usage();
    const std::wstring input = WindowsPath(words[1]), output = WindowsPath(words[2]);
    std::vector<uint8_t> bytes;
    if (command == L"zip") {
        if (!MakeZip(input, bytes)) return 1;
        if (!WriteReplacing(output, bytes)) {
            standin::PrintWide(stderr, L"wqpatch: cannot write %ls\n", output.c_str());
            return 1;
        }
        ReportWritten(output, L"a zip archive");
        return 0;
    }
    if (command == L"pack" || command == L"seal") {
        if (command == L"pack" ? !MakeZip(input, bytes) : !wqpatch::ReadWholeFile(input, bytes)) {
            if (command == L"seal") standin::PrintWide(stderr, L"wqpatch: cannot read %ls\n", input.c_str());
            return 1;
        }
        if (!Seal(bytes, keyFile, output)) return 1;
        ReportWritten(output, command == L"pack" ? L"a sealed zip archive" : L"a sealed file");
        return 0;
    }
    return Usage();
}
