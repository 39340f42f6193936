#include "patching/archive/full_copy.hpp"

#include "patching/digest.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace morvane {
namespace {

// Sizes come from the manifest: a sum saturates rather than wraps.
std::uint64_t add(std::uint64_t a, std::uint64_t b)
{
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

struct Merges {
    std::string archive;
    std::vector<const PatchEntry*> entries;  // ascending seq, as pending is
};

std::vector<Merges> merges_by_archive(std::span<const PatchEntry> pending, const std::string& base_grf)
{
    std::vector<Merges> out;
    for (const PatchEntry& entry : pending) {
        if (install_kind(entry.kind) != InstallKind::merge)
            continue;
        const std::string& archive = merge_archive(entry, base_grf);
        auto it = std::find_if(out.begin(), out.end(), [&](const Merges& m) { return ascii_iequals(m.archive, archive); });
        if (it == out.end())
            it = out.insert(out.end(), Merges{archive, {}});
        it->entries.push_back(&entry);
    }
    return out;
}

// The pending merges' sizes, those above `seq` only when one is given.
std::uint64_t merge_bytes(const Merges& merges, std::optional<std::uint32_t> above = std::nullopt)
{
    std::uint64_t total = 0;
    for (const PatchEntry* entry : merges.entries) {
        if (!above || entry->seq > *above)
            total = add(total, entry->size);
    }
    return total;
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
    for (const Merges& merges : merges_by_archive(pending, base_grf)) {
        const std::uint32_t first = merges.entries.front()->seq;
        const FullCopy* best = nullptr;
        std::uint64_t best_cost = 0;
        for (const FullCopy& copy : copies) {
            if (!ascii_iequals(copy.archive, merges.archive) || copy.seq < first)
                continue;
            std::uint64_t cost = add(copy.size, merge_bytes(merges, copy.seq));
            if (!best || cost < best_cost || (cost == best_cost && copy.seq > best->seq)) {
                best = &copy;
                best_cost = cost;
            }
        }
        if (!best)
            continue;
        if (!exists(merges.archive) || best_cost < merge_bytes(merges))
            chosen.push_back(*best);
    }
    return chosen;
}

} // namespace morvane
