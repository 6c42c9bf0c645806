// The category library file "config\urltype.ws": a sorted table of 16-byte
// text records searched in place through read-only mapped views.
//
// Record layout (8-bit text):
//   0..7   CRC-32 of the URL, 8 hexadecimal digits
//   8      separator, not read
//   9..10  the URL key's length byte, 2 decimal digits
//   11     not read
//   12..13 category id, 2 decimal digits
//   14..15 not read
#pragma once

#include <windows.h>
#include <stdint.h>

#include <string>

#include "frame/observer.h"
#include "urllib/urlrecord.h"

class CacheLib;
class UrlLibContext;

constexpr size_t LIB_RECORD_SIZE = 16;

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
    int SearchLibFile(const char key[LIB_RECORD_SIZE], char record[LIB_RECORD_SIZE]);

    CacheLib* const cache_;
    UrlLibContext* const context_;
    std::wstring path_;
    uint32_t fileSize_ = 0;
    uint32_t loadCount_ = 0;
    uint32_t loadWindow_ = 0;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    LocalMutex lock_;
    uint32_t loaded_ = 0;
};
