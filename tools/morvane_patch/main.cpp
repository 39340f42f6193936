// morvane-patch: the command-line side of the patcher. The operators' commands
// build deltas and manifests; every command prints one error line and exits
// with status 1 when it fails.

#include "tools/morvane_patch/commands.hpp"

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

void print_help(std::ostream& out)
{
    out << "usage: morvane-patch COMMAND ...\n\n"
        << morvane::tools::mkdelta_usage << '\n'
        << morvane::tools::manifest_usage;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << "morvane-patch: expected a command (see morvane-patch help)\n";
        return 1;
    }
    std::string_view command = args[0];
    auto rest = std::span<const std::string>(args).subspan(1);
    if (command == "help" || command == "--help" || command == "-h") {
        print_help(std::cout);
        return 0;
    }
    if (command == "mkdelta")
        return morvane::tools::run_mkdelta(rest, std::cout, std::cerr);
    if (command == "manifest")
        return morvane::tools::run_manifest(rest, std::cout, std::cerr);
    std::cerr << "morvane-patch: unknown command: " << command << " (see morvane-patch help)\n";
    return 1;
}
