// Job execution: one job from its parameters to its published result.
//
// Every check runs before anything is written. The result is built inside a
// work folder in the destination and reaches its final name only through
// publish(); the work folder and any input folder are removed on every way
// out, so a failed or cancelled job leaves nothing behind.
#include <climits>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_set>

#include "base/messages.h"
#include "archive/disc.h"
#include "engine/engine.h"
#include "sys/file.h"
#include "archive/formats.h"
#include "engine/contents.h"
#include "engine/diagnosis.h"
#include "engine/listing.h"
#include "engine/nested.h"
#include "engine/route.h"
#include "engine/saved_passwords.h"
#include "base/paths.h"
#include "base/patterns.h"
#include "sys/platform.h"
#include "sys/walk.h"
#include "archive/volumes.h"

namespace tovrix {

namespace {

constexpr const char* kWorkPrefix = ".tovrix-";
constexpr const char* kInputPrefix = ".tovrix-input-";
constexpr int kPublishAttempts = 10000;

// Reports strictly rising percentages with the speed since the engine step began.
class JobProgress {
 public:
  JobProgress(const ProgressFn& report, double total_bytes) : report_(report), total_(total_bytes) {}
  void start() {
    start_ = std::chrono::steady_clock::now();
    last_ = -1;
  }
  void operator()(int p) {
    if (!report_ || p <= last_) return;
    last_ = p;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    report_(Progress{p, (total_ * p / 100.0) / std::max(elapsed, 0.01)});
  }

 private:
  const ProgressFn& report_;
  double total_;
  int last_ = -1;
  std::chrono::steady_clock::time_point start_;
};

bool isInside(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder.back() == '/' ? folder : folder + "/");
}

std::string titleFor(const Volumes& set, std::string_view base, bool media) {
  std::string title = set.title.empty() ? outputTitle(base) : set.title;
  if (media) title += msg::kMediaSuffix;
  if (trim(title, ". ").empty()) title = msg::kDefaultName;
  return title;
}

// The last step: the result moves to the destination under the title, or
// the title and the first free number.
Result<std::string> publishUnderFreeName(const Context& ctx, const std::string& result,
                                         const std::string& destination, const std::string& title,
                                         const std::string& extension) {
  for (int i = 0; i < kPublishAttempts; ++i) {
    TRY(ctx.check());
    std::string name = i == 0 ? title : title + " (" + std::to_string(i) + ")";
    std::string target = joinPath(destination, name + extension);
    Status s = publish(result, target);
    if (s.ok()) return target;
    if (!s.error().is(ErrorKind::kAlreadyExists)) return s.error();
  }
  return Error::user(msg::kTooManyNames);
}

// The name of a lone entry split for numbering: "report (1).txt", but
// "linux-6.1 (1)" for a folder and ".profile (1)" for a name that is all
// extension.
std::pair<std::string, std::string> stemAndExtension(const std::string& name, bool folder) {
  size_t dot = name.rfind('.');
  if (folder || dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// The one entry of an extraction's result folder that may be published in
// its place: a file or folder alone in it (a link alone would lead
// elsewhere once moved, so its folder stays).
Result<std::optional<DirEntry>> loneEntry(const std::string& result) {
  TRY_ASSIGN(std::vector<DirEntry> entries, listFolder(result));
  if (entries.size() != 1) return std::optional<DirEntry>();
  const DirEntry& entry = entries[0];
  if (entry.type != FileType::kFolder && entry.type != FileType::kRegular) return std::optional<DirEntry>();
  return std::optional<DirEntry>(entry);
}

// Everything a job settles before it writes anything but its input folder.
// The input folder lives here, so that it outlasts the work folder that
// execute makes afterwards.
struct JobPlan {
  NestedJob job;                          // as received, with the budget of a deep job
  std::unique_ptr<Expansion> own_budget;  // that budget, when this job made it
  bool extract = false;
  Volumes set;              // extract: the resolved volume set
  std::string source;       // what the engine reads: the file, first volume or prepared input
  std::string destination;  // the resolved destination folder
  std::string base;         // the source's base name, before any preparation
  bool folder_source = false;
  double speed_total = 0;  // the byte total the speed is computed from
  std::string title;
  std::string extension;
  std::optional<TempFolder> input;
  Route route;              // extract: the source's route, with the listing the checks see
  uint64_t free_bytes = 0;  // extract: free bytes in the destination
  std::optional<Choice> choice;  // extract: the entries chosen, when not all
};

// The parameters, the source and the destination of any job.
Status planSourceAndDestination(const Context& ctx, const NestedJob& received, JobPlan* plan) {
  plan->job = received;
  NestedJob& job = plan->job;
  if (!isAbsolutePath(job.file)) return Error::user(msg::kBadJob);
  TRY(ctx.check());
  plan->extract = job.mode == JobMode::kExtract;
  plan->source = job.file;
  if (plan->extract) {
    plan->set = resolveVolumes(job.file);
    if (!plan->set.problem.empty()) return Error::user(plan->set.problem);
    plan->source = plan->set.first;
    if (job.deep && !job.budget) {
      plan->own_budget = std::make_unique<Expansion>();
      job.budget = plan->own_budget.get();
    }
  }
  TRY_ASSIGN(FileInfo info, fileInfo(plan->source, true));
  if (plan->extract && info.type == FileType::kFolder) return Error::user(msg::kFolderNotArchive);
  if (info.type == FileType::kOther) return Error::user(msg::kNotRegularFile);
  std::string destination = job.folder.empty() ? std::string(dirName(plan->source)) : job.folder;
  if (!isAbsolutePath(destination)) return Error::user(msg::kBadDestination);
  TRY_ASSIGN(plan->destination, realPath(destination));
  if (!plan->extract) {
    // A link picked for packing stands for what it leads to: links inside
    // are stored as links, and this one would otherwise be all there is.
    TRY_ASSIGN(FileInfo own, fileInfo(plan->source, false));
    if (own.type == FileType::kLink) {
      TRY_ASSIGN(plan->source, realPath(plan->source));
    }
  }
  plan->base = std::string(baseName(plan->source));
  plan->folder_source = info.type == FileType::kFolder;
  plan->speed_total = plan->folder_source ? 0 : double(info.size);
  return Status();
}

// True when the link at `link` (relative to the packed folder `root`)
// leads outside `root`: an absolute target, or a target that climbs above
// `root` as the system would resolve it, component by component, following
// the links inside `root` that it passes through (the link itself is the
// first). A chain that never ends leads nowhere, so not outside either.
Result<bool> leadsOutside(const std::string& root, const std::string& link) {
  constexpr int kMaxHops = 40;  // as the kernel's own limit
  std::vector<std::string> at;  // where the resolution stands, below root
  std::vector<std::string> first = pathComponents(link);
  std::deque<std::string> ahead(first.begin(), first.end());
  for (int hops = 0; !ahead.empty();) {
    std::string part = std::move(ahead.front());
    ahead.pop_front();
    if (part == "..") {
      if (at.empty()) return true;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    std::string path = root;
    for (const auto& p : at) path = joinPath(path, p);
    auto info = fileInfo(path, false);
    if (!info.ok() || info->type != FileType::kLink) continue;  // a missing name stays inside
    if (++hops > kMaxHops) return false;
    TRY_ASSIGN(std::string target, linkTarget(path));
    if (isAbsolutePath(target)) return true;
    at.pop_back();
    std::vector<std::string> more = pathComponents(target);
    ahead.insert(ahead.begin(), more.begin(), more.end());
  }
  return false;
}

// A folder to pack may hold only what an archive stores as it is: files,
// folders and links that stay inside it. A named pipe would block the
// engine, a device or socket cannot be stored, and a link that leads
// outside would let the archive reach what was never picked. The first
// such entry is named by its path inside the folder.
Status checkFolderToPack(const Context& ctx, const std::string& root) {
  return walkTree(ctx, root, [&](const WalkEntry& entry) -> Status {
    if (entry.folder || entry.regular) return Status();
    std::string inside = entry.path.substr(root.size() + 1);
    if (!entry.link) return Error::user(msg::specialEntry(inside));
    TRY_ASSIGN(bool outside, leadsOutside(root, inside));
    if (outside) return Error::user(msg::outsideLink(inside));
    return Status();
  });
}

// The checks of a pack job.
Status planPack(const Context& ctx, JobPlan* plan) {
  const NestedJob& job = plan->job;
  if (job.level != 0 && job.level != 1 && job.level != 5 && job.level != 9) return Error::user(msg::kBadPackOptions);
  if (job.format == PackFormat::kZip && !RE2::FullMatch(job.password, patterns::printableAscii())) {
    return Error::user(msg::kZipPassword);
  }
  if (plan->folder_source) {
    TRY_ASSIGN(std::string resolved, realPath(plan->source));
    if (isInside(plan->destination, resolved)) return Error::user(msg::kPackIntoItself);
    TRY(checkFolderToPack(ctx, resolved));
    plan->speed_total = 0;
  }
  plan->extension = std::string(".") + formatName(job.format);
  plan->title = plan->base;
  return Status();
}

// The names of the listing must fit the destination's file system: a
// name of at most NAME_MAX bytes, and a path inside the work folder of at
// most PATH_MAX bytes with its terminating NUL. Legacy names are written
// as stored and then moved to their decoded names, so both must fit; and
// two entries whose decoded paths are one would be written as one and a
// renamed copy ("_1") that keeps its undecoded bytes.
Status checkNames(const Listing& listing, const std::string& destination) {
  Listing decoded;
  std::unordered_set<std::string_view> paths;
  for (const DecodedName& name : listing.decoded) {
    measurePath(name.decoded, &decoded);
    std::string_view path = name.decoded;
    while (path.ends_with('/')) path.remove_suffix(1);
    if (!paths.insert(path).second) return Error::user(msg::kDecodedNameTaken);
  }
  if (std::max(listing.longestName, decoded.longestName) > NAME_MAX) return Error::user(msg::kNameOver255);
  constexpr size_t kWorkFolderPart = std::string_view("/.tovrix-0000000000/result/").size();
  if (destination.size() + kWorkFolderPart + std::max(listing.longestPath, decoded.longestPath) + 1 > PATH_MAX) {
    return Error::user(msg::kPathOver4096);
  }
  return Status();
}

// The preparation and checks of an extract job: the input it needs, its
// listing, the budget, the password and the free space.
Status planExtract(const Engine& engine, const Context& ctx, JobPlan* plan) {
  const NestedJob& job = plan->job;
  TRY_ASSIGN(DiscLayout layout, disc(plan->source));
  if (!plan->set.raw.empty() || !layout.kind.empty()) {
    TRY_ASSIGN(TempFolder made, TempFolder::create(plan->destination, kInputPrefix));
    plan->input = std::move(made);
    TRY_ASSIGN(plan->source, plan->set.prepare(ctx, plan->input->path(), layout));
  }
  RouteRequest request{plan->source, job.file, job.password, job.encoding, RouteDepth::kPlan};
  TRY(openRouteTryingSaved(engine, ctx, request, &plan->job, &plan->route));
  const Listing& listing = plan->route.listing;
  TRY(checkNames(listing, plan->destination));
  if (!job.charged) TRY(chargeBudget(job.budget, listing));
  TRY(trySavedForEntries(engine, ctx, plan->source, &plan->job, listing));
  if (job.password.empty() && listing.encrypted) return Error::user(msg::kPasswordNeeded);
  uint64_t needed = listing.total - listing.holes;
  if (!job.only.empty()) {
    plan->choice.emplace();
    TRY(chooseEntries(engine, ctx, plan->route, job.password, job.only, &*plan->choice));
    needed = plan->choice->total;
  }
  TRY_ASSIGN(plan->free_bytes, diskFree(plan->destination));
  // Sparse holes take no space.
  if (plan->free_bytes < needed) return Error::user(msg::kNoSpace);
  if (!plan->set.title.empty()) plan->speed_total = double(plan->set.bytes);
  plan->title = titleFor(plan->set, plan->base, job.media);
  return Status();
}

// The first step: everything is checked before anything is written.
Status validate(const Engine& engine, const Context& ctx, const NestedJob& received, JobPlan* plan) {
  TRY(planSourceAndDestination(ctx, received, plan));
  return plan->extract ? planExtract(engine, ctx, plan) : planPack(ctx, plan);
}

Status pack(const Engine& engine, const Context& ctx, const JobPlan& plan, const std::string& result,
            const PercentFn& percent) {
  const NestedJob& job = plan.job;
  // Links are stored as links; the checks made sure they stay inside.
  std::vector<std::string> args = {std::string("-t") + formatName(job.format),
                                   "-mx=" + std::to_string(job.level), "-snl"};
  if (!job.password.empty()) {
    args.push_back("-p");
    args.push_back(job.format == PackFormat::k7z ? "-mhe=on" : "-mem=AES256");
  }
  args.insert(args.end(), {result, "--", "./" + plan.base});
  return engine.run(ctx, std::string(dirName(plan.source)), job.password, percent, "a", args).status();
}

// A TAR read in one pass straight from its compressed stream, checked and
// charged member by member as it is written.
bool oneStreamTar(const JobPlan& plan) {
  return plan.route.kind == RouteKind::kTar && !plan.route.tar_stream.empty();
}

// Extracts the members of a compressed TAR straight from the stream, in one
// pass. A deep job's budget is charged with the TAR's members in place of
// the stream's estimate, as one more archive.
Status extractCompressedTar(const Engine& engine, const Context& ctx, const JobPlan& plan, const std::string& result,
                            const PercentFn& percent) {
  Expansion* budget = plan.job.budget;
  WriteLimits limits;
  limits.bytes = plan.free_bytes;
  if (budget) {
    if (budget->archives < 1) return Error::user(msg::kBudgetExceeded);
    // The estimate was already taken off the budget.
    limits.bytes = std::min(plan.free_bytes, budget->remaining + plan.route.listing.total);
    limits.entries = budget->entries;
  }
  Listing extracted;
  TRY(extractRoute(engine, ctx, plan.route, result, plan.job.password, limits, percent, &extracted));
  if (budget) {
    budget->archives -= 1;
    budget->entries -= extracted.count;
    budget->remaining = budget->remaining + plan.route.listing.total - extracted.total;
  }
  return Status();
}

// What a route other than a compressed TAR may write: the free space, and
// for a stream the budget's bytes too (its listing's total, if any, was
// already taken off the budget).
WriteLimits writeLimits(const JobPlan& plan) {
  WriteLimits limits;
  limits.bytes = plan.free_bytes;
  const Expansion* budget = plan.job.budget;
  if (!budget) return limits;
  if (plan.route.kind == RouteKind::kStream || plan.route.kind == RouteKind::kEngineStream) {
    limits.bytes = std::min(plan.free_bytes, budget->remaining + plan.route.listing.total);
  }
  return limits;
}

// Extracts into the new folder `result` by the source's route.
Status extract(const Engine& engine, const Context& ctx, const JobPlan& plan, const std::string& result,
               const PercentFn& percent) {
  TRY(makeFolder(result, 0700));
  if (plan.choice) {
    return extractChosen(engine, ctx, plan.route, result, plan.job.password, writeLimits(plan), percent, *plan.choice);
  }
  if (oneStreamTar(plan)) return extractCompressedTar(engine, ctx, plan, result, percent);
  return extractRoute(engine, ctx, plan.route, result, plan.job.password, writeLimits(plan), percent, nullptr);
}

// Removes what jobs that were killed left in the destination: work and
// input folders whose lock nobody holds. A running job's folders are held
// and stay. Nested layers work inside their parent's own work folder, where
// nothing can have been left.
void sweepLeftovers(const Context& ctx, const NestedJob& job) {
  if (!isAbsolutePath(job.file)) return;
  std::string destination = job.folder;
  if (destination.empty()) {
    destination = job.mode == JobMode::kExtract ? std::string(dirName(resolveVolumes(job.file).first))
                                                : std::string(dirName(job.file));
  }
  auto resolved = realPath(destination);
  if (!resolved.ok()) return;
  for (const char* prefix : {kWorkPrefix, kInputPrefix}) sweepAbandoned(ctx, *resolved, prefix);
}

// A damaged archive of one file (no volume set, no joined pieces) is said
// to be damaged without a word about volumes.
Error oneFileDamage(const Error& error, const JobPlan& plan) {
  std::string_view text = error.text();
  if (!plan.extract || plan.set.count > 1 || !plan.set.raw.empty() || !text.starts_with(msg::kDamaged)) return error;
  return Error(error.kind(), std::string(msg::kDamagedArchive) + std::string(text.substr(std::strlen(msg::kDamaged))));
}

// The second step: the result, at `result` inside the work folder.
Status runJob(const Engine& engine, const Context& ctx, const JobPlan& plan, const std::string& result,
              const PercentFn& percent) {
  return plan.extract ? extract(engine, ctx, plan, result, percent)
                      : pack(engine, ctx, plan, result, percent);
}

// The third step, for an extraction: the budget for what was written when the
// listing gave no sizes, then the compressed-TAR collapse, the media filter
// or the nested archives.
Status postProcess(const Engine& engine, const Context& ctx, const JobPlan& plan, const std::string& result) {
  const NestedJob& job = plan.job;
  // A compressed TAR was extracted member by member and charged as it went;
  // there is no TAR left to collapse.
  const bool tar = oneStreamTar(plan);
  if (job.budget && plan.route.listing.unknown && !tar) TRY(chargeWrittenSizes(job.budget, result));
  NestedJob parent = job;
  parent.file = plan.source;
  parent.only.clear();  // the archives inside are unpacked whole
  TRY(engine.unpackChildren(ctx, result, tar ? "tar" : plan.route.listing.kind, parent));
  // Built owner-only inside the work folder, the result is published with
  // the permissions of an ordinary new folder; it is complete either way.
  (void)openUpFolder(result);
  return Status();
}

// Publishes an extraction: its lone entry by itself, unless the job keeps
// the folder, else the folder under the job's title.
Result<std::string> publishExtraction(const Context& ctx, const JobPlan& plan, const std::string& result) {
  if (!plan.job.keepFolder) {
    TRY_ASSIGN(std::optional<DirEntry> lone, loneEntry(result));
    if (lone) {
      auto [stem, extension] = stemAndExtension(lone->name, lone->type == FileType::kFolder);
      return publishUnderFreeName(ctx, joinPath(result, lone->name), plan.destination, stem, extension);
    }
  }
  return publishUnderFreeName(ctx, result, plan.destination, plan.title, plan.extension);
}

}  // namespace

std::optional<JobMode> parseJobMode(std::string_view text) {
  if (text == "extract") return JobMode::kExtract;
  if (text == "pack") return JobMode::kPack;
  return std::nullopt;
}

std::optional<PackFormat> parsePackFormat(std::string_view text) {
  if (text == "zip") return PackFormat::kZip;
  if (text == "7z") return PackFormat::k7z;
  return std::nullopt;
}

const char* modeName(JobMode mode) { return mode == JobMode::kPack ? "pack" : "extract"; }

const char* formatName(PackFormat format) { return format == PackFormat::k7z ? "7z" : "zip"; }

Result<std::string> Engine::execute(const Context& ctx, const ProgressFn& progress, const Job& job) const {
  return executeLayer(ctx, progress, NestedJob(job));
}

Result<std::string> Engine::executeLayer(const Context& ctx, const ProgressFn& progress,
                                         const NestedJob& received) const {
  JobPlan plan;  // declared before the work folder: its input folder is removed after it
  // Failures are read as the user should see them: no work folder named,
  // and no volume blamed for an archive of one file.
  auto explained = [&plan](const Error& error) {
    return explainJobFailure(oneFileDamage(error, plan), plan.destination);
  };
  if (received.depth == 0) sweepLeftovers(ctx, received);
  if (Status valid = validate(*this, ctx, received, &plan); !valid.ok()) return explained(valid.error());

  auto made = TempFolder::create(plan.destination, kWorkPrefix);
  if (!made.ok()) return explained(made.error());
  TempFolder work = std::move(*made);
  const std::string result = joinPath(work.path(), "result" + plan.extension);
  JobProgress report(progress, plan.speed_total);
  report.start();
  PercentFn percent = [&report](int p) { report(p); };

  Status produced = runJob(*this, ctx, plan, result, percent);
  if (produced.ok() && plan.extract) produced = postProcess(*this, ctx, plan, result);
  if (!produced.ok()) return explained(produced.error());
  auto published = plan.extract ? publishExtraction(ctx, plan, result)
                                : publishUnderFreeName(ctx, result, plan.destination, plan.title, plan.extension);
  if (!published.ok()) return explained(published.error());
  return published;
}

}  // namespace tovrix
