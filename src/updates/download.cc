// The download of an announced package: into a hidden temporary file in the
// chosen folder, hashed on the way, and published under its own name only
// once its size and digest match the manifest.
#include <chrono>
#include <filesystem>
#include <random>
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
constexpr int kTempAttempts = 1000;
// Names tried for the saved package: its own, then " (1)" to " (9999)".

// A new owner-only file with a hidden random name in a folder. Dropping it
// closes the file and removes it by its name, unless kept() says it has
// moved to its final place.
class TempFile {
 public:
  static tovrix::Result<TempFile> create(const std::string& folder) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
      std::string path = joinPath(folder, std::string(kTempPrefix) + std::to_string(rng() % 10000000000ULL));
      auto file = File::createNew(path, 0600);
      if (file.ok()) return TempFile(std::move(path), std::move(file).value());
      if (!file.error().is(ErrorKind::kAlreadyExists)) return file.error();
    }
    return Error::system(folder + ": no free temporary name");
  }
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), file_(std::move(other.file_)) {
    other.path_.clear();
  }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    file_ = File();
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }

  const std::string& path() const { return path_; }
  File& file() { return file_; }
  void kept() { path_.clear(); }

 private:
  TempFile(std::string path, File file) : path_(std::move(path)), file_(std::move(file)) {}
  std::string path_;
  File file_;
};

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
  TRY_ASSIGN(TempFile temp, TempFile::create(folder));
  TRY_ASSIGN(Received received, receive(limited, *body, temp.file(), size, progress));
  body.reset();
  // On disk before it carries a name that says it was verified.
  TRY(temp.file().sync());
  TRY(temp.file().close());
  if (received.bytes != size || !equalsIgnoreCase(received.sha256, artifact.sha256)) {
    return Error::user(msg::kMismatch);
  }
  TRY(limited.check());

  // Built owner-only; saved with the permissions of any new file of the user.
  std::error_code ignored;
  std::filesystem::permissions(temp.path(), std::filesystem::perms(0666 & ~processUmask()), ignored);
  Publish move = publish ? publish : Publish(tovrix::publish);
  TRY_ASSIGN(std::string saved, publishUnderItsName(temp.path(), folder, filename, move));
  temp.kept();
  return saved;
}

}  // namespace tovrix::updates
