// The merge run step: consecutive deltas into one archive, composed into one
// piece list and written once, hashed while written, checked against the last
// entry's result_sha256 and renamed over the archive.
#include "patching/archive_list.hpp"
#include "patching/delta_pieces.hpp"
#include "patching/digest.hpp"
#include "patching/game_path.hpp"
#include "patching/in_place_merge.hpp"
#include "patching/piece_writer.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/update_steps.hpp"

#include <ranges>

namespace morvane {
namespace {

namespace fs = std::filesystem;

void remove_parts(const UpdateRun& run, const PlanStep& step)
{
    for (std::size_t index : step.entries)
        fileio::remove_file(run.downloaded.at(index));
}

// How many deltas of the run the installed archive already holds. A run killed
// after the rename, before the state was saved, leaves the archive as one of
// the run's results (the last one, unless the manifest has grown since). That
// is recognised by its digest: one full read, and none when its size is no
// delta's target size.
std::size_t deltas_already_merged(const UpdateRun& run, const PlanStep& step,
                                  const std::vector<DeltaPieces>& deltas, const fs::path& grf,
                                  std::uint64_t archive_size)
{
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < deltas.size(); ++i) {
        if (deltas[i].target_size == archive_size && !run.pending[step.entries[i]].result_sha256.empty())
            candidates.push_back(i);
    }
    if (candidates.empty())
        return 0;
    auto digest = sha256_file(grf);
    if (!digest)
        return 0;
    for (std::size_t i : std::views::reverse(candidates)) {
        if (digest_matches(run.pending[step.entries[i]].result_sha256, digest->sha256))
            return i + 1;
    }
    return 0;
}

std::string bad_merge_line(const PatchEntry& last)
{
    return last.name + " produced a bad merge (integrity check failed) — nothing was changed.";
}

// Writes the result beside the archive as GRF.merged and renames it over it.
// Returns the result's digest; a wrong one fails with bad_merge_line, and
// the caller decides whether the archive or the deltas are at fault.
Result<std::string> rewrite(const UpdateRun& run, const PlanStep& step, const PieceSources& sources,
                            const PieceList& result, const fs::path& grf)
{
    const PatchEntry& last = run.pending[step.entries.back()];
    auto merged = grf;
    merged += ".merged";
    auto digest = write_pieces(sources, result, merged);
    if (!digest)
        return std::unexpected(std::move(digest).error());
    if (!digest_matches(last.result_sha256, *digest)) {
        fileio::remove_file(merged);
        return fail(bad_merge_line(last));
    }
    if (auto ok = flush_to_disk(merged); !ok)
        return std::unexpected(std::move(ok).error());
    if (auto renamed = fileio::rename_replace(merged, grf); !renamed)
        return fail("Couldn't install the merged GRF: " + std::move(renamed).error());
    return std::move(*digest);
}

enum class Written { in_place, beside };

struct WrittenResult {
    Written how = Written::beside;
    std::string sha256;  // the result's digest
};

// In place when every piece from the archive keeps its offset and nothing
// else has the archive open; else beside it and renamed over it, which
// leaves a running game's open copy alone where the system allows that.
Result<WrittenResult> write_result(const UpdateRun& run, const PlanStep& step, const PieceSources& sources,
                                   const PieceList& result, std::uint64_t archive_size)
{
    const fs::path& grf = sources.front();
    const PatchEntry& last = run.pending[step.entries.back()];
    if (archive_pieces_in_place(result)) {
        InPlaceMerge merge{sources, result, archive_size, run.paths.game_dir / fileio::path_from_utf8(merge_journal_name),
                           {last.seq, step.grf, archive_size}, last.result_sha256, bad_merge_line(last)};
        auto outcome = merge_in_place(merge);
        if (!outcome)
            return std::unexpected(std::move(outcome).error());
        if (*outcome == InPlaceOutcome::written) {
            // Checked against result_sha256 by the read-back; without one the
            // archive is read once more for its record.
            if (!last.result_sha256.empty())
                return WrittenResult{Written::in_place, ascii_lower(last.result_sha256)};
            auto digest = sha256_file(grf);
            return WrittenResult{Written::in_place, digest ? digest->sha256 : std::string()};
        }
        if (*outcome == InPlaceOutcome::archive_in_use && !fileio::rename_spares_open_copies())
            return fail("Close the game before updating.");
    }
    auto digest = rewrite(run, step, sources, result, grf);
    if (!digest)
        return std::unexpected(std::move(digest).error());
    return WrittenResult{Written::beside, std::move(*digest)};
}

} // namespace

bool merge_fits_in_place(const std::filesystem::path& delta, const std::filesystem::path& grf)
{
    std::error_code ec;
    const std::uint64_t archive_size = fs::file_size(grf, ec);
    auto pieces = read_delta_pieces(delta, 1);
    if (ec || !pieces)
        return false;
    auto result = compose({{installed_archive, 0, archive_size}}, *pieces);
    return result && archive_pieces_in_place(*result);
}

Result<void> run_merge_run(UpdateRun& run, const PlanStep& step)
{
    auto grf = game_path(run.paths.game_dir, step.grf);
    std::error_code ec;
    const std::uint64_t archive_size = fs::file_size(grf, ec);
    if (ec)
        return repair_or_report(run, step, ArchiveDamage::missing);
    const std::size_t last = step.entries.back();
    run.emit("verify", last,
             step.entries.size() == 1
                 ? "Merging into " + step.grf
                 : "Merging " + std::to_string(step.entries.size()) + " patches into " + step.grf);

    PieceSources sources{grf};
    std::vector<DeltaPieces> deltas;
    for (std::size_t index : step.entries) {
        sources.push_back(run.downloaded.at(index));
        auto pieces = read_delta_pieces(sources.back(), static_cast<SourceId>(sources.size() - 1));
        if (!pieces)
            return std::unexpected(std::move(pieces).error());
        deltas.push_back(std::move(*pieces));
    }
    const std::size_t done = deltas_already_merged(run, step, deltas, grf, archive_size);
    WrittenResult written{Written::beside, ascii_lower(run.pending[last].result_sha256)};
    if (done < deltas.size()) {
        if (done == 0 && archive_too_short(sources[1], grf))
            return repair_or_report(run, step, ArchiveDamage::too_short);
        PieceList result;
        append_piece(result, {installed_archive, 0, archive_size});
        for (std::size_t i = done; i < deltas.size(); ++i) {
            auto next = compose(result, deltas[i]);
            if (!next)
                return std::unexpected(std::move(next).error());
            result = std::move(*next);
        }
        auto how = write_result(run, step, sources, result, archive_size);
        if (!how && how.error() == bad_merge_line(run.pending[last]))
            return repair_or_report(run, step, ArchiveDamage::wrong_result);
        if (!how)
            return std::unexpected(std::move(how).error());
        written = std::move(*how);
    }
    remove_parts(run, step);
    for (std::size_t index : step.entries) {
        const auto& remove = run.pending[index].remove;
        if (remove.empty())
            continue;
        if (auto dropped = drop_archives(run.paths.game_dir, remove); !dropped)
            return dropped;
    }
    // The archive holds the whole run: its record, then the state at the run's
    // last seq at once. Only then is the journal of an archive written in
    // place spent.
    keep_archive_record(run, {step.grf, fs::file_size(grf, ec), std::move(written.sha256), 0});
    save_applied_seq(run.paths.launcher_dir, run.pending[last].seq);
    if (written.how == Written::in_place) {
        auto journal = run.paths.game_dir / fileio::path_from_utf8(merge_journal_name);
        fileio::remove_file(journal);
        fileio::sync_folder_of(journal);
    }
    for (std::size_t index : step.entries)
        run.emit("applied", index, "Installed " + run.pending[index].name);
    return {};
}

} // namespace morvane
