// The category library file "config\urltype.ws": a sorted table of 16-byte
// text records (urllib/librecord.h) searched in place through a read-only
// mapped view.
//
// While the file is open one view of all of it stays mapped, so that a lookup
// costs no system call. The file is still searched as load windows (a "load"
// in the log), each a range of that view: when the windows' boundary records
// are in order, only the window whose first and last records admit the key is
// searched; answers and the logged pass number are those of a scan of every
// window in file order. A file whose windows are out of order is scanned so.
// When no view of the whole file can be had (no address space, a file over
// 32-bit sizes) each search maps its windows one at a time instead.
#pragma once

#include <windows.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "base/observer.h"
#include "base/winhandle.h"
#include "urllib/librecord.h"
#include "urllib/urlrecord.h"

class CacheLib;
class RuleSet;

// What a file taken over from a patch is called in config\ while it is copied.
constexpr wchar_t PATCH_COPY_SUFFIX[] = L"_new";

// Puts a copy of `source` in place of `destination` so that a kill at any
// moment leaves the old or the new file whole there; false with the failing
// call logged and `destination` untouched.
bool InstallPatchFile(const std::wstring& source, const std::wstring& destination);

// A read-only view of a whole open file, held until released.
class WholeFileView {
public:
    WholeFileView() = default;
    ~WholeFileView() { Release(); }
    WholeFileView(const WholeFileView&) = delete;
    WholeFileView& operator=(const WholeFileView&) = delete;

    // Maps all of `file`; false (and no view) when it cannot be mapped.
    bool Map(HANDLE file);
    // Unmaps: the file can then be closed and replaced.
    void Release();
    // The file's first byte, or null when there is no view.
    const char* data() const { return view_ ? view_->data() : nullptr; }

private:
    UniqueHandle mapping_;
    std::optional<MappedView> view_;
};

// A library file as the URL library context sees it.
class FileLib {
public:
    // The record of the query's key: {length byte, category id, 0, 0, CRC}.
    virtual std::optional<UrlRecord> FindUrl(const UrlQuery& query) = 0;
    // 1 when `rules` govern the category of `hit`, which FindUrl returned.
    virtual int ShouldCache(const UrlRecord& hit, const RuleSet& rules) = 0;
    // Takes over the patch's files and reopens; 1 on success.
    virtual int UpdateLib();
    virtual int OpenLibFile() = 0;

    // Adds the query to the cache the library was built with, under the
    // category of `hit`.
    virtual int AddToCache(const UrlQuery& query, const UrlRecord& hit) = 0;

protected:
    ~FileLib() = default;
    virtual int CopyPatchFiles() = 0;
};

class UTFileLib : public FileLib {
public:
    explicit UTFileLib(CacheLib* cache);
    ~UTFileLib() = default;
    UTFileLib(const UTFileLib&) = delete;
    UTFileLib& operator=(const UTFileLib&) = delete;

    std::optional<UrlRecord> FindUrl(const UrlQuery& query) override;
    int ShouldCache(const UrlRecord& hit, const RuleSet& rules) override;
    int OpenLibFile() override;
    int AddToCache(const UrlQuery& query, const UrlRecord& hit) override;

    // The size of one load window; set before the first open.
    void SetLoadWindow(uint32_t bytes);
    // Files larger than this are not mapped whole but searched one window at a
    // time; set before the first open. No file over 32-bit sizes is mapped whole.
    void SetWholeViewLimit(uint32_t bytes);
    // The result of the last open.
    uint32_t IsLoaded();

protected:
    int CopyPatchFiles() override;

private:
    // One load pass: the view at offset pass * window, or what remains of the
    // file from there, holding `records` whole 16-byte records.
    struct LoadPass {
        uint32_t offset;
        uint32_t bytes;
        uint32_t records;
    };

    int SearchLibFile(const char key[LIB_RECORD_SIZE], char record[LIB_RECORD_SIZE]);
    // The passes a full search walks; passes without a whole record are left out.
    std::vector<LoadPass> LoadPasses() const;  // caller holds lock_
    // Binary-searches pass `index` in the whole view, or else in a view of it
    // mapped now from `mapping` (the search's own mapping of the file, null
    // while the whole view is held); 1 found, 0 not there, -1 the view could
    // not be mapped (logged).
    int SearchPass(HANDLE mapping, size_t index, const char key[LIB_RECORD_SIZE],
                   char record[LIB_RECORD_SIZE]);
    // Picks the passes whose first and last records admit the key by reading
    // just those records, then searches only them. Only valid when
    // windowsOrdered_. 1 found, 0 not found, -1 a read failed (the caller
    // falls back).
    int SearchOrderedPasses(HANDLE mapping, const char key[LIB_RECORD_SIZE],
                            char record[LIB_RECORD_SIZE]);
    // The 16 bytes at `offset` of the open file: from the whole view, or else
    // read without mapping.
    bool ReadRecordAt(uint32_t offset, char record[LIB_RECORD_SIZE]);
    // Whether every pass's first record <= its last <= the next pass's first.
    bool CheckWindowsOrdered();  // caller holds lock_
    // Unmaps and closes the file; the loaded flag stays as it is.
    void CloseLibFile();  // caller holds lock_

    CacheLib* const cache_;
    // lock_ guards everything below it; a lookup holds it for its whole
    // search, so the view cannot go during one.
    mutable LocalMutex lock_;
    std::wstring path_;
    uint32_t fileSize_ = 0;
    uint32_t loadCount_ = 0;
    uint32_t loadWindow_ = 0;
    uint32_t wholeViewLimit_ = 0xFFFFFFF0u;
    UniqueHandle file_;  // the open library file, or none
    WholeFileView view_;  // all of file_, or none (searches then map per pass)
    std::vector<LoadPass> passes_;  // of the open file, made at open
    uint32_t loaded_ = 0;
    // Set at each open: the file cannot change while it is open (no write
    // sharing), so the order of its windows' boundary records holds until closed.
    bool windowsOrdered_ = false;
};
