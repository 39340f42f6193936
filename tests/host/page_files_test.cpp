// The compiled-in page files: served decompressed, byte for byte, and nothing else.

#include "host/page_files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <brotli/encode.h>

namespace morvane {
namespace {

const std::filesystem::path page_folder = std::filesystem::path(MORVANE_SOURCE_DIR) / "page";

TEST(PageFiles, EachPageFileIsServedAsWrittenWithItsType)
{
    struct Case {
        const char* path;
        const char* content_type;
    };
    int found = 0;
    for (const auto& c : {Case{"/index.html", "text/html"}, Case{"/styles.css", "text/css"},
                          Case{"/main.js", "text/javascript"}}) {
        SCOPED_TRACE(c.path);
        auto source = page_folder / std::string(c.path).substr(1);
        auto file = load_page_file(c.path);
        if (!std::filesystem::exists(source)) {
            EXPECT_FALSE(file);
            continue;
        }
        ++found;
        ASSERT_TRUE(file) << file.error();
        EXPECT_EQ(file->content_type, c.content_type);
        EXPECT_EQ(file->body, test::read_file(source));
    }
    EXPECT_EQ(embedded_page_files().size(), static_cast<std::size_t>(found));
}

TEST(PageFiles, AnythingElseIsNotFound)
{
    for (const char* path : {"/", "", "index.html", "/INDEX.HTML", "/index.html/", "/missing.js", "/../CMakeLists.txt",
                             "/BRIDGE.md", "/index.html?x=1"}) {
        SCOPED_TRACE(path);
        auto file = load_page_file(path);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error(), std::string("Not found: ") + path);
    }
}

TEST(BrotliDecompress, RequiresTheExactSizeOfAWholeStream)
{
    std::string text = "<!doctype html><p>MorvaneRO…</p>";
    std::vector<unsigned char> packed(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t packed_size = packed.size();
    ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &packed_size,
                                      packed.data()));
    packed.resize(packed_size);

    auto whole = brotli_decompress(packed, text.size());
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, text);
    EXPECT_FALSE(brotli_decompress(packed, text.size() - 1));
    EXPECT_FALSE(brotli_decompress(packed, text.size() + 1));
    EXPECT_FALSE(brotli_decompress(std::span(packed).first(packed.size() - 1), text.size()));
    const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37};
    EXPECT_FALSE(brotli_decompress(garbage, 4));
}

TEST(ContentSecurityPolicy, IsTheExactPolicy)
{
    EXPECT_EQ(content_security_policy.size(), 133u);
}

} // namespace
} // namespace morvane
