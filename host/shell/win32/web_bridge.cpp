#include "host/shell/win32/web_bridge.hpp"

#include "host/navigation.hpp"
#include "host/page_files.hpp"

#include <nlohmann/json.hpp>

#include <optional>

namespace morvane::shell {
namespace {

// Error lines may hold a path in a legacy code page; they still reach the page.
std::string json_text(const std::string& text)
{
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::uint64_t> call_id(const nlohmann::json& message)
{
    if (!message.is_object())
        return std::nullopt;
    auto id = message.find("id");
    // The page numbers its calls from 1 and never reaches 2^53.
    if (id == message.end() || !id->is_number_unsigned())
        return std::nullopt;
    return id->get<std::uint64_t>();
}

} // namespace

std::string_view webview_page_path(std::string_view uri)
{
    if (!is_own_page(uri, webview_origin))
        return {};
    auto path = uri.substr(webview_origin.size());
    return path.substr(0, path.find_first_of("?#"));
}

PageResponse serve_page(std::string_view uri)
{
    auto path = webview_page_path(uri);
    auto file = path.empty() ? fail("Not found") : load_page_file(path);
    PageResponse response;
    if (file) {
        response.status = 200;
        response.reason = "OK";
        response.body = std::move(file->body);
    } else {
        response.body = "Not found\n";
    }
    auto type = file ? file->content_type : std::string_view("text/plain");
    response.headers = "Content-Type: " + std::string(type) + "; charset=utf-8\r\nContent-Security-Policy: " +
                       std::string(content_security_policy) + "\r\nCache-Control: no-store";
    return response;
}

RoutedMessage route_web_message(std::string_view source, std::string_view text, std::string_view token)
{
    if (!is_own_page(source, webview_origin))
        return Unanswered{"Refused: a message from " + std::string(source)};
    // Parsed once: for its call number, then as a bridge message.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    auto id = call_id(parsed);
    if (!id)
        return Unanswered{"Malformed bridge message"};
    auto message = read_bridge_message(parsed, token);
    if (!message)
        return Answer{*id, fail(std::move(message).error())};
    if (auto* action = std::get_if<WindowAction>(&*message))
        return RunWindowAction{*id, *action};
    auto& request = std::get<InvokeRequest>(*message);
    auto call = prepare_call(request.command, request.args);
    if (!call)
        return Answer{*id, fail(std::move(call).error())};
    return RunCall{*id, std::move(*call)};
}

std::string reply_message(std::uint64_t id, const Reply& reply)
{
    std::string text = "{\"reply\":" + std::to_string(id);
    if (reply)
        return text + ",\"ok\":true,\"value\":" + *reply + "}";
    return text + ",\"ok\":false,\"error\":" + json_text(reply.error()) + "}";
}

std::string events_message(std::span<const QueuedEvent> events)
{
    std::string text = "{\"events\":[";
    for (const auto& queued : events) {
        if (&queued != &events.front())
            text += ',';
        text += '[' + json_text(queued.event) + ',' + queued.payload_json + ']';
    }
    return text + "]}";
}

} // namespace morvane::shell
