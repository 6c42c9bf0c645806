// The URL key's CRC: the driver computes the same value, so it is a fixed format.
#include <gtest/gtest.h>

#include <windows.h>

#include "urllib/urlrecord.h"

TEST(GetUrlCrcTest, KnownValues) {
    // The tests run with code page 936 (GBK); 中文 is D6 D0 CE C4 there.
    ASSERT_EQ(GetACP(), 936u) << "tests must run under LC_ALL=zh_CN.GBK";
    struct Case {
        const wchar_t* url;
        uint32_t crc;
        const char* why;
    } cases[] = {
        {L"", 0u, "empty URL gives 0"},
        {L"123456789", 0xCBF43926u, "CRC-32 check value"},
        {L"www.example.com", 0x2ED642BBu, "ASCII: CRC of its own bytes"},
        // Three characters, five GBK bytes: only D6 D0 CE count.
        {L"\u4e2d\u6587a", 0x8BA1BA38u, "GBK text longer in bytes than in characters"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetUrlCrc(c.url), c.crc) << c.why;
}

TEST(GetUrlCrcTest, UnmappableCharactersUseTheDefaultCharacter) {
    // U+0E01 (Thai) has no GBK form: it becomes the default character '?', one byte.
    const unsigned char expected[] = {'a', '?', 'b'};
    EXPECT_EQ(GetUrlCrc(L"a\u0e01b"), Crc32(expected, 3));
}

TEST(UrlKeyTest, LengthByteKeepsTheLowEightBitsOfTheCharacterCount) {
    // Records give the length one byte: a 300-character URL is stored as 44.
    const std::wstring url = L"www." + std::wstring(292, L'a') + L".com";
    ASSERT_EQ(url.size(), 300u);
    const UrlQuery query = MakeUrlQuery(url);
    EXPECT_EQ(query.len, 44u);
    EXPECT_EQ(query.crc, GetUrlCrc(url)) << "the CRC still covers all 300 characters";
}
