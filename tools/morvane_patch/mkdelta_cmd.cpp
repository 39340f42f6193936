// mkdelta: writes the delta that rebuilds NEW from OLD and reports its figures.

#include "tools/morvane_patch/commands.hpp"

#include "patching/delta_build.hpp"
#include "patching/platform/file_io.hpp"
#include "tools/morvane_patch/args.hpp"

#include <array>
#include <cstdio>
#include <ostream>
#include <string_view>

namespace morvane::tools {

const char* const mkdelta_usage =
    "morvane-patch mkdelta OLD NEW OUT [--block-size N] [--max-head BYTES]\n"
    "  Writes OUT, a delta that rebuilds NEW from OLD: a head, the longest range of\n"
    "  OLD that NEW keeps, and a tail. Prints the sizes and result_sha256 (the\n"
    "  SHA-256 of NEW) for the manifest.\n"
    "  --block-size N     width of the match search's blocks (default: chosen from\n"
    "                     the size of OLD); shared ranges shorter than 2N may be missed\n"
    "  --max-head BYTES   do not copy a range that starts later than this in NEW\n"
    "                     (default 67108864; the launcher holds the head in memory)\n";

namespace {

constexpr auto known_options = std::to_array<std::string_view>({"--block-size", "--max-head"});

int refuse(std::ostream& err, const std::string& line)
{
    err << "morvane-patch mkdelta: " << line << '\n';
    return 1;
}

std::string percent(std::int64_t part, std::uint64_t whole)
{
    if (whole == 0)
        return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f %%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

void report(std::ostream& out, const DeltaSummary& summary)
{
    const DeltaPlan& plan = summary.plan;
    // Sizes stay far below 2^63, so the signed difference is exact.
    auto saving = static_cast<std::int64_t>(plan.target_size) - static_cast<std::int64_t>(summary.delta_size);
    out << "head:          " << plan.head_len << " bytes\n";
    out << "copied:        " << plan.copy_len << " bytes";
    if (plan.copy_len > 0)
        out << " from offset " << plan.copy_offset << " of the old archive";
    out << '\n';
    out << "tail:          " << plan.tail_len << " bytes\n";
    out << "delta:         " << summary.delta_size << " bytes\n";
    out << "new archive:   " << plan.target_size << " bytes\n";
    out << "saving:        " << saving << " bytes (" << percent(saving, plan.target_size)
        << " of the new archive)\n";
    out << "result_sha256: " << summary.result_sha256 << '\n';
}

} // namespace

int run_mkdelta(std::span<const std::string> args, std::ostream& out, std::ostream& err)
{
    auto parsed = parse_args(args, known_options);
    if (!parsed)
        return refuse(err, parsed.error());
    if (parsed->positional.size() != 3)
        return refuse(err, "expected three paths, OLD NEW OUT (see morvane-patch help)");

    DeltaOptions options;
    if (auto text = parsed->last("--block-size")) {
        auto block = parse_u32(*text, "--block-size");
        if (!block)
            return refuse(err, block.error());
        if (*block < 1)
            return refuse(err, "--block-size must be at least 1");
        options.block_size = *block;
    }
    if (auto text = parsed->last("--max-head")) {
        auto max_head = parse_u64(*text, "--max-head");
        if (!max_head)
            return refuse(err, max_head.error());
        options.max_head = *max_head;
    }

    const auto& paths = parsed->positional;
    auto summary = write_delta(fileio::path_from_utf8(paths[0]), fileio::path_from_utf8(paths[1]),
                               fileio::path_from_utf8(paths[2]), options);
    if (!summary)
        return refuse(err, summary.error());
    report(out, *summary);
    return 0;
}

} // namespace morvane::tools
