#pragma once
// The operator's news for the page's "Latest updates" panel: news.json at
// `news_url`, fetched by the host (the page loads nothing from the network),
// decoded strictly, and the last good copy kept in the launcher's own data
// folder so that the next start shows it at once.
//
// news.json:
//   {"items": [{"tag": "Security", "title": "...", "detail": "...",
//               "url": "https://..."}, ...]}
// `tag`, `title` and `detail` are required strings, `url` is optional; unknown
// members are skipped, so a later format may add its own.

#include "patching/delivery/document_fetch.hpp"
#include "patching/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

struct NewsItem {
    std::string tag;     // the label; "security", "mobile" and "content" have colours of their own
    std::string title;   // never empty
    std::string detail;  // may be empty
    std::string url;     // empty, or an http or https address
};

// A news.json larger than this is refused: no more is ever read or held.
inline constexpr std::uint64_t news_size_limit = 64 * 1024;

inline constexpr std::string_view news_file_name = "news.json";

// Decodes news.json's bytes under the strict JSON rules of the other files
// (UTF-8, no byte-order mark, no duplicate member, exact types, nothing after
// the value). Besides the types: `tag` and `title` must not be empty, and a
// `url` that is not empty must be an absolute http or https address with a
// host and without spaces or control characters (a javascript: or file: link
// would reach the desktop). An empty list is valid. Error:
//   "The news looks corrupt: " + the decoder's description (which item,
//   which member)
[[nodiscard]] Result<std::vector<NewsItem>> decode_news(std::string_view text);

// The get_news answer: a compact JSON array of {tag, title, detail, url},
// every member always present.
[[nodiscard]] std::string news_json(const std::vector<NewsItem>& items);

// Checks the contents of news.json.sig (nullopt when there is none) against
// the news's bytes with the patch list's own signature check. Errors:
//   "The news looks corrupt: " + "no signature", "the signature is malformed"
//   or "the signature does not match", and a malformed key's line.
[[nodiscard]] Result<void> verify_news_signature(std::string_view news, const std::optional<std::string>& signature,
                                                 std::string_view public_key);

struct FetchedNews {
    std::string bytes;  // exactly what was decoded (and, with a key, verified)
    std::vector<NewsItem> items;
};

// A GET of normalize_url(news_url) by the engine's HTTP seam (its
// time-outs and stall rule, no cookies), sent again like the patch list
// (fetch_document: a transient failure or a stall retried, the whole within
// `fetch.time_limit`), at most `news_size_limit` bytes, decoded with
// decode_news. With a `public_key` the bytes must first pass the patch list's
// signature check (news.json.sig beside it, same key, same rules). Errors:
//   "Couldn't reach the news server: " + the transport failure
//   "News server returned " + code + " " + standard reason phrase
//   "The news download broke off: " + the transport failure
//   "Couldn't download the news: " + the stall's description
//   "The news is larger than 65536 bytes"
//   "The news looks corrupt: " + a decoding description, or "no signature",
//   "the signature is malformed", "the signature does not match"
//   and the signature request's own lines ("Couldn't reach the patch server: ...")
[[nodiscard]] Result<FetchedNews> fetch_news(const std::string& news_url, std::string_view public_key = {},
                                             const DocumentFetch& fetch = {});

// Where the kept copy lives inside the launcher's data folder.
[[nodiscard]] std::filesystem::path saved_news_path(const std::filesystem::path& data_dir);

// Replaces the kept copy with `bytes` atomically, creating the folder.
// Callers pass only bytes that decoded (and were verified). Error:
//   "Couldn't keep the news in " + path + ": " + the system's description
[[nodiscard]] Result<void> save_news(const std::filesystem::path& data_dir, std::string_view bytes);

// The kept copy, decoded again. Errors: "No news kept yet", "Couldn't read
// the kept news " + path + ": " + the system's description, and decode_news's.
[[nodiscard]] Result<std::vector<NewsItem>> load_saved_news(const std::filesystem::path& data_dir);

} // namespace morvane
