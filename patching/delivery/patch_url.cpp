#include "patching/delivery/patch_url.hpp"

namespace morvane {
namespace {

enum class Part { path, rest };
enum class Text { address, file_name };

// What an address may not hold raw: the C0 controls, space, DEL and every
// byte of a multi-byte character, and the few printable characters a URL
// parser encodes in a path.
bool address_needs_encoding(char c)
{
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F)
        return true;
    return c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}';
}

// A patch's name is a file name, not a piece of an address: every byte but
// the letters, digits and "-" "." "_" "~" is encoded, "%" first of all (a
// raw "%2e%2e%2f" would be "../" to the server), so the server decodes
// exactly the name. "/" stays the separator.
bool name_needs_encoding(char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return false;
    return c != '-' && c != '.' && c != '_' && c != '~' && c != '/';
}

bool needs_encoding(char c, Text text)
{
    return text == Text::file_name ? name_needs_encoding(c) : address_needs_encoding(c);
}

void append_encoded(std::string& out, std::string_view input, Text text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    Part part = Part::path;
    for (char c : input) {
        if (text == Text::address && (c == '?' || c == '#'))
            part = Part::rest;
        if (part == Part::path && c == '\\')
            c = '/';
        if (!needs_encoding(c, text)) {
            out += c;
            continue;
        }
        auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += hex[byte >> 4];
        out += hex[byte & 0x0F];
    }
}

// Where the path starts: after "scheme://host", or at 0 without a scheme.
std::size_t path_start(std::string_view url)
{
    std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return 0;
    std::size_t host_end = url.find_first_of("/\\?#", scheme_end + 3);
    return host_end == std::string_view::npos ? url.size() : host_end;
}

} // namespace

std::string normalize_url(std::string_view url)
{
    std::size_t start = path_start(url);
    std::string out(url.substr(0, start));
    append_encoded(out, url.substr(start), Text::address);
    return out;
}

std::string patch_url(std::string_view base_url, std::string_view name)
{
    std::string out = normalize_url(base_url) + "/";
    append_encoded(out, name, Text::file_name);
    return out;
}

std::string patch_base_url(std::string_view manifest_url)
{
    auto slash = manifest_url.rfind('/');
    if (slash == std::string_view::npos)
        return std::string(manifest_url);
    return std::string(manifest_url.substr(0, slash));
}

} // namespace morvane
