// The cache files: how each line reads back, how a load merges the cache file,
// the buffer file and the table, and the save's one-step replace with its failures.
#include "cache/cachetest.h"

#include <atomic>
#include <thread>

using cachetest::CacheTest;
using cachetest::CountTimedLog;
using testsupport::CacheLine;
using cachetest::SentTable;
using testsupport::CountLog;
using testsupport::DumpHostLog;

namespace {

const wchar_t kCacheFile[] = L"noinurltypecache.ws";
const wchar_t kBufFile[] = L"noinurltypecache.ws_buf";

std::string Printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n\n";
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            _snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A file held open so that others cannot delete or rename it; made when missing.
std::unique_ptr<testsupport::HeldOpen> HoldAgainstDelete(const std::wstring& path) {
    return std::make_unique<testsupport::HeldOpen>(path, FILE_SHARE_READ | FILE_SHARE_WRITE, true);
}

const std::string kTable =
    CacheLine(0xA, 3, 2, 100, 0x01, 5, "a.b") + CacheLine(0xB, 3, 2, 100, 0x01, 5, "c.d");

}  // namespace

TEST_F(CacheTest, EachCacheLineReadsBackAsItsFieldsAndEveryLineIsKept) {
    struct Case {
        const char* name;
        std::string file;
        std::string saved;  // the table as the next save writes it
    };
    const std::string url99(99, 'u');
    const std::string url100(100, 'v');
    const Case cases[] = {
        {"a last line without CR LF is not loaded",
         CacheLine(0xA, 3, 2, 100, 1, 5, "a.b") + "0000000B 03 00000002 100 01 05 c.d",
         CacheLine(0xA, 3, 2, 100, 1, 5, "a.b")},
        {"an empty line is an all-zero entry", "\r\n", "00000000 00 00000000 0 00 00 \r\n"},
        {"the length keeps its low 8 bits", "0000000A 300 00000002 100 01 05 a.b\r\n",
         CacheLine(0xA, 44, 2, 100, 1, 5, "a.b")},
        {"a URL of 99 bytes is kept, one of 100 reads as empty",
         CacheLine(0xA, 99, 1, 5, 0, 0, url99) + CacheLine(0xB, 100, 1, 5, 0, 0, url100),
         CacheLine(0xA, 99, 1, 5, 0, 0, url99) + CacheLine(0xB, 100, 1, 5, 0, 0, "")},
        {"reading stops at the first field that does not read", "0000000A 03 zz 100 01 05 a.b\r\n",
         CacheLine(0xA, 3, 0, 0, 0, 0, "")},
        {"garbage is an entry of zeros and the lines around it stay",
         CacheLine(0xA, 3, 2, 100, 1, 5, "a.b") + "\x01\xFFgarbage###\r\n" +
             CacheLine(0xB, 3, 2, 100, 1, 5, "c.d"),
         CacheLine(0, 0, 0, 0, 0, 0, "") + CacheLine(0xA, 3, 2, 100, 1, 5, "a.b") +
             CacheLine(0xB, 3, 2, 100, 1, 5, "c.d")},
        {"blanks of any kind and number separate the fields",
         "0000000A\t 03  00000002\t100 01 05\t a.b trailing words\r\n",
         CacheLine(0xA, 3, 2, 100, 1, 5, "a.b")},
        {"wide values keep their low bits, the time is signed",
         "FFFFFFFF 02 FFFFFFFF -5 1FF 300 x\r\n",
         CacheLine(0xFFFFFFFF, 2, 0xFFFFFFFF, -5, 0xFF, 44, "x")},
        {"a NUL inside a line ends only that line",
         std::string("0000000A 03 00000002 100 01 05 a") + '\0' + "b\r\n" +
             CacheLine(0xB, 3, 2, 100, 1, 5, "c.d"),
         CacheLine(0xA, 3, 2, 100, 1, 5, "a") + CacheLine(0xB, 3, 2, 100, 1, 5, "c.d")},
        {"lines come back in key order",
         CacheLine(0xB, 3, 2, 100, 1, 5, "c.d") + CacheLine(0xA, 4, 2, 100, 1, 5, "e.fg") +
             CacheLine(0xA, 3, 2, 100, 1, 5, "a.b"),
         CacheLine(0xA, 3, 2, 100, 1, 5, "a.b") + CacheLine(0xA, 4, 2, 100, 1, 5, "e.fg") +
             CacheLine(0xB, 3, 2, 100, 1, 5, "c.d")},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring file = L"lines" + std::to_wstring(n++) + L".ws";
        WriteConfig(file, c.file);
        auto cache = NotInLibCache(file);
        EXPECT_EQ(cache->OnPolicyUpdate(), 1);
        EXPECT_EQ(Printable(Saved(*cache)), Printable(c.saved));
    }
}

TEST_F(CacheTest, LoadMergesTheCacheFileAndTheBufferFileByKeyTheNewerEntryWinning) {
    const std::string cacheOnly = CacheLine(0xC, 3, 1, 100, 0, 0, "from.cache");
    const std::string bufOnly = CacheLine(0xB, 3, 1, 100, 0, 0, "from.buf");
    struct Case {
        const char* name;
        const char* cacheFile;  // "file", "empty", "dir" or null
        std::string cacheText;
        std::string bufText;  // empty: no buffer file
        std::string loaded;   // the table as a save writes it; empty: nothing loaded
        bool fileIsNull;      // "file is null." logged
    };
    const Case cases[] = {
        {"cache file only", "file", cacheOnly, "", cacheOnly, false},
        {"buffer file only", nullptr, "", bufOnly, bufOnly, false},
        {"both: every key of either", "file", cacheOnly, bufOnly, bufOnly + cacheOnly, false},
        {"one key in both: the later touch wins whole", "file",
         CacheLine(0xA, 3, 9, 200, 1, 5, "newer") + cacheOnly,
         CacheLine(0xA, 3, 2, 100, 0, 0, "older"),
         CacheLine(0xA, 3, 9, 200, 1, 5, "newer") + cacheOnly, false},
        {"one key in both touched at once: the buffer file's", "file",
         CacheLine(0xA, 3, 9, 100, 1, 5, "cached"), CacheLine(0xA, 3, 2, 100, 0, 0, "buffered"),
         CacheLine(0xA, 3, 2, 100, 0, 0, "buffered"), false},
        {"a key twice in one file is held once, the later touch", "file",
         CacheLine(0xA, 3, 1, 100, 0, 0, "first") + CacheLine(0xA, 3, 7, 300, 0, 0, "second") +
             CacheLine(0xA, 3, 2, 200, 0, 0, "third"),
         "", CacheLine(0xA, 3, 7, 300, 0, 0, "second"), false},
        {"an empty cache file beside a buffer file", "empty", "", bufOnly, bufOnly, true},
        {"an empty cache file alone is an unreadable one", "empty", "", "", "", true},
        {"a directory in the cache file's place: the buffer file", "dir", "", bufOnly, bufOnly,
         false},
        {"neither", nullptr, "", "", "", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring file = L"choice" + std::to_wstring(n++) + L".ws";
        const std::string kind = c.cacheFile ? c.cacheFile : "";
        if (kind == "file") WriteConfig(file, c.cacheText);
        if (kind == "empty") WriteConfig(file, "");
        if (kind == "dir") scratch.MakeDir(Config(file));
        if (!c.bufText.empty()) WriteConfig(file + L"_buf", c.bufText);
        auto cache = NotInLibCache(file);
        testsupport::ClearHostLog();
        EXPECT_EQ(cache->OnPolicyUpdate(), 1);
        const bool loaded = CountTimedLog(1, L"排序用时:", L"毫秒\r\n") == 1;  // only a load sorts
        EXPECT_EQ(loaded, !c.loaded.empty()) << DumpHostLog();
        EXPECT_EQ(CountLog(1, "cachelib", L"file is null.\r\n\r\n"), c.fileIsNull ? 1u : 0u)
            << DumpHostLog();
        if (kind == "dir") continue;  // it cannot be saved over
        EXPECT_EQ(Saved(*cache), c.loaded);
        EXPECT_FALSE(ConfigExists(file + L"_buf")) << "a replacing save takes the buffer file in";
    }
}

TEST_F(CacheTest, FreshInstallationSavedAndNotifiedAgainHoldsEachKeyOnce) {
    auto cache = NotInLibCache();
    EXPECT_EQ(cache->OnPolicyUpdate(), 1);  // no file yet
    const UrlQuery kept = MakeUrlQuery(L"kept.example.com");
    cache->AddUnknownUrl(kept);
    ASSERT_EQ(cache->SaveCache(), 1);
    const std::string saved = ReadConfig(kCacheFile);
    EXPECT_EQ(cache->OnPolicyUpdate(), 1);
    cache->SendToDriver();
    EXPECT_EQ(SentTable(MSG_NOINURLTYPE_CACHE).size(), 1u);
    EXPECT_EQ(Saved(*cache), saved);
    EXPECT_TRUE(cache->FindUrl(kept));

    // A later policy never loads again: what the file holds is the table's.
    WriteConfig(kCacheFile, kTable);
    EXPECT_EQ(cache->OnPolicyUpdate(), 1);
    cache->SendToDriver();
    EXPECT_EQ(SentTable(MSG_NOINURLTYPE_CACHE).size(), 1u);
}

TEST_F(CacheTest, EntryAddedBeforeTheLoadKeepsItsFieldsAndAddsTheFilesHits) {
    const UrlQuery query = MakeUrlQuery(L"both.example.com");
    const std::string url = "both.example.com";
    WriteConfig(kCacheFile, CacheLine(query.crc, query.len, 40, 100, 0x07, 9, url) + kTable);
    auto cache = NotInLibCache();
    const int64_t before = cachetest::Now();
    cache->AddUnknownUrl(query);  // as the worker does before the first policy
    cache->OnPolicyUpdate();
    const std::optional<CacheHit> hit = cache->FindUrl(query);
    ASSERT_TRUE(hit);
    const UrlCacheEntry entry = hit->entry;
    EXPECT_EQ(entry.refcount, 42u) << "one at the addition, one at the hit, 40 from the file";
    EXPECT_GE(entry.time, before);
    EXPECT_EQ(entry.action, 0u) << "the entry in memory is the newer";
    EXPECT_EQ(entry.id, 0u);
    cache->SendToDriver();
    EXPECT_EQ(SentTable(MSG_NOINURLTYPE_CACHE).size(), 3u);
}

TEST_F(CacheTest, SaveBeforeTheFirstPolicyKeepsTheFileAndWhatWasAddedMeanwhile) {
    const std::string text = kTable;
    WriteConfig(kCacheFile, text);
    {
        auto untouched = NotInLibCache();
        testsupport::ClearHostLog();
        EXPECT_EQ(untouched->SaveCache(), 1);
        EXPECT_EQ(ReadConfig(kCacheFile), text) << "byte for byte";
        EXPECT_EQ(CountLog(1, "cachelib", L"cache file not loaded yet, load it before saving.\r\n"),
                  1u)
            << DumpHostLog();
    }
    auto cache = NotInLibCache();
    const UrlQuery added = MakeUrlQuery(L"early.example.com");
    cache->AddUnknownUrl(added);
    EXPECT_EQ(cache->SaveCache(), 1);
    const std::string after = ReadConfig(kCacheFile);
    EXPECT_NE(after.find(kTable), std::string::npos) << after;
    EXPECT_NE(after.find(" early.example.com\r\n"), std::string::npos) << after;
    // The load before the save was the cache's one load.
    EXPECT_EQ(cache->OnPolicyUpdate(), 1);
    EXPECT_EQ(Saved(*cache), after);
}

TEST_F(CacheTest, SaveOfACacheWhoseFileCannotBeReadIsSkipped) {
    WriteConfig(kCacheFile, kTable);
    auto cache = NotInLibCache();
    cache->AddUnknownUrl(MakeUrlQuery(L"early.example.com"));
    testsupport::ClearHostLog();
    {
        testsupport::HeldOpen held(scratch.Sub(Config(kCacheFile)), 0);  // shares nothing
        ASSERT_TRUE(held.ok()) << held.error();
        EXPECT_EQ(cache->SaveCache(), 0);
    }
    EXPECT_EQ(CountLog(2, "cachelib", L"cache file cannot be read, not saved.\r\n"), 1u)
        << DumpHostLog();
    EXPECT_EQ(ReadConfig(kCacheFile), kTable);
    // Once the file reads, the next save keeps both.
    EXPECT_EQ(cache->SaveCache(), 1);
    EXPECT_NE(ReadConfig(kCacheFile).find(kTable), std::string::npos);
    EXPECT_NE(ReadConfig(kCacheFile).find(" early.example.com\r\n"), std::string::npos);
}

TEST_F(CacheTest, SaveReplacesTheCacheFileInOneStep) {
    // 2500 lines: the writer pauses after lines 1000 and 2000.
    std::string text;
    for (uint32_t i = 0; i < 2500; ++i)
        text += CacheLine(0x100 + i, 12, i, 1600000000 + i, 0x10, 3,
                          "host" + std::to_string(i) + ".cn");
    WriteConfig(L"big.ws", text);
    auto cache = NotInLibCache(L"big.ws");
    cache->OnPolicyUpdate();
    WriteConfig(L"big.ws", "stale");
    testsupport::ClearHostLog();
    EXPECT_EQ(cache->SaveCache(), 1);
    EXPECT_EQ(ReadConfig(L"big.ws"), text);
    EXPECT_FALSE(ConfigExists(L"big.ws_buf"));
    EXPECT_FALSE(ConfigExists(L"big.ws_tmp"));
    EXPECT_EQ(CountTimedLog(1, L"写文件用时:", L"毫秒\r\n"), 1u) << DumpHostLog();

    // An emptied table replaces the file with an empty one.
    WriteConfig(kCacheFile, kTable);
    auto emptied = NotInLibCache();
    emptied->OnPolicyUpdate();
    emptied->OnLibUpdate();  // the not-in-library cache starts afresh
    EXPECT_EQ(emptied->SaveCache(), 1);
    EXPECT_TRUE(ConfigExists(kCacheFile));
    EXPECT_EQ(ReadConfig(kCacheFile), "");
}

TEST_F(CacheTest, FailedSaveLeavesTheCacheFileAndLosesNothing) {
    const std::string oldText = CacheLine(0x1, 3, 1, 1, 0, 0, "old");
    struct Case {
        const char* name;
        const char* obstacle;  // what stands in the way
        std::vector<std::wstring> logs;  // the level-2 lines
        bool tableInBuf;  // the new table is in the buffer file
    };
    const Case cases[] = {
        {"the temporary file cannot be created", "tmp-dir", {L"fopen failed, error code:5\r\n"},
         false},
        {"the cache file is held open", "cache-held", {L"MoveFile failed, error code: 5\r\n"},
         true},
        {"the cache file and the buffer file are held open", "both-held",
         {L"MoveFile failed, error code: 5\r\n", L"MoveFile failed, error code: 5\r\n"}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring file = L"fail" + std::to_wstring(n++) + L".ws";
        const std::wstring buf = file + L"_buf";
        const std::string obstacle = c.obstacle;
        WriteConfig(file, oldText);
        auto cache = NotInLibCache(file);
        cache->OnPolicyUpdate();
        const UrlQuery added = MakeUrlQuery(L"new.example.com");
        cache->AddUnknownUrl(added);
        if (obstacle == "tmp-dir") scratch.MakeDir(Config(file + L"_tmp"));
        testsupport::ClearHostLog();
        int result;
        {
            std::unique_ptr<testsupport::HeldOpen> held, heldBuf;
            if (obstacle == "cache-held" || obstacle == "both-held")
                held = HoldAgainstDelete(scratch.Sub(Config(file)));
            if (obstacle == "both-held") heldBuf = HoldAgainstDelete(scratch.Sub(Config(buf)));
            if (held) {
                ASSERT_TRUE(held->ok()) << held->error();
            }
            result = cache->SaveCache();
        }
        EXPECT_EQ(result, 0);
        size_t errors = 0;
        for (const testsupport::LogLine& line : testsupport::HostLog()) errors += line.level == 2;
        EXPECT_EQ(errors, c.logs.size()) << DumpHostLog();
        EXPECT_EQ(CountLog(2, "cachelib", c.logs[0]), c.logs.size()) << DumpHostLog();
        EXPECT_EQ(ReadConfig(file), oldText) << "the cache file is untouched";
        const std::string bufText = ReadConfig(buf);
        if (c.tableInBuf) {
            EXPECT_NE(bufText.find(oldText), std::string::npos) << bufText;
            EXPECT_NE(bufText.find(" new.example.com\r\n"), std::string::npos) << bufText;
            // The next run's load finds both the old and the new entry.
            auto next = NotInLibCache(file);
            next->OnPolicyUpdate();
            EXPECT_TRUE(next->FindUrl(added));
            EXPECT_TRUE(next->FindUrl(cachetest::QueryFor(0x1, 3)));
        }
    }
}

TEST_F(CacheTest, ReadOnlyCacheFileLosesNothingTheBufferFileHolds) {
    // A refused replace of an earlier run left the newer table in the buffer file.
    const std::string oldText = CacheLine(0x1, 3, 1, 1, 0, 0, "old");
    const std::string newerText = CacheLine(0x1, 3, 5, 50, 0, 0, "old") +
                                  CacheLine(0x2, 3, 1, 50, 0, 0, "newer");
    WriteConfig(kCacheFile, oldText);
    WriteConfig(kBufFile, newerText);
    const std::wstring cachePath = scratch.Sub(Config(kCacheFile));
    ASSERT_TRUE(SetFileAttributesW(cachePath.c_str(), FILE_ATTRIBUTE_READONLY));

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run" : "second run");
        auto cache = NotInLibCache();
        cache->OnPolicyUpdate();
        EXPECT_TRUE(cache->FindUrl(cachetest::QueryFor(0x2, 3)));
        const std::optional<CacheHit> hit = cache->FindUrl(cachetest::QueryFor(0x1, 3));
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->entry.refcount, run == 0 ? 6u : 7u) << "the newer entry";
        cache->AddUnknownUrl(MakeUrlQuery(L"run" + std::to_wstring(run) + L".example.com"));
        // Where the file system refuses the replace, the table goes to the
        // buffer file and the cache file stays; where it allows it, the cache
        // file is replaced. Either way the next run finds every entry.
        const int result = cache->SaveCache();
        EXPECT_EQ(result == 1, !ConfigExists(kBufFile));
        auto next = NotInLibCache();
        next->OnPolicyUpdate();
        for (int added = 0; added <= run; ++added) {
            const std::wstring url = L"run" + std::to_wstring(added) + L".example.com";
            EXPECT_TRUE(next->FindUrl(MakeUrlQuery(url))) << testsupport::ToUtf8(url);
        }
    }
    SetFileAttributesW(cachePath.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(CacheTest, SavesOfOneCacheFromTwoThreadsNeverCollide) {
    std::string text;
    for (uint32_t i = 0; i < 1500; ++i)
        text += CacheLine(0x100 + i, 5, 1, 7, 0, 0, "h" + std::to_string(i));
    WriteConfig(kCacheFile, text);
    auto cache = NotInLibCache();
    cache->OnPolicyUpdate();
    testsupport::ClearHostLog();

    std::atomic<int> failures{0};
    auto saver = [&]() {
        for (int i = 0; i < 8; ++i)
            if (cache->SaveCache() != 1) ++failures;
    };
    std::thread periodic(saver), atExit(saver);
    periodic.join();
    atExit.join();
    EXPECT_EQ(failures.load(), 0);
    for (const testsupport::LogLine& line : testsupport::HostLog())
        EXPECT_NE(line.level, 2u) << testsupport::ToUtf8(line.text);
    EXPECT_EQ(ReadConfig(kCacheFile), text);
    EXPECT_FALSE(ConfigExists(kBufFile));
}

// A cache whose file writes fail once `limit` bytes are written, as on a disk
// that fills up: the write that reaches the limit writes what fits and fails.
class FillingDiskCache : public UTCacheLib {
public:
    explicit FillingDiskCache(size_t limit)
        : UTCacheLib(L"noinurltypecache.ws", MSG_NOINURLTYPE_CACHE, 0, 0),
          limit_(limit) {}

protected:
    bool WriteBytes(HANDLE file, const char* data, size_t size) override {
        const size_t fits = std::min(size, limit_ - std::min(limit_, written_));
        if (fits != 0 && !UTCacheLib::WriteBytes(file, data, fits)) return false;
        written_ += fits;
        if (fits == size) return true;
        SetLastError(ERROR_DISK_FULL);
        return false;
    }

private:
    const size_t limit_;
    size_t written_ = 0;
};

TEST_F(CacheTest, WriteFailingPartWayLeavesTheCacheFileByteIdenticalAndTheSaveFails) {
    // 3000 lines of 41 bytes, written 1000 at a time.
    std::string text;
    for (uint32_t i = 0; i < 3000; ++i)
        text += CacheLine(0x10000 + i, 10, 1, 1000, 0, 0, "h" + std::to_string(100000 + i));
    ASSERT_EQ(text.size(), 3000u * 41u);
    for (const size_t failingLine : {0u, 1u, 999u, 1000u, 1500u, 2999u}) {
        SCOPED_TRACE(failingLine);
        WriteConfig(kCacheFile, text);
        FillingDiskCache cache(failingLine * 41 + 20);  // the disk fills inside that line
        cache.OnPolicyUpdate();
        cache.FindUrl(cachetest::QueryFor(0x10000, 10));  // the table differs from the file
        testsupport::ClearHostLog();
        EXPECT_EQ(cache.SaveCache(), 0);
        EXPECT_EQ(CountLog(2, "cachelib", L"WriteFile failed, error code: 112\r\n"), 1u)
            << DumpHostLog();
        EXPECT_TRUE(ReadConfig(kCacheFile) == text) << "the cache file is byte-identical";
        EXPECT_FALSE(ConfigExists(kBufFile));
        EXPECT_FALSE(ConfigExists(kCacheFile + std::wstring(L"_tmp")));
    }
    FillingDiskCache roomy(3000 * 41);
    roomy.OnPolicyUpdate();
    EXPECT_EQ(roomy.SaveCache(), 1) << "a table that fits is saved";
    EXPECT_TRUE(ReadConfig(kCacheFile) == text);
}
