#pragma once
// What the command surface needs from the running application: sending events
// to the page, ending the program, and the system's URL opener and program
// start. The window shell implements it; tests use a recording stand-in, so
// nothing here needs a window.

#include "host/config.hpp"
#include "patching/result.hpp"

#include <filesystem>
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

    // The launcher's own data folder, where the last good news is kept
    // (platform::launcher_data_folder; tests use a folder of their own).
    [[nodiscard]] virtual Result<std::filesystem::path> data_dir() const;
};

} // namespace morvane
