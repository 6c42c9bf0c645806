#include "urllib/urllibcontext.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <optional>

#include "base/barrier.h"
#include "base/hostlog.h"
#include "host/netservice.h"
#include "policy/qvlpolicy.h"
#include "urllib/cachelib.h"
#include "urllib/filelib.h"
#include "urllib/libfiles.h"
#include "urllib/libhost.h"
#include "urllib/updatefile.h"

static const char kSourceName[] = "urllibcontext";

namespace {

constexpr uint32_t LIB_WINDOW_BYTES = 0x500000;  // 5 MiB per mapped view

uint32_t PolicySwitch(const std::shared_ptr<const _URL_USER_POLICY>& current) {
    return current ? current->policyOn : 0;
}

// The keys of the shorter forms of one URL, each read from a single
// thread-ANSI text of the whole URL instead of a conversion of its own: an
// ASCII URL is its own text, any other is converted once into a buffer here.
// A form starts after a '.', and its text is the whole text's from the byte
// after the same '.', as long as the conversion turned no other character
// into a '.' (a best-fit mapping can); else, and for a URL too long for the
// buffer, each form is converted as GetUrlCrc converts it.
class UrlFormKeys {
public:
    explicit UrlFormKeys(const std::wstring& url) : url_(url) {
        const size_t n = url.size();
        if (n == 0 || n >= MAX_BYTES) return;
        if (std::all_of(url.begin(), url.end(), [](wchar_t c) { return c < 0x80; })) {
            for (size_t i = 0; i < n; ++i) bytes_[i] = static_cast<unsigned char>(url[i]);
            size_ = n;
        } else {
            const int size =
                WideCharToMultiByte(CP_THREAD_ACP, 0, url.data(), static_cast<int>(n),
                                    reinterpret_cast<char*>(bytes_), MAX_BYTES, nullptr, nullptr);
            if (size <= 0) return;
            size_ = static_cast<size_t>(size);
        }
        aligned_ = std::count(url.begin(), url.end(), L'.') ==
                   std::count(bytes_, bytes_ + size_, static_cast<unsigned char>('.'));
    }

    // GetUrlCrc(url.substr(from)) for a `from` just after a '.' of the URL.
    uint32_t CrcFrom(size_t from) const {
        if (!aligned_) return GetUrlCrc(url_.substr(from));
        const ptrdiff_t dots = std::count(url_.begin(), url_.begin() + static_cast<ptrdiff_t>(from), L'.');
        size_t at = 0;
        for (ptrdiff_t seen = 0; seen < dots; ++at)
            if (bytes_[at] == '.') ++seen;
        // As GetUrlCrc reads it: as many bytes as the form has characters, the
        // missing ones zero.
        const size_t n = url_.size() - from;
        unsigned char form[MAX_BYTES];
        const size_t copied = std::min(n, size_ - at);
        memcpy(form, bytes_ + at, copied);
        memset(form + copied, 0, n - copied);
        return Crc32(form, n);
    }

private:
    static constexpr size_t MAX_BYTES = 512;

    const std::wstring& url_;
    unsigned char bytes_[MAX_BYTES];
    size_t size_ = 0;
    bool aligned_ = false;
};

// Held shared by a search of the library file in force, exclusive while it is
// closed for the replacing move.
class LibraryUse {
public:
    explicit LibraryUse(SRWLOCK* lock) : lock_(lock) { AcquireSRWLockShared(lock_); }
    ~LibraryUse() { ReleaseSRWLockShared(lock_); }
    LibraryUse(const LibraryUse&) = delete;
    LibraryUse& operator=(const LibraryUse&) = delete;

private:
    SRWLOCK* const lock_;
};

class LibraryClosed {
public:
    explicit LibraryClosed(SRWLOCK* lock) : lock_(lock) { AcquireSRWLockExclusive(lock_); }
    ~LibraryClosed() { ReleaseSRWLockExclusive(lock_); }
    LibraryClosed(const LibraryClosed&) = delete;
    LibraryClosed& operator=(const LibraryClosed&) = delete;

private:
    SRWLOCK* const lock_;
};

// Tries the updater's patch lock for the install: a notification never waits
// for an unpack, and the unpack's own thread already holds it.
class PatchClaim {
public:
    explicit PatchClaim(UpdateFile* updater)
        : lock_(updater ? &updater->patchLock : nullptr), held_(!lock_ || lock_->TryLock()) {}
    ~PatchClaim() {
        if (lock_ && held_) lock_->Unlock();
    }
    PatchClaim(const PatchClaim&) = delete;
    PatchClaim& operator=(const PatchClaim&) = delete;
    bool held() const { return held_; }

private:
    PatchLock* const lock_;
    const bool held_;
};

LibFileLayout ModuleLayout() {
    LibFileLayout layout;
    layout.loadWindow = LIB_WINDOW_BYTES;
    return layout;
}


}  // namespace

// ---- UrlLibContext: construction and start-up -----------------------------

UrlLibContext::UrlLibContext(QVLPolicy* policy, UpdateFile* updater)
    : policy_(policy), updater_(updater), rules_(std::make_shared<const RuleSet>()) {}

UrlLibContext::~UrlLibContext() = default;

int UrlLibContext::InitCacheLib() {
    try {
        auto urlTypeCache =
            std::make_shared<UTCacheLib>(L"urltypecache.ws", MSG_URLTYPE_CACHE, 1, 1);
        auto notInLibCache =
            std::make_shared<UTCacheLib>(L"noinurltypecache.ws", MSG_NOINURLTYPE_CACHE, 0, 0);
        cacheLibs_.push_back(urlTypeCache);
        cacheLibs_.push_back(notInLibCache);
        urlTypeCache_ = urlTypeCache.get();
        notInLibCache_ = notInLibCache.get();
    } catch (const std::bad_alloc&) {
        // Without the caches lookups still reach the library file; they only
        // remember nothing.
        cacheLibs_.clear();
        HOST_LOG_WIN32_FAILURE(L"new");
        return 0;
    }
    return 1;
}

int UrlLibContext::InitFileLib() {
    // A library that cannot be opened now is tried again by the lookups.
    ReopenLibrary();
    return 1;
}

void UrlLibContext::ReopenLibrary() {
    std::shared_ptr<const UTFileLib> opened = UTFileLib::Open(LibFilePath(), ModuleLayout());
    {
        AutoLocker guard(&stateLock_);
        opened.swap(library_);
    }
    // The library replaced, if this was its last holder, closes here, outside the lock.
}

int UrlLibContext::Update(Subject* subject) {
    if (!subject) return 0;
    if (policy_ && subject == static_cast<Subject*>(policy_)) return OnPolicyChanged();
    if (updater_ && subject == static_cast<Subject*>(updater_)) return OnLibFileUpdated();
    return 0;
}

// ---- Lookup ----------------------------------------------------------------

std::shared_ptr<const UTFileLib> UrlLibContext::LibraryInUse() {
    std::shared_ptr<const UTFileLib> library = Library();
    return library ? library : OpenLibraryIfNone();
}

std::shared_ptr<const UTFileLib> UrlLibContext::OpenLibraryIfNone() {
    // No library could be opened so far: each lookup tries again, and the
    // first that succeeds puts it in force unless an install did meanwhile.
    std::shared_ptr<const UTFileLib> opened = UTFileLib::Open(LibFilePath(), ModuleLayout());
    if (!opened) return nullptr;
    AutoLocker guard(&stateLock_);
    if (!library_) library_ = std::move(opened);
    return library_;
}

UrlLibContext::InForce UrlLibContext::TakeInForce() {
    AutoLocker guard(&stateLock_);
    return InForce{rules_, library_};
}

std::shared_ptr<const RuleSet> UrlLibContext::Rules() {
    AutoLocker guard(&stateLock_);
    return rules_;
}

std::shared_ptr<const UTFileLib> UrlLibContext::Library() {
    AutoLocker guard(&stateLock_);
    return library_;
}

std::optional<CacheHit> UrlLibContext::FindInCacheLibs(const UrlQuery& query) {
    for (const std::shared_ptr<CacheLib>& cache : cacheLibs_) {
        if (std::optional<CacheHit> hit = cache->FindUrl(query)) return hit;
    }
    return std::nullopt;
}

std::optional<UrlRecord> UrlLibContext::FindInFileLib(const UTFileLib* library,
                                                      const UrlQuery& query) {
    if (!library) return std::nullopt;
    return library->FindUrl(query);
}

void UrlLibContext::CacheLibraryHit(const UrlQuery& query, UrlQuery* form, size_t formStart,
                                    const UrlRecord& hit, const RuleSet& rules,
                                    UnsentTables* unsent) {
    // Under an all-other rule every category is governed; only otherwise is
    // the hit's category worth a line. Logged under the library file's name,
    // as it always was.
    if (!rules.allOther().hasRule)
        WriteLog(LOG_INFO, 0, 0, "filelib", __LINE__, L"在文件中, id:%u\r\n",
                 static_cast<unsigned>(hit.id));
    if (!rules.Govern(hit.id).governed || !urlTypeCache_) return;
    if (form) {
        // The cache keeps the text of what it holds: the form's is made now.
        form->url.assign(query.url, formStart, std::wstring::npos);
        urlTypeCache_->AddLibUrl(*form, hit.id, rules);
    }
    urlTypeCache_->AddLibUrl(query, hit.id, rules);
    SendOrMark(urlTypeCache_, unsent);
}

void UrlLibContext::SendOrMark(CacheLib* cache, UnsentTables* unsent) {
    if (unsent) unsent->Add(cache);
    else cache->SendToDriver();
}

void UrlLibContext::SendUnsentTables(UnsentTables& unsent, bool moreWaiting) {
    if (unsent.Empty() || (moreWaiting && !unsent.Overdue())) return;
    for (CacheLib* cache : unsent.Caches()) cache->SendToDriver();
    unsent.Clear();
}

void UrlLibContext::GetUrlType(const UrlQuery& query, std::wstring& name,
                               UnsentTables* unsent) {
    // One rule set and one library for the whole lookup, however many
    // policies and patches come meanwhile, both taken at once.
    std::shared_ptr<const RuleSet> rulesInForce;
    const UrlRecord* custom = nullptr;

    // The asked URL, then at most its two nearest parent domains; a form
    // without a "." (a top-level domain) is never tried. A shorter form is
    // searched by its key alone (the caches and the library find by key):
    // its text is made only if it is to be cached.
    UrlQuery shorter;
    std::optional<UrlFormKeys> formKeys;
    const UrlQuery* current = &query;
    size_t formStart = 0;  // where the current form starts in query.url
    int shortened = 0;
    std::optional<CacheHit> cacheHit;
    std::optional<UrlRecord> fileHit;
    {
        // Held for the searches only; the library goes before the use ends:
        // an install closes it only when no lookup holds it.
        LibraryUse use(&libraryUse_);
        InForce inForce = TakeInForce();
        rulesInForce = std::move(inForce.rules);
        custom = rulesInForce->FindCustomUrl(query.Key());
        if (!custom) {
            const std::shared_ptr<const UTFileLib> library =
                inForce.library ? std::move(inForce.library) : OpenLibraryIfNone();
            cacheHit = FindInCacheLibs(*current);
            while (!cacheHit) {
                fileHit = FindInFileLib(library.get(), *current);
                if (fileHit) break;
                const size_t firstDot = query.url.find(L'.', formStart);
                const size_t lastDot = query.url.rfind(L'.');
                if (firstDot == std::wstring::npos || firstDot == lastDot) break;
                if (shortened == 2) break;
                if (!formKeys) {
                    memcpy(shorter.extra, query.extra, sizeof shorter.extra);
                    formKeys.emplace(query.url);
                }
                formStart = firstDot + 1;
                shorter.crc = formKeys->CrcFrom(formStart);
                shorter.len = static_cast<uint8_t>(query.url.size() - formStart);
                current = &shorter;
                ++shortened;
                cacheHit = FindInCacheLibs(*current);
            }
        }
    }

    const RuleSet& rules = *rulesInForce;
    if (custom) {
        rules.CategoryName(custom->id, name);
        HOST_LOG(LOG_INFO, L"in sfdef url cache\r\n");
        return;
    }
    if (cacheHit) {
        // A URL the not-in-library cache holds is one no library knows.
        if (cacheHit->inLibrary) rules.CategoryName(cacheHit->entry.id, name);
        else name = CATEGORY_NAME_OTHER;
        return;
    }
    if (fileHit) {
        CacheLibraryHit(query, shortened ? &shorter : nullptr, formStart, *fileHit, rules, unsent);
        rules.CategoryName(fileHit->id, name);
        return;
    }
    HOST_LOG(LOG_INFO, L"没有找到，加到不在库队列中.\r\n");
    if (notInLibCache_) {
        notInLibCache_->AddUnknownUrl(query);
        SendOrMark(notInLibCache_, unsent);
    }
    name = CATEGORY_NAME_OTHER;
}

// ---- Saving ----------------------------------------------------------------

int UrlLibContext::SaveCacheToFile() {
    HOST_LOG(LOG_INFO, L"Begin to save file\r\n");
    for (const std::shared_ptr<CacheLib>& cache : cacheLibs_) cache->SaveCache();
    HOST_LOG(LOG_INFO, L"End to save file\r\n");
    return 1;
}

int UrlLibContext::SaveCacheTask(void* context) {
    if (!context) return 1;
    return CallAtBoundary(BOUNDARY(L"save cache task"), 1, [&] {
        static_cast<UrlLibContext*>(context)->SaveCacheToFile();
        return 0;
    });
}

// ---- The rule set in force -------------------------------------------------

bool UrlLibContext::InstallRules(std::shared_ptr<const RuleSet> rules) {
    std::shared_ptr<const RuleSet> previous;
    {
        AutoLocker guard(&stateLock_);
        // A library update rebuilds the same policy's set: equal numbers replace.
        if (rules->sequence() < rules_->sequence()) return false;
        previous = std::move(rules_);
        rules_ = std::move(rules);
    }
    // The previous set, if this was its last holder, goes here, outside the lock.
    return true;
}

// ---- url.ini and the patch directory ---------------------------------------

int UrlLibContext::GetInstallDir(std::wstring& out) {
    out = LibInstallDir();
    return 1;
}

int UrlLibContext::GetUrlIniPath(std::wstring& out) {
    out = LibUpdateMarkPath();
    return 1;
}

int UrlLibContext::SetLibUpdateFlag() { return WriteLibUpdateMark(true) ? 1 : 0; }

bool UrlLibContext::IsLibUpdateFlagSet() { return LibUpdatePending(); }

int UrlLibContext::ClearLibUpdatePatch() {
    // The mark goes first: a stop before the files are gone leaves only stale
    // files, which the next patch's unpack removes first. A mark that stays
    // keeps the files, so that the next policy completes the install.
    if (!WriteLibUpdateMark(false)) return 0;

    const std::wstring patchDir = LibInstallDir() + LIB_PATCH_PARENT_DIR + LIB_PATCH_DIR_NAME;
    for (const wchar_t* file : LIB_PATCH_FILES) {
        const std::wstring path = patchDir + L"\\" + file;
        // A file in use (or not there) is left to the next restart.
        if (!DeleteFileW(path.c_str())) {
            MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        }
    }
    RemoveDirectoryW(patchDir.c_str());  // stays when it holds anything else
    return 1;
}

// ---- Rebuilds --------------------------------------------------------------

int UrlLibContext::OnPolicyChanged() {
    AutoLocker rebuildGuard(&rebuildLock_);
    const PolicySnapshot policy = policy_->Snapshot();
    auto useIpPacket =
        reinterpret_cast<UseIpPacketProc>(GetModuleProc(NETSERVICE_FILE, "UseIpPacket"));
    if (useIpPacket) useIpPacket(PolicySwitch(policy.record), L"", kSourceName);

    // A newer policy's tables are out already: this one's must not follow them.
    if (!RebuildRules(policy)) return 1;
    const std::shared_ptr<const RuleSet> rules = Rules();
    ApplyPolicyModeToCaches(*rules);
    SendRuleFlags(*rules);
    CheckLibFileUpdate();
    return 1;
}

int UrlLibContext::OnLibFileUpdated() {
    AutoLocker rebuildGuard(&rebuildLock_);
    PatchClaim claim(updater_);
    if (!claim.held() || !PatchUnpackedWhole()) return 0;
    // The updater marked it before its decrypt; told by anyone else, the
    // install is marked here, before anything is touched.
    if (!IsLibUpdateFlagSet() && !SetLibUpdateFlag()) return 0;
    if (!InstallLibUpdate()) return 0;
    HOST_LOG(LOG_INFO, L"update file and cache ruels ok\r\n");
    return 1;
}

int UrlLibContext::CheckLibFileUpdate() {
    rebuildLock_.AssertHeld();
    if (!IsLibUpdateFlagSet()) return 1;
    // An unpack under way (or cut short) has nothing whole to install yet; it
    // installs what it unpacks itself, or the next start takes the patch again.
    PatchClaim claim(updater_);
    if (!claim.held() || !PatchUnpackedWhole()) {
        HOST_LOG(LOG_INFO, L"lib update pending, nothing whole unpacked to install yet.\r\n");
        return 0;
    }
    HOST_LOG(LOG_INFO, L"Url lib file changed, need update cache rules.\r\n");
    if (!InstallLibUpdate()) return 0;
    HOST_LOG(LOG_INFO, L"update cache rules ok\r\n");
    return 1;
}

int UrlLibContext::InstallLibUpdate() {
    rebuildLock_.AssertHeld();
    if (!UpdateFileLibs()) return 0;
    RebuildRules(policy_ ? policy_->Snapshot() : PolicySnapshot{});
    const std::shared_ptr<const RuleSet> rules = Rules();
    if (!UpdateCacheLibs(*rules)) return 0;
    // The mark goes only once the caches' files hold what the update did to
    // them: a stop before leaves it pending, and the next start does it again.
    if (!SaveCachesForInstall()) return 0;
    if (!ClearLibUpdatePatch()) return 0;
    SendRuleFlags(*rules);
    return 1;
}

bool UrlLibContext::RebuildRules(const PolicySnapshot& policy) {
    rebuildLock_.AssertHeld();
    urlClass_.Load();  // a failed load keeps the previous names
    std::shared_ptr<const RuleSet> rules;
    {
        // The library in force, searched without libraryUse_: only an install
        // closes it, and installs wait for rebuildLock_, held here. So the
        // rebuild shares no lock with the lookups for its searches, and it
        // searches by keys alone, with nothing allocated per URL.
        // Taken at the first search, and tried again at each while none can
        // be opened, as a lookup tries.
        std::shared_ptr<const UTFileLib> library;
        const auto libraryCategory = [this, &library](const UrlKey& key) {
            std::optional<uint8_t> category;
            if (!library) library = LibraryInUse();
            if (!library) return category;
            if (std::optional<UrlRecord> hit = library->FindKey(key)) category = hit->id;
            return category;
        };
        rules = RuleSet::Build(policy, urlClass_.types, libraryCategory, Rules().get());
    }
    if (!InstallRules(rules)) return false;

    HOST_LOG(LOG_INFO, L"send driver msg:%u.\r\n", static_cast<unsigned>(MSG_SFDEF_URLS));
    // Duplicates go too: the driver receives every listed URL.
    const std::vector<UrlRecord>& records = rules->customUrls();
    SendDriverTable(MSG_SFDEF_URLS, records.data(),
                    static_cast<uint32_t>(records.size() * sizeof(UrlRecord)));
    return true;
}

int UrlLibContext::ApplyPolicyModeToCaches(const RuleSet& rules) {
    for (const std::shared_ptr<CacheLib>& cache : cacheLibs_) {
        cache->OnPolicyUpdate(rules);
        cache->SendToDriver();
    }
    return 1;
}

void UrlLibContext::SendRuleFlags(const RuleSet& rules) {
    const RuleFlags flags = rules.Flags();
    SendDriverTable(MSG_RULE_FLAGS, &flags, sizeof(flags));
}

int UrlLibContext::UpdateFileLibs() {
    const std::wstring dir = LibInstallDir();
    const std::wstring patchDir = dir + LIB_PATCH_PARENT_DIR + LIB_PATCH_DIR_NAME + L"\\";
    const std::wstring configDir = dir + LIB_CONFIG_DIR;
    // The copies are made and checked while the library in force answers.
    StagedPatch patch;
    if (!patch.Stage(patchDir, configDir)) return 0;
    if (patch.Has(LIB_FILE_NAME)) {
        // Windows replaces no file that is mapped: the library in force is
        // closed for the move alone, then the file there, new or (after a
        // refused move) old, is opened as the one in force.
        LibraryClosed closed(&libraryUse_);
        {
            std::shared_ptr<const UTFileLib> previous;
            AutoLocker guard(&stateLock_);
            previous = std::move(library_);
        }
        const bool moved = patch.MoveIn(LIB_FILE_NAME);
        ReopenLibrary();
        if (!moved) return 0;
    }
    // The dictionary and the deletion list are read only by rebuilds and
    // installs, which wait for this one.
    for (const wchar_t* name : LIB_PATCH_FILES) {
        if (!patch.MoveIn(name)) return 0;
    }
    return 1;
}

int UrlLibContext::UpdateCacheLibs(const RuleSet& rules) {
    for (const std::shared_ptr<CacheLib>& cache : cacheLibs_) {
        if (!cache->OnLibUpdate(rules)) return 0;
        cache->SendToDriver();
    }
    return 1;
}

int UrlLibContext::SaveCachesForInstall() {
    int saved = 1;
    for (const std::shared_ptr<CacheLib>& cache : cacheLibs_) {
        if (!cache->SaveCache()) saved = 0;
    }
    return saved;
}
