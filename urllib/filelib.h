// The category library file "config\urltype.ws": a sorted table of 16-byte
// text records (urllib/librecord.h) searched in place through read-only mapped
// views.
//
// A search maps one view (a "load" in the log) at a time and binary-searches
// it. When the windows' boundary records are in order, only the window whose
// first and last records admit the key is mapped, picked by reading those
// records; answers and the logged pass number are those of a scan of every
// window in file order. A file whose windows are out of order is scanned so.
#pragma once

#include <windows.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "base/observer.h"
#include "base/winhandle.h"
#include "urllib/librecord.h"
#include "urllib/urlrecord.h"

class CacheLib;
class UrlLibContext;

// A library file as the URL library context sees it.
class FileLib {
public:
    virtual int FindUrl(UrlQuery query) = 0;
    // 1 when the policy governs the category of the calling thread's last hit.
    virtual int ShouldCache() = 0;
    // Takes over the patch's files and reopens; 1 on success.
    virtual int UpdateLib();
    virtual int OpenLibFile() = 0;

    // The calling thread's last hit: {length byte, category id, 0, 0, CRC}.
    virtual UrlRecord LastHit() = 0;
    // Adds the query to the cache the library was built with, under the last
    // hit's category.
    virtual int AddToCache(UrlQuery query) = 0;

protected:
    ~FileLib() = default;
    virtual int CopyPatchFiles() = 0;
};

class UTFileLib : public FileLib {
public:
    UTFileLib(CacheLib* cache, UrlLibContext* context);
    ~UTFileLib();
    UTFileLib(const UTFileLib&) = delete;
    UTFileLib& operator=(const UTFileLib&) = delete;

    int FindUrl(UrlQuery query) override;
    int ShouldCache() override;
    int OpenLibFile() override;
    UrlRecord LastHit() override;
    int AddToCache(UrlQuery query) override;

    // The size of one mapped view; set before the first open.
    void SetLoadWindow(uint32_t bytes);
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
    // Maps pass `index` and binary-searches it; 1 found, 0 not there, -1 the view
    // could not be mapped (logged).
    int SearchPass(HANDLE mapping, const std::vector<LoadPass>& passes, size_t index,
                   const char key[LIB_RECORD_SIZE], char record[LIB_RECORD_SIZE]);
    // Picks the passes whose first and last records admit the key by reading
    // just those records, then maps only them. Only valid when windowsOrdered_.
    // 1 found, 0 not found, -1 a read failed (the caller falls back).
    int SearchOrderedPasses(HANDLE mapping, const std::vector<LoadPass>& passes,
                            const char key[LIB_RECORD_SIZE], char record[LIB_RECORD_SIZE]);
    // Reads the 16 bytes at `offset` of the open file without mapping it.
    bool ReadRecordAt(uint32_t offset, char record[LIB_RECORD_SIZE]);
    // Whether every pass's first record <= its last <= the next pass's first.
    bool CheckWindowsOrdered();  // caller holds lock_

    void SetLastHit(const UrlRecord& hit);

    CacheLib* const cache_;
    UrlLibContext* const context_;
    std::wstring path_;
    uint32_t fileSize_ = 0;
    uint32_t loadCount_ = 0;
    uint32_t loadWindow_ = 0;
    UniqueHandle file_;  // the open library file, or none
    LocalMutex lock_;
    // The last hit lives in a thread-local slot of its own, its eight bytes stored
    // as the slot's value, so no thread sees another's hit and nothing is
    // allocated per thread. sharedHit_ stands in when no slot could be had.
    const DWORD hitSlot_;
    UrlRecord sharedHit_{};
    uint32_t loaded_ = 0;
    // Set at each open: the file cannot change while it is open (no write
    // sharing), so the order of its windows' boundary records holds until closed.
    bool windowsOrdered_ = false;
};
