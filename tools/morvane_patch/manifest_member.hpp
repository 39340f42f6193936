#pragma once
// What the commands that record a file in the manifest share. manifest add,
// manifest launcher and manifest full run alike, read the manifest as it
// stands (or start a new one) and write it back, signed when asked; manifest
// launcher and manifest full also name their file alike: MANIFEST FILE
// [--name NAME] [--key FILE].

#include "patching/digest.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/result.hpp"
#include "tools/morvane_patch/args.hpp"

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvane::tools {

// Runs a recording command on the arguments after its name: reads `args`
// with parse_args and `known`, writes `usage` to `out` for --help, else calls
// `record`. Its report goes to `out` (status 0); an error line, whether
// parse_args or `record` gave it, goes to `err` after "morvane-patch
// manifest: " (status 1).
int run_recording(std::span<const std::string> args, std::span<const std::string_view> known, std::string_view usage,
                  Result<std::string> (*record)(const ParsedArgs&), std::ostream& out, std::ostream& err);

// MANIFEST, FILE and --key, as manifest launcher and manifest full take them.
struct MemberFile {
    std::filesystem::path manifest;
    std::filesystem::path file;
    std::optional<std::filesystem::path> key;  // sign the manifest once it is written
};

// Refuses any option value that is not UTF-8 (each may end up in the JSON),
// then takes MANIFEST and FILE, the two positional arguments, and --key.
// `command` names the subcommand in the error line ("manifest full").
// Errors: "expected MANIFEST and FILE after \"" COMMAND "\" (see morvane-patch
// help)"; "The value of " OPTION " is not valid UTF-8".
[[nodiscard]] Result<MemberFile> read_member_file(const ParsedArgs& parsed, std::string_view command);

// The name the launcher fetches `file` by, relative to the manifest's folder:
// --name, else the file's own name. Whether the launcher takes that path is
// left to the caller.
// Error: "The file's name is not valid UTF-8; give one with --name".
[[nodiscard]] Result<std::string> read_served_name(const ParsedArgs& parsed, const std::filesystem::path& file);

// The manifest at `path`, or an empty one when there is no file there yet.
// Errors: "Can't read manifest " PATH ": " ERROR; "Manifest " PATH " is not
// valid: " ERROR.
[[nodiscard]] Result<Manifest> load_manifest(const std::filesystem::path& path);

// Replaces the file at `path` atomically with manifest_text(manifest). With a
// `key` the text is signed before anything is written, so that a key that
// can't be used, or a list that can't be signed, changes nothing; the
// signature file's text is returned then, for finish_member_report to write
// once the report is made.
// Errors: sign_manifest's; "Can't write manifest " PATH ": " ERROR.
[[nodiscard]] Result<std::optional<std::string>> write_manifest(const std::filesystem::path& path,
                                                                const Manifest& manifest,
                                                                const std::optional<std::filesystem::path>& key);

// Places the member for FILE in the manifest, with FILE's digest and size;
// returns the report's first line.
using PutMember = std::function<std::string(Manifest& manifest, const FileDigest& file)>;

// What manifest launcher and manifest full do once their request is read: the
// manifest as it stands (load_manifest), FILE's digest and size handed to
// `put`, the manifest written (write_manifest), and the report finished for
// FILE served as `name` at `served` (finish_member_report). `what` names FILE
// in the error line.
// Errors: load_manifest's; "Can't read " WHAT " " FILE ": " ERROR;
// write_manifest's; finish_member_report's.
[[nodiscard]] Result<std::string> record_member(const MemberFile& member, std::string_view what, const PutMember& put,
                                                const std::filesystem::path& served, const std::string& name);

} // namespace morvane::tools
