// The public side of the builder: the choice between the versions and the
// writing of the delta. The searches are delta_build_v2.cpp (plan_delta) and
// delta_build_v3.cpp (plan_delta_v3), over the shared block_search.hpp.

#include "patching/delta/delta_build.hpp"

#include "patching/background_sha256.hpp"
#include "patching/delta/block_search.hpp"
#include "patching/digest.hpp"
#include "patching/platform/file_io.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

namespace morvane {
namespace {

using fileio::File;
namespace fs = std::filesystem;

void put_u32(std::byte* out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::byte>(value >> (8 * i));
}

void put_u64(std::byte* out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::byte>(value >> (8 * i));
}

// Writes the delta for `plan` from NEW into `out`, hashing every byte of NEW on
// the way: the head and the tail are written, the copied range only hashed.
// Two buffers take turns, so that one is hashed on the digest's own thread while
// the next is read and written.
class DeltaWriter {
public:
    DeltaWriter(ArchiveInput& fresh, File& out, const fs::path& out_path)
        : m_new(fresh), m_out(out), m_out_path(out_path),
          m_buffers{std::vector<std::byte>(build_io_chunk), std::vector<std::byte>(build_io_chunk)}
    {
    }

    [[nodiscard]] Result<std::string> write(const DeltaPlan& plan)
    {
        std::array<std::byte, delta_front_size> fixed{};
        std::memcpy(fixed.data(), delta_magic.data(), delta_magic.size());
        put_u32(fixed.data() + 4, delta_version);
        put_u32(fixed.data() + 8, 0);  // reserved_a
        put_u64(fixed.data() + 12, plan.target_size);
        put_u64(fixed.data() + 20, plan.head_len);
        if (auto r = emit(fixed); !r)
            return std::unexpected(std::move(r).error());
        if (auto r = pass(plan.head_len, Keep::write); !r)
            return std::unexpected(std::move(r).error());

        std::array<std::byte, 24> copy{};
        put_u64(copy.data(), plan.copy_offset);
        put_u64(copy.data() + 8, plan.copy_len);
        put_u64(copy.data() + 16, 0);  // reserved_b
        if (auto r = emit(copy); !r)
            return std::unexpected(std::move(r).error());
        if (auto r = pass(plan.copy_len, Keep::hash_only); !r)
            return std::unexpected(std::move(r).error());
        if (auto r = pass(plan.tail_len, Keep::write); !r)
            return std::unexpected(std::move(r).error());

        return finish();
    }

    // Version 3: the fixed part and the table, then NEW read front to back, the
    // carried pieces written and the copied ones only hashed.
    [[nodiscard]] Result<std::string> write(const DeltaV3Table& table)
    {
        std::string front = encode_delta_v3_front(table.total(), table);
        if (auto r = emit(std::as_bytes(std::span(front))); !r)
            return std::unexpected(std::move(r).error());
        DeltaV3Table::Cursor cursor;
        // Bounded by the table's operations.
        while (auto piece = table.step(cursor)) {
            auto keep = piece->source == installed_archive ? Keep::hash_only : Keep::write;
            if (auto r = pass(piece->length, keep); !r)
                return std::unexpected(std::move(r).error());
        }
        return finish();
    }

private:
    // NEW must end exactly where the plan said it would.
    [[nodiscard]] Result<std::string> finish()
    {
        std::array<std::byte, 1> probe{};
        auto extra = m_new.file.read_some(probe);
        if (!extra)
            return m_new.error(extra.error());
        if (*extra != 0)
            return changed();
        return m_digest.finish_hex();
    }

    enum class Keep { write, hash_only };

    [[nodiscard]] Result<void> emit(std::span<const std::byte> bytes)
    {
        if (auto written = m_out.write_all(bytes); !written)
            return fail("Can't write delta " + m_out_path.string() + ": " + written.error());
        return {};
    }

    // Moves the next `count` bytes of NEW through the digest and, for the head
    // and the tail, into the delta.
    [[nodiscard]] Result<void> pass(std::uint64_t count, Keep keep)
    {
        while (count > 0) {
            // The other buffer may still be hashing; this one is free.
            auto& buffer = m_buffers[m_turn];
            m_turn ^= 1;
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
            auto got = read_full(m_new.file, std::span(buffer).first(want));
            if (!got)
                return m_new.error(got.error());
            if (*got < want)
                return changed();
            auto bytes = std::span<const std::byte>(buffer).first(want);
            m_digest.update(bytes);
            if (keep == Keep::write) {
                if (auto r = emit(bytes); !r)
                    return r;
            }
            count -= want;
        }
        return {};
    }

    [[nodiscard]] std::unexpected<std::string> changed() const
    {
        return fail("The new archive changed while the delta was written: " + m_new.path.string());
    }

    ArchiveInput& m_new;
    File& m_out;
    const fs::path& m_out_path;
    std::array<std::vector<std::byte>, 2> m_buffers;
    std::size_t m_turn = 0;
    // Declared after the buffers, so it stops hashing before they go.
    BackgroundSha256 m_digest;
};

[[nodiscard]] bool same_file(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// The plan of the version to write: exactly one of the two is set.
struct Chosen {
    std::optional<DeltaPlan> v2;
    std::optional<DeltaV3Table> v3;
};

[[nodiscard]] Result<Chosen> choose(const fs::path& old_path, const fs::path& new_path, const DeltaOptions& options)
{
    Chosen chosen;
    if (options.format != DeltaFormat::v3) {
        auto plan = plan_delta(old_path, new_path, options);
        if (!plan)
            return std::unexpected(std::move(plan).error());
        chosen.v2 = *plan;
    }
    if (options.format == DeltaFormat::v2)
        return chosen;
    auto table = plan_delta_v3(old_path, new_path, options);
    if (!table)
        return std::unexpected(std::move(table).error());
    if (options.format == DeltaFormat::automatic) {
        // Version 2 reads on every launcher: it wins unless version 3 saves more than 1 %.
        std::uint64_t v2_size = delta_fixed_size + chosen.v2->head_len + chosen.v2->tail_len;
        if (v2_size <= table->delta_size() + table->delta_size() / 100)
            return chosen;
        chosen.v2.reset();
    }
    chosen.v3 = std::move(*table);
    return chosen;
}

DeltaSummary summarize(const Chosen& chosen)
{
    DeltaSummary summary;
    if (chosen.v2) {
        const DeltaPlan& plan = *chosen.v2;
        summary.plan = plan;
        summary.op_count = (plan.head_len > 0) + (plan.copy_len > 0) + (plan.tail_len > 0);
        summary.copied = plan.copy_len;
        summary.carried = plan.head_len + plan.tail_len;
        summary.target_size = plan.target_size;
        summary.delta_size = delta_fixed_size + plan.head_len + plan.tail_len;
        return summary;
    }
    const DeltaV3Table& table = *chosen.v3;
    summary.version = delta_version_3;
    summary.plan.target_size = table.total();
    summary.op_count = table.op_count();
    summary.copied = table.total() - table.carried();
    summary.carried = table.carried();
    summary.target_size = table.total();
    summary.delta_size = table.delta_size();
    return summary;
}

} // namespace

Result<DeltaSummary> write_delta(const fs::path& old_path, const fs::path& new_path, const fs::path& out_path,
                                 const DeltaOptions& options)
{
    if (same_file(out_path, old_path) || same_file(out_path, new_path))
        return fail("The delta would overwrite its own input: " + out_path.string());
    auto chosen = choose(old_path, new_path, options);
    if (!chosen)
        return std::unexpected(std::move(chosen).error());
    DeltaSummary summary = summarize(*chosen);
    auto fresh = open_archive_input(new_path, "new archive");
    if (!fresh)
        return std::unexpected(std::move(fresh).error());
    if (fresh->size != summary.target_size)
        return fail("The new archive changed while the delta was written: " + new_path.string());

    // Written under a temporary name and renamed, so that a failure never leaves
    // a delta that looks complete.
    fs::path temp = out_path;
    temp += ".tmp";
    auto out = File::open(temp, fileio::Mode::write_truncate);
    if (!out)
        return fail("Can't write delta " + temp.string() + ": " + out.error());
    DeltaWriter writer(*fresh, *out, temp);
    auto digest = chosen->v2 ? writer.write(*chosen->v2) : writer.write(*chosen->v3);
    Result<void> finished;
    if (digest)
        finished = out->sync();
    if (digest && finished)
        finished = out->close();
    if (digest && finished)
        finished = fileio::rename_replace(temp, out_path);
    if (!digest || !finished) {
        (void)out->close();
        (void)fileio::remove_file(temp);
        if (!digest)
            return std::unexpected(std::move(digest).error());
        return fail("Can't write delta " + out_path.string() + ": " + finished.error());
    }
    summary.result_sha256 = std::move(*digest);
    return summary;
}

} // namespace morvane
