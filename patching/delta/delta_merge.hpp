#pragma once
// The delta of a "merge" patch and the merge that rebuilds an archive from it.
//
// A delta describes the new archive as three pieces in order: a head carried in
// the delta, one byte range of the archive already installed, and a tail that
// runs to the end of the delta. Integers are unsigned and little-endian:
//
//   offset  size  field
//   0       4     magic "MVNX"
//   4       4     version (2)
//   8       4     reserved_a (no meaning)
//   12      8     target_size: length of the merged archive
//   20      8     head_len H
//   28      H     head
//   28+H    8     copy_offset into the installed archive
//   36+H    8     copy_len (0: the installed archive is not opened)
//   44+H    8     reserved_b (no meaning)
//   52+H    ...   tail, to the end of the delta

#include "patching/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace morvane {

inline constexpr std::string_view delta_magic = "MVNX";
inline constexpr std::uint32_t delta_version = 2;
// The fixed fields before the head, and all fixed fields together.
inline constexpr std::uint64_t delta_front_size = 28;
inline constexpr std::uint64_t delta_fixed_size = 52;
// The copied range moves in blocks of this size, the tail in reads of it.
inline constexpr std::size_t merge_block_size = 1024 * 1024;

// The fields of a delta other than the head and the tail.
struct DeltaFields {
    std::uint32_t version = delta_version;
    std::uint32_t reserved_a = 0;
    std::uint64_t target_size = 0;
    std::uint64_t copy_offset = 0;
    std::uint64_t copy_len = 0;
    std::uint64_t reserved_b = 0;
};

// The bytes of a delta from the magic up to reserved_b; the tail follows them.
// For writers of deltas (the operator's tool, tests).
[[nodiscard]] std::string encode_delta_front(const DeltaFields& fields, std::span<const std::byte> head);

// Writes `merged` as the head of `delta`, bytes [copy_offset, copy_offset +
// copy_len) of `current_grf` and the tail of `delta`, and returns the SHA-256
// text of the bytes written. Neither input is changed; every file is closed on
// return. The merged file is created only once the delta's fixed part has been
// read, and is left behind (partial) by a later failure. A delta of version 3
// (delta_v3.hpp) is merged by merge_delta_v3, with its error lines. Error lines:
//   "Can't open patch data: " ERROR
//   "Patch data truncated: " ERROR              (also a head_len beyond the delta)
//   "Patch data is not a valid delta (bad magic)."
//   "Unsupported delta version " V "."
//   "Can't write merged GRF: " ERROR
//   "Disk write failed: " ERROR
//   "Can't read current GRF: " ERROR
//   "Seek failed: " ERROR
//   "Current GRF too short for this patch: " ERROR
//   "Patch data read failed: " ERROR
//   "Merged GRF size mismatch (got " W ", expected " T ")."
[[nodiscard]] Result<std::string> merge_delta(const std::filesystem::path& delta,
                                              const std::filesystem::path& current_grf,
                                              const std::filesystem::path& merged);

// Checks a delta as far as it can be checked without the installed archive:
// what the merge checks before it opens the archive (the magic, the version,
// every fixed field, a head within the delta), and that the head, the copied
// range and the tail add up to target_size, which a merge would only find out
// at its end. The head is skipped, not read. Returns the fields. A delta of
// version 3 is checked by check_delta_v3: its fields are version 3, reserved_a,
// target_size and, as copy_len, the bytes it copies in all. Error lines:
// those of merge_delta for the same faults, and
//   "Patch data is not a valid delta (its pieces do not add up to " T " bytes)."
[[nodiscard]] Result<DeltaFields> check_delta(const std::filesystem::path& delta);

} // namespace morvane
