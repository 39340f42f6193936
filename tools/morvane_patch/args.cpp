#include "tools/morvane_patch/args.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace morvane::tools {

std::optional<std::string> ParsedArgs::last(std::string_view name) const
{
    std::optional<std::string> value;
    for (const auto& [key, v] : options) {
        if (key == name)
            value = v;
    }
    return value;
}

std::vector<std::string> ParsedArgs::all(std::string_view name) const
{
    std::vector<std::string> values;
    for (const auto& [key, v] : options) {
        if (key == name)
            values.push_back(v);
    }
    return values;
}

bool is_help_flag(std::string_view arg)
{
    return arg == "--help" || arg == "-h";
}

Result<ParsedArgs> parse_args(std::span<const std::string> args, std::span<const std::string_view> known)
{
    ParsedArgs parsed;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!options_done && is_help_flag(arg)) {
            parsed.help = true;
            return parsed;
        }
        if (options_done || !arg.starts_with("--")) {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        auto equals = arg.find('=');
        std::string name = arg.substr(0, equals);
        if (std::find(known.begin(), known.end(), name) == known.end())
            return fail("Unknown option: " + name);
        if (equals != std::string::npos) {
            parsed.options.emplace_back(name, arg.substr(equals + 1));
            continue;
        }
        if (i + 1 == args.size())
            return fail("Option " + name + " needs a value");
        parsed.options.emplace_back(name, args[++i]);
    }
    return parsed;
}

namespace {

template <class T>
Result<T> parse_unsigned(std::string_view text, std::string_view what)
{
    T value{};
    bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!digits || error != std::errc{} || end != text.data() + text.size())
        return fail(std::string(what) + " must be a whole number from 0 to "
                    + std::to_string(std::numeric_limits<T>::max()) + ", not: " + std::string(text));
    return value;
}

} // namespace

Result<std::uint32_t> parse_u32(std::string_view text, std::string_view what)
{
    return parse_unsigned<std::uint32_t>(text, what);
}

Result<std::uint64_t> parse_u64(std::string_view text, std::string_view what)
{
    return parse_unsigned<std::uint64_t>(text, what);
}

Result<std::uint32_t> required_u32(const ParsedArgs& parsed, std::string_view name)
{
    auto text = parsed.last(name);
    if (!text)
        return fail(std::string(name) + " is required");
    return parse_u32(*text, name);
}

} // namespace morvane::tools
