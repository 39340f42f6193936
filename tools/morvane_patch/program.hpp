#pragma once
// The whole of morvane-patch behind its process entry: the entry of each
// system (main_posix.cpp, main_win32.cpp) turns the command line into UTF-8
// words and says whether standard output is a terminal that can redraw a bar.

#include "tools/morvane_patch/progress_view.hpp"

#include <span>
#include <string>

namespace morvane::tools {

// Runs the command named by args[0] (the program's name left out) and returns
// the process's exit status. `apply_style` is how apply shows its progress.
int run_program(std::span<const std::string> args, ProgressStyle apply_style);

} // namespace morvane::tools
