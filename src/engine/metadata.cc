#include "base/messages.h"
#include "engine/metadata.h"

#include <chrono>

#include "archive/disc.h"
#include "archive/gzip.h"
#include "base/paths.h"
#include "sys/file.h"
#include "sys/platform.h"
#include "sys/walk.h"
#include "engine/route.h"
#include "archive/volumes.h"

namespace tovrix {

namespace {
constexpr auto kArchiveInfoLimit = std::chrono::seconds(15);

// A gzip trailer gives the size of the last member only, modulo 2^32, and
// of a file cut short nothing but garbage: decode the file within the time
// left. A whole stream gives its exact size, a damaged or cut one an
// unknown size; when time runs out the listing's view stays.
Status measureGzip(const Context& parent, const Context& ctx, const std::string& path, ArchiveInfo* out) {
  auto decoded = gzipDecodedSize(ctx, path);
  if (decoded.ok()) {
    out->expanded = *decoded;
    out->unknown = false;
    return Status();
  }
  TRY(parent.check());
  if (!ctx.done()) {
    out->expanded = 0;
    out->unknown = true;
  }
  return Status();
}
}  // namespace

ArchiveInfo summaryOf(const Volumes& set, const Listing& listing) {
  ArchiveInfo out;
  out.format = listing.format;
  out.volumes = set.count;
  out.volumeBytes = set.bytes;
  out.unknown = listing.unknown;
  out.count = listing.count;
  out.expanded = listing.total;
  out.encrypted = listing.encrypted;
  return out;
}

Result<SourceInfo> sourceInfo(const Context& ctx, const std::string& path) {
  TRY_ASSIGN(FileInfo info, fileInfo(path, true));
  if (info.type == FileType::kRegular) return SourceInfo{int64_t(info.size), false};
  if (info.type == FileType::kOther) return Error::user(msg::kNotRegularFile);
  if (info.type != FileType::kFolder) return Error::user(msg::kUnreadableSize);
  TRY_ASSIGN(std::string resolved, realPath(path));
  SourceInfo out{0, true};
  TRY(walkTree(ctx, resolved, [&](const WalkEntry& entry) -> Status {
    if (!entry.regular) return Status();
    TRY_ASSIGN(FileInfo file, fileInfo(entry.path, false));
    out.bytes += int64_t(file.size);
    return Status();
  }));
  return out;
}

Result<ArchiveInfo> archiveInfo(const Engine& engine, const Context& parent, const std::string& path) {
  auto [ctx, cancel] = Context::withTimeout(parent, kArchiveInfoLimit);
  ReleaseOnExit release(cancel);

  TRY(refuseSpecialFile(path));
  Volumes set = resolveVolumes(path);
  if (!set.problem.empty()) return Error::user(set.problem);
  TRY_ASSIGN(DiscLayout layout, disc(set.first));
  ArchiveInfo out;
  if (!layout.kind.empty()) {
    out.format = layout.kind + msg::kDiscImageSuffix;
    out.unknown = true;
    return out;
  }
  if (!set.raw.empty()) {
    out.format = msg::kRawVolumes;
    out.volumes = set.count;
    out.volumeBytes = set.bytes;
    out.unknown = true;
    return out;
  }
  Route route;
  Status listed = openRoute(engine, ctx, RouteRequest{set.first, "", "", "", RouteDepth::kFull}, &route);
  const Listing& listing = route.listing;
  if (!listed.ok()) {
    // A TAR inside a stream is read to its end to be listed; one too large
    // for the time given shows what is known without the read's verdict.
    TRY(parent.check());
    if (!(route.kind == RouteKind::kTar && ctx.done() && !listing.format.empty())) return listed.error();
    out.format = listing.format;
    out.volumes = set.count;
    out.volumeBytes = set.bytes;
    out.unknown = true;
    return out;
  }
  out = summaryOf(set, listing);
  if (route.kind == RouteKind::kEngineStream && equalsIgnoreCase(listing.kind, "gzip")) {
    TRY(measureGzip(parent, ctx, set.first, &out));
  }
  return out;
}

}  // namespace tovrix
