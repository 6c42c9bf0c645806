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

std::wstring InputPath(const std::wstring& batchDir, uint32_t index) {
    return batchDir + L"input-" + std::to_wstring(index);
}

namespace {

constexpr unsigned kSettleMs = 20000;  // a busy machine's worst for one step of the module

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

// Patches: the input is a sealed patch, delivered where the client puts one.
// The module notes its arrival, then ends with one of these lines; an install
// that fails otherwise logs its own line, and the lookups after it still run.
bool PatchNoticed() { return LogHas(L"lib file updated"); }
bool PatchFinished() {
    return LogHas(L"decrypt zip failed") || LogHas(L"unzip file failed") ||
           LogHas(L"update file and cache ruels ok");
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

int RunChild(FuzzTarget target, const std::wstring& installDir, const std::wstring& batchDir) {
    HostPolicyFeeder feeder;
    if (!StartModule(installDir, &feeder)) return kChildSetupFailed;
    if (!ApplyPolicy(installDir, &feeder)) {
        // Cache files the module refuses may leave it without tables; that is
        // an outcome, not a broken setup.
        if (target == FuzzTarget::Patch) return kChildSetupFailed;
    }
    const int result = RunOne(target, installDir, batchDir);
    {
        // The save at exit, refused when the batch asks for it.
        std::unique_ptr<RefusedReplace> refused;
        if (target == FuzzTarget::Restart)
            refused = std::make_unique<RefusedReplace>(installDir, batchDir);
        modNotifyExit();
    }
    return result;
}
