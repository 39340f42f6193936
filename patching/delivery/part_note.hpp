#pragma once
// The note kept beside a download's part file (NAME.part.meta) so that a
// download cut short, in this run or an earlier one, continues where it
// stopped instead of starting over.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace morvane {

// What NAME.part.meta holds.
struct PartMeta {
    std::string url;        // where the part's bytes came from
    std::string validator;  // the ETag, else the Last-Modified date
    std::string sha256;     // the entry's digest when the part was started
    std::uint64_t size = 0; // the file's length on the server; 0 when not known
};

// The note at `path`, or nothing when it is missing, not a regular file of
// its own (never read through a link), larger than a note can be, malformed,
// or holds a validator that may not be sent (a planted note can hold
// anything): each of those means starting over.
[[nodiscard]] std::optional<PartMeta> load_part_meta(const std::filesystem::path& path);

// Writes the note; a note that cannot be written is removed, and the download
// then starts over if it is cut.
void save_part_meta(const std::filesystem::path& path, const PartMeta& meta);

} // namespace morvane
