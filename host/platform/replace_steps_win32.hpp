#pragma once
// The steps of replace_and_restart on Windows, named for the probe that kills
// the program after each of them (tests/windows/self_replace). Only a build of
// platform_win32.cpp with MORVANE_REPLACE_STEP_HOOK defined calls
// replace_step_reached, and only the probe's build defines it: the launcher
// has no way to stop there.

namespace morvane::platform {

enum class ReplaceStep {
    // A side file an earlier replace left is gone (or there was none).
    old_side_file_removed = 1,
    // The running program carries the side name; no file has the real name.
    program_renamed = 2,
    // The verified file carries the real name; the new program is not started.
    new_file_in_place = 3,
    // The new program runs.
    new_program_started = 4,
};

// Defined by the probe.
void replace_step_reached(ReplaceStep step);

} // namespace morvane::platform
