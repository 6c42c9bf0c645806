#include "rig.h"

#include <windows.h>

#include <WqCommon/wqcommon_control.h>
#include <WqCrypt/wqcrypt_control.h>

#include <string.h>

#include "audit/audit.h"
#include "host/hostlibs.h"
#include "host/netservice.h"
#include "hostpolicy/hostpolicyfeeder.h"
#include "policy/qvlpolicy.h"
#include "traffic/msgmgr.h"
#include "urllib/updatefile.h"
#include "urllib/urllibcontext.h"

namespace {

// modParsePolicy's shape around the rig's policy object.
// As the export does, an exception stops at this boundary.
QVLPolicy* g_parsingPolicy = nullptr;
int32_t ParseIntoRig(uint32_t policyOn, uint32_t xmlDoc, void* policyInfo, uint32_t reserved,
                     void* hostApi) {
    try {
        g_parsingPolicy->ParsePolicy(policyOn, xmlDoc, policyInfo, reserved,
                                     static_cast<HostPolicyApi*>(hostApi));
    } catch (...) {
    }
    return 0;
}

// Seconds since 1970-01-01 UTC.
int64_t NowSeconds() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<int64_t>(ticks / 10000000ull) - 11644473600ll;
}

}  // namespace

ModuleRig::ModuleRig() : feeder_(std::make_unique<HostPolicyFeeder>()) {}

// The objects stay: the module never destroys them either, and some keep
// each other's addresses.
ModuleRig::~ModuleRig() = default;

bool ModuleRig::Start(const std::wstring& installDir) {
    StandinCommon_SetInstallPath(installDir.c_str());
    StandinCrypt_SetKeyFile((installDir + L"patch.key").c_str());
    feeder_->categories().LoadIni(installDir + L"wqhost.ini");
    SetModuleInitProc(NETSERVICE_FILE, "modWqPacketInit");
    SetModuleDeinitProc(NETSERVICE_FILE, "modWqPacketDeinit");
    LoadHostModule(NETSERVICE_FILE);

    policy_ = new QVLPolicy();
    updateFile_ = new UpdateFile(policy_);
    urlLib_ = new UrlLibContext(policy_, updateFile_);
    audit_ = new Audit(policy_);
    msgMgr_ = new MsgMgr(policy_, urlLib_, audit_);
    // No updater among the observers: patches are the patch target's, which
    // runs the whole module.
    Subject* policySubject = policy_;
    policySubject->Attach(urlLib_);
    policySubject->Attach(audit_);
    audit_->InitMergeStrategy();
    urlLib_->InitCacheLib();
    urlLib_->InitFileLib();
    updateFile_->InitPaths();
    return ApplyPolicyFile(installDir + L"config\\policy.xml");
}

void ModuleRig::HandleMessage(const unsigned char* message) {
    PoolBlock<DriverMsg> block = msgMgr_->GetPool().AllocOwned();
    if (!block) return;
    memset(block.get(), 0, sizeof(DriverMsg));
    memcpy(block.get(), message, DRIVER_MSG_BYTES);
    block->arrivalTime = NowSeconds();  // as the packet service's callback stamps it
    switch (block->type) {
        case MSG_HTTP_PACKET:
        case MSG_HTTP_DATA: msgMgr_->HandleHttpMsg(std::move(block)); break;
        case MSG_URL_QUERY: msgMgr_->HandleUrlQueryMsg(std::move(block)); break;
        default: break;
    }
}

bool ModuleRig::ApplyPolicyFile(const std::wstring& path) {
    if (!feeder_->LoadPolicyFile(path)) return false;
    g_parsingPolicy = policy_;
    feeder_->Feed(ParseIntoRig, 1);
    // What the module's notification thread does, on this thread.
    policy_->NotifyObservers();
    return true;
}

std::shared_ptr<const RuleSet> ModuleRig::Rules() { return urlLib_->Rules(); }
