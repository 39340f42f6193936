#pragma once
// Which full copy of an archive a run takes, as pure functions of the
// pending list and the manifest's copies, so that a plan can be built and
// compared without a server or a game folder.

#include "patching/manifest/manifest.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// The archive a merge entry merges into: its target, else base_grf.
[[nodiscard]] const std::string& merge_archive(const PatchEntry& entry, const std::string& base_grf);

// The copy to repair `archive` with when the merge of patch `seq` into it
// failed: the newest copy of that archive (ASCII case ignored) whose seq is
// at or above `seq`, since an older one lacks what the merges before the
// failed one put in. Null when there is none.
[[nodiscard]] const FullCopy* full_copy_at_or_above(std::span<const FullCopy> copies, std::string_view archive,
                                                    std::uint32_t seq);

// The copy to repair an archive with outside a run, whose record says what
// it held: a copy with exactly the recorded digest restores it as it was;
// otherwise the newest copy at or above both `applied_seq` and the record's
// own seq. Null when there is none.
[[nodiscard]] const FullCopy* full_copy_for_record(std::span<const FullCopy> copies, const ArchiveRecord& record,
                                                   std::uint32_t applied_seq);

// True when `copies` holds the copy `record` was installed from: its
// archive (ASCII case ignored), seq and digest.
[[nodiscard]] bool list_names_copy(std::span<const FullCopy> copies, const ArchiveRecord& record);

// The copies a run takes before it merges anything, at most one per archive.
// For each archive that pending merges go into, the candidates are its
// copies at or above the first of those merges; a candidate costs its size
// plus the pending merges above its seq, the deltas cost all the pending
// merges' sizes. The cheapest candidate is taken when the archive is missing
// (`exists` says false), or when it costs strictly less than the deltas; the
// newer wins a tie between candidates. Archives come in the order of their
// first pending merge.
[[nodiscard]] std::vector<FullCopy> cheaper_full_copies(std::span<const PatchEntry> pending,
                                                        std::span<const FullCopy> copies,
                                                        const std::string& base_grf,
                                                        const std::function<bool(const std::string&)>& exists);

} // namespace morvane
