// The process entry of morvane-patch on POSIX systems: the arguments are
// already bytes (UTF-8 in any sane locale), and a terminal on standard output
// gets the progress bar.
#include "tools/morvane_patch/program.hpp"

#include <unistd.h>

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    auto style = ::isatty(STDOUT_FILENO) == 1 ? morvane::tools::ProgressStyle::bar : morvane::tools::ProgressStyle::lines;
    return morvane::tools::run_program(args, style);
}
