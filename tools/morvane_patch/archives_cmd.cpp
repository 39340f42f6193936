// verify and repair: the archives the launcher in DIR recorded when it last
// wrote them, checked against the game folder without the network, and
// those that fail replaced by the full copies the patch list names.

#include "tools/morvane_patch/commands.hpp"

#include "patching/archive/archive_check.hpp"
#include "patching/archive/archive_repair.hpp"
#include "tools/morvane_patch/launcher_setup.hpp"

#include <array>
#include <ostream>
#include <string_view>

namespace morvane::tools {

const char* const verify_usage =
    "morvane-patch verify [--dir DIR]\n"
    "  Checks every archive the launcher in DIR installed or merged against the\n"
    "  size and sha256 it recorded then, without the network. Prints one line\n"
    "  per archive that does not match; exit status 0 only when all match.\n";

const char* const repair_usage =
    "morvane-patch repair [--dir DIR] [--public-key TEXT]\n"
    "  Checks the archives as verify does and replaces each one that fails by\n"
    "  the full copy the patch list names for it. Exit status 0 only when every\n"
    "  archive matches or was repaired.\n";

namespace {

std::string archives_text(std::size_t n)
{
    return std::to_string(n) + (n == 1 ? " archive" : " archives");
}

} // namespace

int run_verify(std::span<const std::string> args, std::ostream& out, std::ostream& err, ProgressStyle style)
{
    constexpr auto known = std::to_array<std::string_view>({"--dir"});
    auto request = read_launcher_setup(args, known);
    if (!request) {
        err << "morvane-patch verify: " << request.error() << '\n';
        return 1;
    }
    if (request->help) {
        out << verify_usage;
        return 0;
    }
    // The bar only: the lines of the damaged archives are the report.
    ProgressView view(out, style);
    auto sink = [&](const PatchProgress& p) {
        if (style == ProgressStyle::bar)
            view.show(p);
    };
    auto checks = check_archives(game_folder(request->config, request->launcher_dir), request->launcher_dir, sink);
    view.finish_line();
    std::size_t bad = 0;
    for (const ArchiveCheck& check : checks) {
        if (check.condition == ArchiveCondition::intact)
            continue;
        ++bad;
        out << archive_check_line(check) << '\n';
    }
    if (bad != 0) {
        err << "morvane-patch verify: " << bad << " of " << archives_text(checks.size())
            << " do not match; morvane-patch repair fetches full copies\n";
        return 1;
    }
    out << (checks.empty() ? "No archives recorded yet" : "All " + archives_text(checks.size()) + " match") << '\n';
    return 0;
}

int run_repair(std::span<const std::string> args, std::ostream& out, std::ostream& err, ProgressStyle style)
{
    constexpr auto known = std::to_array<std::string_view>({"--dir", "--public-key"});
    auto request = read_launcher_setup(args, known);
    if (!request) {
        err << "morvane-patch repair: " << request.error() << '\n';
        return 1;
    }
    if (request->help) {
        out << repair_usage;
        return 0;
    }
    // Piped, the check's lines would only repeat the archives' names; a
    // repair's steps are shown either way.
    ProgressView view(out, style);
    auto sink = [&](const PatchProgress& p) {
        if (p.phase != "check" || style == ProgressStyle::bar)
            view.show(p);
    };
    auto repairs = repair_damaged_archives(request->config.manifest_url,
                                           game_folder(request->config, request->launcher_dir), request->launcher_dir,
                                           sink, request->public_key);
    view.finish_line();
    if (!repairs) {
        err << repairs.error() << '\n';
        return 1;
    }
    std::size_t failed = 0;
    for (const ArchiveRepair& repair : *repairs) {
        out << repair.line << '\n';
        failed += repair.repaired ? 0 : 1;
    }
    if (failed != 0) {
        err << "morvane-patch repair: " << failed << " of " << archives_text(repairs->size())
            << " could not be repaired\n";
        return 1;
    }
    if (repairs->empty())
        out << "Every recorded archive matches; nothing to repair\n";
    return 0;
}

} // namespace morvane::tools
