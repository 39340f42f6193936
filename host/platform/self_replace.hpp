#pragma once
// Putting a newer, already verified copy of the launcher in place of the
// running one and starting it. Implemented beside the other platform functions
// in platform_<os>.cpp.
//
// The new copy is written by the caller beside the running program (same
// folder, so a rename never crosses volumes) and checked against the digest
// the patch list gives before it gets here.

#include "patching/result.hpp"

#include <filesystem>

namespace morvane::platform {

// The name the old program file carries while the new one takes its place
// (on Windows a running program can be renamed but not deleted or replaced):
// the program's own name with ".old" added, beside it.
[[nodiscard]] std::filesystem::path replaced_program_path(const std::filesystem::path& program);

// Puts `verified` under `program`'s name and starts it with the arguments and
// the working folder this process was started with, and the environment
// init_process kept (where it keeps one).
//   - POSIX: renames `verified` over `program` (one atomic step) and executes
//     it in place of this process; on success it does not return.
//   - Windows: renames the running `program` to replaced_program_path, moves
//     `verified` to `program`, starts it; on success it returns and the caller
//     ends this process at once.
// Any failure before the new program runs puts the old file back under its
// name, removes `verified`, and returns one line, shown after "Couldn't
// update the launcher: ": the system's description (on POSIX after the file
// it concerns and ": ").
[[nodiscard]] Result<void> replace_and_restart(const std::filesystem::path& program,
                                               const std::filesystem::path& verified);

// Called by the program once its page is shown: removes the file an earlier
// replace left beside `program` (replaced_program_path). When it is still in
// use (the old process has not ended yet) it tries again in the background for
// a few seconds and then gives up quietly: the next start tries again. Does
// nothing when there is no such file.
void remove_replaced_program(const std::filesystem::path& program);

} // namespace morvane::platform
