#include "patching/plain_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace morvane {
namespace {

bool is_control(char c)
{
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// One character of UTF-8 text: its code point and how many bytes it takes.
// `length` 0 means the byte at that place starts no valid sequence.
struct Decoded {
    char32_t code_point = 0;
    std::size_t length = 0;
};

Decoded decode_at(std::string_view text, std::size_t at)
{
    auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t extra = 0;
    char32_t c = 0;
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0)
        extra = 1, c = lead & 0x1F, min = 0x80;
    else if ((lead & 0xF0) == 0xE0)
        extra = 2, c = lead & 0x0F, min = 0x800;
    else if ((lead & 0xF8) == 0xF0)
        extra = 3, c = lead & 0x07, min = 0x10000;
    else
        return {};
    if (text.size() - at <= extra)
        return {};
    for (std::size_t i = 1; i <= extra; ++i) {
        auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return {};
        c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms would let "/" or a NUL hide behind another spelling.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return {};
    return {c, extra + 1};
}

// Characters that end a line or act as a control for some reader: a
// terminal, a text box, a log viewer that honours NEXT LINE or U+2028.
bool breaks_the_line(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// The code points with the Unicode White_Space property. U+FEFF, the
// byte-order mark, is not one of them.
bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The length of the UTF-8 sequence that starts with `lead` (the text is valid).
std::size_t sequence_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead < 0xE0)
        return 2;
    return lead < 0xF0 ? 3 : 4;
}

char32_t code_point_at(std::string_view text, std::size_t at, std::size_t length)
{
    static constexpr unsigned char lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t c = static_cast<unsigned char>(text[at]) & lead_mask[length];
    for (std::size_t i = 1; i < length; ++i)
        c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return c;
}

} // namespace

bool has_control_character(std::string_view text)
{
    return std::ranges::any_of(text, is_control);
}

bool is_one_line_text(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        Decoded d = decode_at(text, at);
        if (d.length == 0 || breaks_the_line(d.code_point))
            return false;
        at += d.length;
    }
    return true;
}

std::string escape_controls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        Decoded d = decode_at(text, at);
        char escaped[8];
        if (d.length == 0) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[at])));
            out += escaped;
            ++at;
            continue;
        }
        if (breaks_the_line(d.code_point)) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(d.code_point));
            out += escaped;
        } else {
            out.append(text.substr(at, d.length));
        }
        at += d.length;
    }
    return out;
}

std::string_view trim_white_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t n = sequence_length(static_cast<unsigned char>(text[begin]));
        if (!is_unicode_space(code_point_at(text, begin, n)))
            break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        if (!is_unicode_space(code_point_at(text, start, end - start)))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

} // namespace morvane
