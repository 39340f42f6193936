#pragma once
// The script each window shell injects into every document before the page's
// own scripts run: it defines the frozen global `morvane` (page/BRIDGE.md)
// with invoke, listen and window, and the drag regions. Only the message
// transport differs between shells; each shell supplies its own.

#include <string>
#include <string_view>

namespace morvane {

// The bridge for one run, holding `token`, which every message carries.
//
// `transport` is script text placed first in the script's closure, after the
// copies of the functions it relies on (apply, stringify, parse, freeze,
// define, isArray, reason) and the token, all taken before any page script
// runs. It may end the script with `return` where the bridge has no place (a
// child frame, a foreign origin). It must define
//   send(body)  a Promise of the answer's value, rejected with a text; body is
//               the message's members after the token, such as
//               "invoke":"check_updates","args":{} or "window":"minimize"
// and hand each batch of events it receives to deliver(batch), a function of
// the common part: an array of [event, payload] pairs.
[[nodiscard]] std::string bridge_script(std::string_view transport, std::string_view token);

} // namespace morvane
