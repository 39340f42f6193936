// The version 2 builder: one copied range, the longest that NEW shares with
// OLD, between a carried head and a carried tail.

#include "patching/delta/block_search.hpp"
#include "patching/delta/delta_build.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace morvane {
namespace {

// Walks NEW with the rolling window and keeps the longest usable match.
//
// A hit starts a group: the window goes on, one byte at a time, for one block
// more, so every long match that covers the hit's position shows up through one
// of its own blocks, whatever its offset in OLD (repeated content lets a
// shorter match on another offset come first). Then the walk jumps to the end of
// the longest match of the group. A longer match that starts inside the skipped
// stretch also reaches past its end, so it is found there and extended
// backwards. Two limits keep the walk close to linear on repetitive data: a
// candidate that cannot beat the best match even if it extended to both file
// edges is not extended, and the extensions of one group stop after reading a
// few times the length of its first match.
class LongestMatchScanner {
public:
    explicit LongestMatchScanner(BlockSearch& search) : m_search(search) {}

    [[nodiscard]] Result<BlockMatch> run(std::uint64_t max_head)
    {
        m_max_head = max_head;
        auto loaded = m_search.load(0);
        if (!loaded)
            return std::unexpected(std::move(loaded).error());
        bool more = *loaded;
        const std::uint64_t most = std::min(m_search.new_size(), m_search.old_size());
        // Each turn moves the window forward by at least one byte: bounded by NEW's size.
        while (more && m_best.length < most) {
            if (auto tried = try_window(); !tried)
                return std::unexpected(std::move(tried).error());
            bool group_over = m_group && (m_search.position() >= m_group_last ||
                                          m_search.compared() > m_group_budget);
            auto step = group_over ? end_group() : m_search.advance();
            if (!step)
                return std::unexpected(std::move(step).error());
            more = *step;
        }
        return m_best;
    }

private:
    // Whether extending OLD[offset] at the window could give anything new.
    [[nodiscard]] bool worth_extending(std::uint64_t offset) const
    {
        std::uint64_t q = m_search.position();
        std::uint64_t reach = std::min(q, offset) + std::min(m_search.new_size() - q, m_search.old_size() - offset);
        if (reach <= m_best.length)
            return false;
        for (const BlockMatch& m : m_group_matches) {
            bool same_offset = m.new_start - m.old_start == q - offset;
            if (same_offset && m.new_start <= q && q < m.new_start + m.length)
                return false;
        }
        return true;
    }

    // Verifies and extends the window's candidates, updating the best match and
    // the current group.
    [[nodiscard]] Result<void> try_window()
    {
        for (const auto& candidate : m_search.candidates()) {
            if (!worth_extending(candidate.offset))
                continue;
            auto match = m_search.match_at(candidate.offset);
            if (!match)
                return std::unexpected(std::move(match).error());
            if (!*match)
                continue;
            if ((*match)->length > m_best.length && (*match)->new_start <= m_max_head)
                m_best = **match;
            note_in_group(**match);
        }
        return {};
    }

    void note_in_group(const BlockMatch& match)
    {
        if (!m_group) {
            m_group = true;
            m_group_last = m_search.position() + m_search.block() - 1;
            m_group_budget = m_search.compared() + 4 * match.length + 4 * build_io_chunk;
            m_jump_to = 0;
            m_group_matches.clear();
        }
        m_jump_to = std::max(m_jump_to, match.new_start + match.length);
        m_group_matches.push_back(match);
    }

    [[nodiscard]] Result<bool> end_group()
    {
        m_group = false;
        return m_search.load(m_jump_to);
    }

    BlockSearch& m_search;
    std::uint64_t m_max_head = 0;
    BlockMatch m_best;

    bool m_group = false;
    std::uint64_t m_group_last = 0;    // the group's last window position
    std::uint64_t m_group_budget = 0;  // extension reads allowed before it ends early
    std::uint64_t m_jump_to = 0;       // where the walk resumes after it
    std::vector<BlockMatch> m_group_matches;
};

} // namespace

Result<DeltaPlan> plan_delta(const std::filesystem::path& old_path, const std::filesystem::path& new_path,
                             const DeltaOptions& options)
{
    auto search = BlockSearch::open(old_path, new_path, options.block_size, options.max_index_entries);
    if (!search)
        return std::unexpected(std::move(search).error());
    DeltaPlan plan{.target_size = search->new_size(), .tail_len = search->new_size()};
    if (search->nothing_indexed())
        return plan;

    auto best = LongestMatchScanner(*search).run(options.max_head);
    if (!best)
        return std::unexpected(std::move(best).error());
    if (best->length == 0)
        return plan;
    plan.head_len = best->new_start;
    plan.copy_offset = best->old_start;
    plan.copy_len = best->length;
    plan.tail_len = plan.target_size - plan.head_len - plan.copy_len;
    return plan;
}

} // namespace morvane
