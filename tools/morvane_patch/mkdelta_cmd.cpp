// mkdelta: writes the delta that rebuilds NEW from OLD and reports its figures.

#include "tools/morvane_patch/commands.hpp"

#include "patching/delta/delta_build.hpp"
#include "patching/platform/file_io.hpp"
#include "tools/morvane_patch/args.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string_view>

namespace morvane::tools {

// Turns three paths and a few limits into a call to write_delta, then prints the figures it
// returns. Options are checked before that call, so a bad value ends the run before any delta is
// built. Each option that is absent leaves the default in DeltaOptions alone. Errors go through
// refuse to the error stream with status 1, and the figures go to the output stream only after
// write_delta has succeeded.
const char* const mkdelta_usage =
    "morvane-patch mkdelta OLD NEW OUT [--format 2|3|auto] [--block-size N] [--max-head BYTES]\n"
    "  Writes OUT, a delta that rebuilds NEW from OLD, and prints its sizes and\n"
    "  result_sha256 (the SHA-256 of NEW) for the manifest.\n"
    "  --format 2         (default) a head, the longest range of OLD that NEW keeps,\n"
    "                     and a tail; every launcher merges it\n"
    "  --format 3         every range of OLD that NEW keeps, wherever it moved, and\n"
    "                     the bytes between them; only a launcher that reads delta\n"
    "                     version 3 merges it: publish one only once every player\n"
    "                     has that launcher\n"
    "  --format auto      version 2 unless version 3 is more than 1 % smaller\n"
    "  --block-size N     width of the match search's blocks, 1 to 16777216 and at\n"
    "                     most the size of OLD (default: chosen from the size of\n"
    "                     OLD); shared ranges shorter than 2N may be missed\n"
    "  --max-head BYTES   version 2: do not copy a range that starts later than this\n"
    "                     in NEW (default 67108864; the launcher holds the head in\n"
    "                     memory)\n";

namespace {

constexpr auto known_options = std::to_array<std::string_view>({"--format", "--block-size", "--max-head"});

// The search holds two blocks of NEW in memory before it reads OLD; wider
// blocks than this find nothing that 16 MiB blocks would miss in any archive.
constexpr std::uint32_t max_block_size = 16u << 20;

// Returns the exit status so that a caller can print the error and leave in a single return
// statement.
int refuse(std::ostream& err, const std::string& line)
{
    err << "morvane-patch mkdelta: " << line << '\n';
    return 1;
}

// part is signed because a delta can be larger than the archive it rebuilds. A saving of 150 out
// of 200 gives "75.00 %", and -50 out of 200 gives "-25.00 %". An empty new archive has no
// meaningful share, so it is caught before the division.
std::string percent(std::int64_t part, std::uint64_t whole)
{
    if (whole == 0)
        return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f %%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

// Matches the exact spelling only; nullopt lets the caller word the error with the text the user
// typed.
std::optional<DeltaFormat> parse_format(std::string_view text)
{
    if (text == "2")
        return DeltaFormat::v2;
    if (text == "3")
        return DeltaFormat::v3;
    if (text == "auto")
        return DeltaFormat::automatic;
    return std::nullopt;
}

// Prints the layout of the delta that was actually written, taken from summary.version and not
// from the requested format, since auto leaves that choice to the builder.
void report(std::ostream& out, const DeltaSummary& summary)
{
    const DeltaPlan& plan = summary.plan;
    // Sizes stay far below 2^63, so the signed difference is exact.
    auto saving = static_cast<std::int64_t>(plan.target_size) - static_cast<std::int64_t>(summary.delta_size);
    out << "version:       " << summary.version << '\n';
    // A head, one copied range and a tail describe this version completely. The other layout can
    // hold many ranges, so it is summed up by its operation count and its copied and carried
    // totals.
    if (summary.version == delta_version) {
        out << "head:          " << plan.head_len << " bytes\n";
        out << "copied:        " << plan.copy_len << " bytes";
        // With nothing copied there is no range for an offset to point at, so the line ends after
        // "0 bytes".
        if (plan.copy_len > 0)
            out << " from offset " << plan.copy_offset << " of the old archive";
        out << '\n';
        out << "tail:          " << plan.tail_len << " bytes\n";
    } else {
        out << "operations:    " << summary.op_count << '\n';
        out << "copied:        " << summary.copied << " bytes from the old archive\n";
        out << "carried:       " << summary.carried << " bytes\n";
    }
    out << "delta:         " << summary.delta_size << " bytes\n";
    out << "new archive:   " << plan.target_size << " bytes\n";
    out << "saving:        " << saving << " bytes (" << percent(saving, plan.target_size)
        << " of the new archive)\n";
    out << "result_sha256: " << summary.result_sha256 << '\n';
}

} // namespace

// Help is tested before the number of paths, so it works with no paths at all. The values are then
// checked in a fixed order, format, block size, max head, and the first bad one is the one
// reported.
int run_mkdelta(std::span<const std::string> args, std::ostream& out, std::ostream& err)
{
    auto parsed = parse_args(args, known_options);
    if (!parsed)
        return refuse(err, parsed.error());
    if (parsed->help) {
        out << mkdelta_usage;
        return 0;
    }
    if (parsed->positional.size() != 3)
        return refuse(err, "expected three paths, OLD NEW OUT (see morvane-patch help)");

    DeltaOptions options;
    if (auto text = parsed->last("--format")) {
        auto format = parse_format(*text);
        if (!format)
            return refuse(err, "--format must be 2, 3 or auto, not " + std::string(*text));
        options.format = *format;
    }
    if (auto text = parsed->last("--block-size")) {
        // The value is parsed as 32 bits first and then held to its range: 0 is refused, 16777216
        // is accepted and 16777217 is not.
        auto block = parse_u32(*text, "--block-size");
        if (!block)
            return refuse(err, block.error());
        if (*block < 1)
            return refuse(err, "--block-size must be at least 1");
        if (*block > max_block_size)
            return refuse(err, "--block-size must be at most " + std::to_string(max_block_size));
        // A block wider than OLD indexes nothing and only costs memory.
        std::error_code ec;
        // The error_code overload reports failure without throwing. If the size can't be read, the
        // comparison is skipped, because the returned value means nothing then. For an OLD of 1000
        // bytes a block size of 1000 passes and 1001 is refused; for an empty OLD every explicit
        // size is refused, as the smallest is 1.
        auto old_size = std::filesystem::file_size(parsed->positional[0], ec);
        if (!ec && *block > old_size)
            return refuse(err, "--block-size must not exceed the size of OLD (" + std::to_string(old_size) + " bytes)");
        options.block_size = *block;
    }
    if (auto text = parsed->last("--max-head")) {
        // Parsed as 64 bits, unlike the block size, and given no further range check here; 0 is
        // passed on as it is.
        auto max_head = parse_u64(*text, "--max-head");
        if (!max_head)
            return refuse(err, max_head.error());
        options.max_head = *max_head;
    }

    const auto& paths = parsed->positional;
    // The paths are positional, so their order is the contract: OLD, NEW, then OUT. They are
    // converted from UTF-8 here, and failures from the build come back as one error line.
    auto summary = write_delta(fileio::path_from_utf8(paths[0]), fileio::path_from_utf8(paths[1]),
                               fileio::path_from_utf8(paths[2]), options);
    if (!summary)
        return refuse(err, summary.error());
    report(out, *summary);
    return 0;
}

} // namespace morvane::tools
