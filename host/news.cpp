#include "host/news.hpp"

#include "host/platform/platform.hpp"
#include "patching/delivery/document_fetch.hpp"
#include "patching/delivery/http.hpp"
#include "patching/delivery/manifest_signature.hpp"
#include "patching/delivery/patch_url.hpp"
#include "patching/digest.hpp"
#include "patching/json_strict.hpp"
#include "patching/platform/file_io.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace morvane {
namespace {

using json::Presence;

constexpr std::string_view corrupt = "The news looks corrupt: ";
const std::string too_large = "The news is larger than " + std::to_string(news_size_limit) + " bytes";

struct NewsDocument {
    std::vector<NewsItem> items;
};

constexpr auto item_members = std::to_array<json::Member<NewsItem>>({
    json::member<&NewsItem::tag, json::decode_string>("tag", Presence::required),
    json::member<&NewsItem::title, json::decode_string>("title", Presence::required),
    json::member<&NewsItem::detail, json::decode_string>("detail", Presence::required),
    json::member<&NewsItem::url, json::decode_string>("url", Presence::optional),
});

Result<std::vector<NewsItem>> decode_items(const json::Value& v)
{
    return json::decode_record_array<NewsItem>(v, item_members, NewsItem{});
}

constexpr auto document_members = std::to_array<json::Member<NewsDocument>>({
    json::member<&NewsDocument::items, decode_items>("items", Presence::required),
});

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Whether `url` may sit behind a news item: the page hands it to the
// desktop, so only a web address with a host, and nothing a shell or a URL
// parser would read differently (spaces, control characters, a backslash
// that some parsers take for a slash).
Result<void> check_news_url(std::string_view url)
{
    std::size_t host_start = 0;
    if (starts_with_nocase(url, "https://"))
        host_start = 8;
    else if (starts_with_nocase(url, "http://"))
        host_start = 7;
    else
        return fail("only http and https links are allowed");
    for (char c : url) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || c == '\\')
            return fail("the link holds a space, a control character or a backslash");
    }
    if (host_start == url.size() || url[host_start] == '/' || url[host_start] == '?' || url[host_start] == '#')
        return fail("the link has no host");
    return {};
}

Result<void> check_item(const NewsItem& item)
{
    if (item.tag.empty())
        return fail("the tag is empty");
    if (item.title.empty())
        return fail("the title is empty");
    if (!item.url.empty()) {
        if (auto allowed = check_news_url(item.url); !allowed)
            return fail("url: " + allowed.error());
    }
    return {};
}

// The signature checks are the patch list's own; only their wording names the
// patch list, and for the news it names the news.
std::string as_news_line(std::string line)
{
    constexpr std::string_view list_corrupt = "The patch list looks corrupt: ";
    constexpr std::string_view list_stalled = "Couldn't download the patch list: ";
    if (line.starts_with(list_corrupt))
        return std::string(corrupt) + line.substr(list_corrupt.size());
    if (line.starts_with(list_stalled))
        return "Couldn't download the news: " + line.substr(list_stalled.size());
    return line;
}

// The news's bytes, never more than news_size_limit of them held: a declared
// length above the limit stops the request before the body, and the body is
// cut off as soon as it passes the limit. Fetched like the patch list: a
// transient failure or a stall is sent again, the whole within its time limit.
Result<std::string> fetch_news_bytes(const std::string& url, const DocumentFetch& fetch)
{
    http::WholeBody whole;
    whole.limit = news_size_limit;
    whole.too_large = too_large;
    whole.on_status = [](long status) -> Result<void> {
        if (status < 200 || status > 299)
            return fail("News server returned " + http::status_text(status));
        return {};
    };
    auto got = fetch_document(url, whole, fetch);
    if (got)
        return std::move(*got);
    if (got.error().stalled)
        return fail("Couldn't download the news: " + got.error().message);
    switch (got.error().stage) {
    case http::Stage::rejected:
        return fail(std::move(got).error().message);
    case http::Stage::body:
        return fail("The news download broke off: " + got.error().message);
    case http::Stage::no_response:
        break;
    }
    return fail("Couldn't reach the news server: " + got.error().message);
}

} // namespace

Result<std::vector<NewsItem>> decode_news(std::string_view text)
{
    if (!json::is_valid_utf8(text))
        return fail(std::string(corrupt) + "the text is not UTF-8");
    auto value = json::parse(text);
    if (!value)
        return fail(std::string(corrupt) + value.error());
    auto document = json::decode_record<NewsDocument>(*value, document_members, NewsDocument{});
    if (!document)
        return fail(std::string(corrupt) + document.error());
    for (std::size_t i = 0; i < document->items.size(); ++i) {
        if (auto valid = check_item(document->items[i]); !valid)
            return fail(std::string(corrupt) + "item " + std::to_string(i + 1) + ": " + valid.error());
    }
    return std::move(document->items);
}

std::string news_json(const std::vector<NewsItem>& items)
{
    auto array = nlohmann::ordered_json::array();
    for (const NewsItem& item : items) {
        nlohmann::ordered_json j;
        j["tag"] = item.tag;
        j["title"] = item.title;
        j["detail"] = item.detail;
        j["url"] = item.url;
        array.push_back(std::move(j));
    }
    // Invalid UTF-8 cannot come from the strict reader; replace rather than throw
    // for items built elsewhere.
    return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<void> verify_news_signature(std::string_view news, const std::optional<std::string>& signature,
                                   std::string_view public_key)
{
    if (auto trusted = verify_manifest_signature(news, signature, public_key); !trusted)
        return fail(as_news_line(std::move(trusted).error()));
    return {};
}

Result<FetchedNews> fetch_news(const std::string& news_url, std::string_view public_key, const DocumentFetch& fetch)
{
    const std::string url = normalize_url(news_url);
    auto bytes = fetch_news_bytes(url, fetch);
    if (!bytes)
        return std::unexpected(std::move(bytes).error());
    if (!public_key.empty()) {
        if (auto trusted = check_manifest_signature(url, *bytes, public_key, fetch); !trusted)
            return fail(as_news_line(std::move(trusted).error()));
    }
    auto items = decode_news(*bytes);
    if (!items)
        return std::unexpected(std::move(items).error());
    return FetchedNews{std::move(*bytes), std::move(*items)};
}

std::filesystem::path saved_news_path(const std::filesystem::path& data_dir)
{
    return data_dir / news_file_name;
}

Result<void> save_news(const std::filesystem::path& data_dir, std::string_view bytes)
{
    const auto path = saved_news_path(data_dir);
    auto failed = [&path](const std::string& why) { return fail("Couldn't keep the news in " + path.string() + ": " + why); };
    if (auto made = fileio::create_folders(data_dir); !made)
        return failed(made.error());
    if (auto written = fileio::write_file_atomically(path, bytes); !written)
        return failed(written.error());
    return {};
}

Result<std::vector<NewsItem>> load_saved_news(const std::filesystem::path& data_dir)
{
    const auto path = saved_news_path(data_dir);
    if (!fileio::exists(path))
        return fail("No news kept yet");
    auto text = platform::read_small_file(path, news_size_limit);
    if (!text)
        return fail("Couldn't read the kept news " + path.string() + ": " + text.error());
    return decode_news(*text);
}

} // namespace morvane
