#include "patching/plain_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvane {
namespace {

using namespace std::string_literals;

// An error line carries names from outside: whatever they hold, the line
// must stay one line of valid UTF-8, and show what was there.
TEST(EscapeControls, MakesOneLineOfValidUtf8)
{
    const struct {
        std::string input;
        std::string shown;
    } rows[] = {
        {"a.grf", "a.grf"},
        {"sub\\\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.grf", "sub\\\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.grf"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\0b"s, "a\\u0000b"},
        {"a\r\nb\x7f", "a\\u000d\\u000ab\\u007f"},
        // C1 controls, NEXT LINE among them, and the Unicode line and
        // paragraph separators.
        {"a\xC2\x85" "b\xC2\x80\xC2\x9F", "a\\u0085b\\u0080\\u009f"},
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\u2028b\\u2029"},
        {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},
        // Bytes that are no UTF-8: stray, cut short, overlong, surrogates,
        // beyond U+10FFFF.
        {"a\xff" "b", "a\\xffb"},
        {"\x80", "\\x80"},
        {"a\xE2\x80", "a\\xe2\\x80"},
        {"\xE2\x80" "a", "\\xe2\\x80a"},
        {"\xC0\xAF", "\\xc0\\xaf"},
        {"\xE0\x80\x8A", "\\xe0\\x80\\x8a"},
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xC3", "\\xc3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shown);
        std::string line = escape_controls(row.input);
        EXPECT_EQ(line, row.shown);
        EXPECT_TRUE(is_one_line_text(line));
    }
}

// Every one- and two-byte input, and every three-byte one that starts a
// sequence of three, comes out as one line of valid UTF-8.
TEST(EscapeControls, NoInputBreaksTheLine)
{
    std::string input;
    for (int a = 0; a < 256; ++a) {
        for (int b = -1; b < 256; ++b) {
            input.assign(1, static_cast<char>(a));
            if (b >= 0)
                input += static_cast<char>(b);
            ASSERT_TRUE(is_one_line_text(escape_controls(input))) << a << " " << b;
        }
    }
    for (int b = 0x80; b < 0xC0; ++b) {
        for (int c = 0; c < 256; ++c) {
            input = {'\xE2', static_cast<char>(b), static_cast<char>(c)};
            ASSERT_TRUE(is_one_line_text(escape_controls(input))) << b << " " << c;
        }
    }
}

TEST(IsOneLineText, RefusesControlsLineBreaksAndBadUtf8)
{
    const struct {
        std::string text;
        bool one_line;
    } rows[] = {
        {"", true}, {"a b\xC2\xA0\xE2\x80\xAF\xF0\x9F\x98\x80", true}, {"\xC2\xA0", true}, {"\xEF\xBB\xBF", true},
        {"\t", false}, {"\0"s, false}, {"\x7f", false}, {"\xC2\x85", false}, {"\xC2\x9F", false},
        {"\xE2\x80\xA8", false}, {"\xE2\x80\xA9", false}, {"\xff", false}, {"\xC0\x80", false}, {"\xED\xBF\xBF", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(escape_controls(row.text));
        EXPECT_EQ(is_one_line_text(row.text), row.one_line);
    }
}

} // namespace
} // namespace morvane
