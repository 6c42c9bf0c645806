#include "hostsettings.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>

#include "shared/files.h"
#include "shared/text.h"

using standin::AsciiLower;
using standin::FileExists;
using standin::Trim;

namespace {

using Ini = std::map<std::wstring, std::map<std::wstring, std::wstring>>;

bool ReadIni(const std::wstring& path, Ini* ini, std::wstring* error) {
    std::string bytes;
    if (!standin::ReadWholeFile(path, &bytes, standin::kAnyFileSize)) {
        *error = L"cannot read the settings file " + path;
        return false;
    }
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    const std::wstring text = standin::FromUtf8(bytes);
    std::wstring section;
    size_t pos = 0;
    unsigned lineNumber = 0;
    while (pos < text.size()) {
        size_t eol = text.find(L'\n', pos);
        if (eol == std::wstring::npos) eol = text.size();
        const std::wstring line = Trim(text.substr(pos, eol - pos));
        pos = eol + 1;
        ++lineNumber;
        if (line.empty() || line[0] == L';' || line[0] == L'#') continue;
        if (line[0] == L'[') {
            const size_t close = line.find(L']');
            if (close == std::wstring::npos) {
                *error = path + L":" + std::to_wstring(lineNumber) + L": unclosed section";
                return false;
            }
            section = AsciiLower(Trim(line.substr(1, close - 1)));
            continue;
        }
        const size_t equals = line.find(L'=');
        if (equals == std::wstring::npos) {
            *error = path + L":" + std::to_wstring(lineNumber) + L": expected key = value";
            return false;
        }
        (*ini)[section][AsciiLower(Trim(line.substr(0, equals)))] = Trim(line.substr(equals + 1));
    }
    return true;
}

bool ParseNumber(const std::wstring& text, uint32_t* value) {
    if (text.empty()) return false;
    wchar_t* end = nullptr;
    const unsigned long parsed = wcstoul(text.c_str(), &end, 10);
    if (!end || *end != L'\0') return false;
    *value = static_cast<uint32_t>(parsed);
    return true;
}

bool ParseOrigin(const std::wstring& text, std::wstring* address, uint32_t* port) {
    const size_t colon = text.rfind(L':');
    if (colon == std::wstring::npos) return false;
    *address = text.substr(0, colon);
    return ParseNumber(text.substr(colon + 1), port) && *port > 0 && *port < 65536;
}

std::wstring ExeFolder() {
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return FolderOf(std::wstring(buffer, n));
}

std::wstring CurrentFolder() {
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH, buffer);
    std::wstring folder(buffer, n);
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    return folder;
}

enum class Applied { Ok, Failed, Unknown };

// Applies one setting; keys are those of the file, so that the command line
// (--key value) and the file say the same things the same way.
Applied ApplyKnown(const std::wstring& section, const std::wstring& key, const std::wstring& value,
                   const std::wstring& base, HostSettings* s, std::wstring* error) {
    auto path = [&]() { return value.empty() ? std::wstring() : ResolvePath(value, base); };
    auto number = [&](uint32_t* target) {
        if (ParseNumber(value, target)) return Applied::Ok;
        *error = L"setting " + key + L" wants a number, not \"" + value + L"\"";
        return Applied::Failed;
    };
    if (section == L"host") {
        if (key == L"install") {
            s->installDir = path();
            if (!s->installDir.empty() && s->installDir.back() != L'\\') s->installDir += L'\\';
        } else if (key == L"policy") s->policyFile = path();
        else if (key == L"policy_on") return number(&s->policyOn);
        else if (key == L"patch_key_file") s->patchKeyFile = path();
        else if (key == L"task_time_scale") s->taskTimeScale = _wtof(value.c_str());
        else if (key == L"log") s->logFile = path();
        else if (key == L"audit_log") s->auditLogFile = path();
        else if (key == L"prompt_log") s->promptLogFile = path();
        else return Applied::Unknown;
        return Applied::Ok;
    }
    if (section == L"driver") {
        if (key == L"query_wait_ms") return number(&s->queryWaitMs);
        if (key == L"redirect_wait_ms") return number(&s->redirectWaitMs);
        return Applied::Unknown;
    }
    if (section == L"replay") {
        if (key == L"capture") s->captureFile = path();
        else if (key == L"requests") s->requestsFile = path();
        else if (key == L"patch") s->patchFile = path();
        else if (key == L"replay_after_patch") s->replayAfterPatch = value != L"0";
        else return Applied::Unknown;
        return Applied::Ok;
    }
    if (section == L"proxy") {
        if (key == L"listen") s->listenAddress = value;
        else if (key == L"port") return number(&s->port);
        else if (key == L"origin") {
            if (value.empty()) {
                s->originAddress.clear();
                s->originPort = 0;
            } else if (!ParseOrigin(value, &s->originAddress, &s->originPort)) {
                *error = L"origin wants address:port, not \"" + value + L"\"";
                return Applied::Failed;
            }
        } else if (key == L"max_requests") return number(&s->maxRequests);
        else if (key == L"max_seconds") return number(&s->maxSeconds);
        else if (key == L"port_file") s->portFile = path();
        else if (key == L"patch_inbox") s->patchInbox = path();
        else if (key == L"stop_file") s->stopFile = path();
        else return Applied::Unknown;
        return Applied::Ok;
    }
    if (section.compare(0, 9, L"category ") == 0) {
        uint32_t categoryValue = 0;
        if (!ParseNumber(Trim(section.substr(9)), &categoryValue) || categoryValue <= 631001) {
            *error = L"[" + section + L"]: a custom category is numbered above 631001";
            return Applied::Failed;
        }
        HostCategory* category = nullptr;
        for (HostCategory& c : s->categories)
            if (c.value == categoryValue) category = &c;
        if (!category) {
            s->categories.push_back(HostCategory());
            category = &s->categories.back();
            category->value = categoryValue;
        }
        if (key == L"name") category->name = value;
        else if (key == L"addresses") category->addresses = standin::SplitCommaList(value);
        else return Applied::Unknown;
        return Applied::Ok;
    }
    return Applied::Unknown;
}

bool Apply(const std::wstring& section, const std::wstring& key, const std::wstring& value,
           const std::wstring& base, HostSettings* s, std::wstring* error) {
    switch (ApplyKnown(section, key, value, base, s, error)) {
    case Applied::Ok: return true;
    case Applied::Failed: return false;
    case Applied::Unknown: break;
    }
    *error = L"unknown setting [" + section + L"] " + key;
    return false;
}

struct Option {
    const wchar_t* name;
    const wchar_t* section;
    const wchar_t* key;
};

const Option kOptions[] = {
    {L"--install", L"host", L"install"},
    {L"--policy", L"host", L"policy"},
    {L"--policy-on", L"host", L"policy_on"},
    {L"--patch-key-file", L"host", L"patch_key_file"},
    {L"--time-scale", L"host", L"task_time_scale"},
    {L"--log", L"host", L"log"},
    {L"--audit-log", L"host", L"audit_log"},
    {L"--prompt-log", L"host", L"prompt_log"},
    {L"--query-wait-ms", L"driver", L"query_wait_ms"},
    {L"--redirect-wait-ms", L"driver", L"redirect_wait_ms"},
    {L"--capture", L"replay", L"capture"},
    {L"--requests", L"replay", L"requests"},
    {L"--patch", L"replay", L"patch"},
    {L"--replay-after-patch", L"replay", L"replay_after_patch"},
    {L"--listen", L"proxy", L"listen"},
    {L"--port", L"proxy", L"port"},
    {L"--origin", L"proxy", L"origin"},
    {L"--max-requests", L"proxy", L"max_requests"},
    {L"--max-seconds", L"proxy", L"max_seconds"},
    {L"--port-file", L"proxy", L"port_file"},
    {L"--patch-inbox", L"proxy", L"patch_inbox"},
    {L"--stop-file", L"proxy", L"stop_file"},
};

}  // namespace

const char* HostUsage() {
    return "usage: wqhost [--settings <wqhost.ini>] [--proxy] [--quiet] [--<setting> <value>]...\n"
           "Runs webaccess.dll in the stand-in host. Without --proxy it replays the\n"
           "installation's capture and request file through the simulated driver, delivers\n"
           "the patch, replays again and prints a report; with --proxy it serves an HTTP\n"
           "proxy until its limits are reached. Every input is checked before the module\n"
           "starts. Exit code 0 when the report agrees with the host's files, 1 when an\n"
           "input, the module or the check fails, 2 for a bad command line.\n"
           "\n"
           "  --settings <file>       the settings file (default: the bundled demo's\n"
           "                          ..\\demo\\install\\wqhost.ini beside the program, or\n"
           "                          wqhost.ini in the --install folder)\n"
           "  --proxy                 serve the proxy instead of replaying\n"
           "  --quiet                 no line per request, only the totals\n"
           "Settings, each also a key of the file (its [section] key):\n"
           "  --install <folder>      [host] install: the installation the module runs in\n"
           "  --policy <file>         [host] policy: the policy document (config\\policy.xml)\n"
           "  --policy-on <0|1>       [host] policy_on: the policy switch handed over with it\n"
           "  --patch-key-file <file> [host] patch_key_file: the key that opens the patches\n"
           "  --time-scale <factor>   [host] task_time_scale: the periodic tasks' intervals times\n"
           "                          this (0.01: a hundred times faster)\n"
           "  --log <file>            [host] log: the host log (logs\\host.log)\n"
           "  --audit-log <file>      [host] audit_log: the audit messages (logs\\audit.log)\n"
           "  --prompt-log <file>     [host] prompt_log: the prompts (logs\\prompt.log)\n"
           "  --query-wait-ms <ms>    [driver] query_wait_ms: how long the driver waits for the\n"
           "                          module's answer to a query about an unknown host\n"
           "  --redirect-wait-ms <ms> [driver] redirect_wait_ms: how long it waits for a page\n"
           "  --capture <file>        [replay] capture: a pcap replayed as frames (type 5)\n"
           "  --requests <file>       [replay] requests: request texts replayed as type 7\n"
           "  --patch <file>          [replay] patch: the library patch delivered between passes\n"
           "  --replay-after-patch <0|1>  [replay] replay_after_patch: replay again after it\n"
           "  --listen <address>      [proxy] listen: the IPv4 address to listen on (127.0.0.1)\n"
           "  --port <n>              [proxy] port: the port (0: any free one)\n"
           "  --origin <ip:port>      [proxy] origin: where passed requests go (none: 502)\n"
           "  --max-requests <n>      [proxy] max_requests: stop after n requests (0: no limit)\n"
           "  --max-seconds <n>       [proxy] max_seconds: stop after n seconds (0: no limit)\n"
           "  --port-file <file>      [proxy] port_file: write the port listened on there\n"
           "  --patch-inbox <folder>  [proxy] patch_inbox: a urltypepatch.dat dropped there is\n"
           "                          delivered at once\n"
           "  --stop-file <file>      [proxy] stop_file: stop once this file exists\n"
           "  [category <n>] name, addresses  (file only) a custom category, n above 631001,\n"
           "                          that the host answers the module's GetWebsiteGroups with\n"
           "An empty value (\"\") switches a file off. Relative paths on the command line are\n"
           "taken from the current folder, in the file from the file's folder.\n";
}

std::wstring ResolvePath(const std::wstring& path, const std::wstring& base) {
    std::wstring out = path;
    for (wchar_t& c : out)
        if (c == L'/') c = L'\\';
    if (!out.empty() && out[0] == L'\\' && (out.size() < 2 || out[1] != L'\\')) return L"Z:" + out;
    const bool absolute = (out.size() >= 2 && out[1] == L':') || (out.size() >= 2 && out[0] == L'\\');
    return absolute ? out : base + out;
}

std::wstring FolderOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

bool LoadHostSettings(int argc, wchar_t** argv, HostSettings* s, std::wstring* error) {
    const std::wstring cwd = CurrentFolder();
    // First pass: the settings file, the mode, and an --install that may name
    // the folder of the settings file.
    std::wstring settingsFile, installArg;
    for (int i = 1; i < argc; ++i) {
        const std::wstring option = argv[i];
        if (option == L"--settings" && i + 1 < argc) settingsFile = ResolvePath(argv[++i], cwd);
        else if (option == L"--install" && i + 1 < argc) installArg = ResolvePath(argv[++i], cwd);
    }
    if (settingsFile.empty()) {
        if (!installArg.empty()) {
            if (installArg.back() != L'\\') installArg += L'\\';
            settingsFile = installArg + L"wqhost.ini";
        } else {
            settingsFile = ExeFolder() + L"..\\demo\\install\\wqhost.ini";
        }
        if (!FileExists(settingsFile)) settingsFile.clear();
    }
    if (!settingsFile.empty()) {
        wchar_t full[MAX_PATH];
        const DWORD n = GetFullPathNameW(settingsFile.c_str(), MAX_PATH, full, nullptr);
        if (n > 0 && n < MAX_PATH) settingsFile.assign(full, n);  // no "bin\..\" in what is shown
        Ini ini;
        if (!ReadIni(settingsFile, &ini, error)) return false;
        const std::wstring base = FolderOf(settingsFile);
        s->installDir = base;  // an installation carries its own settings file
        for (const auto& section : ini)
            for (const auto& entry : section.second)
                if (!Apply(section.first, entry.first, entry.second, base, s, error)) {
                    *error = settingsFile + L": " + *error;
                    return false;
                }
        s->settingsFile = settingsFile;
    }
    for (int i = 1; i < argc; ++i) {
        const std::wstring option = argv[i];
        if (option == L"--settings") {
            ++i;
            continue;
        }
        if (option == L"--proxy") {
            s->proxyMode = true;
            continue;
        }
        if (option == L"--quiet") {
            s->quiet = true;
            continue;
        }
        const Option* known = nullptr;
        for (const Option& o : kOptions)
            if (option == o.name) known = &o;
        if (!known || i + 1 >= argc) {
            *error = known ? L"option " + option + L" wants a value" : L"unknown option " + option;
            return false;
        }
        if (!Apply(known->section, known->key, argv[++i], cwd, s, error)) return false;
    }
    if (s->installDir.empty()) {
        *error = L"no installation: give --install or a settings file";
        return false;
    }
    if (s->port > 65535) {
        *error = L"port " + std::to_wstring(s->port) + L" is not a TCP port";
        return false;
    }
    return true;
}
