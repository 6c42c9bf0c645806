// The cache files: which file a load reads, how each line reads back, and the
// save's write-then-rename with its failures.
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

TEST_F(CacheTest, LoadReadsTheCacheFileElseTheBufferFile) {
    const std::string cacheText = CacheLine(0xC, 3, 1, 100, 0, 0, "from.cache");
    const std::string bufText = CacheLine(0xB, 3, 1, 100, 0, 0, "from.buf");
    struct Case {
        const char* name;
        const char* cacheFile;  // "file", "empty", "dir" or null
        bool bufFile;
        std::string loaded;  // null text: nothing loaded
        bool fileIsNull;     // "file is null." logged
    };
    const Case cases[] = {
        {"cache file only", "file", false, cacheText, false},
        {"buffer file only", nullptr, true, bufText, false},
        {"both: the cache file", "file", true, cacheText, false},
        {"an empty cache file is an unreadable one", "empty", true, "", true},
        // A directory in the cache file's place is passed over, so that the
        // table that a save could only leave in the buffer file is not lost.
        {"a directory in the cache file's place: the buffer file", "dir", true, bufText, false},
        {"neither", nullptr, false, "", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring file = L"choice" + std::to_wstring(n++) + L".ws";
        if (c.cacheFile && std::string(c.cacheFile) == "file") WriteConfig(file, cacheText);
        if (c.cacheFile && std::string(c.cacheFile) == "empty") WriteConfig(file, "");
        if (c.cacheFile && std::string(c.cacheFile) == "dir") scratch.MakeDir(Config(file));
        if (c.bufFile) WriteConfig(file + L"_buf", bufText);
        auto cache = NotInLibCache(file);
        testsupport::ClearHostLog();
        EXPECT_EQ(cache->OnPolicyUpdate(), 1);
        const bool loaded = CountTimedLog(1, L"排序用时:", L"毫秒\r\n") == 1;  // only a load sorts
        EXPECT_EQ(loaded, !c.loaded.empty()) << DumpHostLog();
        EXPECT_EQ(CountLog(1, "cachelib", L"file is null.\r\n\r\n"), c.fileIsNull ? 1u : 0u)
            << DumpHostLog();
        cache->SendToDriver();
        EXPECT_EQ(SentTable(MSG_NOINURLTYPE_CACHE).size(), c.loaded.empty() ? 0u : 1u);
        if (c.cacheFile && std::string(c.cacheFile) == "dir") continue;  // it cannot be saved
        EXPECT_EQ(Saved(*cache), c.loaded);
    }
}

TEST_F(CacheTest, LoadIsRetriedUntilAFileIsFoundAndThenNeverRepeated) {
    auto cache = NotInLibCache();
    EXPECT_EQ(cache->OnPolicyUpdate(), 1);  // no file yet
    const UrlQuery kept = MakeUrlQuery(L"kept.example.com");
    cache->AddUnknownUrl(kept);

    // The save in between writes the entry; the next load appends the file to
    // the table, so the entry is then held twice.
    ASSERT_EQ(cache->SaveCache(), 1);
    WriteConfig(kCacheFile, ReadConfig(kCacheFile) + kTable);
    EXPECT_EQ(cache->OnPolicyUpdate(), 1);
    cache->SendToDriver();
    EXPECT_EQ(SentTable(MSG_NOINURLTYPE_CACHE).size(), 4u);

    WriteConfig(kCacheFile, kTable + kTable);
    EXPECT_EQ(cache->OnPolicyUpdate(), 1);
    cache->SendToDriver();
    EXPECT_EQ(SentTable(MSG_NOINURLTYPE_CACHE).size(), 4u) << "a loaded cache never loads again";
    EXPECT_EQ(cache->FindUrl(kept), 1);
}

TEST_F(CacheTest, SaveReplacesTheCacheFileThroughTheBufferFile) {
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
    EXPECT_EQ(CountTimedLog(1, L"写文件用时:", L"毫秒\r\n"), 1u) << DumpHostLog();

    // An empty table replaces the file with an empty one.
    auto empty = NotInLibCache();
    WriteConfig(kCacheFile, kTable);
    EXPECT_EQ(empty->SaveCache(), 1);
    EXPECT_TRUE(ConfigExists(kCacheFile));
    EXPECT_EQ(ReadConfig(kCacheFile), "");
    EXPECT_FALSE(ConfigExists(kBufFile));
}

TEST_F(CacheTest, FailedSaveSaysWhereItStoppedAndLosesNoFile) {
    const std::string oldText = CacheLine(0x1, 3, 1, 1, 0, 0, "old");
    struct Case {
        const char* name;
        const char* obstacle;  // what stands in the way
        std::wstring log;      // the level-2 line
        bool cacheKept;        // the old cache file is still there
        bool tableInBuf;       // the new table is in the buffer file
    };
    const Case cases[] = {
        {"the buffer file cannot be created", "buf-dir", L"fopen failed, error code:5\r\n", true,
         false},
        {"the cache file is held open", "cache-held", L"DeleteFile failed, error code: 32\r\n",
         true, true},
        {"the cache file is a directory", "cache-dir", L"DeleteFile failed, error code: 5\r\n",
         false, true},
        {"the buffer file cannot be renamed", "buf-held", L"MoveFile failed, error code: 32\r\n",
         false, true},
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
        if (obstacle == "buf-dir") scratch.MakeDir(Config(buf));
        if (obstacle == "cache-dir") {
            DeleteFileW(scratch.Sub(Config(file)).c_str());
            scratch.MakeDir(Config(file));
        }
        testsupport::ClearHostLog();
        int result;
        {
            std::unique_ptr<testsupport::HeldOpen> held;
            if (obstacle == "cache-held") held = HoldAgainstDelete(scratch.Sub(Config(file)));
            if (obstacle == "buf-held") held = HoldAgainstDelete(scratch.Sub(Config(buf)));
            if (held) {
                ASSERT_TRUE(held->ok()) << held->error();
            }
            result = cache->SaveCache();
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(CountLog(2, "cachelib", c.log), 1u) << DumpHostLog();
        if (c.cacheKept) {
            EXPECT_EQ(ReadConfig(file), oldText);
        } else if (obstacle != "cache-dir") {
            EXPECT_FALSE(ConfigExists(file));
        }
        const std::string bufText = ReadConfig(buf);
        if (c.tableInBuf) {
            EXPECT_NE(bufText.find(oldText), std::string::npos) << bufText;
            EXPECT_NE(bufText.find(" new.example.com\r\n"), std::string::npos) << bufText;
            // The next run's load finds the table, unless an older cache file
            // still stands in its way.
            auto next = NotInLibCache(file);
            next->OnPolicyUpdate();
            EXPECT_EQ(next->FindUrl(added), c.cacheKept ? 0 : 1);
        }
    }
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
