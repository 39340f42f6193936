// Times cheaper_full_copies on a pending list of merges that each go into an
// archive of their own (the worst case for grouping them by archive), with
// one full copy per archive, and prints the CPU time of the choice.
//
//   full_copy_choice_bench [merges, default 60000] [copies per archive, default 1]

#include "patching/archive/full_copy.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

using namespace morvane;

int main(int argc, char** argv)
{
    const unsigned long merges = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 60000;
    const unsigned long copies_each = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1;
    std::vector<PatchEntry> pending;
    std::vector<FullCopy> copies;
    for (unsigned long i = 0; i < merges; ++i) {
        PatchEntry e;
        e.seq = static_cast<std::uint32_t>(i + 1);
        e.name = "d" + std::to_string(i + 1);
        e.kind = "merge";
        e.size = 100;
        e.target = "data/archive" + std::to_string(i) + ".grf";
        pending.push_back(e);
        for (unsigned long k = 0; k < copies_each; ++k)
            copies.push_back({"DATA/archive" + std::to_string(i) + ".GRF", e.seq, "full/" + std::to_string(i), 50, ""});
    }
    const std::clock_t start = std::clock();
    auto chosen = cheaper_full_copies(pending, copies, "main.grf", [](const std::string&) { return true; });
    const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    std::printf("cheaper_full_copies: %lu merges into as many archives, %zu copies: %.3f s of CPU, %zu copies taken\n",
                merges, copies.size(), seconds, chosen.size());
    return 0;
}
