// Searching the library file: which load pass finds a key, what the log says
// about it, and how records are read.
#include "filelibfixture.h"

#include <thread>

namespace filelibtest {
namespace {

constexpr uint32_t KEY_CRC = 0x80000000;
constexpr uint8_t KEY_LENGTH = 20;
constexpr unsigned KEY_ID = 42;

// `records` sorted records with the key (id 42) at index `at`, or nowhere when
// `at` is negative: lower CRCs before it, higher ones after it.
std::string LibraryWithKeyAt(size_t records, long at) {
    const size_t before = at < 0 ? records / 2 : static_cast<size_t>(at);
    const size_t after = records - before - (at < 0 ? 0 : 1);
    return Filler(before, 0x10000000, 0x7FFFFFFF) +
           (at < 0 ? std::string() : Record(KEY_CRC, KEY_LENGTH, KEY_ID)) +
           Filler(after, 0x80000001, 0xF0000000);
}

TEST_F(FileLibTest, KeyIsFoundInThePassAFileOrderScanReachesItFirst) {
    const size_t MIB = 1 << 20;
    struct Case {
        const char* what;
        uint32_t window;
        size_t records;
        long keyAt;  // -1: not in the file
        uint32_t loads;
        uint32_t pass;  // 0: not found
    } cases[] = {
        {"under 5 MiB: one pass", WINDOW, 1000, 500, 1, 1},
        {"12 MiB, key in pass 2", WINDOW, 12 * MIB / 16, 400000, 3, 2},
        {"12 MiB, key in the short last pass", WINDOW, 12 * MIB / 16, 12 * MIB / 16 - 1, 3, 3},
        {"key is the last record of pass 1", WINDOW, 12 * MIB / 16, 327679, 3, 1},
        {"key is the first record of pass 2", WINDOW, 12 * MIB / 16, 327680, 3, 2},
        {"exactly 10 MiB, key is the last record", WINDOW, 10 * MIB / 16, 10 * MIB / 16 - 1, 3, 2},
        {"exactly 10 MiB, key missing: no third pass, no error", WINDOW, 10 * MIB / 16, -1, 3, 0},
        // Windows that are no multiple of the mapping granularity still map.
        {"eleven 16000-byte windows, key in pass 8", 16000, 10500, 7777, 11, 8},
        {"eleven 16000-byte windows, key in the last pass", 16000, 10500, 10499, 11, 11},
        {"eleven 16000-byte windows, key missing", 16000, 10500, -1, 11, 0},
    };
    // The same answers and log whether the file is mapped whole or each search
    // maps its windows.
    for (const bool wholeView : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (wholeView ? "" : ", windows mapped per search"));
            testsupport::ClearHostLog();
            WriteLib(LibraryWithKeyAt(c.records, c.keyAt));
            auto lib = Open(c.window, wholeView);
            ASSERT_TRUE(lib->opened()) << testsupport::DumpHostLog();

            EXPECT_EQ(c.pass ? KEY_ID : NOT_FOUND,
                      FoundId(lib->FindUrl(Key(KEY_CRC, KEY_LENGTH))));
            // Misses below every key, above every key, and beside the key.
            EXPECT_FALSE(lib->FindUrl(Key(0x00000001, KEY_LENGTH)));
            EXPECT_FALSE(lib->FindUrl(Key(0xFFFFFFFF, KEY_LENGTH)));
            EXPECT_FALSE(lib->FindUrl(Key(KEY_CRC, KEY_LENGTH + 1)));
            EXPECT_FALSE(lib->FindUrl(Key(KEY_CRC + 1, KEY_LENGTH)));

            std::vector<std::string> expected{
                Opened(LibPath(), static_cast<uint32_t>(c.records * 16), c.loads)};
            if (c.pass) expected.push_back(Found(c.pass));
            EXPECT_EQ(expected, LibLog());
            lib.reset();  // closes the file so that the next case can replace it
        }
    }
}

TEST_F(FileLibTest, OfEqualKeysTheFirstInFileOrderIsFound) {
    struct Case {
        const char* what;
        size_t firstAt;
        uint32_t pass;
    } cases[] = {
        {"three equal records inside pass 1", 100, 1},
        {"equal records across the boundary of passes 1 and 2", 327679, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ClearHostLog();
        const size_t records = 400000;
        WriteLib(Filler(c.firstAt, 0x10000000, 0x7FFFFFFF) + Record(KEY_CRC, KEY_LENGTH, 1) +
                 Record(KEY_CRC, KEY_LENGTH, 2) + Record(KEY_CRC, KEY_LENGTH, 3) +
                 Filler(records - c.firstAt - 3, 0x80000001, 0xF0000000));
        auto lib = Open();
        EXPECT_EQ(1u, FoundId(lib->FindUrl(Key(KEY_CRC, KEY_LENGTH))))
            << testsupport::DumpHostLog();
        EXPECT_EQ((std::vector<std::string>{Opened(LibPath(), records * 16, 2), Found(c.pass)}),
                  LibLog());
        lib.reset();
    }
}

TEST_F(FileLibTest, RecordFieldsAreReadAsTheLibraryWritesThem) {
    // In library order; every CRC field reads as the number in the comment.
    WriteLib(std::string("0x00ABCD 20 55\r\n") +  // 0x0000ABCD: "0x" prefix accepted
             std::string("   ABCDE 20 66\r\n") +  // 0x000ABCDE: leading blanks skipped
             Record(0x11111111, 20, 0).replace(12, 2, "AB") +  // id without digits
             Record(0x11111112, 20, 0).replace(12, 2, " 7") +
             Record(0x11111113, 20, 0).replace(12, 2, "7x") +
             Record(0x22222222, 105, 33) +                      // length field "10"
             std::string("3333abcd 20 44\r\n") +                // lower-case digits
             // Fifteen trailing bytes that would match FFFFFFFF/20 if compared.
             std::string("FFFFFFFF 20 88\r"));
    struct Case {
        const char* what;
        uint32_t crc;
        uint8_t length;
        int found;
        unsigned id;
    } cases[] = {
        {"CRC field with 0x prefix", 0x0000ABCD, 20, 1, 55},
        {"CRC field with leading blanks", 0x000ABCDE, 20, 1, 66},
        {"id field without digits reads as 0", 0x11111111, 20, 1, 0},
        {"id field with a leading blank", 0x11111112, 20, 1, 7},
        {"id field ends at the first non-digit", 0x11111113, 20, 1, 7},
        {"length 105: only its first two digits are compared", 0x22222222, 105, 1, 33},
        {"length 10 meets the same record", 0x22222222, 10, 1, 33},
        {"length 11 does not", 0x22222222, 11, 0, 0},
        {"lower-case CRC digits", 0x3333ABCD, 20, 1, 44},
        {"trailing bytes are never compared", 0xFFFFFFFF, 20, 0, 0},
    };
    auto lib = Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.found ? c.id : NOT_FOUND, FoundId(lib->FindUrl(Key(c.crc, c.length))));
    }
    EXPECT_EQ(Opened(LibPath(), 7 * 16 + 15, 1), LibLog().at(0));
}

TEST_F(FileLibTest, EmptyLibraryOpensButEveryLookupFailsToMapIt) {
    WriteLib("");
    auto lib = Open();
    EXPECT_TRUE(lib->opened());
    EXPECT_FALSE(lib->FindUrl(Key(KEY_CRC, KEY_LENGTH)));
    EXPECT_FALSE(lib->FindUrl(Key(KEY_CRC, KEY_LENGTH)));
    EXPECT_EQ((std::vector<std::string>{Opened(LibPath(), 0, 1),
                                        Failed("CreateFileMapping", ERROR_FILE_INVALID),
                                        Failed("CreateFileMapping", ERROR_FILE_INVALID)}),
              LibLog());
}

TEST_F(FileLibTest, MissingLibraryOpensAsNoneAndTheNextOpenFindsIt) {
    dir.MakeDir(L"config");
    EXPECT_EQ(nullptr, UTFileLib::Open(LibPath(), LibFileLayout{WINDOW}));
    auto missing = Open();
    EXPECT_FALSE(missing->opened());
    EXPECT_FALSE(missing->FindUrl(Key(KEY_CRC, KEY_LENGTH)));  // nothing to search, no retry

    WriteLib(LibraryWithKeyAt(1000, 10));
    EXPECT_FALSE(missing->FindUrl(Key(KEY_CRC, KEY_LENGTH))) << "a snapshot never changes";
    auto lib = Open();
    EXPECT_TRUE(lib->FindUrl(Key(KEY_CRC, KEY_LENGTH)));
    EXPECT_FALSE(lib->FindUrl(Key(KEY_CRC, KEY_LENGTH + 1)));
    EXPECT_EQ((std::vector<std::string>{Failed("CreateFile", ERROR_FILE_NOT_FOUND),
                                        Failed("CreateFile", ERROR_FILE_NOT_FOUND),
                                        Opened(LibPath(), 1000 * 16, 1), Found(1)}),
              LibLog());
}

TEST_F(FileLibTest, EachLookupReturnsItsOwnHitWhateverOtherThreadsFind) {
    WriteLib(Record(0x10000000, 20, 5) + Record(0x20000000, 20, 9));
    auto lib = Open();

    const std::optional<UrlRecord> mine = lib->FindUrl(Key(0x10000000, 20));
    std::optional<UrlRecord> otherHit;
    std::optional<UrlRecord> otherMiss;
    std::thread other([&] {
        otherHit = lib->FindUrl(Key(0x20000000, 20));
        otherMiss = lib->FindUrl(Key(0x30000000, 20));
    });
    other.join();

    ASSERT_TRUE(mine);
    EXPECT_EQ((UrlRecord{20, 5, 0, 0, 0x10000000}.Key()), mine->Key());
    EXPECT_EQ(5u, mine->id);
    EXPECT_EQ(0u, mine->action);
    ASSERT_TRUE(otherHit);
    EXPECT_EQ(9u, otherHit->id);
    EXPECT_EQ(0x20000000u, otherHit->crc);
    EXPECT_FALSE(otherMiss);
}

// A library whose load windows are out of order is still answered as a scan of
// every window in file order answers it; the open says the file is not sorted.
TEST_F(FileLibTest, WindowsOutOfOrderAreSearchedInFileOrder) {
    const uint32_t window = 16000;  // 1000 records
    WriteLib(Filler(999, 0xC0000000, 0xD0000000) + Record(0xD0000001, 20, 1) +
             Record(0x10000001, 20, 2) + Filler(999, 0x10000002, 0x20000000) +
             Filler(500, 0x80000000, 0x80001000) + Record(0x80001001, 20, 3) +
             Filler(499, 0x80001002, 0x90000000));
    for (const bool wholeView : {true, false}) {
        SCOPED_TRACE(wholeView ? "mapped whole" : "windows mapped per search");
        testsupport::ClearHostLog();
        auto lib = Open(window, wholeView);
        const struct {
            uint32_t crc;
            unsigned id;
            uint32_t pass;
        } keys[] = {{0xD0000001, 1, 1}, {0x10000001, 2, 2}, {0x80001001, 3, 3}};
        std::vector<std::string> expected{
            Opened(LibPath(), 3000 * 16, 4),
            "[2] urltype.ws is not sorted: every load window will be searched\\r\\n"};
        for (const auto& key : keys) {
            EXPECT_EQ(key.id, FoundId(lib->FindUrl(Key(key.crc, 20)))) << std::hex << key.crc;
            expected.push_back(Found(key.pass));
        }
        EXPECT_FALSE(lib->FindUrl(Key(0x50000000, 20)));
        EXPECT_EQ(expected, LibLog());
    }
}

// Inside a window a binary search over unordered records cannot find every
// key, but whatever it finds is the record asked for, and it never strays.
TEST_F(FileLibTest, ShuffledLibraryAnswersOnlyWithTheRecordAsked) {
    std::vector<uint32_t> crcs;
    for (uint32_t i = 0; i < 3000; ++i) crcs.push_back(i * 2654435761u);  // distinct, unordered
    std::string bytes;
    for (size_t i = 0; i < crcs.size(); ++i) bytes += Record(crcs[i], 20, i % 100);
    WriteLib(bytes);
    auto lib = Open(16000);
    size_t found = 0;
    for (size_t i = 0; i < crcs.size(); ++i) {
        const std::optional<UrlRecord> hit = lib->FindUrl(Key(crcs[i], 20));
        if (!hit) continue;
        ++found;
        EXPECT_EQ(i % 100, hit->id) << "record " << i;
        EXPECT_EQ(crcs[i], hit->crc);
    }
    EXPECT_LT(found, crcs.size()) << "an unordered library cannot answer for every key";
    EXPECT_FALSE(lib->FindUrl(Key(0x12345678, 20)));
}

}  // namespace
}  // namespace filelibtest
