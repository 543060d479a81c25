/*
 * Checks the text helpers, mostly through tables of inputs and expected results that a loop runs
 * through. An empty optional marks a case with no result: a buffer left untouched, or a decode
 * that throws. Literals with the s suffix keep their embedded NULs, which plain literals would
 * lose on conversion to a string. wchar_t has 32 bits on Linux, so a character such as U+1F600 is
 * a single element.
 */
#include "foundation/text_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Corvanta::StdUtil;
using namespace std::string_literals;

TEST(TextUtils, Utf8ToWideStopsAtNulAndReplacesIllFormedSequences) {
    struct Case {
        std::string utf8;
        std::wstring wide;
    };
    // A sequence that starts well and breaks off gives one U+FFFD, while bytes that cannot belong
    // to a sequence give one each. E2 82 before "b" is a valid start, hence one mark; after ED
    // only 80 to 9F may follow, so ED A0 80 fails at once and gives three.
    const std::vector<Case> cases = {
        {"ab\0cd"s, L"ab"},
        {"\xFF", L"\xFFFD"},
        {"", L""},
        {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", L"h\u00E9llo \u20AC \U0001F600"},
        {"a\xC3", L"a\xFFFD"},  // sequence cut short at the end
        {"\xE2\x82"
         "b",
         L"\xFFFD"
         L"b"},                                             // one U+FFFD for the valid prefix
        {"\xC0\x80", L"\xFFFD\xFFFD"},                      // overlong NUL
        {"\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD"},            // encoded surrogate
        {"\xF4\x90\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << "input size " << c.utf8.size();
        // The explicit size does not carry the conversion past a NUL: "ab\0cd" is passed as 5
        // bytes and still gives "ab".
        EXPECT_EQ(Utf8ToWide(c.utf8.data(), c.utf8.size()), c.wide);
        EXPECT_EQ(Utf8ToWideString(c.utf8), c.wide);
    }
    EXPECT_EQ(Utf8ToWide("abcdef", 3), L"abc");
    EXPECT_EQ(Utf8ToWide(nullptr, 4), L"");
}

TEST(TextUtils, WideToUtf8StopsAtNulAndReplacesLoneSurrogates) {
    struct Case {
        std::wstring wide;
        std::string utf8;
    };
    const std::vector<Case> cases = {
        {L"ab\0cd"s, "ab"},
        {L"h\u00E9llo \u20AC \U0001F600", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {std::wstring{L'a', static_cast<wchar_t>(0xD800), L'b'},
         "a\xEF\xBF\xBD"
         "b"},
        {std::wstring{static_cast<wchar_t>(0xDFFF)}, "\xEF\xBF\xBD"},
        {std::wstring{static_cast<wchar_t>(0x110000)}, "\xEF\xBF\xBD"},
        {L"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
        EXPECT_EQ(WideToUtf8String(c.wide), c.utf8);
        EXPECT_EQ(WideToUtf8(c.wide.data(), c.wide.size()), c.utf8);
        EXPECT_EQ(WideToUtf8(c.wide.c_str()), c.utf8);
    }
    // The cast selects the pointer overload, for which null counts as empty text.
    EXPECT_EQ(WideToUtf8(static_cast<const wchar_t*>(nullptr)), "");
    EXPECT_EQ(WideToUtf8(L"abcdef", 2), "ab");
}

TEST(TextUtils, WideCopyToBufferTruncatesAndReportsSize) {
    struct Case {
        int capacity;
        int result;
        std::optional<std::wstring> written;  // nullopt: the buffer is untouched
    };
    // The result counts characters without the terminator: a capacity of 3 holds "he" and the NUL
    // and returns 2. Capacity 100 exceeds the real buffer of 8, which works only because the copy
    // writes no more than the text and its terminator, 6 characters.
    const std::vector<Case> cases = {
        {0, 0, std::nullopt}, {-1, 0, std::nullopt}, {1, 0, L""},        {3, 2, L"he"},
        {5, 4, L"hell"},      {6, 5, L"hello"},      {100, 5, L"hello"},
    };
    for (const auto& c : cases) {
        wchar_t buffer[8];
        // The filler shows whether the buffer was touched at all; an untouched buffer still starts
        // with '#'.
        std::wmemset(buffer, L'#', 8);
        EXPECT_EQ(CopyToBuffer(L"hello", buffer, c.capacity), c.result) << "capacity " << c.capacity;
        if (c.written) {
            EXPECT_EQ(std::wstring(buffer), *c.written) << "capacity " << c.capacity;
        } else {
            EXPECT_EQ(buffer[0], L'#') << "capacity " << c.capacity;
        }
    }
    // A null buffer asks for the length, and the capacity then plays no part.
    EXPECT_EQ(CopyToBuffer(L"hello", nullptr, 0), 5);
    EXPECT_EQ(CopyToBuffer(L"hello", nullptr, 3), 5);
}

TEST(TextUtils, NarrowCopyToBufferCopiesWholeOrNothing) {
    struct Case {
        size_t capacity;
        size_t result;
        std::optional<std::string> written;
    };
    // This overload never shortens the text. "hello" needs 6 bytes with its terminator, so a
    // capacity of 5 leaves an empty string and returns 0.
    const std::vector<Case> cases = {
        {0, 0, std::nullopt}, {1, 0, ""}, {3, 0, ""}, {5, 0, ""}, {6, 5, "hello"}, {8, 5, "hello"},
    };
    for (const auto& c : cases) {
        char buffer[8];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(CopyToBuffer(buffer, c.capacity, "hello"), c.result) << "capacity " << c.capacity;
        if (c.written) {
            EXPECT_EQ(std::string(buffer), *c.written) << "capacity " << c.capacity;
            // One past the terminator: index 6 after "hello", index 1 after an empty result, where
            // a partly copied text would show.
            EXPECT_EQ(buffer[c.written->size() + 1], '#') << "wrote past the text";
        } else {
            EXPECT_EQ(buffer[0], '#') << "capacity " << c.capacity;
        }
    }
    // Unlike the wide overload, a null destination gives 0 and not the length.
    EXPECT_EQ(CopyToBuffer(nullptr, 6, "hello"), 0u);
    char buffer[4] = "xyz";
    // A null source still ends the buffer, so the caller does not read the old "xyz".
    EXPECT_EQ(CopyToBuffer(buffer, sizeof buffer, nullptr), 0u);
    EXPECT_STREQ(buffer, "");
}

TEST(TextUtils, ToBytesKeepsEmbeddedNuls) {
    EXPECT_EQ(ToBytes("a\0b"s), (std::vector<char>{'a', '\0', 'b'}));
    EXPECT_TRUE(ToBytes("").empty());
}

TEST(TextUtils, Base64DecodeCases) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;  // nullopt: decoding fails
    };
    // Whitespace is skipped before and between characters but refused at the end, and text of
    // whitespace alone fails. Padding may be missing, yet a single leftover character, as in
    // "QUJDR", holds only 6 bits and cannot make a byte. "QQ=A" gives two bytes, which fits '='
    // counting as zero bits and taking one byte off the three that four characters make.
    const std::vector<Case> cases = {
        {"QUJD", "ABC"},
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QU JD", "ABC"},
        {" \tQUJD", "ABC"},
        {"QUJD\r\nQUJD", "ABCABC"},
        {"QUJDRA", "ABCD"},
        {"QQ", "A"},
        {"Q U\nJ\tD", "ABC"},
        {"", ""},
        {"====", ""},
        {"QQ=A", "A\0"s},
        {"QUJD\n", std::nullopt},
        {"QUJDR", std::nullopt},
        {"Q", std::nullopt},
        {"QUJD=\n", std::nullopt},
        {"QU*D", std::nullopt},
        {"QUJ-", std::nullopt},
        {" ", std::nullopt},
        {" \t\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.bytes) {
            EXPECT_EQ(Base64Decode(c.text), *c.bytes) << "'" << c.text << "'";
            continue;
        }
        // The message is compared as well as the throw, so a different wording fails here too.
        try {
            const std::string result = Base64Decode(c.text);
            ADD_FAILURE() << "'" << c.text << "' decoded to " << result.size() << " bytes";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), "attempt to decode a value not in base64 char set") << "'" << c.text << "'";
        }
    }
}

TEST(TextUtils, ToHexStringAndReverseBytes) {
    const uint8_t bytes[] = {0x00, 0xAB, 0x10};
    EXPECT_EQ(ToHexString(bytes, 3), "00ab10");
    EXPECT_EQ(ToHexString(bytes, 0), "");
    EXPECT_EQ(ToHexString(nullptr, 3), "");

    std::vector<uint8_t> data = {1, 2, 3, 4, 5};
    ReverseBytes(data.data(), data.size());
    EXPECT_EQ(data, (std::vector<uint8_t>{5, 4, 3, 2, 1}));
    // Only the first 4 of the 5 bytes turn round: 5 4 3 2 becomes 2 3 4 5 and the final 1 stays.
    ReverseBytes(data.data(), 4);
    EXPECT_EQ(data, (std::vector<uint8_t>{2, 3, 4, 5, 1}));
    ReverseBytes(data.data(), 1);
    ReverseBytes(data.data(), 0);
    EXPECT_EQ(data, (std::vector<uint8_t>{2, 3, 4, 5, 1}));
}

TEST(TextUtils, TruncateForLogKeeps1015Bytes) {
    const std::string fits(1015, 'x');
    EXPECT_EQ(TruncateForLog(fits), fits);

    // 1016 bytes, one over the limit. The mark takes 15 bytes and counts towards the limit, so
    // 1000 bytes of text remain.
    std::string tooLong(1000, 'a');
    tooLong += std::string(16, 'b');
    const std::string cut = TruncateForLog(tooLong);
    EXPECT_EQ(cut.size(), 1015u);
    EXPECT_EQ(cut, std::string(1000, 'a') + "... <truncated>");

    // Another limit keeps the same mark.
    EXPECT_EQ(TruncateForLog(tooLong, 1016), tooLong);
    // 20 less the 15 bytes of the mark leaves five characters.
    EXPECT_EQ(TruncateForLog(tooLong, 20), "aaaaa... <truncated>");
}

TEST(TextUtils, SplitKeepsEmptyTokens) {
    struct Case {
        std::string text;
        std::string delimiters;
        std::vector<std::string> tokens;
    };
    // Each character of the delimiters splits on its own, and n of them found give n + 1 tokens:
    // "a,,b," has three commas and four tokens. Empty text is the exception and gives no token at
    // all.
    const std::vector<Case> cases = {
        {"a,,b,", ",", {"a", "", "b", ""}},
        {"", ",", {}},
        {"a;b,c", ",;", {"a", "b", "c"}},
        {",a", ",", {"", "a"}},
        {",", ",", {"", ""}},
        {"abc", ",", {"abc"}},
        {"abc", "", {"abc"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Split(c.text, c.delimiters), c.tokens) << "'" << c.text << "' at '" << c.delimiters << "'";
    }
}

TEST(TextUtils, JoinSkipsEmptyParts) {
    struct Case {
        std::vector<std::string> parts;
        std::string separator;
        std::string text;
    };
    // A separator stands only between parts that have text, so Join does not undo Split: "a,,b,"
    // split at commas comes back as "a,b".
    const std::vector<Case> cases = {
        {{"a", "", "b"}, "-", "a-b"},
        {{"", "a", "b", ""}, ", ", "a, b"},
        {{}, "-", ""},
        {{"", ""}, "-", ""},
        {{"a"}, "-", "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Join(c.parts, c.separator), c.text);
    }
}

TEST(TextUtils, FormatDurationCases) {
    struct Case {
        int64_t milliseconds;
        const char* text;
    };
    // Units that are zero are left out, and so are trailing zeros of the fraction. Milliseconds
    // appear only when the whole duration is below a second, so 3'600'500 ends in "0.5s".
    // 90'061'001 is 86'400'000 + 3'600'000 + 60'000 + 1'001. INT64_MIN has no positive counterpart
    // in int64_t, so simply negating it would overflow.
    const std::vector<Case> cases = {
        {0, "0ms"},
        {250, "250ms"},
        {999, "999ms"},
        {-999, "-999ms"},
        {1000, "1s"},
        {-1000, "-1s"},
        {10'000, "10s"},
        {1'500, "1.5s"},
        {-1'500, "-1.5s"},
        {59'999, "59.999s"},
        {8'001, "8.001s"},
        {9'999, "9.999s"},
        {-9'999, "-9.999s"},
        {8'100, "8.1s"},
        {68'001, "1m:8.001s"},
        {60'000, "1m"},
        {61'000, "1m:1s"},
        {3'600'500, "1h:0.5s"},
        {86'400'000, "1d"},
        {90'061'001, "1d:1h:1m:1.001s"},
        {INT64_MIN, "-106751991167d:7h:12m:55.808s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatDuration(c.milliseconds), c.text) << c.milliseconds;
    }
}

}  // namespace
