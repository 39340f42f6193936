// Which navigations the web view performs, hands to the desktop, or refuses.

#include "host/navigation.hpp"

#include <gtest/gtest.h>

namespace morvane {
namespace {

struct NavigationCase {
    const char* name;
    NavigationRequest request;
    NavigationVerdict verdict;
};

void PrintTo(const NavigationCase& c, std::ostream* os) { *os << c.name; }

class NavigationTest : public testing::TestWithParam<NavigationCase> {};

TEST_P(NavigationTest, Decides)
{
    EXPECT_EQ(decide_navigation(GetParam().request), GetParam().verdict);
}

using V = NavigationVerdict;

NavigationRequest req(const char* uri, bool new_window, bool ctrl_or_shift, bool gesture)
{
    return {uri, new_window, ctrl_or_shift, gesture};
}

INSTANTIATE_TEST_SUITE_P(
    Requests, NavigationTest,
    testing::Values(
        NavigationCase{"own_page", req("morvane://localhost/index.html", false, false, false), V::load},
        NavigationCase{"own_page_anchor", req("morvane://localhost/index.html#news", false, false, true), V::load},
        NavigationCase{"own_page_in_new_window", req("morvane://localhost/index.html", true, false, true), V::refuse},
        NavigationCase{"look_alike_host", req("morvane://localhost.example/index.html", false, false, true),
                       V::refuse},
        NavigationCase{"own_scheme_with_port", req("morvane://localhost:8080/index.html", false, false, true),
                       V::refuse},
        NavigationCase{"own_host_no_path", req("morvane://localhost", false, false, true), V::refuse},
        NavigationCase{"plain_click_on_web_link", req("https://example.org/", false, false, true), V::refuse},
        NavigationCase{"new_window_https", req("https://example.org/", true, false, true), V::open_externally},
        NavigationCase{"new_window_http", req("http://example.org/", true, false, true), V::open_externally},
        NavigationCase{"ctrl_click_https", req("https://example.org/", false, true, true), V::open_externally},
        NavigationCase{"upper_case_scheme", req("HTTPS://example.org/", true, false, true), V::open_externally},
        NavigationCase{"mailto", req("mailto:gm@example.org", true, false, true), V::open_externally},
        NavigationCase{"tel", req("tel:+100", false, true, true), V::open_externally},
        NavigationCase{"without_gesture", req("https://example.org/", true, false, false), V::refuse},
        NavigationCase{"file", req("file:///etc/passwd", true, false, true), V::refuse},
        NavigationCase{"javascript", req("javascript:alert(1)", true, false, true), V::refuse},
        NavigationCase{"data", req("data:text/html,hi", true, false, true), V::refuse},
        NavigationCase{"about_blank_frame", req("about:blank", false, false, false), V::refuse},
        NavigationCase{"scheme_prefix_only", req("httpsx://example.org/", true, false, true), V::refuse}),
    [](const auto& row) { return std::string(row.param.name); });

// The Windows shell serves the page from a virtual https host: the same rules
// hold, and the other shell's origin is foreign there.
TEST(NavigationOtherOrigin, OwnPagesAreThoseOfTheGivenOrigin)
{
    constexpr std::string_view origin = "https://morvane.localhost";
    const NavigationCase cases[] = {
        {"own_page", req("https://morvane.localhost/index.html", false, false, false), V::load},
        {"own_page_in_new_window", req("https://morvane.localhost/index.html", true, false, true), V::refuse},
        {"look_alike_host", req("https://morvane.localhost.example.org/", false, false, true), V::refuse},
        {"own_host_with_port", req("https://morvane.localhost:8443/index.html", false, false, true), V::refuse},
        {"plain_http_of_own_host", req("http://morvane.localhost/index.html", false, false, true), V::refuse},
        {"other_shells_origin", req("morvane://localhost/index.html", false, false, true), V::refuse},
        {"ctrl_click_https", req("https://example.org/", false, true, true), V::open_externally},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decide_navigation(c.request, origin), c.verdict);
    }
}

// A link reaches the browser through its command line: nothing in it may end
// the argument or add one, and what a URL already escapes stays as it is.
TEST(CommandLineSafeUrl, EncodesWhatCouldBreakOutOfTheArgument)
{
    struct Row {
        const char* name;
        const char* url;
        const char* safe;
    };
    const Row rows[] = {
        // Kept as they are.
        {"plain", "https://example.org/path?a=1&b=2#top", "https://example.org/path?a=1&b=2#top"},
        {"every_kept_mark", "https://u@h/-._~:/?#[]@!$&'()*+,;=", "https://u@h/-._~:/?#[]@!$&'()*+,;="},
        {"existing_escapes", "https://example.org/a%20b%2Fc%c3%bc", "https://example.org/a%20b%2Fc%c3%bc"},
        {"mailto", "mailto:gm@example.org?subject=Hi&body=x", "mailto:gm@example.org?subject=Hi&body=x"},
        {"tel", "tel:+1-555-0100", "tel:+1-555-0100"},
        // Encoded.
        {"quote_ends_argument", "https://example.org/\" --gpu-launcher=\"calc",
         "https://example.org/%22%20--gpu-launcher=%22calc"},
        {"space", "https://example.org/a b", "https://example.org/a%20b"},
        {"backslash_before_quote", "https://x/\\\"", "https://x/%5C%22"},
        {"cmd_metacharacters", "https://x/<a>^|`{}", "https://x/%3Ca%3E%5E%7C%60%7B%7D"},
        {"percent_not_an_escape", "https://x/100%", "https://x/100%25"},
        {"percent_variable", "https://x/%PATH%", "https://x/%25PATH%25"},
        {"percent_one_digit", "https://x/%4", "https://x/%254"},
        {"non_ascii", "https://example.org/J\u00fcrgen", "https://example.org/J%C3%BCrgen"},
        {"controls", "https://x/a\tb\nc\x7f", "https://x/a%09b%0Ac%7F"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(command_line_safe_url(row.url), row.safe);
    }
}

} // namespace
} // namespace morvane
