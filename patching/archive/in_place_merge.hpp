#pragma once
// Writing a composed merge over the archive itself, under an undo journal,
// when every piece taken from the archive stays at its own offset (the usual
// append release): only the bytes that change are written.

#include "patching/archive/merge_journal.hpp"
#include "patching/delta/piece_list.hpp"
#include "patching/delta/piece_writer.hpp"
#include "patching/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace morvane {

struct InPlaceMerge {
    PieceSources sources;           // [0] is the archive itself
    PieceList result;               // archive_pieces_in_place(result) holds
    std::uint64_t old_size = 0;
    std::filesystem::path archive_file;  // what is written: in_place_archive of header.archive
    std::filesystem::path journal;
    JournalHeader header;           // seq and name recorded in the journal
    std::string expected_digest;    // result_sha256 of the run's last entry; empty: unchecked
    std::string bad_merge_line;     // the line for a result that is not that digest
};

enum class InPlaceOutcome {
    written,         // the archive is the result, checked; the journal stays
    archive_in_use,  // another program has the archive open, or asked for it
                     // during the write: nothing changed
    not_possible,    // the archive cannot be opened to be written, or the result's length is
                     // not within lengths_a_journal_bounds of it: nothing changed
};

// The ranges of an archive of `old_size` bytes that writing `result` in
// place overwrites or cuts off, ascending and merged where they touch.
[[nodiscard]] std::vector<ByteRange> ranges_to_save(const PieceList& result, std::uint64_t old_size);

// Opens the archive (archive_file) for itself alone, writes the journal, writes the pieces
// that do not come from the archive at their offsets, sets the length,
// flushes, and reads the whole archive once to check expected_digest. A
// failure after the journal was written puts the old bytes back and deletes
// the journal; the line is then the failure's:
//   "Disk write failed: " ERROR        "Patch data read failed: " ERROR
//   bad_merge_line
// Another program asking for the archive during the write (Linux: the lease
// is being broken) is archive_in_use once the old bytes are back; "Close the
// game before updating." only when they could not be put back.
// On success the caller records the result and then deletes the journal.
[[nodiscard]] Result<InPlaceOutcome> merge_in_place(const InPlaceMerge& merge);

} // namespace morvane
