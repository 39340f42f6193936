#include "patching/archive/full_copy.hpp"

#include "patching/digest.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

namespace morvane {
namespace {

// Sizes come from the manifest: a sum saturates rather than wraps.
std::uint64_t add(std::uint64_t a, std::uint64_t b)
{
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The pending merges into one archive, and its copies that a run may take.
struct Merges {
    std::string archive;                    // as the first of its merges names it
    std::vector<std::uint32_t> seqs;        // the merges' seqs, sorted
    std::vector<std::uint64_t> bytes_from;  // bytes_from[i]: the sizes of seqs[i..] summed
    std::vector<const FullCopy*> copies;    // in the manifest's order
};

// One pass over the pending list and one over the copies, grouped by the
// archive's name with ASCII case folded: a list of tens of thousands of
// merges into as many archives is grouped in linear time.
std::vector<Merges> merges_by_archive(std::span<const PatchEntry> pending, std::span<const FullCopy> copies,
                                      const std::string& base_grf)
{
    std::vector<Merges> out;
    std::unordered_map<std::string, std::size_t> index;
    std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> merges;
    for (const PatchEntry& entry : pending) {
        if (install_kind(entry.kind) != InstallKind::merge)
            continue;
        const std::string& archive = merge_archive(entry, base_grf);
        auto [it, added] = index.try_emplace(ascii_lower(archive), out.size());
        if (added) {
            out.push_back(Merges{archive, {}, {}, {}});
            merges.emplace_back();
        }
        merges[it->second].emplace_back(entry.seq, entry.size);
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto& list = merges[i];
        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        out[i].seqs.resize(list.size());
        out[i].bytes_from.assign(list.size() + 1, 0);
        for (std::size_t k = list.size(); k-- > 0;) {
            out[i].seqs[k] = list[k].first;
            out[i].bytes_from[k] = add(out[i].bytes_from[k + 1], list[k].second);
        }
    }
    for (const FullCopy& copy : copies) {
        if (auto it = index.find(ascii_lower(copy.archive)); it != index.end())
            out[it->second].copies.push_back(&copy);
    }
    return out;
}

// The pending merges' sizes above `seq`: a binary search into the sums.
std::uint64_t merge_bytes_above(const Merges& merges, std::uint32_t seq)
{
    auto first_above = std::upper_bound(merges.seqs.begin(), merges.seqs.end(), seq);
    return merges.bytes_from[static_cast<std::size_t>(first_above - merges.seqs.begin())];
}

} // namespace

const std::string& merge_archive(const PatchEntry& entry, const std::string& base_grf)
{
    return entry.target.empty() ? base_grf : entry.target;
}

const FullCopy* full_copy_at_or_above(std::span<const FullCopy> copies, std::string_view archive, std::uint32_t seq)
{
    const FullCopy* best = nullptr;
    for (const FullCopy& copy : copies) {
        if (!ascii_iequals(copy.archive, archive) || copy.seq < seq)
            continue;
        if (!best || copy.seq > best->seq)
            best = &copy;
    }
    return best;
}

const FullCopy* full_copy_for_record(std::span<const FullCopy> copies, const ArchiveRecord& record,
                                     std::uint32_t applied_seq)
{
    for (const FullCopy& copy : copies) {
        if (ascii_iequals(copy.archive, record.name) && !record.sha256.empty()
            && digest_matches(record.sha256, copy.sha256))
            return &copy;
    }
    return full_copy_at_or_above(copies, record.name, std::max(applied_seq, record.seq));
}

bool list_names_copy(std::span<const FullCopy> copies, const ArchiveRecord& record)
{
    return std::ranges::any_of(copies, [&](const FullCopy& copy) {
        return ascii_iequals(copy.archive, record.name) && copy.seq == record.seq && !record.sha256.empty()
               && digest_matches(record.sha256, copy.sha256);
    });
}

std::vector<FullCopy> cheaper_full_copies(std::span<const PatchEntry> pending, std::span<const FullCopy> copies,
                                          const std::string& base_grf,
                                          const std::function<bool(const std::string&)>& exists)
{
    std::vector<FullCopy> chosen;
    for (const Merges& merges : merges_by_archive(pending, copies, base_grf)) {
        // Sorted, so the first merge is the lowest seq.
        const std::uint32_t first = merges.seqs.front();
        const FullCopy* best = nullptr;
        std::uint64_t best_cost = 0;
        for (const FullCopy* copy : merges.copies) {
            if (copy->seq < first)
                continue;
            std::uint64_t cost = add(copy->size, merge_bytes_above(merges, copy->seq));
            if (!best || cost < best_cost || (cost == best_cost && copy->seq > best->seq)) {
                best = copy;
                best_cost = cost;
            }
        }
        if (!best)
            continue;
        if (!exists(merges.archive) || best_cost < merges.bytes_from.front())
            chosen.push_back(*best);
    }
    return chosen;
}

} // namespace morvane
