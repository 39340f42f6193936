#pragma once
// The page files compiled into the program (Brotli-compressed at build time by
// tools/embed_page) and how they are served to the web view.

#include "patching/result.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace morvane {

// Sent with every page file. It is what keeps inline script and eval out of
// the page.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src 'self' https: http:";

// One compiled-in file, as the build tool writes it.
struct EmbeddedFile {
    std::string_view path;          // "/index.html"
    std::string_view content_type;  // "text/html"
    std::span<const unsigned char> brotli;
    std::size_t size = 0;  // of the decompressed bytes
};

// The table the build tool generated; empty when the page folder had none of
// the files.
[[nodiscard]] std::span<const EmbeddedFile> embedded_page_files();

struct PageFile {
    std::string_view content_type;
    std::string body;
};

// The file at `path` (the URL path, "/index.html"), decompressed. Paths are
// matched exactly against the table; nothing is ever read from disk. Errors:
//   "Not found: " + path
//   "Corrupt page file: " + path
[[nodiscard]] Result<PageFile> load_page_file(std::string_view path);

// Decompresses a whole Brotli stream that must yield exactly `size` bytes.
[[nodiscard]] Result<std::string> brotli_decompress(std::span<const unsigned char> compressed, std::size_t size);

} // namespace morvane
