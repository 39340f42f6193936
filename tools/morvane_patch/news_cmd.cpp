// news sign and news verify: the operators' side of signed news. A launcher
// built with a public key shows news.json only with a news.json.sig beside it
// that the matching private key made: the patch list's own key and rules, so
// a hacked web server cannot put its own links in front of every player.
// `manifest sign` does not do for the news: it signs only a valid manifest.

#include "tools/morvane_patch/commands.hpp"

#include "host/news.hpp"
#include "patching/manifest/built_in_key.hpp"
#include "patching/platform/file_io.hpp"
#include "tools/morvane_patch/args.hpp"
#include "tools/morvane_patch/signing.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <ostream>

namespace morvane::tools {

const char* const news_usage =
    "morvane-patch news sign NEWS --key PRIVATE_KEY_FILE\n"
    "  Checks NEWS as the launcher reads news.json, then writes NEWS.sig, the\n"
    "  signature over its exact bytes, with the key that signs the manifest.\n"
    "  Sign again after every change, and publish both files together.\n"
    "morvane-patch news verify NEWS [--public-key TEXT]\n"
    "  Checks NEWS.sig and NEWS as the launcher does, with TEXT (default: the\n"
    "  key this program was built with): exit 0, or the launcher's error line.\n";

namespace {

namespace fs = std::filesystem;

constexpr auto sign_options = std::to_array<std::string_view>({"--key"});
constexpr auto verify_options = std::to_array<std::string_view>({"--public-key"});

int refuse(std::ostream& err, const std::string& line)
{
    err << "morvane-patch news: " << line << '\n';
    return 1;
}

fs::path signature_path(const fs::path& news)
{
    fs::path path = news;
    path += ".sig";
    return path;
}

// The news's bytes, refused as the launcher would refuse them.
Result<std::string> read_news(const fs::path& news)
{
    auto text = fileio::read_file(news);
    if (!text)
        return fail("Can't read news " + news.string() + ": " + text.error());
    if (text->size() > news_size_limit)
        return fail("News " + news.string() + " is not valid: it is larger than " + std::to_string(news_size_limit)
                    + " bytes");
    if (auto decoded = decode_news(*text); !decoded)
        return fail("News " + news.string() + " is not valid: " + decoded.error());
    return text;
}

int run_news_sign(std::span<const std::string> args, std::ostream& out, std::ostream& err)
{
    auto parsed = parse_args(args, sign_options);
    if (!parsed)
        return refuse(err, parsed.error());
    if (parsed->help) {
        out << news_usage;
        return 0;
    }
    auto key_file = parsed->last("--key");
    if (parsed->positional.size() != 1 || !key_file)
        return refuse(err, "expected NEWS --key PRIVATE_KEY_FILE after \"news sign\"");
    const fs::path news = parsed->positional[0];
    auto text = read_news(news);
    if (!text)
        return refuse(err, text.error());
    auto signature = sign_message(*key_file, *text);
    if (!signature)
        return refuse(err, signature.error());
    const fs::path path = signature_path(news);
    if (auto written = fileio::write_file_atomically(path, signature_text(*signature)); !written)
        return refuse(err, "Can't write " + path.string() + ": " + written.error());
    out << "signed " << news.string() << ": wrote " << path.string() << '\n';
    return 0;
}

int run_news_verify(std::span<const std::string> args, std::ostream& out, std::ostream& err)
{
    auto parsed = parse_args(args, verify_options);
    if (!parsed)
        return refuse(err, parsed.error());
    if (parsed->help) {
        out << news_usage;
        return 0;
    }
    if (parsed->positional.size() != 1)
        return refuse(err, "expected NEWS after \"news verify\"");
    std::string public_key = parsed->last("--public-key").value_or(std::string(built_in_manifest_key()));
    if (public_key.empty())
        return refuse(err, "--public-key is required: this program was built without a key");
    const fs::path news = parsed->positional[0];
    auto text = fileio::read_file(news);
    if (!text)
        return refuse(err, "Can't read news " + news.string() + ": " + text.error());
    std::optional<std::string> signature;
    const fs::path path = signature_path(news);
    if (fileio::exists(path)) {
        auto read = fileio::read_file(path);
        if (!read)
            return refuse(err, "Can't read " + path.string() + ": " + read.error());
        signature = std::move(*read);
    }
    // The launcher's own line, unprefixed, as a player's launcher meets it.
    if (auto valid = verify_news_signature(*text, signature, public_key); !valid) {
        err << valid.error() << '\n';
        return 1;
    }
    if (auto valid = read_news(news); !valid)
        return refuse(err, valid.error());
    out << path.string() << " matches: the launcher accepts " << news.string() << '\n';
    return 0;
}

} // namespace

int run_news(std::span<const std::string> args, std::ostream& out, std::ostream& err)
{
    if (!args.empty() && is_help_flag(args[0])) {
        out << news_usage;
        return 0;
    }
    if (!args.empty() && args[0] == "sign")
        return run_news_sign(args.subspan(1), out, err);
    if (!args.empty() && args[0] == "verify")
        return run_news_verify(args.subspan(1), out, err);
    return refuse(err, "expected \"news sign\" or \"news verify\" (see morvane-patch help)");
}

} // namespace morvane::tools
