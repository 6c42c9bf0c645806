#include "policy/urlclass.h"

#include <windows.h>

#include <mutex>
#include <string>

#include "base/hostlog.h"
#include "base/hoststring.h"

static const char kSourceName[] = "urlclass";

namespace {

// The dictionary's path, built once per process at the first load.
std::wstring g_filePath;

// A FindFirstFileW search, closed when it goes.
class FileSearch {
public:
    explicit FileSearch(const std::wstring& path)
        : handle_(FindFirstFileW(path.c_str(), &found_)) {}
    ~FileSearch() {
        if (handle_ != INVALID_HANDLE_VALUE) FindClose(handle_);
    }
    FileSearch(const FileSearch&) = delete;
    FileSearch& operator=(const FileSearch&) = delete;
    bool Found() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    WIN32_FIND_DATAW found_;
    const HANDLE handle_;
};

// The information elements every dictionary carries; their texts are not used.
const wchar_t* const kInformationPaths[] = {
    L"/root/information/vorunfiletype", L"/root/information/version",
    L"/root/information/date",          L"/root/information/name",
    L"/root/information/copyright",
};

}  // namespace

int UrlClass::Load() {
    static std::once_flag pathBuilt;
    std::call_once(pathBuilt, [this] { GetFilePath(); });
    if (g_filePath.empty()) {
        HOST_LOG(LOG_ERROR, L"%s\r\n", L"get urlclass file path failed.\r\n");
        return 0;
    }
    if (!FileSearch(g_filePath).Found()) {
        HOST_LOG(LOG_ERROR, L"%s\r\n", L"urlclass.xml is not exit.\r\n");
        return 0;
    }
    const uint32_t document = LoadXmlFile(g_filePath.c_str(), 0, kSourceName, __LINE__);
    if (!document) {
        HOST_LOG(LOG_ERROR, L"%s\r\n", L"load urlclass failed.\r\n");
        return 0;
    }
    const int read = ReadInformation(document) && ReadTypes(document);
    CloseXmlDoc(document, kSourceName, __LINE__);
    return read ? 1 : 0;
}

int UrlClass::GetFilePath() {
    // The install directory ends in a backslash, so plain concatenation joins it.
    g_filePath = HostInstallPath() + L"config\\urlclass.xml";
    return g_filePath.empty() ? 0 : 1;
}

int UrlClass::ReadInformation(uint32_t document) {
    for (const wchar_t* xpath : kInformationPaths) {
        const uint32_t node = GotoNode(document, xpath, 0);
        if (!node) {
            HOST_LOG(LOG_ERROR, L"%s\r\n", L"goto node failed.\r\n");
            return 0;
        }
        HostString text;
        if (!GetNodeText(document, node, text.Receive())) {
            HOST_LOG(LOG_ERROR, L"%s\r\n", L"GetNodeText failed.\r\n");
            return 0;
        }
    }
    return 1;
}

int UrlClass::ReadTypes(uint32_t document) {
    const uint32_t list = WalkNodes(document, L"/root/types/type", 0);
    if (!list) {
        HOST_LOG(LOG_ERROR, L"%s\r\n", L"WalkNodes failed.\r\n");
        return 0;
    }
    const int32_t count = GetNodeCount(document, list);
    types.clear();
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t node = WalkToNode(document, list, static_cast<uint32_t>(i));
        if (!node) {
            HOST_LOG(LOG_ERROR, L"%s\r\n", L"WalkToNode failed.\r\n");
            continue;
        }
        uint32_t id = 0;
        if (!GetNodeAttributeDWORD(document, node, L"id", &id)) {
            HOST_LOG(LOG_ERROR, L"%s\r\n", L"GetNodeAttributeDWORD failed.\r\n");
            continue;
        }
        HostString name;
        if (!GetNodeAttribute(document, node, L"name", name.Receive())) {
            HOST_LOG(LOG_ERROR, L"%s\r\n", L"GetNodeAttribute failed.\r\n");
            continue;
        }
        // Category ids are one byte; the first element with an id wins.
        types.emplace(static_cast<uint8_t>(id), name.Text());
    }
    return 1;
}
