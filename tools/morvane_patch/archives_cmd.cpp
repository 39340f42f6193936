// verify and repair: the archives the launcher in DIR recorded when it last
// wrote them, checked against the game folder without the network, and
// those that fail replaced by the full copies the patch list names.

#include "tools/morvane_patch/commands.hpp"

#include "host/config.hpp"
#include "patching/archive/archive_check.hpp"
#include "patching/archive/archive_repair.hpp"
#include "patching/manifest/built_in_key.hpp"
#include "patching/platform/file_io.hpp"
#include "tools/morvane_patch/args.hpp"

#include <array>
#include <filesystem>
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

namespace fs = std::filesystem;

struct ArchivesRequest {
    fs::path launcher_dir = ".";
    std::string public_key{built_in_manifest_key()};
    bool help = false;
};

Result<ArchivesRequest> read_request(std::span<const std::string> args, std::span<const std::string_view> known)
{
    auto parsed = parse_args(args, known);
    if (!parsed)
        return std::unexpected(std::move(parsed).error());
    ArchivesRequest request;
    request.help = parsed->help;
    if (request.help)
        return request;
    if (!parsed->positional.empty())
        return fail("Unexpected argument: " + parsed->positional.front());
    if (auto dir = parsed->last("--dir"))
        request.launcher_dir = fileio::path_from_utf8(*dir);
    if (auto key = parsed->last("--public-key")) {
        // An empty value would quietly turn the check off.
        if (key->empty())
            return fail("--public-key needs a key");
        request.public_key = *key;
    }
    return request;
}

std::string archives_text(std::size_t n)
{
    return std::to_string(n) + (n == 1 ? " archive" : " archives");
}

} // namespace

int run_verify(std::span<const std::string> args, std::ostream& out, std::ostream& err, ProgressStyle style)
{
    constexpr auto known = std::to_array<std::string_view>({"--dir"});
    auto request = read_request(args, known);
    if (!request) {
        err << "morvane-patch verify: " << request.error() << '\n';
        return 1;
    }
    if (request->help) {
        out << verify_usage;
        return 0;
    }
    LauncherConfig config = load_config(request->launcher_dir);
    // The bar only: the lines of the damaged archives are the report.
    ProgressView view(out, style);
    auto sink = [&](const PatchProgress& p) {
        if (style == ProgressStyle::bar)
            view.show(p);
    };
    auto checks = check_archives(game_folder(config, request->launcher_dir), request->launcher_dir, sink);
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
    auto request = read_request(args, known);
    if (!request) {
        err << "morvane-patch repair: " << request.error() << '\n';
        return 1;
    }
    if (request->help) {
        out << repair_usage;
        return 0;
    }
    LauncherConfig config = load_config(request->launcher_dir);
    // Piped, the check's lines would only repeat the archives' names; a
    // repair's steps are shown either way.
    ProgressView view(out, style);
    auto sink = [&](const PatchProgress& p) {
        if (p.phase != "check" || style == ProgressStyle::bar)
            view.show(p);
    };
    auto repairs = repair_damaged_archives(config.manifest_url, game_folder(config, request->launcher_dir),
                                           request->launcher_dir, sink, request->public_key);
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
