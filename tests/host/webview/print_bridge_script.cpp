// Prints the Windows shell's injected bridge script for a token and an origin,
// for the browser test beside this file.
//
//   morvane-print-webview-bridge TOKEN ORIGIN

#include "host/shell/win32/bridge_script.hpp"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: morvane-print-webview-bridge TOKEN ORIGIN\n");
        return 2;
    }
    auto script = morvane::shell::webview_bridge_script(argv[1], argv[2]);
    std::fwrite(script.data(), 1, script.size(), stdout);
    return 0;
}
