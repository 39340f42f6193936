// The version 3 builder: NEW covered by every range it shares with OLD, copied
// wherever it lies in OLD, and carried stretches between them.

#include "patching/delta/block_search.hpp"
#include "patching/delta/delta_build.hpp"

#include <utility>

namespace morvane {
namespace {

// Walks NEW once and covers it with copied ranges of OLD and carried stretches
// between them. At each position the window's candidates are checked and
// extended; the longest wins (of equal ones, the one that follows the previous
// copied range, which costs the fewest table bytes), is copied, and the walk
// resumes at its end. A position without a match moves the window one byte.
// Candidates are capped per position (BlockSearch::max_candidates) and every
// extension past the window ends in a jump beyond it, so the walk reads NEW
// about twice.
class CoverScanner {
public:
    explicit CoverScanner(BlockSearch& search) : m_search(search) {}

    [[nodiscard]] Result<DeltaV3Table> run()
    {
        DeltaV3Table table;
        std::uint64_t covered = 0;  // NEW[0, covered) is in the table
        std::uint64_t copy_end = 0;
        auto loaded = m_search.load(0);
        if (!loaded)
            return std::unexpected(std::move(loaded).error());
        // Each turn moves the window forward by at least one byte: bounded by NEW's size.
        for (bool more = *loaded; more;) {
            auto best = best_match(covered, copy_end, BlockMatch{});
            if (!best)
                return std::unexpected(std::move(best).error());
            Result<bool> step = false;
            if (best->length == 0) {
                step = m_search.advance();
            } else {
                if (auto ahead = look_ahead(covered, copy_end, *best); !ahead)
                    return std::unexpected(std::move(ahead).error());
                if (best->new_start > covered)
                    table.add_carried(best->new_start - covered);
                table.add_copy(best->old_start, best->length);
                covered = best->new_start + best->length;
                copy_end = best->old_start + best->length;
                step = m_search.load(covered);
            }
            if (!step)
                return std::unexpected(std::move(step).error());
            more = *step;
        }
        if (covered < m_search.new_size())
            table.add_carried(m_search.new_size() - covered);
        return table;
    }

private:
    // Repeated content lets a short match on another offset of OLD come first:
    // before taking `best`, the window goes on for one block more, where every
    // longer match that reaches back as far shows up through a block of its own.
    [[nodiscard]] Result<void> look_ahead(std::uint64_t covered, std::uint64_t copy_end, BlockMatch& best)
    {
        for (std::size_t k = 1; k < m_search.block(); ++k) {
            auto step = m_search.advance();
            if (!step)
                return std::unexpected(std::move(step).error());
            if (!*step)
                return {};
            auto other = best_match(covered, copy_end, best);
            if (!other)
                return std::unexpected(std::move(other).error());
            if (other->length > best.length)
                best = *other;
        }
        return {};
    }

    // The longest match through the window, grown back no further than
    // `covered`; length 0 when there is none. A candidate that only lies on
    // `known` again is not extended.
    [[nodiscard]] Result<BlockMatch> best_match(std::uint64_t covered, std::uint64_t copy_end, const BlockMatch& known)
    {
        BlockMatch best;
        const std::uint64_t q = m_search.position();
        for (const auto& candidate : m_search.candidates()) {
            bool on_known = known.length > 0 && q - candidate.offset == known.new_start - known.old_start &&
                            known.new_start <= q && q + m_search.block() <= known.new_start + known.length;
            if (on_known)
                continue;
            auto match = m_search.match_at(candidate.offset, q - covered);
            if (!match)
                return std::unexpected(std::move(match).error());
            if (!*match)
                continue;
            bool longer = (*match)->length > best.length;
            bool follows = (*match)->length == best.length && (*match)->old_start == copy_end;
            if (longer || follows)
                best = **match;
        }
        return best;
    }

    BlockSearch& m_search;
};

} // namespace

Result<DeltaV3Table> plan_delta_v3(const std::filesystem::path& old_path, const std::filesystem::path& new_path,
                                   const DeltaOptions& options)
{
    auto search = BlockSearch::open(old_path, new_path, options.block_size, options.max_v3_index_entries);
    if (!search)
        return std::unexpected(std::move(search).error());
    if (search->nothing_indexed()) {
        DeltaV3Table table;
        if (search->new_size() > 0)
            table.add_carried(search->new_size());
        return table;
    }
    return CoverScanner(*search).run();
}

} // namespace morvane
