#include "host/bridge_message.hpp"

#include <array>
#include <random>

namespace morvane {
namespace {

struct WindowActionName {
    std::string_view name;
    WindowAction action;
};

constexpr auto window_actions = std::to_array<WindowActionName>({
    {"minimize", WindowAction::minimize},
    {"close", WindowAction::close},
    {"start_dragging", WindowAction::start_dragging},
    {"toggle_maximize", WindowAction::toggle_maximize},
});

} // namespace

Result<BridgeMessage> parse_bridge_message(std::string_view text, std::string_view token)
{
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded())
        return fail("Malformed bridge message");
    return read_bridge_message(message, token);
}

Result<BridgeMessage> read_bridge_message(const nlohmann::json& message, std::string_view token)
{
    if (!message.is_object())
        return fail("Malformed bridge message");
    auto sent_token = message.find("token");
    if (sent_token == message.end() || !sent_token->is_string() || token.empty() ||
        sent_token->get_ref<const std::string&>() != token)
        return fail("Refused: the message did not come from the launcher page");

    auto command = message.find("invoke");
    auto window = message.find("window");
    if (command != message.end() && command->is_string() && window == message.end()) {
        auto args = message.find("args");
        return InvokeRequest{command->get<std::string>(),
                             args == message.end() ? nlohmann::json::object() : *args};
    }
    if (window != message.end() && window->is_string() && command == message.end()) {
        const auto& name = window->get_ref<const std::string&>();
        for (const auto& entry : window_actions) {
            if (entry.name == name)
                return entry.action;
        }
        return fail("Unknown window operation: " + name);
    }
    return fail("Malformed bridge message");
}

std::string make_bridge_token()
{
    // random_device reads the kernel's generator here; a guessable token would
    // let a foreign script in our process talk to the host.
    std::random_device source;
    constexpr std::string_view digits = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 4; ++i) {
        auto word = source();
        for (int nibble = 0; nibble < 8; ++nibble) {
            token += digits[word & 0xF];
            word >>= 4;
        }
    }
    return token;
}

} // namespace morvane
