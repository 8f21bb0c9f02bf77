// An archive opened for browsing, and the integrity test of a whole archive.
//
// openContents reads any source a job could extract (a volume of a set, raw
// split pieces, a disc image, a compressed TAR) through its route, the one
// that jobs take, and keeps every entry in a Catalogue, for as long as the
// caller holds it. Whatever it has to build lies in folders of the system's
// temporary folder, removed before it returns.
//
// testArchive reads the whole archive and writes nothing beside it: the
// engine's test command for what the engine reads, our own size and CRC-32
// checks for the ZIPs and TARs we read ourselves.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/records.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/catalogue.h"
#include "engine/engine.h"
#include "engine/route.h"

namespace tovrix {

// What openContents keeps.
struct Contents {
  std::string format;   // as the listing names it ("ZIP", "TAR + GZIP", "ZIP · GBK")
  std::string route;    // routeName of the route read, for diagnostics
  std::string code_page;  // of names stored without a code page ("UTF-8" too), "" when there are none
  bool encrypted = false;
  bool own_headers = false;  // the catalogue is our own header reader's (7Z, RAR 5), not the engine's listing
  uint64_t total = 0;   // expanded bytes of the files kept
  Catalogue catalogue;  // finished
};

// Opens `path` and fills `out`. `encoding` is as Engine::list takes it.
Status openContents(const Engine& engine, const Context& ctx, const std::string& path, const std::string& password,
                    const std::string& encoding, Contents* out);

// The catalogue of the archive `source` from the engine's technical
// listing, finished, whichever reader its route would take: what the engine
// alone reads is browsed by it, and our own header readers answer to it.
Status engineCatalogueOf(const Engine& engine, const Context& ctx, const std::string& source,
                         const std::string& password, Catalogue* out);

// Tests the whole archive at `path`. Success means it is whole
// (msg::kArchiveWhole); a damaged archive fails with msg::kDamagedArchive,
// "：" and the first bad entry where the reader can name it.
Status testArchive(const Engine& engine, const Context& ctx, const std::string& path, const std::string& password,
                   const std::string& encoding, const PercentFn& progress);

}  // namespace tovrix

namespace tovrix {

// What a job over some entries writes: every chosen entry, what lies inside
// the chosen folders and the folders on their way (Catalogue::expand).
struct Choice {
  std::vector<std::string> asked;        // the paths as the user gave them, normalised
  std::unordered_set<std::string> paths;  // everything written, as listed
  uint64_t total = 0;                     // bytes of the files among them
  int64_t count = 0;
  // TAR: stored paths of legacy names and the decoded paths listed for them
  std::unordered_map<std::string, std::string> listed_as;
};

// Reads the whole catalogue of `route` (opened for `password`) and expands
// `only` into `out`. Fails naming the first path the archive does not hold.
Status chooseEntries(const Engine& engine, const Context& ctx, const Route& route, const std::string& password,
                     const std::vector<std::string>& only, Choice* out);

// Extracts only the entries of `choice` into the empty folder `folder`, by
// the route's own extractor and under its rules; links were checked against
// the whole archive when the route was opened.
Status extractChosen(const Engine& engine, const Context& ctx, const Route& route, const std::string& folder,
                     const std::string& password, const WriteLimits& limits, const PercentFn& progress,
                     const Choice& choice);

}  // namespace tovrix
