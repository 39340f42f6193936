#include "patching/delta/delta_merge.hpp"

#include "patching/background_sha256.hpp"
#include "patching/delta/block_ring.hpp"
#include "patching/delta/delta_v3.hpp"
#include "patching/delta/little_endian.hpp"
#include "patching/platform/file_io.hpp"

#include <algorithm>
#include <array>
#include <memory>

namespace morvane {
namespace {

using fileio::File;

std::unexpected<std::string> fail_with(std::string_view fixed, std::string error)
{
    return fail(std::string(fixed) + error);
}

// Reads one integer field of the fixed part; running out of data is a truncation.
template <class Int>
Result<Int> read_field(File& delta)
{
    std::array<std::byte, sizeof(Int)> bytes{};
    auto got = delta.read_exact(bytes);
    if (!got)
        return fail_with("Patch data truncated: ", std::move(got).error());
    return little_endian<Int>(bytes);
}

// The fields of a version 2 delta and where its head lies. The head is not
// read here: the merge streams it from the file like the tail.
struct DeltaFront {
    DeltaFields fields;
    std::uint64_t head_len = 0;
    std::uint64_t tail_offset() const { return delta_fixed_size + head_len; }
};

// The magic is checked before the version, and the version before any other
// field is read, so a file that is no delta says so even when it is short.
// Version 3 is left to its own reader: its number is returned, nothing else read.
Result<std::uint32_t> read_magic_and_version(File& delta, DeltaFields& fields)
{
    std::array<std::byte, 4> magic{};
    auto got = delta.read_exact(magic);
    if (!got)
        return fail_with("Patch data truncated: ", std::move(got).error());
    if (std::string_view(reinterpret_cast<const char*>(magic.data()), magic.size()) != delta_magic)
        return fail("Patch data is not a valid delta (bad magic).");
    auto version = read_field<std::uint32_t>(delta);
    if (!version)
        return std::unexpected(std::move(version).error());
    if (*version != delta_version && *version != delta_version_3)
        return fail("Unsupported delta version " + std::to_string(*version) + ".");
    fields.version = *version;
    return *version;
}

// Everything of a version 2 delta after its version field: the fields before
// the head, then, past the head, the three after it. A head_len beyond what
// the file holds is a truncated delta.
Result<DeltaFront> read_front(File& delta)
{
    DeltaFront front;
    DeltaFields& f = front.fields;
    f.version = delta_version;
    auto reserved_a = read_field<std::uint32_t>(delta);
    if (!reserved_a)
        return std::unexpected(std::move(reserved_a).error());
    auto target_size = read_field<std::uint64_t>(delta);
    if (!target_size)
        return std::unexpected(std::move(target_size).error());
    auto head_len = read_field<std::uint64_t>(delta);
    if (!head_len)
        return std::unexpected(std::move(head_len).error());
    auto size = delta.size();
    if (!size)
        return fail_with("Patch data truncated: ", std::move(size).error());
    if (*head_len > *size - delta_front_size)
        return fail_with("Patch data truncated: ", std::string(fileio::unexpected_eof));
    if (auto sought = delta.seek(delta_front_size + *head_len); !sought)
        return fail_with("Patch data truncated: ", std::move(sought).error());
    std::uint64_t tail_fields[3] = {};
    for (auto& field : tail_fields) {
        auto value = read_field<std::uint64_t>(delta);
        if (!value)
            return std::unexpected(std::move(value).error());
        field = *value;
    }
    f.reserved_a = *reserved_a;
    f.target_size = *target_size;
    f.copy_offset = tail_fields[0];
    f.copy_len = tail_fields[1];
    f.reserved_b = tail_fields[2];
    front.head_len = *head_len;
    return front;
}

// The merged file with the digest of everything written to it, in write order.
// The digest runs on its own thread while the block is written.
struct MergedOutput {
    File file;
    BackgroundSha256 digest{merge_hash_queue_depth};
    std::uint64_t written = 0;

    Result<void> write(std::span<const std::byte> bytes)
    {
        digest.update(bytes);
        auto ok = file.write_all(bytes);
        if (!ok)
            return fail_with("Disk write failed: ", std::move(ok).error());
        written += bytes.size();
        return {};
    }
};

Result<void> copy_range(const std::filesystem::path& current_grf, const DeltaFields& fields, BlockRing& blocks,
                        MergedOutput& out)
{
    auto grf = File::open(current_grf, fileio::Mode::read);
    if (!grf)
        return fail_with("Can't read current GRF: ", std::move(grf).error());
    // A position beyond the end is no failure here; the first read fails instead.
    if (auto sought = grf->seek(fields.copy_offset); !sought)
        return fail_with("Seek failed: ", std::move(sought).error());
    for (std::uint64_t remaining = fields.copy_len; remaining > 0;) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, merge_block_size));
        auto block = blocks.take(n);
        if (auto got = grf->read_exact(block); !got)
            return fail_with("Current GRF too short for this patch: ", std::move(got).error());
        if (auto ok = out.write(block); !ok)
            return ok;
        remaining -= n;
    }
    return {};
}

// The head, read from the delta through the blocks; its length was checked
// against the file's size, so running out is a truncated delta.
Result<void> copy_head(File& delta, std::uint64_t head_len, BlockRing& blocks, MergedOutput& out)
{
    if (auto sought = delta.seek(delta_front_size); !sought)
        return fail_with("Patch data read failed: ", std::move(sought).error());
    for (std::uint64_t remaining = head_len; remaining > 0;) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, merge_block_size));
        auto block = blocks.take(n);
        if (auto got = delta.read_exact(block); !got)
            return fail_with("Patch data truncated: ", std::move(got).error());
        if (auto ok = out.write(block); !ok)
            return ok;
        remaining -= n;
    }
    return {};
}

// The tail has no length field: it runs to the end of the delta.
Result<void> copy_tail(File& delta, BlockRing& blocks, MergedOutput& out)
{
    for (;;) {
        auto block = blocks.take(merge_block_size);
        auto got = delta.read_some(block);
        if (!got)
            return fail_with("Patch data read failed: ", std::move(got).error());
        if (*got == 0)
            return {};
        if (auto ok = out.write(block.first(*got)); !ok)
            return ok;
    }
}

// A version 3 delta in the fields of version 2: its size and, as the copied
// length, the bytes it takes from the installed archive.
Result<DeltaFields> check_v3(const std::filesystem::path& delta_path)
{
    auto summary = check_delta_v3(delta_path);
    if (!summary)
        return std::unexpected(std::move(summary).error());
    return DeltaFields{.version = delta_version_3,
                       .reserved_a = summary->header.reserved_a,
                       .target_size = summary->header.target_size,
                       .copy_len = summary->copied};
}

} // namespace

std::string encode_delta_front(const DeltaFields& fields, std::span<const std::byte> head)
{
    std::string out(delta_magic);
    append_little_endian(out, fields.version);
    append_little_endian(out, fields.reserved_a);
    append_little_endian(out, fields.target_size);
    append_little_endian(out, static_cast<std::uint64_t>(head.size()));
    out.append(reinterpret_cast<const char*>(head.data()), head.size());
    append_little_endian(out, fields.copy_offset);
    append_little_endian(out, fields.copy_len);
    append_little_endian(out, fields.reserved_b);
    return out;
}

Result<std::string> merge_delta(const std::filesystem::path& delta_path,
                                const std::filesystem::path& current_grf,
                                const std::filesystem::path& merged)
{
    auto delta = File::open(delta_path, fileio::Mode::read);
    if (!delta)
        return fail_with("Can't open patch data: ", std::move(delta).error());
    DeltaFields fields;
    auto version = read_magic_and_version(*delta, fields);
    if (!version)
        return std::unexpected(std::move(version).error());
    if (*version == delta_version_3) {
        (void)delta->close();
        return merge_delta_v3(delta_path, current_grf, merged);
    }
    auto front = read_front(*delta);
    if (!front)
        return std::unexpected(std::move(front).error());
    auto file = File::open(merged, fileio::Mode::write_truncate);
    if (!file)
        return fail_with("Can't write merged GRF: ", std::move(file).error());
    // Declared before the output: its hashing thread may still read them while it stops.
    BlockRing blocks;
    MergedOutput out{std::move(*file)};
    if (auto ok = copy_head(*delta, front->head_len, blocks, out); !ok)
        return std::unexpected(std::move(ok).error());
    if (front->fields.copy_len > 0) {
        if (auto ok = copy_range(current_grf, front->fields, blocks, out); !ok)
            return std::unexpected(std::move(ok).error());
    }
    if (auto sought = delta->seek(front->tail_offset()); !sought)
        return fail_with("Patch data read failed: ", std::move(sought).error());
    if (auto ok = copy_tail(*delta, blocks, out); !ok)
        return std::unexpected(std::move(ok).error());
    if (auto closed = out.file.close(); !closed)
        return fail_with("Disk write failed: ", std::move(closed).error());
    std::uint64_t target = front->fields.target_size;
    if (out.written != target)
        return fail("Merged GRF size mismatch (got " + std::to_string(out.written) + ", expected " +
                    std::to_string(target) + ").");
    return out.digest.finish_hex();
}

Result<DeltaFields> check_delta(const std::filesystem::path& delta_path)
{
    auto delta = File::open(delta_path, fileio::Mode::read);
    if (!delta)
        return fail_with("Can't open patch data: ", std::move(delta).error());
    DeltaFields fields;
    auto version = read_magic_and_version(*delta, fields);
    if (!version)
        return std::unexpected(std::move(version).error());
    if (*version == delta_version_3) {
        (void)delta->close();
        return check_v3(delta_path);
    }
    auto front = read_front(*delta);
    if (!front)
        return std::unexpected(std::move(front).error());
    fields = front->fields;
    auto size = delta->size();
    if (!size)
        return fail_with("Patch data truncated: ", std::move(size).error());
    // Every fixed field was read, so the delta holds at least the fixed part and the head.
    std::uint64_t carried = *size - delta_fixed_size;
    if (fields.copy_len > fields.target_size || carried != fields.target_size - fields.copy_len)
        return fail("Patch data is not a valid delta (its pieces do not add up to " +
                    std::to_string(fields.target_size) + " bytes).");
    return fields;
}

} // namespace morvane
