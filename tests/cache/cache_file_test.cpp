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
const wchar_t kAddFile[] = L"noinurltypecache.ws_add";
const wchar_t kKeptBesideLog[] =
    L"cache file cannot be read, the urls are kept to join it at the next load.\r\n";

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

// Level-2 lines of the cache library that begin with "<call> failed".
size_t CountLogPrefix(uint32_t level, const std::wstring& call) {
    size_t count = 0;
    for (const testsupport::LogLine& line : testsupport::HostLog())
        count += line.level == level && line.source == "cachelib" &&
                 line.text.compare(0, call.size() + 7, call + L" failed") == 0;
    return count;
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

TEST_F(CacheTest, LoadTakesTheNewestWholeTableOfTheCacheFileAndTheBufferFile) {
    const std::string cacheOnly = CacheLine(0xC, 3, 1, 100, 0, 0, "from.cache");
    const std::string bufOnly = CacheLine(0xB, 3, 1, 100, 0, 0, "from.buf");
    // The buffer file's stamp against the cache file's: a refused replace
    // wrote it after, a save whose delete of it failed before.
    enum Order { kBufNewer, kBufOlder, kSameStamp };
    struct Case {
        const char* name;
        const char* cacheFile;  // "file", "empty", "dir" or null
        std::string cacheText;
        const char* bufFile;  // "file", "empty" or null
        std::string bufText;
        Order order;
        std::string loaded;  // the table as a save writes it; empty: nothing loaded
        bool fileIsNull;     // "file is null." logged
    };
    const Case cases[] = {
        {"cache file only", "file", cacheOnly, nullptr, "", kBufNewer, cacheOnly, false},
        {"buffer file only", nullptr, "", "file", bufOnly, kBufNewer, bufOnly, false},
        {"a buffer file newer than the cache file: it alone", "file", cacheOnly, "file", bufOnly,
         kBufNewer, bufOnly, false},
        {"a stale buffer file: the cache file alone", "file", cacheOnly, "file", bufOnly,
         kBufOlder, cacheOnly, false},
        {"one stamp on both: the cache file", "file", cacheOnly, "file", bufOnly, kSameStamp,
         cacheOnly, false},
        {"one key in both: the newer file's entry whole", "file",
         CacheLine(0xA, 3, 9, 200, 1, 5, "cached") + cacheOnly, "file",
         CacheLine(0xA, 3, 2, 100, 0, 0, "buffered"), kBufNewer,
         CacheLine(0xA, 3, 2, 100, 0, 0, "buffered"), false},
        {"a key twice in one file is held once, the later touch", "file",
         CacheLine(0xA, 3, 1, 100, 0, 0, "first") + CacheLine(0xA, 3, 7, 300, 0, 0, "second") +
             CacheLine(0xA, 3, 2, 200, 0, 0, "third"),
         nullptr, "", kBufNewer, CacheLine(0xA, 3, 7, 300, 0, 0, "second"), false},
        {"an empty cache file newer than a buffer file: an empty table", "empty", "", "file",
         bufOnly, kBufOlder, "", true},
        {"an empty buffer file newer than a cache file: an empty table", "file", cacheOnly,
         "empty", "", kBufNewer, "", true},
        {"an empty cache file alone is an unreadable one", "empty", "", nullptr, "", kBufNewer,
         "", true},
        {"a directory in the cache file's place: the buffer file", "dir", "", "file", bufOnly,
         kBufOlder, bufOnly, false},
        {"neither", nullptr, "", nullptr, "", kBufNewer, "", false},
    };
    const uint64_t base = cachetest::StampNow() - 3600 * cachetest::kStampSecond;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring file = L"choice" + std::to_wstring(n++) + L".ws";
        const std::string kind = c.cacheFile ? c.cacheFile : "";
        const std::string bufKind = c.bufFile ? c.bufFile : "";
        const uint64_t bufStamp = c.order == kBufNewer   ? base + 60 * cachetest::kStampSecond
                                  : c.order == kBufOlder ? base - 60 * cachetest::kStampSecond
                                                         : base;
        if (kind == "file" || kind == "empty") WriteConfigStamped(file, c.cacheText, base);
        if (kind == "dir") scratch.MakeDir(Config(file));
        if (!bufKind.empty()) WriteConfigStamped(file + L"_buf", c.bufText, bufStamp);
        auto cache = NotInLibCache(file);
        testsupport::ClearHostLog();
        EXPECT_EQ(cache->OnPolicyUpdate(), 1);
        const bool loaded = CountTimedLog(1, L"排序用时:", L"毫秒\r\n") == 1;  // only a load sorts
        EXPECT_EQ(loaded, !c.loaded.empty()) << DumpHostLog();
        EXPECT_EQ(CountLog(1, "cachelib", L"file is null.\r\n\r\n"), c.fileIsNull ? 1u : 0u)
            << DumpHostLog();
        if (kind == "dir") continue;  // it cannot be saved over
        EXPECT_EQ(Saved(*cache), c.loaded);
        EXPECT_FALSE(ConfigExists(file + L"_buf")) << "a replacing save deletes the buffer file";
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

TEST_F(CacheTest, CacheFileHeldWithoutSharingAtExitKeepsEveryUrlOfTheRunForTheNextStart) {
    const std::wstring cachePath = scratch.Sub(Config(kCacheFile));
    const UrlQuery first = MakeUrlQuery(L"first.example.com");
    const UrlQuery second = MakeUrlQuery(L"second.example.com");
    WriteConfig(kCacheFile, kTable);
    // Two runs in a row learn a URL each and find the cache file held without
    // any sharing when they save.
    for (const UrlQuery* learned : {&first, &second}) {
        auto run = NotInLibCache();
        run->AddUnknownUrl(*learned);
        testsupport::ClearHostLog();
        {
            testsupport::HeldOpen held(cachePath, 0);
            ASSERT_TRUE(held.ok()) << held.error();
            EXPECT_EQ(run->SaveCache(), 0) << "the cache file was not replaced";
        }
        EXPECT_EQ(CountLog(2, "cachelib", kKeptBesideLog), 1u) << DumpHostLog();
        EXPECT_EQ(ReadConfig(kCacheFile), kTable) << "the cache file is untouched";
        EXPECT_TRUE(ConfigExists(kAddFile));
    }
    // The next start holds the file's entries and those of both runs, each
    // URL's hits counted once.
    auto next = NotInLibCache();
    next->OnPolicyUpdate();
    for (const UrlQuery& query : {first, second, cachetest::QueryFor(0xA, 3)}) {
        const std::optional<CacheHit> hit = next->FindUrl(query);
        ASSERT_TRUE(hit) << std::hex << query.crc;
        EXPECT_EQ(hit->entry.refcount, query.crc == 0xA ? 3u : 2u) << std::hex << query.crc;
    }
    EXPECT_TRUE(next->FindUrl(cachetest::QueryFor(0xB, 3)));
    // Its save puts the whole table in the cache file; the additions are in it.
    EXPECT_EQ(next->SaveCache(), 1);
    EXPECT_FALSE(ConfigExists(kAddFile));
    const std::string saved = ReadConfig(kCacheFile);
    for (const char* url : {" first.example.com\r\n", " second.example.com\r\n", " a.b\r\n"})
        EXPECT_NE(saved.find(url), std::string::npos) << url << " in\n" << saved;
}

TEST_F(CacheTest, RunThatKeptItsUrlsBesideTheCacheFileLoadsItLaterWithoutThemTwice) {
    const std::wstring cachePath = scratch.Sub(Config(kCacheFile));
    const UrlQuery learned = MakeUrlQuery(L"learned.example.com");
    WriteConfig(kCacheFile, kTable);
    auto cache = NotInLibCache();
    cache->AddUnknownUrl(learned);
    {
        testsupport::HeldOpen held(cachePath, 0);
        ASSERT_TRUE(held.ok()) << held.error();
        EXPECT_EQ(cache->SaveCache(), 0);
        // A second save while it is held keeps the additions as they were.
        EXPECT_EQ(cache->SaveCache(), 0);
    }
    // The policy that finds the file readable joins it, not the run's own additions.
    cache->OnPolicyUpdate();
    std::optional<CacheHit> hit = cache->FindUrl(learned);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->entry.refcount, 2u) << "the addition and this hit";
    EXPECT_TRUE(cache->FindUrl(cachetest::QueryFor(0xA, 3)));

    // An additions file that cannot be read either is not replaced: the
    // earlier run's URLs in it would be lost.
    const std::string kept = CacheLine(0xE, 3, 1, 100, 0, 0, "e.f");
    WriteConfigStamped(kAddFile, kept, cachetest::StampOf(cachePath) + cachetest::kStampSecond);
    auto blocked = NotInLibCache();
    blocked->AddUnknownUrl(learned);
    testsupport::ClearHostLog();
    {
        testsupport::HeldOpen held(cachePath, 0);
        testsupport::HeldOpen heldAdditions(scratch.Sub(Config(kAddFile)), 0);
        ASSERT_TRUE(held.ok() && heldAdditions.ok());
        EXPECT_EQ(blocked->SaveCache(), 0);
    }
    EXPECT_EQ(CountLog(2, "cachelib", L"cache file cannot be read, not saved.\r\n"), 1u)
        << DumpHostLog();
    EXPECT_EQ(ReadConfig(kAddFile), kept);
}

TEST_F(CacheTest, SaveAfterRemovalsThatLeavesTwoFilesBringsNoneOfTheRemovedBackAtTheNextStart) {
    // The URL-type cache loses a URL to the deletion list, the not-in-library
    // cache all of its URLs at a library update; a URL is learned after; then
    // the save leaves the cache file and the buffer file both behind.
    enum Removal { kWithdrawn, kLibraryReset };
    enum Left {
        kRefusedReplace,   // the cache file held: the table goes to the buffer file
        kStaleBufferFile,  // the table loaded from a buffer file, whose delete then fails
    };
    struct Case {
        const char* name;
        Removal removal;
        Left left;
        bool clockBack;  // the files were written before the clock stepped back an hour
    };
    const Case cases[] = {
        {"withdrawn, replace refused", kWithdrawn, kRefusedReplace, false},
        {"withdrawn, replace refused, clock stepped back", kWithdrawn, kRefusedReplace, true},
        {"withdrawn, stale buffer file", kWithdrawn, kStaleBufferFile, false},
        {"withdrawn, stale buffer file, clock stepped back", kWithdrawn, kStaleBufferFile, true},
        {"reset, replace refused", kLibraryReset, kRefusedReplace, false},
        {"reset, replace refused, clock stepped back", kLibraryReset, kRefusedReplace, true},
        {"reset, stale buffer file", kLibraryReset, kStaleBufferFile, false},
    };
    const std::string kept = CacheLine(0xA, 3, 1, 100, 0, 5, "kept.a");
    const std::string removed = CacheLine(0xB, 3, 1, 100, 0, 5, "gone.b");
    const std::string keptInBuf = CacheLine(0xC, 3, 1, 100, 0, 5, "kept.c");
    WriteConfig(L"urltypedel.ws", "0000000B 3\r\n");
    const UrlQuery learned = MakeUrlQuery(L"learned.example.com");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring file = L"removal" + std::to_wstring(n++) + L".ws";
        const std::wstring buf = file + L"_buf";
        const uint64_t hour = 3600 * cachetest::kStampSecond;
        const uint64_t newest = cachetest::StampNow() + (c.clockBack ? hour : 0) - hour;
        if (c.left == kRefusedReplace) {
            WriteConfigStamped(file, kept + removed, newest);
        } else {
            // A refused replace of an earlier run left the newer table in the buffer file.
            WriteConfigStamped(file, kept, newest - hour);
            WriteConfigStamped(buf, kept + removed + keptInBuf, newest);
        }
        auto make = [&]() {
            return std::make_unique<UTCacheLib>(
                file, c.removal == kWithdrawn ? MSG_URLTYPE_CACHE : MSG_NOINURLTYPE_CACHE,
                c.removal == kWithdrawn ? 1 : 0, c.removal == kWithdrawn ? 1 : 0);
        };
        auto cache = make();
        cache->OnPolicyUpdate();
        ASSERT_TRUE(cache->FindUrl(cachetest::QueryFor(0xB, 3))) << "loaded";
        EXPECT_EQ(cache->OnLibUpdate(), 1);
        ASSERT_FALSE(cache->FindUrl(cachetest::QueryFor(0xB, 3))) << "removed";
        cache->AddUnknownUrl(learned);
        testsupport::ClearHostLog();
        {
            const std::wstring heldFile = c.left == kRefusedReplace ? file : buf;
            auto held = HoldAgainstDelete(scratch.Sub(Config(heldFile)));
            ASSERT_TRUE(held->ok()) << held->error();
            EXPECT_EQ(cache->SaveCache(), c.left == kRefusedReplace ? 0 : 1);
        }
        const wchar_t* failedCall = c.left == kRefusedReplace ? L"MoveFile" : L"DeleteFile";
        EXPECT_EQ(CountLogPrefix(2, failedCall), 1u) << DumpHostLog();
        ASSERT_TRUE(ConfigExists(file) && ConfigExists(buf));

        auto next = make();
        next->OnPolicyUpdate();
        EXPECT_FALSE(next->FindUrl(cachetest::QueryFor(0xB, 3))) << "the removed URL came back";
        EXPECT_TRUE(next->FindUrl(learned));
        const bool keepsOld = c.removal == kWithdrawn;
        EXPECT_EQ(bool(next->FindUrl(cachetest::QueryFor(0xA, 3))), keepsOld);
        if (c.left == kStaleBufferFile) {
            EXPECT_EQ(bool(next->FindUrl(cachetest::QueryFor(0xC, 3))), keepsOld);
        }
    }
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
    const uint64_t hour = 3600 * cachetest::kStampSecond;
    WriteConfigStamped(kCacheFile, oldText, cachetest::StampNow() - 2 * hour);
    WriteConfigStamped(kBufFile, newerText, cachetest::StampNow() - hour);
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
