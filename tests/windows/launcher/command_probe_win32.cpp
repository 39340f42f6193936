// morvane-command-probe.exe: the launcher's command surface without its
// window, for the tests under Wine. It reads one message a line from stdin,
//   SOURCE<TAB>MESSAGE
// routes it as the window does a message from the document at SOURCE (with
// the run token "probe-token"), runs the command (workers' too, here on this
// thread) with the launcher's own URL opener and program start, and prints
// one line for each: the JSON the page would receive, or "unanswered: " and
// the reason. A line "PAGE<TAB>URI" prints instead, as one JSON object, what
// the window answers the web view's request for URI (status, headers, body). A window operation prints "window: " and its number before its
// reply, an exit request "exit: " and the status. launcher.json is read from
// beside this program, as the launcher reads it.

#include "host/platform/platform.hpp"
#include "host/shell/win32/web_bridge.hpp"

#include <windows.h>
#include <objbase.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

using namespace morvane;

class ProbeApp final : public HostApp {
public:
    void emit_event(std::string_view event, std::string payload_json) override
    {
        QueuedEvent queued{std::string(event), std::move(payload_json)};
        std::cout << shell::events_message({&queued, 1}) << '\n';
    }
    void request_exit(int status) override { std::cout << "exit: " << status << '\n'; }
};

void answer(ProbeApp& app, const std::string& source, const std::string& message)
{
    auto routed = shell::route_web_message(source, message, "probe-token");
    if (auto* unanswered = std::get_if<shell::Unanswered>(&routed)) {
        std::cout << "unanswered: " << unanswered->reason << '\n';
    } else if (auto* refused = std::get_if<shell::Answer>(&routed)) {
        std::cout << shell::reply_message(refused->id, refused->reply) << '\n';
    } else if (auto* window = std::get_if<shell::RunWindowAction>(&routed)) {
        std::cout << "window: " << static_cast<int>(window->action) << '\n';
        std::cout << shell::reply_message(window->id, std::string("null")) << '\n';
    } else if (auto* run = std::get_if<shell::RunCall>(&routed)) {
        std::cout << shell::reply_message(run->id, run->call.run(app)) << '\n';
    }
}

} // namespace

int main()
{
    // The shell's "open" may hand a URL to a COM-based handler.
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)))
        return 1;
    ProbeApp app;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto tab = line.find('\t');
        if (tab == std::string::npos) {
            std::cout << "unanswered: no source\n";
        } else if (line.starts_with("PAGE\t")) {
            auto page = shell::serve_page(line.substr(tab + 1));
            nlohmann::json answer{{"status", page.status}, {"headers", page.headers}, {"body", page.body}};
            std::cout << answer.dump() << '\n';
        } else {
            answer(app, line.substr(0, tab), line.substr(tab + 1));
        }
        std::cout.flush();
    }
    ::CoUninitialize();
    return 0;
}
