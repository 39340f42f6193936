#include "patching/archive/in_place_merge.hpp"

#include "patching/background_sha256.hpp"
#include "patching/delta/delta_merge.hpp"
#include "patching/digest.hpp"
#include "patching/platform/file_io.hpp"

#include <algorithm>
#include <memory>

namespace morvane {
namespace {

using fileio::File;

constexpr std::string_view close_the_game = "Close the game before updating.";

// The pieces that change bytes, written at their offsets in the result.
Result<void> write_changed_pieces(const InPlaceMerge& merge, File& archive)
{
    std::uint64_t position = 0;
    for (const Piece& piece : merge.result) {
        const std::uint64_t base = position;
        position += piece.length;
        if (piece.source == installed_archive)
            continue;
        auto ok = read_pieces(merge.sources, {piece},
                              [&](std::uint64_t at, std::span<const std::byte> block) -> Result<void> {
                                  if (!archive.still_exclusive())
                                      return fail(std::string(close_the_game));
                                  auto written = archive.seek(base + at);
                                  if (written)
                                      written = archive.write_all(block);
                                  if (!written)
                                      return fail("Disk write failed: " + std::move(written).error());
                                  return {};
                              });
        if (!ok)
            return ok;
    }
    return {};
}

// One full read of the written archive, which is what the digest vouches for.
Result<std::string> read_back_digest(File& archive)
{
    if (auto ok = archive.seek(0); !ok)
        return fail("Disk write failed: " + std::move(ok).error());
    auto blocks = std::make_unique<std::byte[]>(2 * merge_block_size);
    BackgroundSha256 digest{1};
    // Bounded by the archive's length: the loop ends at its end.
    for (std::size_t turn = 0;; turn ^= 1) {
        std::span<std::byte> block(blocks.get() + turn * merge_block_size, merge_block_size);
        auto got = archive.read_some(block);
        if (!got)
            return fail("Disk write failed: " + std::move(got).error());
        if (*got == 0)
            break;
        digest.update(block.first(*got));
    }
    return digest.finish_hex();
}

Result<void> write_and_check(const InPlaceMerge& merge, File& archive)
{
    if (auto ok = write_changed_pieces(merge, archive); !ok)
        return ok;
    auto done = archive.set_size(total_length(merge.result));
    if (done)
        done = archive.sync();
    if (!done)
        return fail("Disk write failed: " + std::move(done).error());
    auto digest = read_back_digest(archive);
    if (!digest)
        return std::unexpected(std::move(digest).error());
    if (!digest_matches(merge.expected_digest, *digest))
        return fail(merge.bad_merge_line);
    if (!archive.still_exclusive())
        return fail(std::string(close_the_game));
    return {};
}

} // namespace

std::vector<ByteRange> ranges_to_save(const PieceList& result, std::uint64_t old_size)
{
    std::vector<ByteRange> out;
    auto add = [&](std::uint64_t offset, std::uint64_t end) {
        end = std::min(end, old_size);
        if (offset >= end)
            return;
        if (!out.empty() && out.back().offset + out.back().length >= offset) {
            out.back().length = std::max(out.back().offset + out.back().length, end) - out.back().offset;
            return;
        }
        out.push_back({offset, end - offset});
    };
    std::uint64_t position = 0;
    for (const Piece& piece : result) {
        if (piece.source != installed_archive)
            add(position, position + piece.length);
        position += piece.length;
    }
    add(position, old_size);  // what a shorter result cuts off
    return out;
}

Result<InPlaceOutcome> merge_in_place(const InPlaceMerge& merge)
{
    const auto& grf = merge.sources.front();
    // A result the journal could not vouch for is rewritten beside the archive.
    if (!lengths_a_journal_bounds(merge.old_size, total_length(merge.result)))
        return InPlaceOutcome::not_possible;
    auto archive = File::open_exclusive(merge.archive_file);
    if (!archive)
        return archive.error() == fileio::file_in_use ? InPlaceOutcome::archive_in_use : InPlaceOutcome::not_possible;
    if (auto journal = write_merge_journal(merge.journal, merge.header, *archive,
                                           ranges_to_save(merge.result, merge.old_size));
        !journal)
        return std::unexpected(std::move(journal).error());
    auto ok = write_and_check(merge, *archive);
    if (ok)
        return InPlaceOutcome::written;
    // Undone through the handle held for this program alone: a game asking
    // for the archive meanwhile gets it back whole once the handle closes, and
    // the run goes on as if the game had had it open from the start. An undo
    // that fails leaves the journal for the next start.
    auto undone = undo_merge(merge.journal, grf, *archive);
    if (undone && ok.error() == close_the_game)
        return InPlaceOutcome::archive_in_use;
    return std::unexpected(std::move(ok).error());
}

} // namespace morvane
