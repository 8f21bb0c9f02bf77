// The engine's technical listing ("7zz l -slt"), read as it is printed:
// the header block, the separator and the entries, with the safety checks
// that stop the walk at the first unsafe path, impossible size or link.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/records.h"
#include "base/error.h"

namespace tovrix {

// A link an engine-read archive holds: its name, and its target when the
// listing prints it ("" when the target is the entry's data).
struct EngineLink {
  std::string name;
  std::string target;
  uint64_t size = 0;  // the entry's data size, the target's length when it is the data
  // A hard link: `target` is the path of another entry of the archive, of
  // which `name` becomes a second name (or a copy).
  bool hard = false;
  // The name the engine knows the entry by, when it is not `name` (LHA
  // writes "name|target" into the name); "" when it is.
  std::string entry;
};

// The archive types whose links our link step makes, when the listing
// reader is told to continue past them (7Z, RAR, cpio, LHA).
bool linksMadeByUs(std::string_view kind);

// Keeps in `out` the longest path and path component ("\\" read as "/")
// seen so far, which the destination's file system must be able to take.
void measurePath(std::string_view path, Listing* out);

// Parses the entry part of a technical listing (after the header
// separator) into rows, count, total and the encryption flag; the first
// safety stop ends the walk. `out` keeps what was gathered. `kind` is the
// archive's type as the header names it ("Lzh"), for the formats that
// write a link into its name.
Status parseListing(std::string_view text, Listing* out, std::string_view kind = {});

// Reads a whole technical listing as the engine prints it, chunk by chunk:
// the header block (innermost type, error lines), the separator, then the
// entries, with the same rules as parseListing. Memory stays bounded: only
// the rows kept, a ZIP's names stored without the UTF-8 flag (at most 64 MiB,
// decoded at the end in one code page) and one partial line are held.
class ListingReader {
 public:
  // `path` names the source, for the one row of a bare stream listing.
  explicit ListingReader(std::string path);
  // The code page of a ZIP's names stored without the UTF-8 flag; "" (the
  // default) chooses one from the names themselves.
  void setCodePage(std::string code_page) { code_page_ = std::move(code_page); }
  // Records links of the types linksMadeByUs names instead of stopping at
  // them; every other check stays.
  void continuePastLinks() { record_links_ = true; }
  // The symbolic links recorded, in listing order.
  const std::vector<EngineLink>& links() const { return links_; }
  void feed(std::string_view chunk);
  // Ends the input. The header's error, or "no separator", or the entry
  // walk's stop; `out` gets the rows gathered and the innermost kind.
  Status finish(Listing* out);
  // The header was complete and without error (the entries were reached).
  bool headerOk() const { return in_entries_ && !header_error_; }
  // The header holds a "Type = Dmg" layer.
  bool dmgLayer() const { return dmg_layer_; }
  // A missing-volume error seen in the header (also for a failed run).
  const std::optional<Error>& missingVolume() const { return missing_volume_; }

 private:
  void line(std::string_view text);
  void headerLine(std::string_view text);
  void entryLine(std::string_view text);
  void startEntries(std::string_view first_line);
  bool trackLegacyName(std::string_view text);
  Status checkUnicodeName(std::string_view text);
  Status decodeLegacyNames(Listing* out);

  // A ZIP name that is not ASCII, until it turns out to be Unicode.
  struct LegacyName {
    std::string raw;
    int64_t row;  // its row, or -1 when it has none
  };

  std::string path_;
  std::string partial_;
  bool first_line_ = true;
  bool in_entries_ = false;
  bool entries_started_ = false;
  bool dmg_layer_ = false;
  std::string kind_;
  std::optional<Error> header_error_;
  std::optional<Error> missing_volume_;
  Status stop_;
  bool stopped_ = false;
  Listing listing_;
  Entry* current_ = nullptr;
  Entry overflow_;
  bool zip_ = false;
  bool in_legacy_name_ = false;
  std::string code_page_;
  std::vector<LegacyName> legacy_;
  size_t legacy_bytes_ = 0;
  bool record_links_ = false;
  std::vector<EngineLink> links_;
};

}  // namespace tovrix
