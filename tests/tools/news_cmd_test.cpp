// news sign and news verify: only valid news is signed, the launcher's own
// check accepts what they sign and refuses it once changed, and manifest sign
// does not stand in for them.

#include "tools/morvane_patch/commands.hpp"

#include "host/news.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/command_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvane::tools {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

const std::string good_news =
    R"({"items":[{"tag":"Event","title":"Double drops","detail":"All weekend.","url":"https://morvanero.net/e"}]})" "\n";

class NewsCommandTest : public testing::Test {
protected:
    void SetUp() override
    {
        auto made = keygen(key);
        ASSERT_EQ(made.status, 0) << made.err;
        public_key = last_line(made.out);
        write_file(news, good_news);
    }
    TempDir dir;
    fs::path key = dir / "signing.pem";
    fs::path news = dir / "news.json";
    std::string public_key;
};

TEST_F(NewsCommandTest, SignedNewsPassesTheLaunchersCheckUntilItChanges)
{
    auto signed_it = run_command(run_news, {"sign", news.string(), "--key", key.string()});
    ASSERT_EQ(signed_it.status, 0) << signed_it.err;
    const std::string signature = read_file(dir / "news.json.sig");
    // The launcher's own check, as fetch_news makes it.
    EXPECT_TRUE(verify_news_signature(good_news, signature, public_key));

    auto verified = run_command(run_news, {"verify", news.string(), "--public-key", public_key});
    EXPECT_EQ(verified.status, 0) << verified.err;

    write_file(news, good_news.substr(0, good_news.size() - 1));
    auto changed = run_command(run_news, {"verify", news.string(), "--public-key", public_key});
    EXPECT_EQ(changed.status, 1);
    EXPECT_EQ(changed.err, "The news looks corrupt: the signature does not match\n");

    fs::remove(dir / "news.json.sig");
    auto unsigned_news = run_command(run_news, {"verify", news.string(), "--public-key", public_key});
    EXPECT_EQ(unsigned_news.err, "The news looks corrupt: no signature\n");
}

TEST_F(NewsCommandTest, RefusesToSignWhatTheLauncherWouldRefuse)
{
    struct Row {
        const char* name;
        std::string text;
        std::string error;
    };
    const Row rows[] = {
        {"javascript_link", R"({"items":[{"tag":"a","title":"t","detail":"","url":"javascript:x"}]})",
         "item 1: url: only http and https links are allowed"},
        {"not_json", "items: []", "The news looks corrupt: "},
        {"too_large", R"({"items":[]})" + std::string(news_size_limit, ' '), "larger than 65536 bytes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(news, row.text);
        auto refused = run_command(run_news, {"sign", news.string(), "--key", key.string()});
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find(row.error), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(dir / "news.json.sig"));
    }
}

TEST_F(NewsCommandTest, ManifestSignDoesNotSignNews)
{
    auto refused = run_command(run_manifest, {"sign", news.string(), "--key", key.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_FALSE(fs::exists(dir / "news.json.sig"));
}

} // namespace
} // namespace morvane::tools
