#include "patching/delta/piece_writer.hpp"

#include "patching/background_sha256.hpp"
#include "patching/delta/block_ring.hpp"
#include "patching/delta/delta_merge.hpp"
#include "patching/platform/file_io.hpp"

#include <algorithm>
#include <memory>
#include <optional>

namespace morvane {
namespace {

using fileio::File;

// The sources, each opened when a piece first needs it and kept open: a run
// has a bounded number of deltas (update_plan.hpp), so of descriptors too.
class OpenSources {
public:
    explicit OpenSources(const PieceSources& paths) : m_paths(paths), m_files(paths.size()) {}

    Result<File*> get(SourceId id)
    {
        auto& slot = m_files.at(id);
        if (!slot) {
            auto file = File::open(m_paths[id], fileio::Mode::read);
            if (!file)
                return fail((id == installed_archive ? "Can't read current GRF: " : "Can't open patch data: ") +
                            std::move(file).error());
            slot = std::move(*file);
        }
        return &*slot;
    }

private:
    const PieceSources& m_paths;
    std::vector<std::optional<File>> m_files;
};

std::string read_failure(SourceId id, std::string error)
{
    return (id == installed_archive ? "Current GRF too short for this patch: " : "Patch data read failed: ") +
           std::move(error);
}

Result<void> read_pieces_into(BlockRing& blocks, const PieceSources& sources, const PieceList& pieces,
                              const BlockVisitor& visit)
{
    OpenSources files(sources);
    std::uint64_t position = 0;
    for (const Piece& p : pieces) {
        auto file = files.get(p.source);
        if (!file)
            return std::unexpected(std::move(file).error());
        if (auto sought = (*file)->seek(p.offset); !sought)
            return fail("Seek failed: " + std::move(sought).error());
        // Bounded by the piece's length, itself bounded by a delta's target_size.
        for (std::uint64_t remaining = p.length; remaining > 0;) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, merge_block_size));
            auto block = blocks.take(n);
            if (auto got = (*file)->read_exact(block); !got)
                return fail(read_failure(p.source, std::move(got).error()));
            if (auto ok = visit(position, block); !ok)
                return ok;
            position += n;
            remaining -= n;
        }
    }
    return {};
}

} // namespace

Result<void> read_pieces(const PieceSources& sources, const PieceList& pieces, const BlockVisitor& visit)
{
    BlockRing blocks;
    return read_pieces_into(blocks, sources, pieces, visit);
}

Result<std::string> write_pieces(const PieceSources& sources, const PieceList& pieces,
                                 const std::filesystem::path& output)
{
    auto file = File::open(output, fileio::Mode::write_truncate);
    if (!file)
        return fail("Can't write merged GRF: " + std::move(file).error());
    // Declared before the digest: its thread may still read the blocks while
    // it stops. The ring's depth matches the queue's, so a block is reused
    // only once hashed.
    BlockRing blocks;
    BackgroundSha256 digest{merge_hash_queue_depth};
    auto ok = read_pieces_into(blocks, sources, pieces, [&](std::uint64_t, std::span<const std::byte> block) -> Result<void> {
        digest.update(block);
        if (auto written = file->write_all(block); !written)
            return fail("Disk write failed: " + std::move(written).error());
        return {};
    });
    std::string hex = digest.finish_hex();
    if (!ok)
        return std::unexpected(std::move(ok).error());
    if (auto closed = file->close(); !closed)
        return fail("Disk write failed: " + std::move(closed).error());
    return hex;
}

} // namespace morvane
