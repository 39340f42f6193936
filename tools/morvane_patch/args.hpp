#pragma once
// The small command-line reader shared by the subcommands of morvane-patch:
// positional arguments, and options that each take one value, written either as
// "--name VALUE" or "--name=VALUE". "--" ends the options. "--help" and "-h"
// ask for the command's usage wherever an option may stand.

#include "patching/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::tools {

struct ParsedArgs {
    bool help = false;  // "--help" or "-h" was given; the rest may be incomplete
    std::vector<std::string> positional;
    // In command-line order; an option given twice appears twice.
    std::vector<std::pair<std::string, std::string>> options;

    // The last value given for `name` ("--name"), if any.
    [[nodiscard]] std::optional<std::string> last(std::string_view name) const;
    // Every value given for `name`, in order.
    [[nodiscard]] std::vector<std::string> all(std::string_view name) const;
};

// "--help" or "-h".
[[nodiscard]] bool is_help_flag(std::string_view arg);

// Splits `args` by the rules above; a help flag ends the reading there. `known` lists the accepted option names
// with their leading "--".
// Errors: "Unknown option: " NAME; "Option " NAME " needs a value".
[[nodiscard]] Result<ParsedArgs> parse_args(std::span<const std::string> args,
                                            std::span<const std::string_view> known);

// Decimal digits only, no sign, within the type's range.
// Error: WHAT " must be a whole number from 0 to " MAX ", not: " TEXT.
[[nodiscard]] Result<std::uint32_t> parse_u32(std::string_view text, std::string_view what);
[[nodiscard]] Result<std::uint64_t> parse_u64(std::string_view text, std::string_view what);

// The last value of the option `name`, which must be given, read by parse_u32.
// Errors: NAME " is required"; parse_u32's.
[[nodiscard]] Result<std::uint32_t> required_u32(const ParsedArgs& parsed, std::string_view name);

} // namespace morvane::tools
