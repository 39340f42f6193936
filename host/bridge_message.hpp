#pragma once
// The messages the injected bridge script posts to the host, as JSON text:
//   {"token":T,"invoke":COMMAND,"args":{...}}   a command call
//   {"token":T,"window":ACTION}                 a window operation
// T is the per-run token only the injected script knows; a message without it
// did not come from our bridge and is refused.

#include "patching/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <variant>

namespace morvane {

struct InvokeRequest {
    std::string command;
    nlohmann::json args;  // as sent; prepare_call checks its shape

    friend bool operator==(const InvokeRequest&, const InvokeRequest&) = default;
};

enum class WindowAction { minimize, close, start_dragging, toggle_maximize };

using BridgeMessage = std::variant<InvokeRequest, WindowAction>;

// Errors (the bridge's own wording, handed to the page as the rejection):
//   "Refused: the message did not come from the launcher page"  (bad or missing token)
//   "Malformed bridge message"                                  (not the shapes above)
//   "Unknown window operation: " + name
[[nodiscard]] Result<BridgeMessage> parse_bridge_message(std::string_view text, std::string_view token);

// The same for a message already parsed (a shell that reads other members of
// it, such as a call number, parses it once).
[[nodiscard]] Result<BridgeMessage> read_bridge_message(const nlohmann::json& message, std::string_view token);

// A fresh random token for one run: 32 hexadecimal digits.
[[nodiscard]] std::string make_bridge_token();

} // namespace morvane
