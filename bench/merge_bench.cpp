// Merges a delta whose copied range is about 1 GiB (small head and tail) and,
// in the same run, copies the same bytes with the same block size and no
// digest; prints both times, their ratio and the merge's peak memory.
//
//   merge_bench [size in MiB, default 1024]

#include "bench/common.hpp"
#include "patching/delta_merge.hpp"
#include "patching/platform/file_io.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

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
                std::uint64_t length)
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
    return static_cast<bool>(out->close());
}

} // namespace

int main(int argc, char** argv)
{
    std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * mib;
    auto dir = scratch_folder("morvane-merge-bench");
    auto grf = dir / "current.grf";
    auto delta = dir / "patch.delta";
    auto merged = dir / "current.grf.merged";
    auto copy = dir / "copy.grf";

    std::printf("preparing a %llu MiB archive in %s\n", static_cast<unsigned long long>(size / mib), dir.c_str());
    write_pattern_file(grf, size, 1);
    write_delta(delta, size);
    // Start both from the same state: nothing dirty, the archive in the page cache.
    ::sync();
    warm_cache(grf);

    // The page cache and the disk's write-back make single timings noisy, and
    // whoever runs first pays for it: run both twice, in the order copy,
    // merge, merge, copy, and compare the sums.
    auto time_copy = [&] {
        Run run = run_in_child([&] { return plain_copy(grf, copy, head_len, size - 2 * head_len); });
        std::filesystem::remove(copy);
        ::sync();
        return run;
    };
    auto time_merge = [&] {
        Run run = run_in_child([&] {
            auto digest = merge_delta(delta, grf, merged);
            if (!digest)
                std::fprintf(stderr, "merge failed: %s\n", digest.error().c_str());
            return digest.has_value();
        });
        std::filesystem::remove(merged);
        ::sync();
        return run;
    };
    Run runs[4];
    runs[0] = time_copy();
    runs[1] = time_merge();
    runs[2] = time_merge();
    runs[3] = time_copy();
    std::filesystem::remove_all(dir);

    double mib_total = static_cast<double>(size) / static_cast<double>(mib);
    const char* names[4] = {"plain copy", "merge", "merge", "plain copy"};
    for (int i = 0; i < 4; ++i) {
        if (runs[i].exit_status != 0) {
            std::printf("%s failed (status %d)\n", names[i], runs[i].exit_status);
            return 1;
        }
        std::printf("%-10s  %.3f s  (%.0f MiB/s)  CPU %.3f s  peak RSS %ld KiB\n", names[i],
                    runs[i].seconds, mib_total / runs[i].seconds, runs[i].cpu_seconds, runs[i].peak_rss_kib);
    }
    double copy_total = runs[0].seconds + runs[3].seconds;
    double merge_total = runs[1].seconds + runs[2].seconds;
    std::printf("ratio merge / copy (sums of two runs each) = %.3f\n", merge_total / copy_total);
    return 0;
}
