// The names of ZIP entries stored without the UTF-8 flag.
//
// Such names are bytes in whatever code page the packing system used. One
// code page is chosen for a whole archive among a fixed list of candidates:
// every candidate must decode every name strictly, and the one whose
// characters read most like real file names wins, the list's order breaking
// ties (but see chooseCodePage). renameDecoded then moves an extracted tree from the raw names to the
// decoded ones.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive/records.h"
#include "base/context.h"
#include "base/error.h"

namespace tovrix {

// The candidates in tie-break order, as iconv names them.
inline constexpr std::string_view kCodePages[] = {"UTF-8", "GB18030", "CP932", "BIG5", "CP866", "CP437", "CP1252"};

// The code page a user's name stands for ("gbk", "Shift-JIS", "cp437", any
// case; also KOI8-R, EUC-KR and Windows-1251, which are never candidates),
// "" for "auto" or an empty name; an unknown name is refused.
Result<std::string> codePageNamed(std::string_view name);

// The label the format line shows for a code page: "GBK", "Shift-JIS", ...
std::string_view codePageLabel(std::string_view code_page);

// `raw` decoded strictly from `code_page` into UTF-8; false when any byte
// sequence is invalid or unmapped, or the result holds a control character.
bool decodeName(std::string_view raw, std::string_view code_page, std::string* out);

// How much `text`, decoded from `code_page` into UTF-8, reads like a file
// name written in a real script.
int nameScore(std::string_view text, std::string_view code_page);

// The code page for all of `raw_names`: "" when every name is ASCII, else
// the best candidate that decodes them all (CP437 decodes anything). Names
// that are all valid UTF-8 are UTF-8 unless another candidate scores
// clearly better (more than twice as well); CP437 wins a tie with CP866
// when its names read as Latin letters.
std::string chooseCodePage(const std::vector<std::string>& raw_names);

// Renames each raw path under `folder` to its decoded form, deepest first,
// every operation confined to `folder`. A raw path that was not written is
// passed over; a decoded name that is taken already is refused.
Status renameDecoded(const Context& ctx, const std::string& folder, const std::vector<DecodedName>& names);

}  // namespace tovrix
