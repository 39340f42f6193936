#pragma once
// The client's archive list: the [Data] section of data.ini in the game folder,
// one archive name per line, first name first.

#include "patching/manifest/own_files.hpp"
#include "patching/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// The names of the Data sections, in file order. Reading is lenient: lines end
// at LF (a CR before it goes with it), are trimmed of Unicode white space (the
// byte-order mark is not white space), a header is any line starting with "["
// and "[Data]" in any ASCII case opens the section, an entry is the trimmed
// text after the first "=" of a line inside it, whatever its key. A missing or
// unreadable file, one that is not UTF-8, and one that is not a regular file
// (a link is followed to it) or is larger than data_ini_size_limit are an
// empty list. Never fails, and never waits on a pipe.
[[nodiscard]] std::vector<std::string> read_archive_list(const std::filesystem::path& data_ini);

// The file's text: "[Data]" then "1=first", "2=second"…, every line ending in
// CR LF, no byte-order mark.
[[nodiscard]] std::string archive_list_text(const std::vector<std::string>& names);

// Replaces the file with that text. It is written beside data.ini, flushed and
// renamed over it, so a crash leaves the old list or the new one; a symbolic
// link is written through, a file the player made read-only is refused, and
// the file keeps its mode (fileio::write_file_atomically). Error:
// "Couldn't update data.ini: " + the system's description.
[[nodiscard]] Result<void> write_archive_list(const std::filesystem::path& data_ini,
                                              const std::vector<std::string>& names);

// The edits find data.ini in the game folder whatever its ASCII case
// (DATA.INI), as the Windows client does.

// Makes `name` the first entry, dropping other entries equal to it ignoring
// ASCII case. An empty list is first replaced by the default one: base_grf,
// resources2021.grf, data.grf, rdata.grf. Always writes. Error: as above; a
// data.ini that is not a regular file or is larger than data_ini_size_limit
// is not replaced: "Couldn't update data.ini: " + fileio::not_a_regular_file
// or fileio::larger_than(data_ini_size_limit).
[[nodiscard]] Result<void> put_archive_first(const std::filesystem::path& game_dir, const std::string& name,
                                             const std::string& base_grf);

// Drops every entry equal to one of `names` ignoring ASCII case. An empty list
// is left alone (the file is not created); otherwise the file is always
// rewritten. Error: as above.
[[nodiscard]] Result<void> drop_archives(const std::filesystem::path& game_dir,
                                         const std::vector<std::string>& names);

} // namespace morvane
