#include "patching/background_sha256.hpp"

#include <gtest/gtest.h>

#include <vector>
#include <string>

namespace morvane {
namespace {

// depth + 1 buffers used in turn, each refilled as soon as the contract allows:
// any block hashed after its buffer was reused would change the digest.
TEST(BackgroundSha256, BuffersInTurnGiveTheDigestOfTheWholeStream)
{
    for (std::size_t depth : {1u, 2u, 3u}) {
        SCOPED_TRACE(depth);
        std::string whole;
        std::vector<std::string> buffers(depth + 1);
        BackgroundSha256 digest(depth);
        for (std::size_t i = 0; i < 2000; ++i) {
            std::string& buffer = buffers[i % buffers.size()];
            buffer.assign(i % 97 * 31, static_cast<char>('a' + i % 26));
            whole += buffer;
            digest.update(std::as_bytes(std::span(buffer.data(), buffer.size())));
        }
        EXPECT_EQ(digest.finish_hex(), sha256_hex(whole));
    }
}

TEST(BackgroundSha256, NothingFedIsTheDigestOfEmptyInput)
{
    BackgroundSha256 digest;
    EXPECT_EQ(digest.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(BackgroundSha256, StopsWithABlockStillQueued)
{
    std::string block(1 << 20, 'x');
    BackgroundSha256 digest(3);
    for (int i = 0; i < 3; ++i)
        digest.update(std::as_bytes(std::span(block.data(), block.size())));
}

} // namespace
} // namespace morvane
