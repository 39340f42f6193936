// What the host accepts from the injected bridge script.

#include "host/bridge_message.hpp"

#include <gtest/gtest.h>

#include <set>

namespace morvane {
namespace {

// The host's side of the comparison. with_token puts the same 32 characters into a message, and
// the wrong_token row differs from them in the last character only.
constexpr std::string_view token = "0123456789abcdef0123456789abcdef";

struct MessageCase {
    const char* name;
    std::string text;
    std::optional<BridgeMessage> expected;  // nullopt: refused with `error`
    std::string error;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure, not
// the raw bytes of the struct.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class BridgeMessageTest : public testing::TestWithParam<MessageCase> {};

TEST_P(BridgeMessageTest, ParsesOnlyTokenCarryingMessages)
{
    const auto& c = GetParam();
    auto message = parse_bridge_message(c.text, token);
    // A refused row ends here: its message holds no value, so the comparison below must not be
    // reached.
    if (!c.expected) {
        ASSERT_FALSE(message);
        EXPECT_EQ(message.error(), c.error);
        return;
    }
    ASSERT_TRUE(message) << message.error();
    EXPECT_TRUE(*message == *c.expected);
}

// Takes the remaining members without braces and closes the object itself, so a row can add one
// member or several, separated by commas.
std::string with_token(const std::string& rest)
{
    return R"({"token":")" + std::string(token) + "\"," + rest + "}";
}

// Two lines for two causes: this one for a missing, wrong or non-string token, the next for a text
// that is not an object holding exactly one well-formed request.
const std::string refused = "Refused: the message did not come from the launcher page";
const std::string malformed = "Malformed bridge message";

// Absent args become an empty object, while an array is handed on as sent: judging arguments is
// left to prepare_call. A window action outside the known names has its own error line, which
// repeats the name.
INSTANTIATE_TEST_SUITE_P(
    Messages, BridgeMessageTest,
    testing::Values(
        MessageCase{"invoke", with_token(R"("invoke":"open_external","args":{"url":"https://x"})"),
                    InvokeRequest{"open_external", {{"url", "https://x"}}}, ""},
        MessageCase{"invoke_without_args", with_token(R"("invoke":"get_config")"),
                    InvokeRequest{"get_config", nlohmann::json::object()}, ""},
        MessageCase{"args_kept_as_sent", with_token(R"("invoke":"get_config","args":[1])"),
                    InvokeRequest{"get_config", nlohmann::json::array({1})}, ""},
        MessageCase{"minimize", with_token(R"("window":"minimize")"), WindowAction::minimize, ""},
        MessageCase{"close", with_token(R"("window":"close")"), WindowAction::close, ""},
        MessageCase{"drag", with_token(R"("window":"start_dragging")"), WindowAction::start_dragging, ""},
        MessageCase{"maximize", with_token(R"("window":"toggle_maximize")"), WindowAction::toggle_maximize, ""},
        MessageCase{"no_token", R"({"invoke":"get_config"})", std::nullopt, refused},
        MessageCase{"wrong_token", R"({"token":"0123456789abcdef0123456789abcdee","invoke":"get_config"})",
                    std::nullopt, refused},
        MessageCase{"token_not_string", R"({"token":1,"invoke":"get_config"})", std::nullopt, refused},
        MessageCase{"unknown_window_action", with_token(R"("window":"maximize")"), std::nullopt,
                    "Unknown window operation: maximize"},
        MessageCase{"both_kinds", with_token(R"("invoke":"get_config","window":"close")"), std::nullopt, malformed},
        MessageCase{"neither_kind", with_token(R"("args":{})"), std::nullopt, malformed},
        MessageCase{"command_not_string", with_token(R"("invoke":5)"), std::nullopt, malformed},
        MessageCase{"not_json", "get_config", std::nullopt, malformed},
        MessageCase{"not_object", R"(["get_config"])", std::nullopt, malformed}),
    [](const auto& row) { return std::string(row.param.name); });

// Both sides are equal here, so a plain comparison would let the message in. An empty host token
// has to refuse even its own match.
TEST(BridgeMessage, AnEmptyHostTokenAcceptsNothing)
{
    EXPECT_FALSE(parse_bridge_message(R"({"token":"","invoke":"get_config"})", ""));
}

TEST(BridgeToken, FreshAndHexadecimal)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto t = make_bridge_token();
        ASSERT_EQ(t.size(), 32u);
        ASSERT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
        seen.insert(t);
    }
    // A set drops duplicates, so 100 members mean that no token came twice. With 32 hexadecimal
    // digits a repeat by chance is out of the question in practice.
    EXPECT_EQ(seen.size(), 100u);
}

} // namespace
} // namespace morvane
