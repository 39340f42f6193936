#include "host/navigation.hpp"

#include "patching/plain_text.hpp"

#include <array>
#include <string>

namespace morvane {
namespace {

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool has_scheme(std::string_view uri, std::string_view scheme)
{
    if (uri.size() <= scheme.size() || uri[scheme.size()] != ':')
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (ascii_lower(uri[i]) != scheme[i])
            return false;
    }
    return true;
}

constexpr auto external_schemes = std::to_array<std::string_view>({"http", "https", "mailto", "tel"});

} // namespace

bool is_own_page(std::string_view uri)
{
    return is_own_page(uri, page_origin);
}

bool is_own_page(std::string_view uri, std::string_view origin)
{
    return uri.starts_with(origin) && uri.size() > origin.size() && uri[origin.size()] == '/';
}

Result<void> check_external_url(std::string_view url)
{
    auto refusing = "Refusing to open " + escape_controls(url);
    if (has_control_character(url))
        return fail(refusing + ": the link holds a control character");
    for (auto scheme : external_schemes) {
        if (has_scheme(url, scheme))
            return {};
    }
    return fail(refusing + ": only http, https, mailto and tel links open from the launcher");
}

std::string command_line_safe_url(std::string_view url)
{
    constexpr std::string_view kept = "-._~:/?#[]@!$&'()*+,;=";
    constexpr std::string_view hex = "0123456789ABCDEF";
    auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    std::string out;
    out.reserve(url.size());
    for (std::size_t i = 0; i < url.size(); ++i) {
        char c = url[i];
        bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        bool escape = c == '%' && i + 2 < url.size() && is_hex(url[i + 1]) && is_hex(url[i + 2]);
        if (letter_or_digit || escape || kept.find(c) != std::string_view::npos) {
            out += c;
            continue;
        }
        auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += hex[byte >> 4];
        out += hex[byte & 0x0f];
    }
    return out;
}

NavigationVerdict decide_navigation(const NavigationRequest& request)
{
    return decide_navigation(request, page_origin);
}

NavigationVerdict decide_navigation(const NavigationRequest& request, std::string_view origin)
{
    if (is_own_page(request.uri, origin))
        return request.new_window ? NavigationVerdict::refuse : NavigationVerdict::load;
    // Only the user's own click may leave for the browser: a script on a timer
    // must not be able to open pages on the desktop.
    if (!request.user_gesture || !(request.new_window || request.ctrl_or_shift))
        return NavigationVerdict::refuse;
    return check_external_url(request.uri) ? NavigationVerdict::open_externally : NavigationVerdict::refuse;
}

} // namespace morvane
