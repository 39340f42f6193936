// The merge run step: consecutive deltas into one archive, composed into one
// piece list and written once, hashed while written, checked against the last
// entry's result_sha256 and renamed over the archive.
#include "patching/archive/archive_list.hpp"
#include "patching/archive/in_place_merge.hpp"
#include "patching/delta/delta_merge.hpp"
#include "patching/delta/delta_pieces.hpp"
#include "patching/delta/delta_v3.hpp"
#include "patching/delta/piece_writer.hpp"
#include "patching/digest.hpp"
#include "patching/free_space.hpp"
#include "patching/manifest/game_path.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/update/update_steps.hpp"

#include <algorithm>
#include <cstdint>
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
                                  const std::vector<DeltaFields>& deltas, const fs::path& grf,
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

// Where the last byte a delta copies from its archive lies (0 when it copies
// nothing). A version 2 delta has it in its fields; a version 3 table is read
// once more, streamed. Error lines: those of check_delta.
Result<std::uint64_t> copy_end(const fs::path& delta, const DeltaFields& fields)
{
    if (fields.version == delta_version_3) {
        auto summary = check_delta_v3(delta);
        if (!summary)
            return std::unexpected(std::move(summary).error());
        return summary->copy_end;
    }
    if (fields.copy_len == 0)
        return 0;
    // Past 2^64 is past any archive.
    if (fields.copy_offset > UINT64_MAX - fields.copy_len)
        return UINT64_MAX;
    return fields.copy_offset + fields.copy_len;
}

// Writes the result beside the archive as GRF.merged and renames it over it.
// Returns the result's digest; a wrong one fails with bad_merge_line, and
// the caller decides whether the archive or the deltas are at fault. A
// result the drive cannot hold is refused before the file is created, and
// the merged file goes on every failure, before its line is shown.
Result<std::string> rewrite(const UpdateRun& run, const PlanStep& step, const PieceSources& sources,
                            const PieceList& result, const fs::path& grf)
{
    const PatchEntry& last = run.pending[step.entries.back()];
    auto merged = grf;
    merged += ".merged";
    if (auto room = check_free_space(merged, {WriteKind::rewrite, total_length(result)}); !room)
        return std::unexpected(std::move(room).error());
    auto digest = write_pieces(sources, result, merged);
    if (!digest) {
        fileio::remove_file(merged);
        return std::unexpected(std::move(digest).error());
    }
    if (!digest_matches(last.result_sha256, *digest)) {
        fileio::remove_file(merged);
        return fail(bad_merge_line(last));
    }
    if (auto ok = flush_to_disk(merged); !ok) {
        fileio::remove_file(merged);
        return std::unexpected(std::move(ok).error());
    }
    if (auto renamed = fileio::rename_replace(merged, grf); !renamed) {
        fileio::remove_file(merged);
        return fail("Couldn't install the merged GRF: " + std::move(renamed).error());
    }
    return std::move(*digest);
}

enum class Written { in_place, beside };

struct WrittenResult {
    Written how = Written::beside;
    std::string sha256;  // the result's digest
};

// In place when every piece from the archive keeps its offset, no delta of
// the run is of version 3 (whose result is always a new file), the result's
// length is one a journal can bound (lengths_a_journal_bounds) and nothing
// else has the archive open; else beside it and renamed over it, which
// leaves a running game's open copy alone where the system allows that.
Result<WrittenResult> write_result(const UpdateRun& run, const PlanStep& step, const PieceSources& sources,
                                   const PieceList& result, std::uint64_t archive_size,
                                   bool may_write_in_place)
{
    const fs::path& grf = sources.front();
    const PatchEntry& last = run.pending[step.entries.back()];
    // The write in place follows a linked archive to its target, as the
    // recovery at start does with the journal's name (in_place_archive): a
    // kill at any moment leaves a journal that puts back the file written.
    // An archive whose folder leads out of the game folder is not written in
    // place: no journal could name it.
    Result<fs::path> archive_file = fail(std::string());
    if (may_write_in_place && archive_pieces_in_place(result))
        archive_file = in_place_archive(run.paths.game_dir, step.grf);
    if (archive_file) {
        InPlaceMerge merge{sources,
                           result,
                           archive_size,
                           std::move(*archive_file),
                           run.paths.game_dir / fileio::path_from_utf8(merge_journal_name),
                           {last.seq, step.grf, archive_size},
                           last.result_sha256,
                           bad_merge_line(last)};
        // What the archive grows by and the journal of what it overwrites
        // must fit before the journal's first byte.
        const PlannedWrite planned{WriteKind::in_place, total_length(result), archive_size,
                                   merge_journal_size(merge.header, ranges_to_save(result, archive_size))};
        if (auto room = check_free_space(grf, planned); !room)
            return std::unexpected(std::move(room).error());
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

// The run's deltas merged one at a time, each as a lone merge (a version 3
// delta streamed through fixed buffers), the state moving after each: for a
// run whose pieces would pass max_run_pieces. The first `done` are already in
// the archive and are only recorded.
Result<void> merge_one_by_one(UpdateRun& run, const PlanStep& step, std::size_t done)
{
    for (std::size_t i = 0; i < step.entries.size(); ++i) {
        const std::size_t index = step.entries[i];
        if (i >= done) {
            if (auto ok = run_merge(run, {StepKind::merge, {index}, step.grf}); !ok)
                return ok;
            continue;
        }
        fileio::remove_file(run.downloaded.at(index));
        if (const auto& remove = run.pending[index].remove; !remove.empty()) {
            if (auto dropped = drop_archives(run.paths.game_dir, remove); !dropped)
                return dropped;
        }
        run.record_applied(index);
    }
    return {};
}

} // namespace

bool merge_fits_in_place(const std::filesystem::path& delta, const std::filesystem::path& grf)
{
    std::error_code ec;
    const std::uint64_t archive_size = fs::file_size(grf, ec);
    // A version 3 result is always written as a new file.
    auto fields = check_delta(delta);
    if (ec || !fields || fields->version == delta_version_3)
        return false;
    auto pieces = read_delta_pieces(delta, 1);
    if (!pieces)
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

    // Every delta is checked whole (a version 3 table is streamed, not held)
    // before anything is composed or written.
    PieceSources sources{grf};
    std::vector<DeltaFields> fields;
    for (std::size_t index : step.entries) {
        sources.push_back(run.downloaded.at(index));
        auto checked = check_delta(sources.back());
        if (!checked)
            return std::unexpected(std::move(checked).error());
        if (auto sized = check_result_size(run.pending[index], checked->target_size); !sized) {
            fileio::remove_file(sources.back());
            return sized;
        }
        fields.push_back(*checked);
    }
    const bool any_v3 = std::ranges::any_of(fields, [](const DeltaFields& f) { return f.version == delta_version_3; });
    const std::size_t done = deltas_already_merged(run, step, fields, grf, archive_size);
    // An installed archive too short for the first delta is damaged: repaired
    // or reported before anything is written.
    if (done == 0 && archive_too_short(sources[1], grf))
        return repair_or_report(run, step, ArchiveDamage::too_short);
    // Every copied range is held against the length of the archive it is
    // copied from (the one the delta before it builds) before anything is
    // written, so a bad delta is refused whole even in the one-by-one merge.
    std::uint64_t source_size = archive_size;
    for (std::size_t i = done; i < fields.size(); ++i) {
        auto end = copy_end(sources[i + 1], fields[i]);
        if (!end)
            return std::unexpected(std::move(end).error());
        if (*end > source_size)
            return fail("Current GRF too short for this patch: " + std::string(fileio::unexpected_eof));
        source_size = fields[i].target_size;
    }
    WrittenResult written{Written::beside, ascii_lower(run.pending[last].result_sha256)};
    if (done < fields.size()) {
        // One delta's pieces at a time are read and composed; the lists are
        // bounded by max_run_pieces, past which the run goes one by one.
        PieceList result;
        append_piece(result, {installed_archive, 0, archive_size});
        for (std::size_t i = done; i < fields.size(); ++i) {
            auto delta = read_delta_pieces(sources[i + 1], static_cast<SourceId>(i + 1));
            if (!delta)
                return std::unexpected(std::move(delta).error());
            if (delta->too_many)
                return merge_one_by_one(run, step, done);
            auto next = compose_bounded(result, *delta, max_run_pieces);
            if (!next)
                return std::unexpected(std::move(next).error());
            if (!*next)
                return merge_one_by_one(run, step, done);
            result = std::move(**next);
        }
        auto how = write_result(run, step, sources, result, archive_size, !any_v3);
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
