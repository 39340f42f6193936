/*
 * Creates the benchmarks' scratch files, hashing them as they are written, reads files into the
 * page cache and picks the scratch folder; a file that can't be written ends the process with
 * status 2, while a failed cache read is passed over.
 */
#include "bench/common.hpp"

#include "patching/digest.hpp"
#include "patching/platform/file_io.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace morvane::bench {

std::string write_pattern_file(const std::filesystem::path& path, std::uint64_t size, unsigned seed)
{
    Sha256 digest;
    auto file = fileio::File::open(path, fileio::Mode::write_truncate);
    if (!file) {
        std::fprintf(stderr, "cannot create %s: %s\n", path.string().c_str(), file.error().c_str());
        std::exit(2);
    }
    std::vector<std::uint64_t> block(mib / 8);
    // The + 1 keeps seed 0 from giving a zero state, which the shifts and xors below would never
    // leave.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::uint64_t done = 0; done < size;) {
        for (auto& word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        // 2.5 MiB goes out as 1 MiB, 1 MiB and 512 KiB: the last block is generated whole, but
        // only its front is written and hashed.
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(mib, size - done));
        auto bytes = std::as_bytes(std::span(block)).first(n);
        if (!file->write_all(bytes)) {
            std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
            std::exit(2);
        }
        digest.update(bytes);
        done += n;
    }
    return digest.finish_hex();
}

void warm_cache(const std::filesystem::path& path)
{
    auto file = fileio::File::open(path, fileio::Mode::read);
    if (!file)
        return;
    auto buffer = std::make_unique<std::byte[]>(mib);
    for (;;) {
        auto got = file->read_some(std::span(buffer.get(), mib));
        if (!got || *got == 0)
            return;
    }
}

std::filesystem::path scratch_folder(const std::string& name)
{
    const char* root = std::getenv("MORVANE_BENCH_DIR");
    auto folder = (root ? std::filesystem::path(root) : std::filesystem::temp_directory_path()) / name;
    // A folder left from before is reused with its contents; failing to create one throws.
    std::filesystem::create_directories(folder);
    return folder;
}

} // namespace morvane::bench
