#include "support/patchfixture.h"

#include <windows.h>

#include <algorithm>

#include "support/testsupport.h"
#include "urllib/urlrecord.h"  // Crc32, header only

using testsupport::Quote;

namespace patchfixture {

int RunTool(const std::wstring& tool, const std::wstring& arguments) {
    return testsupport::RunProcess(Quote(testsupport::BinDir() + tool) + L" " + arguments,
                                   INFINITE);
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
void Put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}
}  // namespace

std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out, directory;
    for (const auto& entry : entries) {
        const std::string& name = entry.first;
        const std::string& data = entry.second;
        const uint32_t crc =
            Crc32(reinterpret_cast<const unsigned char*>(data.data()), data.size());
        const uint32_t offset = static_cast<uint32_t>(out.size());
        Put32(out, 0x04034b50);
        Put16(out, 10);  // version needed
        Put16(out, 0);   // flags
        Put16(out, 0);   // stored
        Put32(out, 0);   // time, date
        Put32(out, crc);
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
    const uint32_t directoryOffset = static_cast<uint32_t>(out.size());
    out += directory;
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

std::vector<std::wstring> List(const std::wstring& directory) {
    std::wstring base = directory;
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
    std::sort(names.begin(), names.end());
    return names;
}

std::string CompressibleText(size_t size, char seed) {
    std::string text;
    for (size_t i = 0; text.size() < size; ++i)
        text += "www.example" + std::to_string(i % 97) + seed + ".com\t" + std::to_string(i % 13) +
                "\r\n";
    text.resize(size);
    return text;
}

}  // namespace patchfixture
