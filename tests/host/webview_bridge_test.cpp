// The Windows shell's message routing and the messages it sends back to the
// page (host/shell/win32/web_bridge.hpp). Plain C++, checked here on Linux.

#include "host/shell/win32/web_bridge.hpp"

#include "host/page_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

namespace morvane::shell {
namespace {

// The rows below send this same value and the test hands it to route_web_message as the expected
// one. The row no_call_number spells it out by hand, because message() puts an id into whatever it
// builds.
constexpr std::string_view token = "0123456789abcdef0123456789abcdef";
constexpr std::string_view own_page = "https://morvane.localhost/index.html";

// The order is that of the alternatives in the variant route_web_message returns, because the test
// casts index() straight to this enum. RunCall has to be the fourth alternative, index 3, to match
// `call`; a new or moved alternative needs the same change here.
enum class Kind { unanswered, answer, window_action, call };

// One message and what must become of it. An unanswered row leaves id at 0 and the test does not
// compare it. A window_action row has to be start_dragging, since the test compares with that
// action and not with `detail`.
struct RouteCase {
    const char* name;
    std::string_view source;
    std::string text;
    Kind kind;
    std::uint64_t id = 0;
    std::string detail;  // the refusal, the command or the window action's name
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of the struct's raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

// Wraps `body` in the envelope with call number 7. The body is pasted in as it is, so it must be
// JSON members without the outer braces: "window":"maximize" gives
// {"token":"...","id":7,"window":"maximize"}.
std::string message(std::string_view body, std::string_view sent_token = token)
{
    return "{\"token\":\"" + std::string(sent_token) + "\",\"id\":7," + std::string(body) + "}";
}

class RouteTest : public testing::TestWithParam<RouteCase> {};

TEST_P(RouteTest, Routes)
{
    const auto& c = GetParam();
    auto routed = route_web_message(c.source, c.text, token);
    // Has to be an ASSERT: with another alternative in the variant, std::get in the switch would
    // throw instead of reporting the mismatch.
    ASSERT_EQ(static_cast<Kind>(routed.index()), c.kind);
    switch (c.kind) {
    case Kind::unanswered:
        EXPECT_EQ(std::get<Unanswered>(routed).reason, c.detail);
        break;
    case Kind::answer: {
        const auto& answer = std::get<Answer>(routed);
        EXPECT_EQ(answer.id, c.id);
        // Stops here if the reply is a success, because the next line reads the error it would not
        // have.
        ASSERT_FALSE(answer.reply);
        EXPECT_EQ(answer.reply.error(), c.detail);
        break;
    }
    case Kind::window_action:
        EXPECT_EQ(std::get<RunWindowAction>(routed).id, c.id);
        EXPECT_EQ(std::get<RunWindowAction>(routed).action, WindowAction::start_dragging);
        break;
    case Kind::call:
        EXPECT_EQ(std::get<RunCall>(routed).id, c.id);
        EXPECT_EQ(std::get<RunCall>(routed).call.command, c.detail);
        break;
    }
}

// A wrong token on the own page is answered with this under its call number. A foreign source gets
// no answer at all, only a reason that names the source.
const std::string refused = "Refused: the message did not come from the launcher page";

// The foreign rows carry the right token and a good id and still go unanswered, so the source
// alone is enough to refuse. look_alike_origin begins with the own origin's full text, which a
// plain prefix comparison would let through. Without a usable id there is no call to answer, hence
// `unanswered` for the malformed rows; negative_call_number has no token either, yet is reported
// as malformed and not as a wrong token. Get_Config shows that command names are case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Messages, RouteTest,
    testing::Values(
        RouteCase{"command", own_page, message(R"("invoke":"get_config","args":{})"), Kind::call, 7, "get_config"},
        RouteCase{"worker_command", own_page, message(R"("invoke":"apply_updates")"), Kind::call, 7, "apply_updates"},
        RouteCase{"window_action", own_page, message(R"("window":"start_dragging")"), Kind::window_action, 7, "start_dragging"},
        RouteCase{"own_page_with_query", "https://morvane.localhost/index.html?x=1",
                  message(R"("invoke":"get_config")"), Kind::call, 7, "get_config"},
        RouteCase{"wrong_token", own_page, message(R"("invoke":"get_config")", "guess"), Kind::answer, 7, refused},
        RouteCase{"unknown_command", own_page, message(R"("invoke":"Get_Config")"), Kind::answer, 7,
                  "Unknown command: Get_Config"},
        RouteCase{"bad_argument", own_page, message(R"("invoke":"open_external","args":{"url":1})"), Kind::answer,
                  7, "Command open_external needs the argument url as a string"},
        RouteCase{"unknown_window_action", own_page, message(R"("window":"maximize")"), Kind::answer, 7,
                  "Unknown window operation: maximize"},
        RouteCase{"foreign_origin", "https://example.org/", message(R"("invoke":"get_config")"), Kind::unanswered,
                  0, "Refused: a message from https://example.org/"},
        RouteCase{"look_alike_origin", "https://morvane.localhost.example.org/", message(R"("invoke":"get_config")"),
                  Kind::unanswered, 0, "Refused: a message from https://morvane.localhost.example.org/"},
        RouteCase{"other_shells_origin", "morvane://localhost/index.html", message(R"("invoke":"get_config")"),
                  Kind::unanswered, 0, "Refused: a message from morvane://localhost/index.html"},
        RouteCase{"no_call_number", own_page, R"({"token":"0123456789abcdef0123456789abcdef","invoke":"get_config"})",
                  Kind::unanswered, 0, "Malformed bridge message"},
        RouteCase{"negative_call_number", own_page, R"({"id":-1,"invoke":"get_config"})", Kind::unanswered, 0,
                  "Malformed bridge message"},
        RouteCase{"not_json", own_page, "get_config", Kind::unanswered, 0, "Malformed bridge message"}),
    [](const auto& row) { return std::string(row.param.name); });

// The value is JSON text placed in the reply as it stands, not quoted again: the string null comes
// back as JSON null. Both sides are parsed, so key order and spacing do not matter.
TEST(WebBridgeMessages, RepliesCarryTheResultOrTheLine)
{
    auto ok = nlohmann::json::parse(reply_message(3, std::string(R"({"pending":2})")));
    EXPECT_EQ(ok, nlohmann::json::parse(R"({"reply":3,"ok":true,"value":{"pending":2}})"));
    EXPECT_EQ(nlohmann::json::parse(reply_message(4, std::string("null"))),
              nlohmann::json::parse(R"({"reply":4,"ok":true,"value":null})"));

    // Quotes, line breaks and bytes that are not UTF-8 (a path in a legacy
    // code page) still make valid JSON.
    auto error = nlohmann::json::parse(reply_message(5, fail("Can't find \"a\nb\xff.exe\" in the game folder.")));
    EXPECT_EQ(error["reply"], 5);
    EXPECT_EQ(error["ok"], false);
    // The single byte FF cannot stand in UTF-8 and comes back as U+FFFD, the three bytes EF BF BD,
    // while the quotes and the line break survive unchanged.
    EXPECT_EQ(error["error"], "Can't find \"a\nb\xEF\xBF\xBD.exe\" in the game folder.");
}

TEST(WebBridgeMessages, EventsKeepTheirOrder)
{
    std::vector<QueuedEvent> events{{"patch-progress", R"({"index":0})"},
                                    {"patch-progress", R"({"index":1,"message":"\u2028"})"},
                                    {"patch-progress", R"({"index":2})"}};
    // Each event arrives as a pair of name and payload, the payload as a nested object and not as
    // a string, so the loop can read its index directly.
    auto batch = nlohmann::json::parse(events_message(events));
    ASSERT_EQ(batch["events"].size(), 3u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(batch["events"][i][0], "patch-progress");
        EXPECT_EQ(batch["events"][i][1]["index"], i);
    }
    EXPECT_EQ(nlohmann::json::parse(events_message({})), nlohmann::json::parse(R"({"events":[]})"));
}

// Reads the page file from the source tree the build names in MORVANE_SOURCE_DIR, in binary so
// that line endings compare exactly. A file that cannot be opened gives an empty string.
std::string page_source(const std::string& name)
{
    std::ifstream in(std::string(MORVANE_SOURCE_DIR) + "/page/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WebViewPages, OwnFilesWithTheirTypeAndThePolicyEverythingElseNotFound)
{
    struct Case {
        const char* uri;
        const char* file;  // nullptr: a 404
        const char* type;
    };
    // Query and fragment are dropped before the name is looked up; the rest must match exactly.
    // Another port, a longer host, a capital letter, a path with `..` and the bare root each give
    // a 404.
    const Case cases[] = {
        {"https://morvane.localhost/index.html", "index.html", "text/html"},
        {"https://morvane.localhost/main.js?v=2", "main.js", "text/javascript"},
        {"https://morvane.localhost/styles.css#top", "styles.css", "text/css"},
        {"https://morvane.localhost/BRIDGE.md", nullptr, "text/plain"},
        {"https://morvane.localhost/", nullptr, "text/plain"},
        {"https://morvane.localhost/../index.html", nullptr, "text/plain"},
        {"https://morvane.localhost/Index.html", nullptr, "text/plain"},
        {"https://morvane.localhost:444/index.html", nullptr, "text/plain"},
        {"https://morvane.localhost.example.org/index.html", nullptr, "text/plain"},
        {"https://example.org/index.html", nullptr, "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto page = serve_page(c.uri);
        EXPECT_EQ(page.status, c.file ? 200 : 404);
        // Compared as one string, so the order of the headers, the CRLF between them and the
        // absence of one at the end all count. A 404 carries the same policy and no-store as a
        // page.
        EXPECT_EQ(page.headers, "Content-Type: " + std::string(c.type) +
                                    "; charset=utf-8\r\nContent-Security-Policy: " +
                                    std::string(content_security_policy) + "\r\nCache-Control: no-store");
        // The body of a 404 is left open; only its status and headers are fixed.
        if (c.file) {
            EXPECT_EQ(page.body, page_source(c.file));
        }
    }
}

} // namespace
} // namespace morvane::shell
