// Job execution: one job from its parameters to its published result.
//
// Every check runs before anything is written. The result is built inside a
// work folder in the destination and reaches its final name only through
// publish(); the work folder and any input folder are removed on every way
// out, so a failed or cancelled job leaves nothing behind.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "base/messages.h"
#include "archive/disc.h"
#include "engine/engine.h"
#include "sys/file.h"
#include "archive/formats.h"
#include "archive/streams.h"
#include "archive/linkedzip.h"
#include "engine/nested.h"
#include "base/paths.h"
#include "base/patterns.h"
#include "sys/platform.h"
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

}  // namespace

Result<std::string> Engine::execute(const Context& ctx, const ProgressFn& progress, const Job& received) const {
  Job job = received;
  if (!isAbsolutePath(job.file) || (job.mode != "pack" && job.mode != "extract")) return Error::user(msg::kBadJob);
  TRY(ctx.check());
  const bool extract = job.mode == "extract";

  Volumes set;
  std::string source = job.file;
  std::unique_ptr<Expansion> own_budget;
  if (extract) {
    set = resolveVolumes(job.file);
    if (!set.problem.empty()) return Error::user(set.problem);
    source = set.first;
    if (job.deep && !job.budget) {
      own_budget = std::make_unique<Expansion>();
      job.budget = own_budget.get();
    }
  }

  TRY_ASSIGN(FileInfo info, fileInfo(source, true));
  std::string destination = job.folder.empty() ? std::string(dirName(source)) : job.folder;
  if (!isAbsolutePath(destination)) return Error::user(msg::kBadDestination);
  TRY_ASSIGN(destination, realPath(destination));
  const std::string base(baseName(source));
  double speed_total = info.type == FileType::kFolder ? 0 : double(info.size);

  std::string title;
  std::string extension;
  std::optional<TempFolder> input;  // declared before the work folder: removed after it
  Listing listing;
  uint64_t free_bytes = 0;
  if (!extract) {
    if ((job.format != "zip" && job.format != "7z") ||
        (job.level != 0 && job.level != 1 && job.level != 5 && job.level != 9)) {
      return Error::user(msg::kBadPackOptions);
    }
    if (job.format == "zip" && !RE2::FullMatch(job.password, patterns::printableAscii())) {
      return Error::user(msg::kZipPassword);
    }
    if (info.type == FileType::kFolder) {
      TRY_ASSIGN(std::string resolved, realPath(source));
      if (isInside(destination, resolved)) return Error::user(msg::kPackIntoItself);
      speed_total = 0;
    }
    extension = "." + job.format;
    title = base;
  } else {
    TRY_ASSIGN(DiscLayout layout, disc(source));
    if (!set.raw.empty() || !layout.kind.empty()) {
      TRY_ASSIGN(TempFolder made, TempFolder::create(destination, kInputPrefix));
      input = std::move(made);
      TRY_ASSIGN(source, set.prepare(ctx, input->path(), layout));
    }
    TRY(list(ctx, source, job.password, &listing));
    TRY(chargeBudget(job.budget, listing));
    if (job.password.empty() && listing.encrypted) return Error::user(msg::kPasswordNeeded);
    TRY_ASSIGN(free_bytes, diskFree(destination));
    if (free_bytes < listing.total) return Error::user(msg::kNoSpace);
    if (!set.title.empty()) speed_total = double(set.bytes);
    title = titleFor(set, base, job.media);
  }

  TRY_ASSIGN(TempFolder work, TempFolder::create(destination, kWorkPrefix));
  const std::string result = joinPath(work.path(), "result" + extension);
  JobProgress report(progress, speed_total);
  report.start();
  PercentFn percent = [&report](int p) { report(p); };

  if (!extract) {
    std::vector<std::string> args = {"-t" + job.format, "-mx=" + std::to_string(job.level)};
    if (!job.password.empty()) {
      args.push_back("-p");
      args.push_back(job.format == "7z" ? "-mhe=on" : "-mem=AES256");
    }
    args.insert(args.end(), {result, "--", "./" + base});
    TRY(run(ctx, std::string(dirName(source)), job.password, percent, "a", args));
  } else {
    TRY(makeFolder(result, 0700));
    if (!listing.stream.empty()) {
      uint64_t limit = job.budget ? std::min(free_bytes, job.budget->remaining) : free_bytes;
      TRY(decodeStream(ctx, source, listing.stream, result, limit));
    } else if (isSingleStreamKind(listing.kind) && listing.rows.size() == 1) {
      // The listing's total was already taken off the budget.
      uint64_t limit = job.budget ? std::min(free_bytes, job.budget->remaining + listing.total) : free_bytes;
      TRY(stream7z(ctx, source, result, limit, listing.rows[0].name, percent));
    } else if (listing.linkedZIP) {
      Listing extracted;
      TRY(linkedZIP(ctx, source, result, percent, &extracted));
    } else {
      TRY(run(ctx, "", job.password, percent, "x", {"-aou", "-y", "-o" + result, "--", source}));
    }
    if (job.budget && listing.unknown) TRY(chargeWrittenSizes(job.budget, result));
    Job parent = received;
    parent.file = source;
    parent.budget = job.budget;
    TRY(unpackChildren(ctx, result, listing.kind, parent));
    // Built owner-only inside the work folder, the result is published with
    // the permissions of an ordinary new folder; it is complete either way.
    (void)openUpFolder(result);
  }
  return publishUnderFreeName(ctx, result, destination, title, extension);
}

}  // namespace tovrix
