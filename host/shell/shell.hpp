#pragma once
// The window shell on GTK 3 and WebKitGTK: the one launcher window, the page
// served from the compiled-in files, and the bridge between page and host.
// Everything toolkit-specific stays behind this entry point, so another shell
// can take its place on another system.

namespace morvane::shell {

struct ShellOptions {
    // Test builds only: lets WebKitWebDriver drive the window (the driver
    // attaches through the inspector server address it puts in the
    // environment, which release launchers clear).
    bool automation = false;
};

// Runs the launcher: opens the window, runs the event loop and returns the
// process's exit status: 0 when the window was closed, the requested status
// after an exit request. A failure to start is reported on stderr as one line
// and gives a non-zero status; nothing is written to disk.
[[nodiscard]] int run(int argc, char** argv, const ShellOptions& options);

} // namespace morvane::shell
