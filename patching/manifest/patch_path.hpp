#pragma once
// The rule that every path from the manifest passes before it is joined to
// the game folder.

#include <string_view>

namespace morvane {

// True when a relative path from the manifest names one file inside the game
// folder: the same file to every system that opens it (one manifest serves
// every platform, so what Windows reads otherwise is refused everywhere), the
// same name in data.ini, and never a file the launcher keeps for itself. The
// path is split into components at "\" and "/". Refused:
// - text that is not valid UTF-8, or holds a control character (C0, U+007F,
//   C1) or U+2028 / U+2029, or has white space at either end (data.ini trims
//   it, the system cuts a path at a NUL);
// - a path that names no file: empty, or whose last component is empty or
//   "." (the game folder itself, or a folder), and one that starts with a
//   separator (the root, a network share, a device path);
// - a ":" anywhere: a drive ("C:x" joined to any folder drops that folder) or
//   a stream ("a.grf:x", "a.grf::$DATA"); and the other characters Windows
//   does not allow in a name: < > " | ? *;
// - a component "..", or one that ends in "." or a space ("." itself aside):
//   Windows drops those, so "main.grf." opens main.grf;
// - a component that is a Windows device name, bare or with an extension,
//   in any letter case, trailing spaces before the dot ignored: CON, PRN, AUX,
//   NUL, CONIN$, CONOUT$, COM0 to COM9 and LPT0 to LPT9, and COM or LPT with a
//   superscript 1, 2 or 3;
// - a component in the 8.3 short-name form with a "~" (at most eight
//   characters, a dot and at most three: "MORVAN~1.GRF"), which Windows may
//   resolve to an existing file of another, long name;
// - a component that is one of the launcher's own files or temporary files,
//   in any folder: launcher.json, morvane_patch.json, data.ini.tmp,
//   launcher.json.tmp, morvane_patch.json.tmp, morvane_merge.journal (the
//   undo journal of a merge written in place), and any name ending in ".part"
//   (a download) or ".merged" (a merge's output). A patch would otherwise
//   replace them, or make a folder of that name that blocks every later
//   write of the file.
// Names are compared as Windows compares them, by their upper case: ASCII
// case is ignored, and "ı" and "ſ" count as "i" and "s".
// Used for every path-like member: name, target, the remove names, base_grf.
[[nodiscard]] bool is_safe_patch_path(std::string_view path);

// True when the path is the game folder's data.ini (any spelling that
// is_safe_patch_path lets through: "DATA.INI", "./data.ini"). The list is the
// launcher's to edit: an archive installed or merged under that name would
// lose the player's list, so only a "file" patch may replace it, as a whole.
[[nodiscard]] bool is_archive_list_path(std::string_view path);

// A path that may name an archive: is_safe_patch_path and not data.ini.
// Used for an overlay's name, a merge's archive and base_grf.
[[nodiscard]] bool is_safe_archive_path(std::string_view path);

} // namespace morvane
