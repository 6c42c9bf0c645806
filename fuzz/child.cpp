#include "child.h"

#include <windows.h>

#include <ClientApp/clientapp_control.h>
#include <WqCommon/wqcommon_control.h>
#include <WqCrypt/wqcrypt_control.h>
#include <WqLogger/wqlogger_control.h>
#include <WqNetService/drivermsg.h>
#include <WqNetService/wqnetservice_control.h>
#include <WqTask/wqtask_control.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <memory>

#include "hostpolicy/hostpolicyfeeder.h"
#include "seeds.h"
#include "support/testsupport.h"

extern "C" {
__declspec(dllimport) int32_t modInitialize(void);
__declspec(dllimport) int32_t modParsePolicy(uint32_t, uint32_t, void*, uint32_t, void*);
__declspec(dllimport) int32_t modNotifyExit(void);
}

const FuzzTarget kAllTargets[7] = {FuzzTarget::Frames,      FuzzTarget::Query,
                                   FuzzTarget::Policy,      FuzzTarget::CacheFile,
                                   FuzzTarget::LibraryFile, FuzzTarget::Restart,
                                   FuzzTarget::Patch};

const wchar_t* TargetName(FuzzTarget target) {
    switch (target) {
        case FuzzTarget::Frames: return L"frames";
        case FuzzTarget::Query: return L"query";
        case FuzzTarget::Policy: return L"policy";
        case FuzzTarget::CacheFile: return L"cache";
        case FuzzTarget::LibraryFile: return L"library";
        case FuzzTarget::Restart: return L"restart";
        case FuzzTarget::Patch: return L"patch";
    }
    return L"?";
}

bool TargetFromName(const std::wstring& name, FuzzTarget* target) {
    for (FuzzTarget candidate : kAllTargets) {
        if (name == TargetName(candidate)) {
            *target = candidate;
            return true;
        }
    }
    return false;
}

bool TargetIsBatched(FuzzTarget target) {
    return target == FuzzTarget::Frames || target == FuzzTarget::Query ||
           target == FuzzTarget::Policy;
}

std::wstring InputPath(const std::wstring& batchDir, uint32_t index) {
    return batchDir + L"input-" + std::to_wstring(index);
}

namespace {

constexpr unsigned kSettleMs = 20000;  // a busy machine's worst for one step of the module

// The index of the input running now, kept in the batch folder's "current".
// The file stays open: a process that ends keeps what was written.
class CurrentInput {
public:
    explicit CurrentInput(const std::wstring& batchDir)
        : file_(CreateFileW((batchDir + L"current").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~CurrentInput() {
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    }
    CurrentInput(const CurrentInput&) = delete;
    CurrentInput& operator=(const CurrentInput&) = delete;

    void Set(uint32_t index) {
        if (file_ == INVALID_HANDLE_VALUE) return;
        char text[16];
        const int length = snprintf(text, sizeof text, "%10u\n", index);
        DWORD written = 0;
        SetFilePointer(file_, 0, nullptr, FILE_BEGIN);
        WriteFile(file_, text, static_cast<DWORD>(length), &written, nullptr);
    }

private:
    HANDLE file_;
};

bool LogHas(const std::wstring& needle) {
    StandinLogRecord record;
    for (uint32_t i = 0; StandinLog_Get(i, &record); ++i)
        if (record.text && wcsstr(record.text, needle.c_str())) return true;
    return false;
}

// A type-6 query for a host no input names. The worker handles messages in
// arrival order, so once it logs this host every message before it is done.
bool DrainWorker(uint32_t serial) {
    const std::wstring host = L"drain" + std::to_wstring(serial) + L".fuzz.invalid";
    StandinNet_Deliver(DRIVER_MSG_URL_QUERY, QueryMessage(host).data());
    const bool drained = testsupport::WaitUntil([&] { return LogHas(host); }, kSettleMs);
    StandinLog_Clear();  // the log in memory stays small over a long batch
    return drained;
}

// The host's side of the installation: its folder, the key of its patches,
// its custom categories; then modInitialize.
bool StartModule(const std::wstring& installDir, HostPolicyFeeder* feeder) {
    StandinCommon_SetInstallPath(installDir.c_str());
    StandinClientApp_SetPollInterval(10);
    StandinCrypt_SetKeyFile((installDir + L"patch.key").c_str());
    feeder->categories().LoadIni(installDir + L"wqhost.ini");
    return modInitialize() == 0;
}

// The demo policy, fed and waited for: its notification has rebuilt the
// driver's tables once the rule flags went out.
bool ApplyPolicy(const std::wstring& installDir, HostPolicyFeeder* feeder) {
    const uint32_t flagsBefore = StandinNet_SendCount(DRIVER_CODE_RULE_FLAGS);
    if (!feeder->LoadPolicyFile(installDir + L"config\\policy.xml")) return false;
    if (feeder->Feed(modParsePolicy, 1) != 0) return false;
    return testsupport::WaitUntil(
        [&] { return StandinNet_SendCount(DRIVER_CODE_RULE_FLAGS) > flagsBefore; }, kSettleMs);
}

// Messages of one input, 316 bytes each (the last padded with zeros), each
// delivered for the type it names; a type the module does not register for
// goes in as a frame fragment, to see what the worker makes of it.
void DeliverMessages(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size(); at += sizeof(DriverFragmentMsg)) {
        unsigned char message[sizeof(DriverFragmentMsg)] = {};
        memcpy(message, bytes.data() + at, std::min(bytes.size() - at, sizeof message));
        uint32_t type;
        memcpy(&type, message, 4);
        if (type != DRIVER_MSG_HTTP_PACKET && type != DRIVER_MSG_URL_QUERY &&
            type != DRIVER_MSG_HTTP_DATA)
            type = DRIVER_MSG_HTTP_PACKET;
        StandinNet_Deliver(type, message);
    }
}

// Patches: the input is a sealed patch, delivered where the client puts one.
// The module notes its arrival, then ends with one of these lines; an install
// that fails otherwise logs its own line, and the lookups after it still run.
bool PatchNoticed() { return LogHas(L"lib file updated"); }
bool PatchFinished() {
    return LogHas(L"decrypt zip failed") || LogHas(L"unzip file failed") ||
           LogHas(L"update file and cache ruels ok");
}

int RunBatch(FuzzTarget target, const std::wstring& installDir, const std::wstring& batchDir,
             uint32_t count) {
    CurrentInput current(batchDir);
    // Policies are fed as the host feeds them, each through the XML library.
    HostPolicyFeeder policyFeeder;
    policyFeeder.categories().LoadIni(installDir + L"wqhost.ini");
    uint32_t loaded = 0;
    for (uint32_t i = 0; i < count; ++i) {
        current.Set(i);
        const std::wstring path = InputPath(batchDir, i);
        if (target == FuzzTarget::Policy) {
            if (policyFeeder.LoadPolicyFile(path)) {
                ++loaded;
                policyFeeder.Feed(modParsePolicy, 1);
            }
        } else {
            DeliverMessages(testsupport::ReadWholeFile(path));
        }
        if (!DrainWorker(i)) return kChildStalled;
    }
    // How deep the mutations reach: policies the XML library took and the
    // module was handed, beside those refused at parsing.
    if (target == FuzzTarget::Policy)
        testsupport::WriteWholeFile(batchDir + L"loaded", std::to_string(loaded));
    return kChildOk;
}

// The batch's "hold" file, acted on: a config file held open until the
// object goes.
class RefusedReplace {
public:
    RefusedReplace(const std::wstring& installDir, const std::wstring& batchDir) {
        std::string name = testsupport::ReadWholeFile(batchDir + L"hold");
        if (name.empty()) return;
        const bool noSharing = name.rfind("noshare:", 0) == 0;
        const bool create = name.rfind("create:", 0) == 0;
        if (noSharing || create) name = name.substr(name.find(':') + 1);
        // Read sharing lets the module keep (or open) the file for reading, as
        // it holds the library; it still cannot replace it. A file created
        // here is one the module means to write: its write fails.
        held_ = CreateFileW((installDir + L"config\\" + testsupport::FromUtf8(name)).c_str(),
                            GENERIC_READ, noSharing || create ? 0 : FILE_SHARE_READ, nullptr,
                            create ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ~RefusedReplace() {
        if (held_ != INVALID_HANDLE_VALUE) CloseHandle(held_);
    }
    RefusedReplace(const RefusedReplace&) = delete;
    RefusedReplace& operator=(const RefusedReplace&) = delete;

private:
    HANDLE held_ = INVALID_HANDLE_VALUE;
};

// One input already in the installation (cache files) or in the batch folder
// (a patch): the module reads it, answers some lookups and exits.
int RunOne(FuzzTarget target, const std::wstring& installDir, const std::wstring& batchDir) {
    if (target == FuzzTarget::Patch) {
        StandinLog_Clear();
        const std::wstring patch = installDir + L"config\\urltypepatch.dat";
        RefusedReplace refused(installDir, batchDir);
        if (!MoveFileExW(InputPath(batchDir, 0).c_str(), patch.c_str(), MOVEFILE_REPLACE_EXISTING))
            return kChildSetupFailed;
        if (!testsupport::WaitUntil(PatchNoticed, kSettleMs)) return kChildStalled;
        testsupport::WaitUntil(PatchFinished, 3000);
    }
    static const wchar_t* const kHosts[] = {L"www.betfair.com", L"www.huya.com", L"www.baidu.com",
                                            L"news.sina.com.cn", L"unknown.example"};
    uint32_t serial = 0;
    for (const wchar_t* host : kHosts) {
        StandinNet_Deliver(DRIVER_MSG_URL_QUERY, QueryMessage(host).data());
        if (!DrainWorker(serial++)) return kChildStalled;
    }
    return kChildOk;
}

}  // namespace

int RunChild(FuzzTarget target, const std::wstring& installDir, const std::wstring& batchDir,
             uint32_t count) {
    HostPolicyFeeder feeder;
    if (!StartModule(installDir, &feeder)) return kChildSetupFailed;
    if (!ApplyPolicy(installDir, &feeder)) {
        // A library or cache file the module refuses may leave it without
        // tables; for those targets that is an outcome, not a broken setup.
        if (TargetIsBatched(target) || target == FuzzTarget::Patch) return kChildSetupFailed;
    }
    const int result = TargetIsBatched(target) ? RunBatch(target, installDir, batchDir, count)
                                               : RunOne(target, installDir, batchDir);
    {
        // The save at exit, refused when the batch asks for it.
        std::unique_ptr<RefusedReplace> refused;
        if (target == FuzzTarget::Restart) refused = std::make_unique<RefusedReplace>(installDir, batchDir);
        modNotifyExit();
    }
    return result;
}
