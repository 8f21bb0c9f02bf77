// The route of one source: which reader lists it and which extractor writes
// it, decided once, in one place, from the file's head and name (and, for
// what only the engine reads, from the engine's listing).
//
// Every caller that looks at a source goes through openRoute: the command
// line's list and info, the page's summary and contents view, the layers of
// a multi-layer job and the job itself. The listing a route holds comes
// from the same reader that extracts it, so all of them reach the same
// verdict on the same file: a ZIP our directory reader takes is listed from
// that directory and written by our extractor, a compressed TAR is listed
// and written by the one-pass TAR reader, and only what the engine alone
// reads is listed by the engine.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "archive/header_listing.h"
#include "archive/zip_extract.h"
#include "archive/records.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/engine.h"
#include "engine/listing.h"

namespace tovrix {

enum class RouteKind {
  kZip,           // our central-directory reader lists it, our extractor writes it
  kLinkedZip,     // a ZIP with links that the engine lists: our link-checking extractor writes it
  kTar,           // a TAR, plain or inside one compressed stream, read in one pass by our TAR reader
  kStream,        // a single stream decoded in-process (Brotli, LZ4, LZIP)
  kEngineStream,  // a single stream the engine decodes
  kEngine,        // the engine lists and extracts it
  kEngineLinks,   // the engine lists it and extracts all but its symbolic links, which we make last
};

// "zip", "linked-zip", "tar", "stream", "engine-stream", "engine" or "engine-links", for
// tests and diagnostics.
const char* routeName(RouteKind kind);

// How far openRoute reads.
enum class RouteDepth {
  // What a job needs before it writes: a TAR inside a stream is listed by an
  // estimate of the stream (its members are checked as they are read), so
  // that the job reads the stream once.
  kPlan,
  // Everything: a TAR inside a stream is read to its end and listed member
  // by member, writing nothing. What list, info and the contents view show.
  kFull,
};

struct RouteRequest {
  std::string source;    // the file read: a first volume, or a joined or converted input
  std::string name;      // the file the user picked, whose name the name rules read; source when empty
  std::string password;  // "" for none
  std::string encoding;  // the code page of legacy names, "" or "auto" to choose
  RouteDepth depth = RouteDepth::kFull;
  // Receives every entry of a source listed from its own headers (7Z, RAR 5),
  // as read: what it received counts only when the route says own_headers.
  HeaderEntryFn each_entry = nullptr;
};

// One source's route, with the listing its checks see.
struct Route {
  RouteKind kind = RouteKind::kEngine;
  std::string source;
  Listing listing;
  std::vector<ZipEntry> zip_items;  // kZip: the entries, exactly as listed
  std::string tar_stream;          // kTar: the stream kind around the TAR, "" for a plain TAR
  std::string tar_code_page;       // kTar: the code page asked for names that are not UTF-8, "" to choose
  bool estimated = false;          // kTar in a stream, read at kPlan: the listing is the stream's
  bool own_headers = false;        // kEngine: listed from the archive's headers by our own reader
  std::vector<EngineLink> links;   // kEngineLinks: every symbolic link, its target read and checked
};

// Opens the route of `request.source`. On failure route->listing holds what
// was read up to it (the command line prints it with the error).
Status openRoute(const Engine& engine, const Context& ctx, const RouteRequest& request, Route* route);

// What an extraction may write at most.
struct WriteLimits {
  uint64_t bytes = std::numeric_limits<uint64_t>::max();
  int64_t entries = std::numeric_limits<int64_t>::max();
};

// Extracts the source of `route` into the existing empty folder `folder`
// with the route's own extractor. `written` receives what the one-pass TAR
// reader wrote (count and total), for the budget; other routes leave it.
Status extractRoute(const Engine& engine, const Context& ctx, const Route& route, const std::string& folder,
                    const std::string& password, const WriteLimits& limits, const PercentFn& progress,
                    Listing* written);

}  // namespace tovrix
