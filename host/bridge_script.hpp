#pragma once
// The script each shell injects into its page before the page's own scripts
// run: it defines window.morvane (page/BRIDGE.md) in the top frame. The
// shells differ only in how a message reaches the host and how answers and
// events come back, the transport each supplies.

#include <string>
#include <string_view>

namespace morvane {

// The bridge for one run. `token` is placed in the script's closure, out of
// the page's reach, and every message carries it. `transport` is JavaScript
// run inside the bridge's closure, before anything is defined on the page; it
// may leave the bridge with `return` (window.morvane is then never defined)
// and must define
//   send(body)   posts '{"token":"' + token + '",' + body + '}' to the host
//                and returns a promise of the host's answer (the command's
//                result, or a rejection with its error line as a string)
// and hand each batch of events to deliver(batch), a list of
// [event, payload] pairs. It may use these of the closure, taken before any
// page script runs: token, apply, stringify, parse, freeze, define, isArray,
// reason(error).
[[nodiscard]] std::string bridge_script(std::string_view token, std::string_view transport);

} // namespace morvane
