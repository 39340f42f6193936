// morvane-launcher: the game launcher and patcher. It takes no options.

#include "host/shell/shell.hpp"

int main(int argc, char** argv)
{
    return morvane::shell::run(argc, argv, {});
}
