#include "host/commands.hpp"

#include "host/launch.hpp"
#include "host/navigation.hpp"
#include "host/news.hpp"
#include "host/platform/platform.hpp"
#include "host/update_runs.hpp"
#include "patching/archive/merge_journal.hpp"
#include "patching/digest.hpp"
#include "patching/manifest/built_in_key.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/progress.hpp"
#include "patching/update/launcher_update.hpp"
#include "patching/update/pipeline.hpp"
#include "patching/update/update_check.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <exception>

namespace morvane {
namespace {

const std::string json_null = "null";

Reply get_config(HostApp& app)
{
    return config_json(load_config(app.launcher_dir()));
}

Reply get_version(HostApp& app)
{
    return nlohmann::json{{"version", app.program_version()}}.dump();
}

// The note a launcher update leaves beside the program just before the new
// one starts: the new program's page learns from its update check that the
// player asked for an update run, and goes on with it. While the note counts,
// no run updates the launcher again.
std::filesystem::path restart_note_path(const std::filesystem::path& program)
{
    auto note = program;
    note += ".restart";
    return note;
}

// The note names the release it restarts into: its version and its file's
// digest, as the patch list gave them and the download checked them.
std::string restart_note_text(const LauncherRelease& release)
{
    return nlohmann::json{{"version", release.version}, {"sha256", ascii_lower(release.sha256)}}.dump();
}

// A note counts only for the release now running: the version it names is
// the running program's, and the digest it names is its own file's. Anything
// else found under that name (a note left by hand, one from a release that
// did not start, a file of another kind) asks for nothing.
bool restart_note_counts(const std::filesystem::path& note, const std::filesystem::path& program,
                         const std::string& version)
{
    // A note is some hundred bytes; nothing larger is read.
    auto text = platform::read_small_file(note, 4096);
    if (!text)
        return false;
    auto fields = nlohmann::json::parse(*text, nullptr, false);
    if (!fields.is_object())
        return false;
    auto named_version = fields.find("version");
    auto named_digest = fields.find("sha256");
    if (named_version == fields.end() || named_digest == fields.end() || !named_version->is_string()
        || !named_digest->is_string())
        return false;
    const auto& digest = named_digest->get_ref<const std::string&>();
    // An empty digest would match anything.
    if (named_version->get_ref<const std::string&>() != version || digest.size() != 64)
        return false;
    auto own = sha256_file(program);
    return own && digest_matches(digest, own->sha256);
}

// True when the running program is the one a launcher update of this folder
// just started. A note that does not count is removed when it is a file or a
// link; a folder of that name is left alone (it is the player's) and stepped
// around when the next note is written.
bool restarted_by_update(const HostApp& app, const std::optional<std::filesystem::path>& program)
{
    if (!program)
        return false;
    auto note = restart_note_path(*program);
    if (!fileio::exists(note))
        return false;
    if (restart_note_counts(note, *program, app.program_version()))
        return true;
    fileio::remove_file(note);
    return false;
}

// One update run at a time in this process, and the one in flight: a page
// that was reloaded while a run went on joins it through its update check.
UpdateRuns update_runs;

// The answer to an update check while a run is in flight: nothing is asked of
// the server, whose answer would describe a folder that the run is changing.
// The page joins the run (join_update) and shows its last progress.
std::string run_in_flight_json(const std::filesystem::path& launcher_dir, const UpdateRuns::InFlight& run)
{
    UpdateStatus status;
    status.applied_seq = load_applied_seq(launcher_dir);
    status.up_to_date = false;
    auto json = update_status_json(status);
    json.pop_back();
    json += ",\"run_in_flight\":true";
    if (!run.last_progress_json.empty())
        json += ",\"progress\":" + run.last_progress_json;
    json += '}';
    return json;
}

Reply run_update_check(HostApp& app)
{
    auto launcher_dir = app.launcher_dir();
    if (auto run = update_runs.in_flight())
        return run_in_flight_json(launcher_dir, *run);
    auto config = load_config(launcher_dir);
    // Every start asks this first, and no run is going on: a merge written in
    // place by a run that was cut short is undone before the game can open
    // the archive. A failure is the check's line; the next start tries again.
    // A damaged journal is set aside: its one line comes with the answer, once.
    auto recovered = recover_merge_journal(game_folder(config, launcher_dir), launcher_dir);
    if (!recovered)
        return fail(std::move(recovered).error());
    // The page is shown by now: what an earlier launcher update left goes.
    auto program = app.program_path();
    if (program)
        app.remove_replaced_program(*program);
    const bool restarted = restarted_by_update(app, program);
    // Without the program's own file there is nothing to replace: the check
    // then offers no launcher, as the run could not install it.
    std::string_view platform = program && !restarted ? platform::release_platform() : std::string_view();
    auto status = check_updates(config.manifest_url, launcher_dir, built_in_manifest_key(), platform,
                                app.program_version());
    if (!status)
        return fail(std::move(status).error());
    auto json = update_status_json(*status);
    if (!recovered->empty()) {
        json.pop_back();
        json += ",\"notice\":" + nlohmann::json(*recovered).dump() + "}";
    }
    if (!restarted)
        return json;
    // Nothing left to continue: the note has done its work.
    if (status->up_to_date)
        fileio::remove_file(restart_note_path(*program));
    json.pop_back();
    return json + ",\"continue_update\":true}";
}

// The first step of a run: the launcher itself, when the list has a newer one.
std::optional<LauncherUpdate> launcher_update(HostApp& app)
{
    auto program = app.program_path();
    if (!program)
        return std::nullopt;
    if (restarted_by_update(app, program)) {
        // This run is the one the note asked for.
        fileio::remove_file(restart_note_path(*program));
        return std::nullopt;
    }
    LauncherUpdate update{std::string(platform::release_platform()), app.program_version(), *program, {}};
    update.replace = [&app, program = *program](const std::filesystem::path& verified,
                                                 const LauncherRelease& release) -> Result<void> {
        // Written fresh, never through what is there: a file or a link goes
        // first. Where the note cannot be written (a folder of its name), the
        // update goes on without it: the new program then waits for the
        // player's click, and that run finds the release in place.
        auto note = restart_note_path(program);
        fileio::remove_file(note);
        const bool noted = fileio::write_file_atomically(note, restart_note_text(release)).has_value();
        auto replaced = app.replace_program(program, verified);
        if (!replaced && noted)
            fileio::remove_file(note);
        return replaced;
    };
    return update;
}

Reply run_update(HostApp& app)
{
    const auto run = update_runs.begin();
    auto launcher_dir = app.launcher_dir();
    auto config = load_config(launcher_dir);
    UpdatePaths paths{config.manifest_url, game_folder(config, launcher_dir), launcher_dir};
    auto emit = [&app, run](const PatchProgress& progress) {
        auto payload = patch_progress_json(progress);
        update_runs.progress(run, payload);
        app.emit_event(progress_event, std::move(payload));
    };
    Reply answer = json_null;
    try {
        auto launcher = launcher_update(app);
        auto applied = apply_updates(paths, emit, built_in_manifest_key(), {}, launcher ? &*launcher : nullptr);
        if (!applied)
            answer = fail(std::move(applied).error());
    } catch (const std::exception& error) {
        // The shell turns the throw into the caller's line; pages that joined
        // must not wait for ever.
        update_runs.end(run, fail(std::string("Unexpected failure: ") + error.what()));
        throw;
    }
    update_runs.end(run, answer);
    return answer;
}

Reply join_update(HostApp&)
{
    return update_runs.join();
}

Reply run_launch(HostApp& app)
{
    auto launched = launch_game(app);
    if (!launched)
        return fail(std::move(launched).error());
    return json_null;
}

// The operator's news, fetched fresh. It runs on a worker of its own beside the
// update check and never holds it up. A copy that decoded (and, with a key,
// was verified) is kept for the next start; failing to keep it does not keep
// the fresh news from the page.
Reply run_news(HostApp& app)
{
    auto config = load_config(app.launcher_dir());
    if (config.news_url.empty())
        return fail("No news address is set");
    auto news = fetch_news(config.news_url, built_in_manifest_key());
    if (!news)
        return fail(std::move(news).error());
    if (auto data_dir = app.data_dir())
        (void)save_news(*data_dir, news->bytes);
    return news_json(news->items);
}

// The news kept at the last good fetch: a small file read, answered at once so
// the page shows it while the fresh copy is on its way.
Reply saved_news(HostApp& app)
{
    auto data_dir = app.data_dir();
    if (!data_dir)
        return fail(std::move(data_dir).error());
    auto items = load_saved_news(*data_dir);
    if (!items)
        return fail(std::move(items).error());
    return news_json(*items);
}

struct CommandEntry {
    std::string_view name;
    RunOn run_on;
    Reply (*run)(HostApp&);
};

// open_external is not in the table: it is the one command with an argument.
constexpr auto plain_commands = std::to_array<CommandEntry>({
    {"get_config", RunOn::main_thread, get_config},
    {"get_version", RunOn::main_thread, get_version},
    {"check_updates", RunOn::worker, run_update_check},
    {"apply_updates", RunOn::worker, run_update},
    {"join_update", RunOn::worker, join_update},
    {"launch_game", RunOn::main_thread, run_launch},
    {"get_news", RunOn::worker, run_news},
    {"get_saved_news", RunOn::main_thread, saved_news},
});

Result<Call> prepare_open_external(const nlohmann::json& args)
{
    auto url = args.find("url");
    if (url == args.end() || !url->is_string())
        return fail("Command open_external needs the argument url as a string");
    return Call{"open_external", RunOn::main_thread, [target = url->get<std::string>()](HostApp& app) -> Reply {
                    // The page may open web, mail and phone links only: a
                    // file: URL would start a program from the desktop.
                    auto allowed = check_external_url(target);
                    if (!allowed)
                        return fail(std::move(allowed).error());
                    auto opened = app.open_url(target);
                    if (!opened)
                        return fail(std::move(opened).error());
                    return json_null;
                }};
}

} // namespace

Result<Call> prepare_call(const std::string& command, const nlohmann::json& args)
{
    const CommandEntry* entry = nullptr;
    for (const auto& candidate : plain_commands) {
        if (candidate.name == command)
            entry = &candidate;
    }
    if (!entry && command != "open_external")
        return fail("Unknown command: " + command);
    if (!args.is_object())
        return fail("Command " + command + " takes an object of arguments");
    if (!entry)
        return prepare_open_external(args);
    return Call{command, entry->run_on, entry->run};
}

} // namespace morvane
