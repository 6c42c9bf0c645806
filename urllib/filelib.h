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

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/winhandle.h"
#include "urllib/librecord.h"
#include "urllib/urlrecord.h"

// What a file taken over from a patch is called in config\ while it is copied.
constexpr wchar_t PATCH_COPY_SUFFIX[] = L"_new";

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

// How a library file is searched: the size of one load window (0: one window
// of the whole file) and the size up to which the file is mapped whole.
struct LibFileLayout {
    uint32_t loadWindow = 0;
    uint32_t wholeViewLimit = 0xFFFFFFF0u;
};

// A library file as the URL library context sees it: it answers keys and
// nothing else.
class FileLib {
public:
    // The record of the query's key: {length byte, category id, 0, 0, CRC}.
    virtual std::optional<UrlRecord> FindUrl(const UrlQuery& query) const = 0;

protected:
    ~FileLib() = default;
};

// One open library file, immutable once opened: the context holds the one in
// force through a shared pointer and replaces it whole, so that a lookup
// needs no lock of the file's and never sees a file half replaced. Closed
// (unmapped) when its last holder lets go of it.
//
//   std::shared_ptr<const UTFileLib> lib = UTFileLib::Open(path, layout);
//   if (lib) hit = lib->FindUrl(query);
class UTFileLib : public FileLib {
public:
    // Opens, maps and checks the file at `path`; opened() tells whether it
    // could be opened (the failing call logged).
    UTFileLib(const std::wstring& path, const LibFileLayout& layout);
    // The library file at `path`, or null when it cannot be opened (logged).
    static std::shared_ptr<const UTFileLib> Open(const std::wstring& path,
                                                 const LibFileLayout& layout);

    ~UTFileLib() = default;
    UTFileLib(const UTFileLib&) = delete;
    UTFileLib& operator=(const UTFileLib&) = delete;

    std::optional<UrlRecord> FindUrl(const UrlQuery& query) const override;
    // The same search by the key alone, for callers that have no query.
    std::optional<UrlRecord> FindKey(const UrlKey& key) const;
    bool opened() const { return file_.valid(); }

private:
    // A key's CRC and length fields as the record comparison reads them from
    // its search key text ("%08X %02u", each field read as hexadecimal), taken
    // once for a search instead of at each comparison.
    struct SearchKey {
        uint32_t crc;
        uint32_t len;
    };
    static SearchKey SearchKeyOf(const UrlKey& key);
    // One load pass: the view at offset pass * window, or what remains of the
    // file from there, holding `records` whole 16-byte records.
    struct LoadPass {
        uint32_t offset;
        uint32_t bytes;
        uint32_t records;
    };

    // Opens, maps and checks; the one place the members below are set.
    bool OpenFile(const std::wstring& path);
    int SearchLibFile(const SearchKey& key, char record[LIB_RECORD_SIZE]) const;
    // The passes a full search walks; passes without a whole record are left out.
    std::vector<LoadPass> LoadPasses() const;
    // Binary-searches pass `index` in the whole view, or else in a view of it
    // mapped now from `mapping` (the search's own mapping of the file, null
    // while the whole view is held); 1 found, 0 not there, -1 the view could
    // not be mapped (logged).
    int SearchPass(HANDLE mapping, size_t index, const SearchKey& key,
                   char record[LIB_RECORD_SIZE]) const;
    // Picks the passes whose first and last records admit the key by reading
    // just those records, then searches only them. Only valid when
    // windowsOrdered_. 1 found, 0 not found, -1 a read failed (the caller
    // falls back).
    int SearchOrderedPasses(HANDLE mapping, const SearchKey& key,
                            char record[LIB_RECORD_SIZE]) const;
    // The 16 bytes at `offset` of the open file: from the whole view, or else
    // read at that offset without mapping.
    bool ReadRecordAt(uint32_t offset, char record[LIB_RECORD_SIZE]) const;
    // Whether every pass's first record <= its last <= the next pass's first.
    bool CheckWindowsOrdered() const;

    // Set by the open and never changed after: the file cannot change while
    // it is open (no write sharing), so nothing here needs a lock.
    LibFileLayout layout_;
    std::wstring path_;
    uint32_t fileSize_ = 0;
    uint32_t loadCount_ = 0;
    UniqueHandle file_;  // the open library file, or none
    WholeFileView view_;  // all of file_, or none (searches then map per pass)
    std::vector<LoadPass> passes_;
    bool windowsOrdered_ = false;
};

// The files of one patch, each copied beside its destination in config\ as
// name + PATCH_COPY_SUFFIX, before anything in force is touched, then moved
// over it one by one. A kill at any moment leaves every destination whole,
// old or new; a copy cut short stays under its own name, which the next
// install writes afresh.
//
//   StagedPatch patch;
//   if (!patch.Stage(patchDir, configDir)) return false;   // no lock held
//   patch.MoveIn(LIB_FILE_NAME);                            // library closed
class StagedPatch {
public:
    StagedPatch() = default;
    ~StagedPatch();  // removes the copies not moved in and the old files' second names
    StagedPatch(const StagedPatch&) = delete;
    StagedPatch& operator=(const StagedPatch&) = delete;

    // Copies each of LIB_PATCH_FILES that `patchDir` holds, flushed and of
    // the source's size; false (the failing call logged) at the first that
    // fails, with nothing in config\ changed.
    bool Stage(const std::wstring& patchDir, const std::wstring& configDir);
    bool Has(const wchar_t* name) const;
    // Moves the staged copy of `name` over its destination, written through;
    // true when `name` was not staged. False (logged) leaves the destination
    // as it was.
    bool MoveIn(const wchar_t* name);

private:
    std::wstring configDir_;
    std::vector<std::wstring> staged_;  // names copied and not yet moved in
    std::vector<std::wstring> keptAside_;  // names whose old file has a second name
};
