// Merges a delta whose copied range is about 1 GiB (small head and tail) and,
// in the same run, copies the same bytes with the same block size and no
// digest; prints both times, their ratio and the peak memory. Twice: with the
// archive in the page cache (memory speed, where the digest sets the pace), and
// with the archive read from the disk and the output flushed to it.
//
//   merge_bench [size in MiB, default 1024]

#include "bench/common.hpp"
#include "patching/delta/delta_merge.hpp"
#include "patching/digest.hpp"
#include "patching/platform/file_io.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace morvane;
using namespace morvane::bench;

namespace {

constexpr std::uint64_t head_len = 4096;
constexpr std::uint64_t tail_len = 4096;

void write_delta(const std::filesystem::path& path, std::uint64_t grf_size)
{
    std::string head(head_len, 'h');
    DeltaFields fields;
    fields.copy_offset = head_len;
    fields.copy_len = grf_size - 2 * head_len;
    fields.target_size = head_len + fields.copy_len + tail_len;
    std::string delta = encode_delta_front(fields, std::as_bytes(std::span(head))) + std::string(tail_len, 't');
    auto file = fileio::File::open(path, fileio::Mode::write_truncate);
    if (!file || !file->write_all(std::as_bytes(std::span(delta)))) {
        std::fprintf(stderr, "cannot write the delta\n");
        std::exit(2);
    }
}

// The plain copy: the same reads and writes of the same block size, no digest.
bool plain_copy(const std::filesystem::path& from, const std::filesystem::path& to, std::uint64_t offset,
                std::uint64_t length, bool flush)
{
    auto in = fileio::File::open(from, fileio::Mode::read);
    auto out = fileio::File::open(to, fileio::Mode::write_truncate);
    if (!in || !out || !in->seek(offset))
        return false;
    auto buffer = std::make_unique<std::byte[]>(merge_block_size);
    for (std::uint64_t left = length; left > 0;) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, merge_block_size));
        std::span<std::byte> block(buffer.get(), n);
        if (!in->read_exact(block) || !out->write_all(block))
            return false;
        left -= n;
    }
    if (flush && !out->sync())
        return false;
    return static_cast<bool>(out->close());
}

enum class Source { page_cache, disk };

struct Contenders {
    std::filesystem::path grf, delta, merged, copy;
    std::uint64_t size = 0;
};

// One timed run of either contender. From the disk, the archive's pages are
// dropped from the cache first and the output is flushed to the disk at the
// end, as the update run does before it renames the merged archive into place.
Run time_one(const Contenders& c, bool merge, Source source)
{
    if (source == Source::disk)
        evict_from_cache(c.grf);
    Run run = run_in_child([&] {
        if (!merge) {
            return plain_copy(c.grf, c.copy, head_len, c.size - 2 * head_len, source == Source::disk);
        }
        auto digest = merge_delta(c.delta, c.grf, c.merged);
        if (!digest)
            std::fprintf(stderr, "merge failed: %s\n", digest.error().c_str());
        return digest.has_value() && (source == Source::page_cache || fileio::sync_file(c.merged).has_value());
    });
    std::filesystem::remove(merge ? c.merged : c.copy);
    flush_disk();
    return run;
}

// Whoever runs first pays for the cache and the write-back: run copy, merge,
// merge, copy, and compare the sums.
bool compare(const Contenders& c, Source source)
{
    std::printf("\n%s:\n", source == Source::disk ? "archive read from the disk, output flushed to the disk"
                                                  : "archive in the page cache, output left in the page cache");
    const bool order[4] = {false, true, true, false};
    double sums[2] = {0, 0};
    double mib_total = static_cast<double>(c.size) / static_cast<double>(mib);
    for (bool merge : order) {
        Run run = time_one(c, merge, source);
        const char* name = merge ? "merge" : "plain copy";
        if (run.exit_status != 0) {
            std::printf("%s failed (status %d)\n", name, run.exit_status);
            return false;
        }
        std::printf("  %-10s  %.3f s  (%.0f MiB/s)  CPU %.3f s  peak RSS %ld KiB\n", name, run.seconds,
                    mib_total / run.seconds, run.cpu_seconds, run.peak_rss_kib);
        sums[merge ? 1 : 0] += run.seconds;
    }
    std::printf("  ratio merge / copy (sums of two runs each) = %.3f\n", sums[1] / sums[0]);
    return true;
}

// The digest alone, over the same number of bytes in memory: the part of the
// merge that is the system's SHA-256 (OpenSSL on Linux, CNG on Windows).
void print_digest_speed(std::uint64_t size)
{
    std::vector<std::byte> block(merge_block_size, std::byte{0x5a});
    auto start = std::chrono::steady_clock::now();
    Sha256 digest;
    for (std::uint64_t done = 0; done < size; done += block.size())
        digest.update(block);
    (void)digest.finish_hex();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("\nSHA-256 alone, in memory: %.3f s  (%.0f MiB/s)\n", seconds,
                static_cast<double>(size) / static_cast<double>(mib) / seconds);
}

} // namespace

int main(int argc, char** argv)
{
    Contenders c;
    c.size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * mib;
    auto dir = scratch_folder("morvane-merge-bench");
    c.grf = dir / "current.grf";
    c.delta = dir / "patch.delta";
    c.merged = dir / "current.grf.merged";
    c.copy = dir / "copy.grf";

    std::printf("preparing a %llu MiB archive in %s\n", static_cast<unsigned long long>(c.size / mib), dir.string().c_str());
    write_pattern_file(c.grf, c.size, 1);
    write_delta(c.delta, c.size);
    flush_disk();
    warm_cache(c.grf);
    // A virtual machine pays for the first touch of its memory; one untimed
    // copy makes sure neither contender pays for it.
    (void)time_one(c, false, Source::page_cache);

    print_digest_speed(c.size);
    bool ok = compare(c, Source::page_cache);
    // Where the cache cannot be emptied, a "from the disk" run would read memory.
    if (ok && evict_from_cache(c.grf))
        ok = compare(c, Source::disk);
    else if (ok)
        std::printf("\nfrom the disk: skipped, this system cannot drop a file from its cache\n");
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
