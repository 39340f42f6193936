// check and apply: the launcher's update check and update run, from a shell.
// The folder given with --dir plays the launcher folder: launcher.json and the
// patch state are read there, and the game folder is derived from it exactly
// as the launcher does.

#include "tools/morvane_patch/commands.hpp"

#include "patching/update/pipeline.hpp"
#include "patching/update/update_check.hpp"
#include "tools/morvane_patch/launcher_setup.hpp"

#include <array>
#include <ostream>
#include <string_view>
#include <vector>

namespace morvane::tools {

// Runs the update check and the update from a shell, printing results to `out` and errors to
// `err`. Both commands turn their arguments into an UpdateRequest through read_request, answer a
// help request before any update work, then hand the launcher's settings and public key to the
// shared update code. They return 0 on success or help and 1 on failure. The check reports what is
// pending, as text or JSON, while apply shows progress as it installs.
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

// Options handed to the shared reader. "--json" is absent because read_request takes it out first
// for check; for apply it stays in the list and reaches the reader like any other argument.
constexpr auto known_options = std::to_array<std::string_view>({"--dir", "--public-key"});

struct UpdateRequest {
    LauncherSetup launcher;
    bool json = false;
};

// Says whether the calling command has a JSON form: check passes accepted, apply passes refused.
enum class JsonFlag { accepted, refused };

// "--json" is the one option without a value; the rest go through the shared reader.
Result<UpdateRequest> read_request(std::span<const std::string> args, JsonFlag json_flag)
{
    UpdateRequest request;
    std::vector<std::string> rest;
    for (const auto& arg : args) {
        // Works wherever the flag stands: {"--dir", "x", "--json"} sets `json` and leaves
        // {"--dir", "x"} for the reader. Repeating the flag changes nothing.
        if (json_flag == JsonFlag::accepted && arg == "--json")
            request.json = true;
        else
            rest.push_back(arg);
    }
    auto launcher = read_launcher_setup(rest, known_options);
    if (!launcher)
        return std::unexpected(std::move(launcher).error());
    request.launcher = std::move(*launcher);
    return request;
}

std::string plural(std::size_t n, std::string_view word)
{
    // Fits only words that take "es": 1 gives "1 patch", 0 gives "0 patches" and 3 gives "3
    // patches".
    return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "es");
}

void print_status(std::ostream& out, const UpdateStatus& status)
{
    // The status's own flag decides, not whether `pending` is empty.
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
    // Refers into `request`, which must stay alive and unmoved until the function returns.
    const LauncherSetup& launcher = request->launcher;
    if (launcher.help) {
        out << check_usage;
        return 0;
    }
    auto status = check_updates(launcher.config.manifest_url, launcher.launcher_dir, launcher.public_key);
    if (!status) {
        err << status.error() << '\n';
        return 1;
    }
    // JSON is written only for a check that succeeded. On failure `out` stays empty and the plain
    // error goes to `err`, so a script should look at the exit code before parsing.
    if (request->json)
        out << update_status_json(*status) << '\n';
    else
        print_status(out, *status);
    // Zero means that the check itself worked, even with patches pending; only the output tells
    // the two apart.
    return 0;
}

int run_apply(std::span<const std::string> args, std::ostream& out, std::ostream& err, ProgressStyle style)
{
    auto request = read_request(args, JsonFlag::refused);
    if (!request) {
        err << "morvane-patch apply: " << request.error() << '\n';
        return 1;
    }
    const LauncherSetup& launcher = request->launcher;
    if (launcher.help) {
        out << apply_usage;
        return 0;
    }
    UpdatePaths paths{launcher.config.manifest_url, game_folder(launcher.config, launcher.launcher_dir),
                      launcher.launcher_dir};
    ProgressView view(out, style);
    // The callback holds `view` by reference, so `view` is declared first and outlives the run.
    auto done = apply_updates(paths, [&](const PatchProgress& p) { view.show(p); }, launcher.public_key);
    // Comes before the result is looked at, so the progress display is ended on success and
    // failure alike, and ahead of any error text.
    view.finish_line();
    if (!done) {
        err << done.error() << '\n';
        return 1;
    }
    return 0;
}

} // namespace morvane::tools
