// morvane-patch: the command-line side of the patcher. check and apply run the
// launcher's update check and update run from a shell; the operators' commands
// build deltas and manifests. Every command prints one error line and exits
// with status 1 when it fails. The process entry (main_posix.cpp,
// main_win32.cpp) reads the command line and the terminal and calls run_program.

#include "tools/morvane_patch/program.hpp"

#include "tools/morvane_patch/commands.hpp"

#include "patching/delivery/http.hpp"

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

void print_help(std::ostream& out)
{
    out << "usage: morvane-patch COMMAND ...\n\n"
        << morvane::tools::check_usage << '\n'
        << morvane::tools::apply_usage << '\n'
        << morvane::tools::mkdelta_usage << '\n'
        << morvane::tools::manifest_usage << '\n'
        << morvane::tools::manifest_launcher_usage << '\n'
        << morvane::tools::manifest_full_usage << '\n'
        << morvane::tools::verify_usage << '\n'
        << morvane::tools::repair_usage << '\n'
        << morvane::tools::manifest_sign_usage << '\n'
        << morvane::tools::news_usage << '\n'
        << morvane::tools::keygen_usage;
}

} // namespace

int morvane::tools::run_program(std::span<const std::string> args, ProgressStyle apply_style)
{
    morvane::http::global_init();
    if (args.empty()) {
        std::cerr << "morvane-patch: expected a command (see morvane-patch help)\n";
        return 1;
    }
    std::string_view command = args[0];
    auto rest = args.subspan(1);
    if (command == "help" || command == "--help" || command == "-h") {
        print_help(std::cout);
        return 0;
    }
    if (command == "check")
        return morvane::tools::run_check(rest, std::cout, std::cerr);
    if (command == "apply")
        return morvane::tools::run_apply(rest, std::cout, std::cerr, apply_style);
    if (command == "verify")
        return morvane::tools::run_verify(rest, std::cout, std::cerr, apply_style);
    if (command == "repair")
        return morvane::tools::run_repair(rest, std::cout, std::cerr, apply_style);
    if (command == "mkdelta")
        return morvane::tools::run_mkdelta(rest, std::cout, std::cerr);
    if (command == "keygen")
        return morvane::tools::run_keygen(rest, std::cout, std::cerr);
    if (command == "manifest")
        return morvane::tools::run_manifest(rest, std::cout, std::cerr);
    if (command == "news")
        return morvane::tools::run_news(rest, std::cout, std::cerr);
    std::cerr << "morvane-patch: unknown command: " << command << " (see morvane-patch help)\n";
    return 1;
}
