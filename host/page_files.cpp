#include "host/page_files.hpp"

#include <brotli/decode.h>

namespace morvane {

Result<std::string> brotli_decompress(std::span<const unsigned char> compressed, std::size_t size)
{
    // One byte of slack so a stream longer than announced is caught, not cut.
    std::string out(size + 1, '\0');
    std::size_t out_size = out.size();
    auto decoded = BrotliDecoderDecompress(compressed.size(), compressed.data(), &out_size,
                                           reinterpret_cast<std::uint8_t*>(out.data()));
    if (decoded != BROTLI_DECODER_RESULT_SUCCESS || out_size != size)
        return fail("Brotli stream does not decode to " + std::to_string(size) + " bytes");
    out.resize(size);
    return out;
}

Result<PageFile> load_page_file(std::string_view path)
{
    for (const auto& file : embedded_page_files()) {
        if (file.path != path)
            continue;
        auto body = brotli_decompress(file.brotli, file.size);
        if (!body)
            return fail("Corrupt page file: " + std::string(path));
        return PageFile{file.content_type, std::move(*body)};
    }
    return fail("Not found: " + std::string(path));
}

} // namespace morvane
