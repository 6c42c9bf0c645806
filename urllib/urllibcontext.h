// The front of the URL library: owns the verdict caches and the library file,
// holds the rule set of the policy in force, answers which category a host
// belongs to, and keeps the driver's rule tables current.
//
// Locks, in the order they are taken (a thread holding one takes only those
// below it):
//
//   0. the policy notification's lock (app/appmgr.cpp), then
//      UpdateFile::processLock_, which is held while the updater tells this
//      context of an unpacked patch.
//   1. UrlLibContext::rebuildLock_   one rebuild at a time: a policy
//        notification or a library update builds a rule set, installs it and
//        sends the driver its tables, all under this lock, so that tables of
//        an older policy never follow those of a newer one. Guards urlClass_.
//        Never taken by a lookup.
//   2. UTCacheLib::saveLock_         one save of a cache writes its temporary file
//   2a. UTCacheLib::loadLock_        one load of a cache's files, read outside 4;
//        the deletion list and a library update's reset wait for it
//   3. UTCacheLib::sendLock_         the copy a send hands the driver
//   4. UTCacheLib::lock_             a cache's table, its driver table, its rules
//   -  UTFileLib::lock_              the open library file and its view, held
//        for a whole search; never held with a cache's locks
//   -  UrlLibContext::rulesLock_     rules_, held only to copy or swap the pointer
//   -  QVLPolicy::lock               the policy record; this library holds it
//        only to copy the record
//   -  the installation directory's lock (urllib/libhost.h), held to read it
// The last four take no other lock while held.
//
// A lookup (the worker) takes 3 and 4 of one cache at a time, the library
// file's lock and rulesLock_, each briefly. A rebuild searches the library and
// builds its rule set holding none of them, so a lookup never waits for a
// whole rebuild.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/observer.h"
#include "policy/urlclass.h"
#include "urllib/cachelib.h"
#include "urllib/ruleset.h"
#include "urllib/urlrecord.h"

class CacheLib;
class FileLib;
class QVLPolicy;
class UpdateFile;
class UTCacheLib;
class UTFileLib;

class UrlLibContext : public Observer {
public:
    UrlLibContext(QVLPolicy* policy, UpdateFile* updater);
    ~UrlLibContext() override;
    UrlLibContext(const UrlLibContext&) = delete;
    UrlLibContext& operator=(const UrlLibContext&) = delete;

    // Start-up, in this order.
    int InitCacheLib();
    int InitFileLib();

    // A new policy (from the policy) or an unpacked patch (from the updater).
    int Update(Subject* subject) override;

    // The display name of the host's category; feeds the caches on the way.
    void GetUrlType(const UrlQuery& query, std::wstring& name);

    int SaveCacheToFile();
    // Scheduler callback; context is the UrlLibContext.
    static int SaveCacheTask(void* context);

    // Sends the driver the whole table of `code`; an empty one goes as a null
    // pointer with length 0. Without the packet service nothing is sent, and the
    // next send carries the whole table again.
    static void SendDriverMessage(uint32_t code, const void* data, uint32_t lengthInBytes);

    // The rule set in force: an empty one before the first policy.
    std::shared_ptr<const RuleSet> Rules();

    // Library files, url.ini and the patch directory.
    static int GetInstallDir(std::wstring& out);
    int GetUrlIniPath(std::wstring& out);
    int SetLibUpdateFlag();
    bool IsLibUpdateFlagSet();
    int ClearLibUpdatePatch();

private:
    // A library file's record of a URL, and the library that holds it.
    struct LibraryHit {
        std::shared_ptr<FileLib> lib;
        UrlRecord record;
    };
    // The first cache, or library, that knows the query's key.
    std::optional<CacheHit> FindInCacheLibs(const UrlQuery& query);
    std::optional<LibraryHit> FindInFileLibs(const UrlQuery& query);

    // Rebuilds on a policy change or a library update, each under rebuildLock_.
    int OnPolicyChanged();
    int OnLibFileUpdated();
    // These need rebuildLock_ held.
    int CheckLibFileUpdate();
    // Takes a pending patch over: libraries, rules, caches, then clears the mark.
    int InstallLibUpdate();
    // Builds the rule set of the policy in force, installs it and sends the
    // custom URLs; false when a newer set was already in force (nothing sent).
    bool RebuildRules(const PolicySnapshot& policy);
    // Replaces the set in force unless it is newer than `rules`.
    bool InstallRules(std::shared_ptr<const RuleSet> rules);
    void SendRuleFlags(const RuleSet& rules);
    int UpdateFileLibs();
    int UpdateCacheLibs(const std::shared_ptr<const RuleSet>& rules);
    int ApplyPolicyModeToCaches(const std::shared_ptr<const RuleSet>& rules);

    // Members in the order the module's design gives them.
    UTFileLib* libFile_ = nullptr;
    std::vector<std::shared_ptr<FileLib>> fileLibs_;
    UTCacheLib* urlTypeCache_ = nullptr;
    UTCacheLib* notInLibCache_ = nullptr;
    std::vector<std::shared_ptr<CacheLib>> cacheLibs_;
    QVLPolicy* const policy_;
    UpdateFile* const updater_;
    UrlClass urlClass_;  // guarded by rebuildLock_
    std::shared_ptr<const RuleSet> rules_;  // never null; guarded by rulesLock_
    // Held only to copy or swap rules_: lookups take it once each.
    LocalMutex rulesLock_;
    // One rebuild at a time, from reading the policy to the last table sent;
    // taken before every other lock, never by a lookup.
    LocalMutex rebuildLock_;
};
