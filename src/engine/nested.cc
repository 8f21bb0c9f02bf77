// Nested archives, the compressed-TAR collapse and the media filter.
#include "base/messages.h"
#include "engine/nested.h"
#include "engine/route.h"

#include <algorithm>
#include <set>
#include <vector>

#include "engine/engine.h"
#include "sys/file.h"
#include "archive/disc.h"
#include "archive/formats.h"
#include "base/paths.h"
#include "base/patterns.h"
#include "sys/platform.h"
#include "sys/walk.h"
#include "archive/volumes.h"

namespace tovrix {

namespace {

constexpr int kMaxTarDepth = 6;
constexpr int kMaxNestedDepth = 5;

constexpr std::string_view kMediaExtensions[] = {
    ".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tif", ".tiff", ".webp", ".svg", ".heic", ".avif",
    ".emf", ".wmf",  ".mp3", ".m4a", ".wav", ".ogg", ".mp4",  ".m4v",  ".mov",  ".webm"};

// A single decoded file counts as a TAR by the job's name, its own name or
// the ustar magic at offset 257.
bool looksLikeTar(const std::string& job_file, const std::string& inner) {
  if (RE2::PartialMatch(job_file, patterns::compoundTar())) return true;
  if (endsWithIgnoreCase(inner, ".tar")) return true;
  std::string header = headerOf(inner);
  return header.size() > 262 && header.compare(257, 5, "ustar") == 0;
}

}  // namespace

Status chargeBudget(Expansion* budget, const Listing& listing) {
  if (!budget) return Status();
  if (budget->archives < 1 || listing.count > budget->entries || listing.total > budget->remaining) {
    return Error::user(msg::kBudgetExceeded);
  }
  budget->archives -= 1;
  budget->entries -= listing.count;
  budget->remaining -= listing.total;
  return Status();
}

Status chargeWrittenSizes(Expansion* budget, const std::string& folder) {
  // What cannot be counted cannot be charged: the limit would not hold.
  TRY_ASSIGN(auto entries, listFolder(folder));
  for (const auto& entry : entries) {
    TRY_ASSIGN(FileInfo info, fileInfo(joinPath(folder, entry.name), false));
    if (info.size > budget->remaining) return Error::user(msg::kBudgetSpaceExceeded);
    budget->remaining -= info.size;
  }
  return Status();
}

bool mediaFile(std::string_view path) {
  std::string ext = toLower(extensionOf(path));
  return std::find(std::begin(kMediaExtensions), std::end(kMediaExtensions), ext) !=
         std::end(kMediaExtensions);
}

Status keepMedia(const Context& ctx, const std::string& folder) {
  std::vector<std::string> folders;
  int media = 0;
  TRY(walkTree(ctx, folder, [&](const WalkEntry& entry) -> Status {
    if (entry.folder) {
      folders.push_back(entry.path);
      return Status();
    }
    if (entry.regular && mediaFile(entry.path)) {
      ++media;
      return Status();
    }
    return removeFile(entry.path);
  }));
  if (media == 0) return Error::user(msg::kNoMedia);
  // Children come after their parents, so going backwards removes every
  // folder that became empty, deepest first; the result folder stays.
  for (size_t i = folders.size(); i-- > 1;) removeEmptyFolder(folders[i]);
  return Status();
}

namespace {

// A single TAR decoded from a compressed stream is replaced by the TAR's
// contents, extracted by a nested job (which also post-processes them).
// False when the folder holds no such TAR.
Result<bool> collapseCompressedTar(const Engine& engine, const Context& ctx, const std::string& folder,
                                   const std::string& kind, const NestedJob& job) {
  TRY_ASSIGN(auto entries, listFolder(folder));
  if (!isSingleStreamKind(kind) || entries.size() != 1 || entries[0].type != FileType::kRegular) return false;
  std::string inner = joinPath(folder, entries[0].name);
  if (!looksLikeTar(job.file, inner)) return false;
  if (job.depth >= kMaxTarDepth) return Error::user(msg::kTarTooDeep);
  NestedJob nested = job;
  nested.file = inner;
  nested.folder = folder;
  nested.depth = job.depth + 1;
  nested.charged = false;
  nested.keepFolder = true;  // its contents take the place of the folder that held it
  TRY_ASSIGN(std::string published, engine.executeLayer(ctx, nullptr, nested));
  // Swap the TAR's contents in for the folder that held the TAR.
  std::string aside = folder + "-tar";
  TRY(publish(published, aside));
  TRY(removeTree(folder));
  TRY(publish(aside, folder));
  return true;
}

// Lists every archive of one layer and charges them all to the budget before
// any of them is extracted, so that a layer which would pass the budget
// together (ten copies of one large archive) stops before it writes, not
// after nine of them. Returns, per candidate, whether it was charged; one
// that needs its input prepared first, or that cannot be listed, is charged
// (or fails) in its own job.
Result<std::vector<bool>> chargeLayer(const Engine& engine, const Context& ctx, const std::vector<Volumes>& candidates,
                                      const NestedJob& job) {
  std::vector<bool> charged(candidates.size(), false);
  if (!job.budget) return charged;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Volumes& candidate = candidates[i];
    if (!candidate.raw.empty()) continue;
    auto layout = disc(candidate.first);
    if (!layout.ok() || !layout->kind.empty()) continue;
    Route route;
    RouteRequest request{candidate.first, "", job.password, "", RouteDepth::kPlan};
    Status listed = openRoute(engine, ctx, request, &route);
    const Listing& listing = route.listing;
    if (!listed.ok()) {
      if (listed.error().isContextEnd()) return listed.error();
      continue;
    }
    Status fits = chargeBudget(job.budget, listing);
    if (!fits.ok()) {
      return Error::user(std::string(baseName(candidate.first)) + msg::kNestedFailed + fits.error().text());
    }
    charged[i] = true;
  }
  return charged;
}

// Where the links of a result lead, resolved to the end of their chains
// (links that lead nowhere left out). A nested archive that a link leads
// to stays beside the folder it was extracted into: the link was stored to
// reach that file, and pointing it at the folder instead would make it a
// link the archive never held.
std::set<std::string> linkedFiles(const std::vector<std::string>& links) {
  std::set<std::string> targets;
  for (const std::string& link : links) {
    auto target = realPath(link);
    if (target.ok()) targets.insert(std::move(*target));
  }
  return targets;
}

bool linkedTo(const std::set<std::string>& targets, const std::string& file) {
  if (targets.empty()) return false;
  auto real = realPath(file);
  return real.ok() && targets.count(*real) > 0;
}

}  // namespace

Status Engine::unpackChildren(const Context& ctx, const std::string& folder, const std::string& kind,
                              const NestedJob& job) const {
  TRY_ASSIGN(bool collapsed, collapseCompressedTar(*this, ctx, folder, kind, job));
  if (collapsed) return Status();
  if (job.media) return keepMedia(ctx, folder);
  if (!job.deep) return Status();

  std::vector<Volumes> candidates;
  std::set<std::string> taken;
  std::vector<std::string> links;
  TRY(walkTree(ctx, folder, [&](const WalkEntry& entry) -> Status {
    if (entry.link) links.push_back(entry.path);
    if (!entry.regular || !RE2::PartialMatch(std::string(baseName(entry.path)), patterns::archiveName())) {
      return Status();
    }
    Volumes set = resolveVolumes(entry.path);
    if (!set.problem.empty()) return Error::user(set.problem);
    if (taken.insert(set.first).second) candidates.push_back(std::move(set));
    return Status();
  }));

  if (!candidates.empty() && job.depth >= kMaxNestedDepth) return Error::user(msg::kNestedTooDeep);
  TRY_ASSIGN(std::vector<bool> charged, chargeLayer(*this, ctx, candidates, job));
  const std::set<std::string> linked = linkedFiles(links);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Volumes& candidate = candidates[i];
    NestedJob nested = job;
    nested.file = candidate.first;
    nested.folder = std::string(dirName(candidate.first));
    nested.depth = job.depth + 1;
    nested.charged = charged[i];
    nested.encoding.clear();  // each nested ZIP decides on its own names
    auto published = executeLayer(ctx, nullptr, nested);
    if (!published.ok()) {
      if (published.error().isContextEnd()) return published.error();
      return Error::user(std::string(baseName(candidate.first)) + msg::kNestedFailed + published.error().text());
    }
    if (candidate.count <= 1 && !linkedTo(linked, candidate.first)) TRY(removeFile(candidate.first));
  }
  return Status();
}

}  // namespace tovrix
