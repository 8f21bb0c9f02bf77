// Archive inspection: the contents view of any source a job could extract.
// Whatever has to be built goes into folders of the system's temporary
// folder, removed before the call returns.
#include <optional>

#include "base/messages.h"
#include "archive/disc.h"
#include "engine/engine.h"
#include "sys/file.h"
#include "archive/formats.h"
#include "engine/route.h"
#include "base/paths.h"
#include "base/patterns.h"
#include "sys/platform.h"
#include "archive/volumes.h"

namespace tovrix {

namespace {
constexpr const char* kViewPrefix = "tovrix-view-";
constexpr const char* kTarPrefix = "tovrix-tar-";
}  // namespace

Status Engine::inspect(const Context& ctx, const std::string& path, const std::string& password,
                       Listing* out, const std::string& encoding) const {
  *out = Listing{};
  if (!isAbsolutePath(path)) return Error::user(msg::kPickLocalFile);
  TRY(refuseSpecialFile(path));
  // What an inspection killed in its middle left in the temporary folder.
  for (const char* prefix : {kViewPrefix, kTarPrefix}) sweepAbandoned(ctx, tempDir(), prefix);
  Volumes set = resolveVolumes(path);
  if (!set.problem.empty()) return Error::user(set.problem);
  std::string input = set.first;
  TRY_ASSIGN(DiscLayout layout, disc(input));

  std::optional<TempFolder> view;  // removed after the TAR folder
  if (!set.raw.empty() || !layout.kind.empty()) {
    TRY_ASSIGN(TempFolder made, TempFolder::create(tempDir(), kViewPrefix));
    view = std::move(made);
    TRY_ASSIGN(input, set.prepare(ctx, view->path(), layout));
  }

  Route route;
  Status listed = openRoute(*this, ctx, RouteRequest{input, "", password, encoding, RouteDepth::kFull}, &route);
  *out = std::move(route.listing);
  // A TAR that the TAR reader reads is listed member by member already; a
  // TAR inside a stream it cannot read (LZ4) is decoded and listed here.
  const bool stream = route.kind == RouteKind::kStream || route.kind == RouteKind::kEngineStream;
  if (!listed.ok() || !stream || !RE2::PartialMatch(input, patterns::compoundTar()) || out->rows.size() != 1) {
    return listed;
  }
  Listing outer = std::move(*out);
  *out = Listing{};
  TRY_ASSIGN(TempFolder tar, TempFolder::create(tempDir(), kTarPrefix));
  TRY_ASSIGN(uint64_t free, diskFree(tar.path()));
  // Both decoders name the file as the listing's one row does.
  const std::string& member = outer.rows[0].name;
  TRY(extractRoute(*this, ctx, route, tar.path(), password, WriteLimits{free}, nullptr, nullptr));
  Status inner = list(ctx, joinPath(tar.path(), member), password, out);
  out->format = outer.format;
  return inner;
}

}  // namespace tovrix
