// The module's objects in the fuzzer's own process, made and wired as the
// application manager makes them, but with no worker thread and no periodic
// tasks: the fuzzer hands each driver message to the worker's handlers and
// tells a policy's observers itself, on its own thread, so that thousands of
// inputs a second reach the same code the module runs.
//
//   ModuleRig rig;
//   if (!rig.Start(installDir)) return;     // the demo policy in force
//   rig.HandleMessage(message);             // 316 bytes, as the driver sends them
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

class Audit;
class MsgMgr;
class QVLPolicy;
class RuleSet;
class UpdateFile;
class UrlLibContext;
class HostPolicyFeeder;

class ModuleRig {
public:
    ModuleRig();
    ~ModuleRig();
    ModuleRig(const ModuleRig&) = delete;
    ModuleRig& operator=(const ModuleRig&) = delete;

    // The installation's caches and library opened, its policy applied; false
    // when the policy did not load.
    bool Start(const std::wstring& installDir);

    // One driver message as the worker dispatches it: types 5 and 7 to the
    // request handler, 6 to the query handler, any other left alone.
    void HandleMessage(const unsigned char* message);
    // Loads the document as the host does and, when the XML library takes it,
    // hands it to the policy's parser and tells the observers; true when loaded.
    bool ApplyPolicyFile(const std::wstring& path);

    // The rule set the caches of the installation's policy work with.
    std::shared_ptr<const RuleSet> Rules();

private:
    QVLPolicy* policy_ = nullptr;
    UpdateFile* updateFile_ = nullptr;
    UrlLibContext* urlLib_ = nullptr;
    Audit* audit_ = nullptr;
    MsgMgr* msgMgr_ = nullptr;  // never destroyed: the module's never is
    std::unique_ptr<HostPolicyFeeder> feeder_;
};
