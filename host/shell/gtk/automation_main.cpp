// morvane-launcher-automation: the launcher with WebDriver automation allowed,
// for tests only. It is the same program as morvane-launcher otherwise:
// launcher.json is read from beside this executable. See tests/host/README.md
// for how WebKitWebDriver starts and attaches to it.

#include "host/shell/shell.hpp"

int main(int argc, char** argv)
{
    return morvane::shell::run(argc, argv, {.automation = true});
}
