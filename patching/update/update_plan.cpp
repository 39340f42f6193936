/*
 * Turns the pending list into an ordered list of steps. plan_updates walks the entries once: those
 * that are not merges get a download and an install, merges covered by a full copy get no
 * download, and the remaining merges are gathered into runs by archive. run_archive decides
 * whether an entry may share a run, and add_merges appends a run's steps. Steps refer to entries
 * by index, so a plan is valid only with the pending list it was made from.
 */
#include "patching/update/update_plan.hpp"

#include "patching/digest.hpp"
#include "patching/manifest/patch_path.hpp"

#include <algorithm>

namespace morvane {
namespace {

// The archive a merge entry changes, or "" when it could not join a run: its
// archive or a name it would drop from data.ini is refused, which the merge
// step reports on its own.
std::string run_archive(const PatchEntry& entry, std::string_view base_grf)
{
    std::string grf = entry.target.empty() ? std::string(base_grf) : entry.target;
    if (!is_safe_archive_path(grf))
        return {};
    for (const std::string& name : entry.remove) {
        if (!is_safe_patch_path(name))
            return {};
    }
    return grf;
}

void add_merges(UpdatePlan& plan, std::vector<std::size_t> run, const std::string& grf)
{
    for (std::size_t index : run)
        plan.push_back({StepKind::download, {index}, {}});
    // Braced initialisers are evaluated left to right, so the size is read before run is moved
    // into the step.
    plan.push_back({run.size() == 1 ? StepKind::merge : StepKind::merge_run, std::move(run), grf});
}

const char* kind_name(StepKind kind)
{
    switch (kind) {
    case StepKind::download: return "download";
    case StepKind::install_overlay: return "install_overlay";
    case StepKind::install_file: return "install_file";
    case StepKind::merge: return "merge";
    case StepKind::merge_run: return "merge_run";
    case StepKind::full_copy: return "full_copy";
    case StepKind::covered_merge: return "covered_merge";
    }
    return "?";
}

} // namespace

UpdatePlan plan_updates(std::span<const PatchEntry> pending, std::string_view base_grf,
                        std::span<const FullCopy> copies)
{
    UpdatePlan plan;
    // The copies whose full_copy step is planned already.
    std::vector<const FullCopy*> taken;
    // An empty name, which run_archive gives for a refused entry, matches no copy. Case is ignored
    // here but not in the run loop below, where main.grf and Main.grf do not join.
    auto copy_of = [&](const std::string& grf) -> const FullCopy* {
        auto it = std::find_if(copies.begin(), copies.end(),
                               [&](const FullCopy& copy) { return !grf.empty() && ascii_iequals(copy.archive, grf); });
        return it == copies.end() ? nullptr : &*it;
    };
    std::size_t index = 0;
    // Each pass takes at least one entry, so at most pending.size() passes.
    while (index < pending.size()) {
        const PatchEntry& entry = pending[index];
        const InstallKind kind = install_kind(entry.kind);
        if (kind != InstallKind::merge) {
            plan.push_back({StepKind::download, {index}, {}});
            plan.push_back({kind == InstallKind::file ? StepKind::install_file : StepKind::install_overlay, {index}, {}});
            ++index;
            continue;
        }
        std::string grf = run_archive(entry, base_grf);
        if (const FullCopy* copy = copy_of(grf)) {
            if (std::ranges::find(taken, copy) == taken.end()) {
                plan.push_back({StepKind::full_copy, {index}, copy->archive});
                taken.push_back(copy);
            }
            // With a copy at seq 12, entries 10 and 12 are covered, while 13 falls through to be
            // downloaded and merged on top of the copy.
            if (entry.seq <= copy->seq) {
                plan.push_back({StepKind::covered_merge, {index++}, grf});
                continue;
            }
        }
        // An entry of another kind or archive ends the run, which keeps the steps in pending
        // order. With max_merge_run at 64, 65 matching deltas become a merge_run and a lone merge.
        std::vector<std::size_t> run{index++};
        while (!grf.empty() && index < pending.size() && run.size() < max_merge_run &&
               install_kind(pending[index].kind) == InstallKind::merge &&
               run_archive(pending[index], base_grf) == grf)
            run.push_back(index++);
        // A refused entry still gets its steps, under the name it was given, since the merge step
        // is what reports the refusal.
        add_merges(plan, std::move(run),
                   grf.empty() ? (entry.target.empty() ? std::string(base_grf) : entry.target) : grf);
    }
    return plan;
}

std::string describe(const UpdatePlan& plan)
{
    std::string out;
    for (const PlanStep& step : plan) {
        out += kind_name(step.kind);
        for (std::size_t i = 0; i < step.entries.size(); ++i)
            out += (i ? "," : " ") + std::to_string(step.entries[i]);
        if (!step.grf.empty())
            out += " " + step.grf;
        out += "\n";
    }
    return out;
}

} // namespace morvane
