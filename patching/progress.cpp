#include "patching/progress.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace morvane {
namespace {

std::string json_string(const std::string& text)
{
    // Names come from the strict manifest reader and are valid UTF-8; replace
    // rather than throw for text built elsewhere.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The shortest decimal that reads back as the same double; JSON has no
// infinities or NaN, so those are written as null. to_chars picks the fewest
// digits and the shorter of plain and exponent notation, but pads the
// exponent ("1e-07", "1e+21"); the sign "+" and the leading zeros add nothing.
std::string json_number(double value)
{
    if (!std::isfinite(value))
        return "null";
    char buffer[64];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    std::string text(buffer, end);
    auto e = text.find('e');
    if (e == std::string::npos)
        return text;
    std::size_t digits = e + 1;
    if (text[digits] == '+')
        text.erase(digits, 1);
    else if (text[digits] == '-')
        ++digits;
    while (text.size() > digits + 1 && text[digits] == '0')
        text.erase(digits, 1);
    return text;
}

} // namespace

std::string patch_progress_json(const PatchProgress& progress)
{
    std::string out = "{\"phase\":" + json_string(progress.phase);
    out += ",\"name\":" + json_string(progress.name);
    out += ",\"index\":" + std::to_string(progress.index);
    out += ",\"count\":" + std::to_string(progress.count);
    out += ",\"file_pct\":" + json_number(progress.file_pct);
    out += ",\"message\":" + json_string(progress.message);
    out += '}';
    return out;
}

} // namespace morvane
