#include "patching/progress.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace morvane {
namespace {

TEST(PatchProgressJson, WritesTheSixMembersInOrder)
{
    PatchProgress p{"download", "a \"b\".grf", 1, 3, 12.5, "Downloading a \"b\".grf"};
    EXPECT_EQ(patch_progress_json(p),
              R"({"phase":"download","name":"a \"b\".grf","index":1,"count":3,"file_pct":12.5,)"
              R"("message":"Downloading a \"b\".grf"})");
    PatchProgress done{"done", "", 18446744073709551615u, 18446744073709551615u, 100, "Up to date"};
    EXPECT_EQ(patch_progress_json(done),
              R"({"phase":"done","name":"","index":18446744073709551615,"count":18446744073709551615,)"
              R"("file_pct":100,"message":"Up to date"})");
}

TEST(PatchProgressJson, FilePctIsTheShortestTextThatReadsBack)
{
    struct Row {
        double value;
        const char* text;
    };
    const Row rows[] = {
        {0, "0"},
        {100, "100"},
        {100.0 / 3.0, "33.333333333333336"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-7, "1e-7"},
        {1.5e21, "1.5e21"},
        {1e100, "1e100"},
        {2.5e-300, "2.5e-300"},
        {5e-324, "5e-324"},
        {123456789012.5, "123456789012.5"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string json = patch_progress_json({"download", "n", 0, 1, row.value, ""});
        std::string expected = std::string(R"("file_pct":)") + row.text + ",";
        EXPECT_NE(json.find(expected), std::string::npos) << json;
        if (std::isfinite(row.value)) {
            double back = 0;
            std::from_chars(row.text, row.text + std::char_traits<char>::length(row.text), back);
            EXPECT_EQ(back, row.value);
        }
    }
}

} // namespace
} // namespace morvane
