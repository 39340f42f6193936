#pragma once
// The command surface between the page and the host: the commands the
// page may invoke, where each one runs, and the bridge's own checks of the
// command name and arguments, which come before any host code runs.

#include "host/app.hpp"
#include "patching/result.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace morvane {

// A command's answer: the JSON text of its result, or its one error line.
using Reply = Result<std::string>;

enum class RunOn {
    main_thread,  // holds up the window while it runs: short file and system calls only
    worker,       // network and disk work, on a thread of its own; any number at once,
                  // though update runs take turns (a second one waits for the first)
};

// A checked call, ready to run. `run` may be called once, on the thread
// `run_on` names; the app must outlive it.
struct Call {
    std::string command;
    RunOn run_on = RunOn::main_thread;
    std::function<Reply(HostApp&)> run;
};

inline constexpr std::string_view progress_event = "patch-progress";

// Matches `command` exactly and case-sensitively against the command names and
// extracts the arguments each needs; members a command does not use are
// ignored. Errors (the bridge's own wording):
//   "Unknown command: " + command
//   "Command " + command + " takes an object of arguments"
//   "Command open_external needs the argument url as a string"
// open_external then refuses links other than http, https, mailto and tel
// (see check_external_url) before the opener sees them.
[[nodiscard]] Result<Call> prepare_call(const std::string& command, const nlohmann::json& args);

} // namespace morvane
