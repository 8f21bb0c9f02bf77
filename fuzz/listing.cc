// The technical listing: ListingReader fed in chunks of every size must
// reach exactly what it reaches from the whole text at once, keep its
// bounds, and pass on (with success or the link error) only names that stay
// inside a destination; parseListing gets the text with each kind.
//
// Told to continue past links, the reader records the same links however
// it is fed, each named inside the destination.
//
// Input: byte 0 picks the chunk size (1 to 256), byte 1 the source's name,
// the code page, the kind for parseListing and whether links are recorded;
// the rest is the listing.
#include "engine/listing.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"

namespace {

using tovrix::Entry;
using tovrix::Listing;
using tovrix::ListingReader;
using tovrix::Status;
using tovrix::fuzz::expect;

constexpr const char* kSources[] = {"/in/archive.zip", "/in/data.tar.gz", "/in/notes.txt.lz", "/in/disk.br"};
constexpr const char* kCodePages[] = {"", "GB18030", "CP932", "CP437"};
constexpr const char* kKinds[] = {"", "Lzh", "zip", "7z"};

// What one read of a listing came to.
struct Outcome {
  Status status;
  Listing listing;
  bool header_ok = false;
  bool dmg = false;
  bool missing_volume = false;
  std::vector<tovrix::EngineLink> links;
};

Outcome readListing(std::string_view text, size_t chunk, const char* source, const char* code_page, bool links) {
  ListingReader reader(source);
  reader.setCodePage(code_page);
  if (links) reader.continuePastLinks();
  for (size_t pos = 0; pos < text.size(); pos += chunk) reader.feed(text.substr(pos, chunk));
  Outcome out;
  out.status = reader.finish(&out.listing);
  out.header_ok = reader.headerOk();
  out.dmg = reader.dmgLayer();
  out.missing_volume = reader.missingVolume().has_value();
  out.links = reader.links();
  return out;
}

bool sameLinks(const Outcome& a, const Outcome& b) {
  if (a.links.size() != b.links.size()) return false;
  for (size_t i = 0; i < a.links.size(); ++i) {
    const tovrix::EngineLink& x = a.links[i];
    const tovrix::EngineLink& y = b.links[i];
    if (x.name != y.name || x.target != y.target || x.size != y.size || x.hard != y.hard || x.entry != y.entry) {
      return false;
    }
  }
  return true;
}

bool sameStatus(const Status& a, const Status& b) {
  if (a.ok() || b.ok()) return a.ok() == b.ok();
  return a.error().kind() == b.error().kind() && a.error().text() == b.error().text();
}

bool sameRows(const Listing& a, const Listing& b) {
  if (a.rows.size() != b.rows.size()) return false;
  for (size_t i = 0; i < a.rows.size(); ++i) {
    const Entry& x = a.rows[i];
    const Entry& y = b.rows[i];
    if (x.name != y.name || x.size != y.size || x.locked != y.locked) return false;
  }
  if (a.decoded.size() != b.decoded.size()) return false;
  for (size_t i = 0; i < a.decoded.size(); ++i) {
    if (a.decoded[i].raw != b.decoded[i].raw || a.decoded[i].decoded != b.decoded[i].decoded) return false;
  }
  return a.count == b.count && a.total == b.total && a.encrypted == b.encrypted && a.kind == b.kind &&
         a.codePage == b.codePage;
}

// Not empty, not absolute and without a ".." component, with "\\" read as
// "/" too: checked here on its own, apart from the parser's rules.
bool staysInside(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = std::min(name.find_first_of("/\\", start), name.size());
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// What a listing that was let through may hold.
void checkNames(const Outcome& outcome) {
  if (!outcome.status.ok() && !outcome.status.error().isLink()) return;
  for (const Entry& row : outcome.listing.rows) expect(staysInside(row.name), "a passed row stays inside");
  for (const auto& name : outcome.listing.decoded) {
    expect(staysInside(name.decoded), "a passed decoded name stays inside");
  }
}

void checkBounds(const Listing& listing) {
  expect(int64_t(listing.rows.size()) <= tovrix::kMaxRows, "at most kMaxRows rows");
  expect(int64_t(listing.rows.size()) <= listing.count, "every row is counted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = size_t(data[0]) + 1;
  const char* source = kSources[data[1] & 3];
  const char* code_page = kCodePages[(data[1] >> 2) & 3];
  const std::string_view text = tovrix::fuzz::text(data + 2, size - 2);

  const bool links = (data[1] >> 6) & 1;
  Outcome whole = readListing(text, text.size() + 1, source, code_page, links);
  Outcome pieces = readListing(text, chunk, source, code_page, links);
  checkBounds(whole.listing);
  checkNames(whole);
  expect(sameStatus(whole.status, pieces.status), "the chunking changes the outcome");
  expect(sameRows(whole.listing, pieces.listing), "the chunking changes the listing");
  expect(whole.header_ok == pieces.header_ok && whole.dmg == pieces.dmg &&
             whole.missing_volume == pieces.missing_volume,
         "the chunking changes what the header said");
  expect(sameLinks(whole, pieces), "the chunking changes the links");
  if (whole.status.ok()) {
    for (const auto& link : whole.links) expect(staysInside(link.name), "a recorded link is named inside");
  }

  Listing parsed;
  Outcome parts;
  parts.status = tovrix::parseListing(text, &parts.listing, kKinds[(data[1] >> 4) & 3]);
  checkBounds(parts.listing);
  checkNames(parts);
  return 0;
}
