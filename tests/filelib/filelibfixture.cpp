/*
 * Builds library records byte by byte and the log rows that opening and searching them should
 * leave, so tests compare both as plain strings. The expected rows copy the shape LibLog gives the
 * host log's "filelib" lines, so a change to one side needs the same change to the other. SetUp
 * points the installation at the scratch folder and clears the host log first, which keeps rows
 * from before it out of LibLog.
 */
#include "filelibfixture.h"

#include <stdio.h>

#include <WqCommon/wqcommon_control.h>

namespace filelibtest {

std::string Record(uint32_t crc, unsigned length, unsigned id) {
    char lengthText[8];
    snprintf(lengthText, sizeof(lengthText), "%02u", length);
    char text[32];
    snprintf(text, sizeof(text), "%08X %.2s %02u\r\n", static_cast<unsigned>(crc), lengthText, id);
    // The cuts keep a record at 16 bytes: length 152 prints as "152", "%.2s" takes "15", and 8 + 1
    // + 2 + 1 + 2 + 2 makes 16. An id of 100 would push the "\n" out of the cut.
    return std::string(text, 16);
}

std::string Filler(size_t count, uint32_t from, uint32_t to) {
    std::string bytes;
    bytes.reserve(count * 16);
    // 64 bits, because span * i can pass 32: 0x60000000 * 999 does.
    const uint64_t span = static_cast<uint64_t>(to) - from;
    for (size_t i = 0; i < count; ++i)
        bytes += Record(static_cast<uint32_t>(from + span * i / count), 10, 0);
    return bytes;
}

UrlQuery Key(uint32_t crc, uint8_t length) {
    UrlQuery query;
    query.crc = crc;
    query.len = length;
    return query;
}

std::vector<std::string> LibLog() {
    std::vector<std::string> rows;
    for (const testsupport::LogLine& line : testsupport::HostLog()) {
        if (line.source != "filelib") continue;
        rows.push_back("[" + std::to_string(line.level) + "] " +
                       testsupport::ToUtf8(testsupport::ShowLineBreaks(line.text)));
    }
    return rows;
}

std::string Opened(const std::wstring& path, uint32_t size, uint32_t loads) {
    return "[1] file: " + testsupport::ToUtf8(path) + ", size: " + std::to_string(size) +
           ", \u8ba1\u7b97\u5206" + std::to_string(loads) + "\u6b21load.\\r\\n";
}

std::string Found(uint32_t pass) {
    return "[1] \u5728\u7b2c" + std::to_string(pass) + "\u6b21load\u6587\u4ef6\u65f6\u627e\u5230.\\r\\n";
}

std::string Failed(const char* call, DWORD error) {
    return std::string("[2] ") + call + " failed, error code: " + std::to_string(error) + "\\r\\n";
}

ToolRun RunTool(const std::wstring& arguments) {
    ToolRun run;
    const int code = testsupport::RunProcess(
        testsupport::Quote(testsupport::BinDir() + L"wqurllib.exe") + L" " + arguments, INFINITE,
        &run.output);
    run.exitCode = static_cast<DWORD>(code);
    return run;
}

void FileLibTest::SetUp() {
    StandinCommon_SetInstallPath(dir.path().c_str());
    testsupport::ClearHostLog();
}

std::shared_ptr<const UTFileLib> FileLibTest::Open(uint32_t window, bool wholeView) {
    LibFileLayout layout;
    layout.loadWindow = window;
    if (!wholeView) layout.wholeViewLimit = 0;
    return std::make_shared<const UTFileLib>(LibPath(), layout);
}

}  // namespace filelibtest
