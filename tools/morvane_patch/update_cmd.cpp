// check and apply: the launcher's update check and update run, from a shell.
// The folder given with --dir plays the launcher folder: launcher.json and the
// patch state are read there, and the game folder is derived from it exactly
// as the launcher does.

#include "tools/morvane_patch/commands.hpp"

#include "host/config.hpp"
#include "patching/manifest/built_in_key.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/update/pipeline.hpp"
#include "patching/update/update_check.hpp"
#include "tools/morvane_patch/args.hpp"

#include <array>
#include <filesystem>
#include <ostream>
#include <string_view>
#include <vector>

namespace morvane::tools {

const char* const check_usage =
    "morvane-patch check [--dir DIR] [--json] [--public-key TEXT]\n"
    "  Fetches the patch list named by DIR/launcher.json and says which patches\n"
    "  are pending. --json prints the launcher's compact update status instead.\n"
    "  DIR plays the launcher's folder (default: the current folder).\n"
    "  --public-key: the patch list must be signed by its private key (default:\n"
    "  the key this program was built with, if any).\n";

const char* const apply_usage =
    "morvane-patch apply [--dir DIR] [--public-key TEXT]\n"
    "  Downloads and installs every pending patch into the game folder named by\n"
    "  DIR/launcher.json, recording each one in DIR/morvane_patch.json.\n";

namespace {

namespace fs = std::filesystem;

constexpr auto known_options = std::to_array<std::string_view>({"--dir", "--public-key"});

struct UpdateRequest {
    fs::path launcher_dir = ".";
    bool json = false;
    std::string public_key{built_in_manifest_key()};
    bool help = false;
};

enum class JsonFlag { accepted, refused };

// "--json" is the one option without a value; the rest go through the shared reader.
Result<UpdateRequest> read_request(std::span<const std::string> args, JsonFlag json_flag)
{
    UpdateRequest request;
    std::vector<std::string> rest;
    for (const auto& arg : args) {
        if (json_flag == JsonFlag::accepted && arg == "--json")
            request.json = true;
        else
            rest.push_back(arg);
    }
    auto parsed = parse_args(rest, known_options);
    if (!parsed)
        return std::unexpected(std::move(parsed).error());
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

std::string plural(std::size_t n, std::string_view word)
{
    return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "es");
}

void print_status(std::ostream& out, const UpdateStatus& status)
{
    if (status.up_to_date) {
        out << "Up to date (applied_seq " << status.applied_seq << ")\n";
        return;
    }
    out << plural(status.pending.size(), "patch") << " pending, " << status.total_bytes
        << " bytes (applied_seq " << status.applied_seq << "):\n";
    for (const auto& entry : status.pending)
        out << "  seq " << entry.seq << "  " << entry.name << "  " << entry.kind << "  " << entry.size << " bytes\n";
}

} // namespace

int run_check(std::span<const std::string> args, std::ostream& out, std::ostream& err)
{
    auto request = read_request(args, JsonFlag::accepted);
    if (!request) {
        err << "morvane-patch check: " << request.error() << '\n';
        return 1;
    }
    if (request->help) {
        out << check_usage;
        return 0;
    }
    LauncherConfig config = load_config(request->launcher_dir);
    auto status = check_updates(config.manifest_url, request->launcher_dir, request->public_key);
    if (!status) {
        err << status.error() << '\n';
        return 1;
    }
    if (request->json)
        out << update_status_json(*status) << '\n';
    else
        print_status(out, *status);
    return 0;
}

int run_apply(std::span<const std::string> args, std::ostream& out, std::ostream& err, ProgressStyle style)
{
    auto request = read_request(args, JsonFlag::refused);
    if (!request) {
        err << "morvane-patch apply: " << request.error() << '\n';
        return 1;
    }
    if (request->help) {
        out << apply_usage;
        return 0;
    }
    LauncherConfig config = load_config(request->launcher_dir);
    UpdatePaths paths{config.manifest_url, game_folder(config, request->launcher_dir), request->launcher_dir};
    ProgressView view(out, style);
    auto done = apply_updates(paths, [&](const PatchProgress& p) { view.show(p); }, request->public_key);
    view.finish_line();
    if (!done) {
        err << done.error() << '\n';
        return 1;
    }
    return 0;
}

} // namespace morvane::tools
