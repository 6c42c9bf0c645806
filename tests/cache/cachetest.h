// What the cache tests share: an installation directory for the caches, cache
// file lines written the way a save writes them, and the tables the caches
// sent to the driver.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <stdio.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include <WqCommon/wqcommon_control.h>
#include <WqNetService/wqnetservice_control.h>

#include "host/hostlibs.h"
#include "host/netservice.h"
#include "support/libfiles.h"
#include "support/testsupport.h"
#include "urllib/cachelib.h"

namespace cachetest {

inline int64_t Now() { return _time64(nullptr); }

// Lines of the cache library at `level` that read prefix, a decimal number,
// suffix: the timing lines, whose numbers vary.
inline size_t CountTimedLog(uint32_t level, const std::wstring& prefix,
                            const std::wstring& suffix) {
    size_t count = 0;
    for (const testsupport::LogLine& line : testsupport::HostLog()) {
        const std::wstring& t = line.text;
        if (line.level != level || line.source != "cachelib") continue;
        if (t.size() <= prefix.size() + suffix.size()) continue;
        if (t.compare(0, prefix.size(), prefix) != 0) continue;
        if (t.compare(t.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
        const std::wstring number =
            t.substr(prefix.size(), t.size() - prefix.size() - suffix.size());
        if (number.find_first_not_of(L"0123456789") == std::wstring::npos) ++count;
    }
    return count;
}

// The last table sent with `code`; empty when an empty table was sent.
inline std::vector<UrlRecord> SentTable(uint32_t code) {
    const int32_t length = StandinNet_LastTable(code, nullptr, 0);
    if (length <= 0) return {};
    std::vector<UrlRecord> records(static_cast<size_t>(length) / sizeof(UrlRecord));
    StandinNet_LastTable(code, records.data(), static_cast<uint32_t>(length));
    return records;
}

inline UrlRecord Record(uint32_t crc, uint8_t len, uint8_t id = 0, uint8_t action = 0) {
    return UrlRecord{len, id, action, 0, crc};
}

inline UrlQuery QueryFor(uint32_t crc, uint8_t len) {
    UrlQuery query;
    query.crc = crc;
    query.len = len;
    return query;
}

// Generated tables: entry i has the key (CrcOf(i), 10) and the URL "u<i>", its
// time and hit count chosen by a shape function.
inline uint32_t CrcOf(size_t index) { return 0x10000000u + static_cast<uint32_t>(index) * 16u; }
struct EntryShape {
    int64_t time;
    uint32_t refcount;
};
using ShapeOf = EntryShape (*)(size_t index, int64_t now);
inline std::string ShapedFile(size_t lines, ShapeOf shape, int64_t now) {
    std::string text;
    text.reserve(lines * 48);
    for (size_t i = 0; i < lines; ++i) {
        const EntryShape s = shape(i, now);
        text += testsupport::CacheLine(CrcOf(i), 10, s.refcount, s.time, 0, 0,
                                       "u" + std::to_string(i));
    }
    return text;
}

// A file's last-write time in 100 ns units since 1601, by which a load orders
// the cache file, the buffer file and the additions file.
constexpr uint64_t kStampSecond = 10000000;
inline uint64_t StampNow() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return uint64_t(now.dwHighDateTime) << 32 | now.dwLowDateTime;
}
inline bool SetStamp(const std::wstring& path, uint64_t stamp) {
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    FILETIME time{static_cast<DWORD>(stamp), static_cast<DWORD>(stamp >> 32)};
    const bool ok = SetFileTime(file, nullptr, nullptr, &time);
    CloseHandle(file);
    return ok;
}
inline uint64_t StampOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32 | data.ftLastWriteTime.dwLowDateTime;
}

// Records as text, so that tables compare whole and show what they hold.
inline std::string Show(const std::vector<UrlRecord>& records) {
    std::string out;
    for (const UrlRecord& r : records) {
        char item[64];
        _snprintf(item, sizeof item, "{%08X %u id %u action %02X reserved %u} ", r.crc,
                  static_cast<unsigned>(r.len), static_cast<unsigned>(r.id),
                  static_cast<unsigned>(r.action), static_cast<unsigned>(r.reserved));
        out += item;
    }
    return out;
}

// A scratch installation directory with a config folder, made the host's
// installation directory before any cache is built (it is kept for the life of
// the process), and the packet service loaded so that the caches can send.
class CacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch.MakeDir(L"config");
        StandinCommon_SetInstallPath(scratch.path().c_str());
        LoadHostModule(NETSERVICE_FILE);
        StandinNet_Reset();
        testsupport::ClearHostLog();
    }

    // A cache that is neither rule-driven nor uses the deletion list, as the
    // not-in-library cache is, on config\<name>.
    std::unique_ptr<UTCacheLib> NotInLibCache(const std::wstring& name = L"noinurltypecache.ws") {
        return std::make_unique<UTCacheLib>(name, MSG_NOINURLTYPE_CACHE, 0, 0);
    }

    std::wstring Config(const std::wstring& name) const { return L"config\\" + name; }
    void WriteConfig(const std::wstring& name, const std::string& bytes) const {
        scratch.WriteFile(Config(name), bytes);
    }
    std::string ReadConfig(const std::wstring& name) const {
        return scratch.ReadFile(Config(name));
    }
    bool ConfigExists(const std::wstring& name) const { return scratch.Exists(Config(name)); }
    // Writes config\<name> with this last-write time.
    void WriteConfigStamped(const std::wstring& name, const std::string& bytes,
                            uint64_t stamp) const {
        WriteConfig(name, bytes);
        ASSERT_TRUE(SetStamp(scratch.Sub(Config(name)), stamp)) << GetLastError();
    }

    // The whole table as a save writes it: saves the cache and reads its file.
    std::string Saved(UTCacheLib& cache) {
        const std::wstring path = cache.filePath;
        if (!cache.SaveCache()) return "<save failed>" + testsupport::DumpHostLog();
        return scratch.ReadFile(path.substr(scratch.path().size()));
    }

    testsupport::ScratchDir scratch{L"cache"};
};

}  // namespace cachetest
