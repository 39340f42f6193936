#pragma once
// What the command surface needs from the running application: sending events
// to the page, ending the program, and the system's URL opener and program
// start. The window shell implements it; tests use a recording stand-in, so
// nothing here needs a window.

#include "host/config.hpp"
#include "patching/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

class HostApp {
public:
    HostApp() = default;
    virtual ~HostApp() = default;
    HostApp(const HostApp&) = delete;
    HostApp& operator=(const HostApp&) = delete;

    // Sends `payload_json` as the payload of `event` to the page. Safe to call
    // from any thread; the page receives the events on the main thread in the
    // order of these calls. An event nobody listens to is lost.
    virtual void emit_event(std::string_view event, std::string payload_json) = 0;

    // Asks the event loop to close the window and end the program with
    // `status`. Main thread only; returns at once.
    virtual void request_exit(int status) = 0;

    // The URL opener: hands `url` unchanged to the desktop's default handler
    // (platform::open_url; tests record instead). Error: the opener's own
    // description.
    [[nodiscard]] virtual Result<void> open_url(const std::string& url);

    // The system shell's "open" (platform::shell_open; tests record instead):
    // a code above 32 means started.
    [[nodiscard]] virtual int shell_open(const std::filesystem::path& file, const std::string& parameters,
                                         const std::filesystem::path& directory);

    // The folder launcher.json is read from: beside the executable.
    [[nodiscard]] virtual std::filesystem::path launcher_dir() const { return launcher_folder(); }

    // The running program's file (platform::executable_path; tests name a
    // copy of their own). Absent when the system cannot tell it.
    [[nodiscard]] virtual std::optional<std::filesystem::path> program_path() const;

    // The running program's version (launcher_version; tests name the one
    // their stand-in program reports).
    [[nodiscard]] virtual std::string program_version() const;

    // Puts `verified` in place of `program` and starts it
    // (platform::replace_and_restart), then ends this process at once where
    // the system returns after starting the new one. Returns only on failure
    // (tests record the call and return). Error: the platform's one line.
    [[nodiscard]] virtual Result<void> replace_program(const std::filesystem::path& program,
                                                       const std::filesystem::path& verified);

    // Removes what an earlier replace left beside `program`
    // (platform::remove_replaced_program).
    virtual void remove_replaced_program(const std::filesystem::path& program);

    // The launcher's own data folder, where the last good news is kept
    // (platform::launcher_data_folder; tests use a folder of their own).
    [[nodiscard]] virtual Result<std::filesystem::path> data_dir() const;
};

} // namespace morvane
