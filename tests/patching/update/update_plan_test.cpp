#include "patching/update/update_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane {
namespace {

PatchEntry entry(std::string kind, std::string target = "", std::vector<std::string> remove = {})
{
    PatchEntry e;
    e.name = "p";
    e.kind = std::move(kind);
    e.target = std::move(target);
    e.remove = std::move(remove);
    return e;
}

TEST(UpdatePlan, ConsecutiveMergesIntoOneArchiveFormOneRun)
{
    struct Case {
        const char* name;
        std::vector<PatchEntry> pending;
        std::string plan;
    } cases[] = {
        {"nothing pending", {}, ""},
        {"overlay and file", {entry("overlay"), entry("FILE")},
         "download 0\ninstall_overlay 0\ndownload 1\ninstall_file 1\n"},
        {"a lone merge", {entry("merge")}, "download 0\nmerge 0 main.grf\n"},
        {"three merges between an overlay and a file",
         {entry("overlay"), entry("merge"), entry("Merge", "main.grf"), entry("merge"), entry("file")},
         "download 0\ninstall_overlay 0\ndownload 1\ndownload 2\ndownload 3\nmerge_run 1,2,3 main.grf\n"
         "download 4\ninstall_file 4\n"},
        {"an overlay in between cuts the run", {entry("merge"), entry("overlay"), entry("merge")},
         "download 0\nmerge 0 main.grf\ndownload 1\ninstall_overlay 1\ndownload 2\nmerge 2 main.grf\n"},
        {"another archive starts another run",
         {entry("merge"), entry("merge"), entry("merge", "other.grf"), entry("merge", "other.grf")},
         "download 0\ndownload 1\nmerge_run 0,1 main.grf\ndownload 2\ndownload 3\nmerge_run 2,3 other.grf\n"},
        // Refused names are left to a merge of their own, which reports them.
        {"an unsafe archive is never part of a run",
         {entry("merge"), entry("merge", "../main.grf"), entry("merge", "../main.grf")},
         "download 0\nmerge 0 main.grf\ndownload 1\nmerge 1 ../main.grf\ndownload 2\nmerge 2 ../main.grf\n"},
        {"an unsafe remove name ends the run before it",
         {entry("merge"), entry("merge"), entry("merge", "", {"../x.grf"}), entry("merge")},
         "download 0\ndownload 1\nmerge_run 0,1 main.grf\ndownload 2\nmerge 2 main.grf\ndownload 3\nmerge 3 main.grf\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(plan_updates(c.pending, "main.grf")), c.plan);
    }
}

PatchEntry at(std::uint32_t seq, PatchEntry e)
{
    e.seq = seq;
    return e;
}

FullCopy copy_of(std::string archive, std::uint32_t seq)
{
    return {std::move(archive), seq, "full/copy", 1, std::string(64, 'a')};
}

// The copies given are those the run takes instead of deltas: the copy goes
// first, the merges it holds are never downloaded, the rest merge as ever.
TEST(UpdatePlan, AFullCopyComesBeforeTheFirstMergeAndCoversTheMergesItHolds)
{
    struct Case {
        const char* name;
        std::vector<PatchEntry> pending;
        std::vector<FullCopy> copies;
        std::string plan;
    } cases[] = {
        {"copy in the middle of three merges",
         {at(2, entry("merge")), at(3, entry("merge")), at(4, entry("merge"))}, {copy_of("main.grf", 3)},
         "full_copy 0 main.grf\ncovered_merge 0 main.grf\ncovered_merge 1 main.grf\ndownload 2\nmerge 2 main.grf\n"},
        {"copy of the last holds them all, its name in another case",
         {at(2, entry("merge")), at(3, entry("merge", "Main.GRF"))}, {copy_of("MAIN.grf", 3)},
         "full_copy 0 MAIN.grf\ncovered_merge 0 main.grf\ncovered_merge 1 Main.GRF\n"},
        {"merges above the copy still form a run",
         {at(2, entry("merge")), at(3, entry("merge")), at(4, entry("merge"))}, {copy_of("main.grf", 2)},
         "full_copy 0 main.grf\ncovered_merge 0 main.grf\ndownload 1\ndownload 2\nmerge_run 1,2 main.grf\n"},
        {"an overlay in between: one copy, merges on both sides covered",
         {at(2, entry("merge")), at(3, entry("overlay")), at(4, entry("merge")), at(5, entry("merge"))},
         {copy_of("main.grf", 4)},
         "full_copy 0 main.grf\ncovered_merge 0 main.grf\ndownload 1\ninstall_overlay 1\ncovered_merge 2 main.grf\n"
         "download 3\nmerge 3 main.grf\n"},
        {"each archive takes only its own copy",
         {at(2, entry("merge")), at(3, entry("merge", "other.grf"))}, {copy_of("other.grf", 3)},
         "download 0\nmerge 0 main.grf\nfull_copy 1 other.grf\ncovered_merge 1 other.grf\n"},
        {"a refused archive takes no copy",
         {at(2, entry("merge", "../main.grf"))}, {copy_of("../main.grf", 2)},
         "download 0\nmerge 0 ../main.grf\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(plan_updates(c.pending, "main.grf", c.copies)), c.plan);
    }
}

TEST(UpdatePlan, LongRunsAreCutAtTheBound)
{
    std::vector<PatchEntry> pending(max_merge_run + 1, entry("merge"));
    auto plan = plan_updates(pending, "main.grf");
    ASSERT_EQ(plan.size(), pending.size() + 2);
    EXPECT_EQ(plan[max_merge_run].kind, StepKind::merge_run);
    EXPECT_EQ(plan[max_merge_run].entries.size(), max_merge_run);
    EXPECT_EQ(plan.back().kind, StepKind::merge);
    EXPECT_EQ(plan.back().entries, std::vector<std::size_t>{max_merge_run});
}

} // namespace
} // namespace morvane
