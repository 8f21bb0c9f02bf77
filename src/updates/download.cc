// The download of an announced package: into a hidden work folder in the
// chosen folder, hashed on the way, and published under its own name only
// once its size and digest match the manifest.
#include <chrono>
#include <filesystem>
#include <vector>

#include "base/messages.h"
#include "base/paths.h"
#include "sys/file.h"
#include "sys/platform.h"
#include "updates/http.h"
#include "updates/sha256.h"
#include "updates/updates.h"

namespace tovrix::updates {

namespace {


constexpr auto kDownloadTime = std::chrono::seconds(600);
constexpr size_t kChunk = 65536;
constexpr std::string_view kTempPrefix = ".tovrix-download-";
// Names tried for the saved package: its own, then " (1)" to " (9999)".

// The package is received in a hidden work folder of its own in the chosen
// folder (".tovrix-download-" and a number), made and marked by TempFolder:
// what a download that was killed left there is removed by the next
// download into that folder, and only when it is provably one of ours.
constexpr const char* kPartName = "package";

// What came through the body: its length and digest.
struct Received {
  int64_t bytes = 0;
  std::string sha256;
};

// Copies the body into `file` and the digest, stopping one byte past
// `size` (so a longer body shows as the wrong size without being read to
// its end), and reports each new whole percentage below 100.
tovrix::Result<Received> receive(const Context& ctx, Body& body, File& file, int64_t size,
                                 const Result::Progress& progress) {
  TRY_ASSIGN(Sha256 digest, Sha256::create());
  std::vector<char> buf(kChunk);
  int64_t limit = size + 1, count = 0;
  int last = -1;
  while (count < limit) {
    auto n = body.read(buf.data(), size_t(std::min<int64_t>(int64_t(kChunk), limit - count)));
    if (!n.ok()) return requestFailure(ctx, Error::user(msg::kInterrupted));
    if (*n == 0) break;
    TRY(file.writeAll(buf.data(), *n));
    TRY(digest.add(std::string_view(buf.data(), *n)));
    count += int64_t(*n);
    int percent = int(count * 100 / size);
    if (percent != last && percent < 100) {
      last = percent;
      if (progress) progress(percent);
    }
  }
  TRY_ASSIGN(std::string hex, digest.hex());
  return Received{count, std::move(hex)};
}

// Moves the verified file into the folder under `filename`. A package of
// that name already there is never replaced: the user picks another folder.
tovrix::Result<std::string> publishUnderItsName(const std::string& file, const std::string& folder,
                                                const std::string& filename, const Result::Publish& publish) {
  std::string target = joinPath(folder, filename);
  Status moved = publish(file, target);
  if (moved.ok()) return target;
  if (moved.error().is(ErrorKind::kAlreadyExists)) return Error::user(msg::kTaken);
  return moved.error();
}

}  // namespace

tovrix::Result<std::string> Result::Download(const Context& ctx, const std::string& folder,
                                             const Progress& progress, const Publish& publish) const {
  if (!available || source.empty() || size < 1) return Error::user(msg::kCheckFirst);
  TimeLimit limit(ctx, kDownloadTime);
  const Context& limited = limit.ctx();
  TRY_ASSIGN(std::unique_ptr<Body> body, fetch(limited, source));
  sweepAbandoned(limited, folder, kTempPrefix);
  TRY_ASSIGN(TempFolder work, TempFolder::create(folder, kTempPrefix));
  const std::string part = joinPath(work.path(), kPartName);
  TRY_ASSIGN(File file, File::createNew(part, 0600));
  TRY_ASSIGN(Received received, receive(limited, *body, file, size, progress));
  body.reset();
  // On disk before it carries a name that says it was verified.
  TRY(file.sync());
  TRY(file.close());
  if (received.bytes != size || !equalsIgnoreCase(received.sha256, artifact.sha256)) {
    return Error::user(msg::kMismatch);
  }
  TRY(limited.check());

  // Built owner-only; saved with the permissions of any new file of the user.
  std::error_code ignored;
  std::filesystem::permissions(part, std::filesystem::perms(0666 & ~processUmask()), ignored);
  Publish move = publish ? publish : Publish(tovrix::publish);
  return publishUnderItsName(part, folder, filename, move);
}

}  // namespace tovrix::updates
