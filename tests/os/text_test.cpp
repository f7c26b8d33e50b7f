#include "os/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, Utf8RoundTripKeepsEveryByteSequence) {
    const std::string cases[] = {
        "plain ascii",
        "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", // two-, three- and four-byte forms
        "latin1 caf\xe9",                                       // not UTF-8: a lone high byte
        "\xc0\xaf overlong slash",                              // overlong form must not decode as '/'
        "\xed\xa0\x80 encoded surrogate",
        "cut \xe6\x97",                                         // sequence cut at the end
        std::string("nul\0inside", 10),
    };
    for (const auto& bytes : cases)
        EXPECT_EQ(os::to_utf8(os::from_utf8(bytes)), bytes) << bytes;
}

TEST(Text, Utf8IntoABufferGivesTheSameBytesOrNothing) {
    const std::string cases[] = {
        "plain", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "latin1 caf\xe9", "\xed\xa0\x80 surrogate", "",
    };
    for (const auto& bytes : cases) {
        const std::wstring wide = os::from_utf8(bytes);
        char exact[64];
        ASSERT_TRUE(os::to_utf8(wide, std::span(exact, bytes.size() + 1))) << bytes;
        EXPECT_EQ(std::string(exact), bytes);
        if (bytes.empty())
            continue;
        // One byte short: the NUL does not fit, and the buffer says nothing.
        char short_of_one[64];
        EXPECT_FALSE(os::to_utf8(wide, std::span(short_of_one, bytes.size()))) << bytes;
        EXPECT_EQ(short_of_one[0], '\0');
    }
    // Values no UTF-8 holds come out as U+FFFD, as the allocating form gives them.
    const std::wstring odd{L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000)};
    char out[16];
    ASSERT_TRUE(os::to_utf8(odd, out));
    EXPECT_EQ(std::string(out), os::to_utf8(odd));
}

TEST(Text, ValidUtf8DecodesToCodePoints) {
    EXPECT_EQ(os::from_utf8("\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"), std::wstring(L"\u00e9\u65e5\U0001F600"));
    // An invalid byte never becomes a path separator or another plain character.
    const std::wstring w = os::from_utf8("a\xc0\xaf");
    ASSERT_EQ(w.size(), 3u);
    EXPECT_NE(w[1], L'/');
    EXPECT_NE(w[2], L'/');
}

TEST(Text, Utf16RoundTrip) {
    const std::wstring w = L"A\u00e9\u65e5\U0001F600";
    const std::u16string u = os::utf16_from_wide(w);
    EXPECT_EQ(u.size(), 5u); // the emoji takes a surrogate pair
    EXPECT_EQ(os::wide_from_utf16(u), w);
}

TEST(Text, CaseInsensitiveAsciiOnly) {
    EXPECT_TRUE(os::iequals_ascii(L"PVRTC1_4_rgb", L"pvrtc1_4_RGB"));
    EXPECT_FALSE(os::iequals_ascii(L"pvrtc1_4", L"pvrtc1_4_rgb"));
    EXPECT_FALSE(os::iequals_ascii(L"\u00c9", L"\u00e9"));
}

} // namespace
