// The front of the URL library: owns the verdict caches and holds the library
// file and the rule set in force, answers which category a host belongs to,
// installs library patches and keeps the driver's rule tables current.
//
// State in force: the rule set and the library file are each one immutable
// object behind a shared pointer, swapped whole under stateLock_. A lookup
// takes both once, at its start, and answers with them to its end.
//
// Locks, in the order they are taken (a thread holding one takes only those
// below it):
//
//   0. the policy notification's lock (app/appmgr.cpp): one notification at a
//        time, held across every observer's Update, so across its host calls
//        (the packet service's switch, the client's call-back registration,
//        the task registrations), driver sends and url.ini writes. The unzip
//        tool never runs under it: the updater hands it to a thread of its own.
//   1. UpdateFile::patchLock          a patch's mark, decrypt, unpack and the
//        notification of this context; held across DecryptFile and RunCommand
//        (bounded by UpdateFile::UNZIP_TIMEOUT_MS), on the client's call-back
//        thread or the updater's patch thread, never on a notification's.
//   2. UrlLibContext::rebuildLock_    one rebuild or install at a time: a
//        policy or a library update builds a rule set, installs it and sends
//        the driver its tables, all under this lock, so that tables of an
//        older policy never follow those of a newer one. Guards urlClass_.
//        Held across the install's file copies, moves and cache saves, the
//        url.ini write and every driver send of a rebuild: only rebuilds and
//        installs wait for it; a lookup never takes it.
//      An install under it only tries UpdateFile::patchLock (which it may
//        already hold, on the patch's own thread): it never waits for an unpack.
//   3. libraryUse_ (exclusive)        taken by an install only for the moment
//        of the replacing move of urltype.ws (Windows replaces no mapped file)
//        and the opening of the new file, never for a copy.
//   4. UTCacheLib::saveLock_          one save of a cache writes its temporary
//        file; held across that write.
//   4a. UTCacheLib::loadLock_         one load of a cache's files, which it
//        reads holding no lock below it; the deletion list and a library
//        update's reset wait for it, a lookup or an addition never does.
//   5. UTCacheLib::sendLock_          the driver's records of a cache, the
//        one copy a send brings up to date and hands the packet service; held
//        across SendMsgToDriver, which goes out holding no other cache lock. A
//        lookup's send of a cache can so wait for a rebuild's send of the same
//        cache, never for more.
//   6. UTCacheLib::lock_              a cache's table, its eviction index and
//        the driver changes not sent yet; held only in memory: a load joins
//        what it read in one hold, a send takes the changes in one swap.
//   -  libraryUse_ (shared)           held by a lookup while it searches the
//        caches and the library (not while it adds to a cache or sends); it
//        takes cache locks (6) and stateLock_ while held. A rebuild's search
//        of its custom URLs does without it: the library it searches, taken
//        once, cannot be closed meanwhile, since only an install closes it
//        and installs wait for rebuildLock_ (2).
//   -  UrlLibContext::stateLock_      rules_ and library_, held only to copy
//        or swap the pointers
//   -  QVLPolicy::lock                the policy record, held by Snapshot()
//        only to copy it
//   -  the installation directory's lock (urllib/libhost.h), held to read it
//        (the first reads ask the host, GetInstallPath, under it)
// The last three take no other lock while held; but for that first ask of
// the host and the log lines written under any lock, none of them is held
// across a host call, a file write or a driver send.
//
// A lookup (the worker) takes stateLock_ once, libraryUse_ shared for its
// search, and 5 and 6 of one cache at a time. It waits for an install only
// during the replacing move of the library file.
#pragma once

#include <windows.h>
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
#include "urllib/unsenttables.h"
#include "urllib/urlrecord.h"

class CacheLib;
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
    // A cache it changes sends its whole table to the driver before it
    // returns, or, with `unsent`, is marked there for SendUnsentTables.
    void GetUrlType(const UrlQuery& query, std::wstring& name, UnsentTables* unsent = nullptr);
    // Sends the tables `unsent` marks and empties it; with `moreWaiting`
    // (further messages queued behind this one), only once the oldest change
    // is overdue. The driver so has every table by the time the queue runs
    // dry, and within UnsentTables::MAX_WAIT_MS under steady traffic.
    void SendUnsentTables(UnsentTables& unsent, bool moreWaiting);

    int SaveCacheToFile();
    // Scheduler callback; context is the UrlLibContext.
    static int SaveCacheTask(void* context);

    // The rule set in force: an empty one before the first policy.
    std::shared_ptr<const RuleSet> Rules();
    // The library file in force: null while none could be opened. Hold it
    // only briefly: while held, the file stays open and an install's move of
    // it is refused.
    std::shared_ptr<const UTFileLib> Library();

    // The installation directory: LibInstallDir(), the module's one source of it.
    static int GetInstallDir(std::wstring& out);
    // url.ini and the patch directory.
    int GetUrlIniPath(std::wstring& out);
    int SetLibUpdateFlag();
    bool IsLibUpdateFlagSet();
    // Clears the mark (durably), then removes the patch directory's files; 0
    // when the mark could not be written (the files then stay).
    int ClearLibUpdatePatch();

private:
    // The rule set and the library file in force (null while none could be
    // opened), taken under one hold of stateLock_.
    struct InForce {
        std::shared_ptr<const RuleSet> rules;
        std::shared_ptr<const UTFileLib> library;
    };
    InForce TakeInForce();
    // The library in force, opened now when none was; OpenLibraryIfNone only
    // the opening. Caller holds libraryUse_ shared (a lookup, which lets go
    // of the library before it) or rebuildLock_ (a rebuild: no install can
    // close the library meanwhile).
    std::shared_ptr<const UTFileLib> LibraryInUse();
    std::shared_ptr<const UTFileLib> OpenLibraryIfNone();
    // The first cache that knows the query's key.
    std::optional<CacheHit> FindInCacheLibs(const UrlQuery& query);
    // The library's record of the query; caller holds libraryUse_ shared.
    static std::optional<UrlRecord> FindInFileLib(const UTFileLib* library, const UrlQuery& query);
    // Adds a library hit to the URL-type cache when `rules` govern its
    // category: the asked URL, and before it `form` (a shorter form that hit,
    // searched by key alone: its text, query.url from formStart, is set here)
    // unless null.
    void CacheLibraryHit(const UrlQuery& query, UrlQuery* form, size_t formStart,
                         const UrlRecord& hit, const RuleSet& rules, UnsentTables* unsent);
    // Sends the cache's table now, or marks it in `unsent` when given.
    static void SendOrMark(CacheLib* cache, UnsentTables* unsent);

    // Rebuilds on a policy change or a library update, each under rebuildLock_.
    int OnPolicyChanged();
    int OnLibFileUpdated();
    // These need rebuildLock_ held.
    int CheckLibFileUpdate();
    // Takes a whole unpacked patch over: library files, rules, caches (saved),
    // then clears the mark; 0 leaves the update pending with the old library
    // (or as much of the new as was moved in) in force and answering. The
    // caller holds rebuildLock_ and a claim on the patch, and found it whole.
    int InstallLibUpdate();
    // Builds the rule set of the policy in force, installs it and sends the
    // custom URLs; false when a newer set was already in force (nothing sent).
    bool RebuildRules(const PolicySnapshot& policy);
    // Replaces the set in force unless it is newer than `rules`.
    bool InstallRules(std::shared_ptr<const RuleSet> rules);
    void SendRuleFlags(const RuleSet& rules);
    // Copies the patch's files aside, then moves each in, the library file
    // with the library in force closed only for its move; opens the new one.
    int UpdateFileLibs();
    // Opens config\urltype.ws as the library in force (null when it cannot).
    void ReopenLibrary();
    int UpdateCacheLibs(const RuleSet& rules);
    // Saves every cache; 1 when each table reached its cache file.
    int SaveCachesForInstall();
    int ApplyPolicyModeToCaches(const RuleSet& rules);

    UTCacheLib* urlTypeCache_ = nullptr;
    UTCacheLib* notInLibCache_ = nullptr;
    std::vector<std::shared_ptr<CacheLib>> cacheLibs_;
    QVLPolicy* const policy_;
    UpdateFile* const updater_;
    UrlClass urlClass_;  // guarded by rebuildLock_
    std::shared_ptr<const RuleSet> rules_;  // never null; guarded by stateLock_
    std::shared_ptr<const UTFileLib> library_;  // guarded by stateLock_
    // Held only to copy or swap rules_ and library_: lookups take it once each.
    LocalMutex stateLock_;
    // Shared by every search of a library file taken from library_; exclusive
    // while the file in force is closed for its replacing move.
    SRWLOCK libraryUse_ = SRWLOCK_INIT;
    // One rebuild or install at a time, from reading the policy to the last
    // table sent; never taken by a lookup.
    LocalMutex rebuildLock_;
};
