#pragma once
// The subcommands of morvane-patch. Each takes the arguments after
// its own name, writes its report to `out` and its one-line error to `err`, and
// returns the process's exit status: 0 on success, 1 on any failure.

#include <iosfwd>
#include <span>
#include <string>

#include "patching/manifest/manifest.hpp"
#include "tools/morvane_patch/progress_view.hpp"

namespace morvane::tools {

// mkdelta OLD NEW OUT [--block-size N] [--max-head BYTES]
int run_mkdelta(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// manifest add MANIFEST PATCH --seq N [options]; see manifest_usage.
int run_manifest(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// manifest launcher MANIFEST FILE --platform P --version V [options], the
// arguments after "launcher"; see manifest_launcher_usage.
int run_manifest_launcher(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// manifest full MANIFEST FILE --archive NAME --seq N [options], the
// arguments after "full"; see manifest_full_usage.
int run_manifest_full(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// The manifest as the tools write it: members in their defined order (the
// mirrors and the launcher releases only when there are any), indented for
// the people who read it.
[[nodiscard]] std::string manifest_text(const Manifest& manifest);

// keygen PRIVATE_KEY_FILE: a new signing key; prints the public key last.
int run_keygen(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// manifest sign MANIFEST --key FILE and manifest verify MANIFEST [--public-key
// TEXT], the arguments after "sign" or "verify"; run_manifest hands them on.
int run_manifest_sign(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int run_manifest_verify(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// news sign NEWS --key FILE and news verify NEWS [--public-key TEXT]: the
// news.json signature, with the patch list's key; see news_usage.
int run_news(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// check [--dir DIR] [--json]: the update check of the launcher in DIR.
int run_check(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// apply [--dir DIR]: the update run of the launcher in DIR, with its progress
// drawn as a bar (for a terminal) or as plain lines.
int run_apply(std::span<const std::string> args, std::ostream& out, std::ostream& err, ProgressStyle style);

// verify [--dir DIR] and repair [--dir DIR]: the recorded archives of the
// launcher in DIR checked, and those that fail replaced by full copies.
int run_verify(std::span<const std::string> args, std::ostream& out, std::ostream& err, ProgressStyle style);
int run_repair(std::span<const std::string> args, std::ostream& out, std::ostream& err, ProgressStyle style);

extern const char* const check_usage;
extern const char* const apply_usage;
extern const char* const mkdelta_usage;
extern const char* const manifest_usage;
extern const char* const manifest_launcher_usage;
extern const char* const manifest_full_usage;
extern const char* const verify_usage;
extern const char* const repair_usage;
extern const char* const keygen_usage;
extern const char* const manifest_sign_usage;
extern const char* const news_usage;

} // namespace morvane::tools
