#include "patching/background_sha256.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace morvane {
namespace {

// Two buffers used in turn, refilled as soon as update() hands one back: any
// block hashed after its buffer was reused would change the digest.
TEST(BackgroundSha256, AlternatingBuffersGiveTheDigestOfTheWholeStream)
{
    std::string whole;
    std::array<std::string, 2> buffers;
    BackgroundSha256 digest;
    for (int i = 0; i < 2000; ++i) {
        std::string& buffer = buffers[static_cast<std::size_t>(i % 2)];
        buffer.assign(static_cast<std::size_t>(i % 97) * 31, static_cast<char>('a' + i % 26));
        whole += buffer;
        digest.update(std::as_bytes(std::span(buffer.data(), buffer.size())));
    }
    EXPECT_EQ(digest.finish_hex(), sha256_hex(whole));
}

TEST(BackgroundSha256, NothingFedIsTheDigestOfEmptyInput)
{
    BackgroundSha256 digest;
    EXPECT_EQ(digest.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(BackgroundSha256, StopsWithABlockStillQueued)
{
    std::string block(1 << 20, 'x');
    BackgroundSha256 digest;
    digest.update(std::as_bytes(std::span(block.data(), block.size())));
}

} // namespace
} // namespace morvane
