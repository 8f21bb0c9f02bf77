// The engine driver and the job record.
//
// Engine holds the absolute path of the engine program (7zz). Its methods
// run one engine command (run), list a source (list), show what a source
// holds (inspect), carry one job to its published result (execute) and
// post-process an extraction result (unpackChildren). Engine is passed by
// value and keeps no state between calls, so calls may overlap freely.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/records.h"
#include "base/context.h"
#include "base/error.h"

namespace tovrix {

class PasswordBook;

// One job as the page submits it.
enum class JobMode { kExtract, kPack };
enum class PackFormat { kZip, k7z };

// "extract" or "pack" / "zip" or "7z", exactly; nothing for anything else.
// Front ends parse what they receive once, here, and name it back with
// modeName and formatName.
std::optional<JobMode> parseJobMode(std::string_view text);
std::optional<PackFormat> parsePackFormat(std::string_view text);
const char* modeName(JobMode mode);
const char* formatName(PackFormat format);

struct Job {
  bool deep = false;
  bool media = false;
  std::string file;
  std::string folder;
  JobMode mode = JobMode::kExtract;
  PackFormat format = PackFormat::kZip;  // pack only
  std::string password;
  int level = 5;
  std::string encoding;  // extract: the code page of legacy ZIP names, "" or "auto" to choose
  // extract: publish the result folder even when it holds one entry; by
  // default a lone file or folder is published by itself, under its own name.
  bool keepFolder = false;
  // extract: only these entries (paths as listed; folders with what they
  // hold) and the folders on their way; everything when empty
  std::vector<std::string> only;
  // extract: saved passwords to try when none was typed (saved_passwords.h); none when null
  PasswordBook* saved = nullptr;
};

// One layer of a multi-layer job: its nesting level and the budget its
// layers share. Only the engine's own nested jobs make one (nested.h).
struct NestedJob;

// Reads the engine's standard error: keeps a 4096-byte tail for diagnosis
// and reports each percentage that ends inside a new chunk once.
class ProgressLog {
 public:
  explicit ProgressLog(PercentFn update = nullptr) : update_(std::move(update)) {}
  size_t write(std::string_view chunk);
  const std::string& tail() const { return tail_; }

 private:
  std::string tail_;
  PercentFn update_;
};

// Captures the engine's standard output up to 32 MiB. A counting capture
// (keep = false) holds only the last 1024 bytes, for callers that consume
// the output as it arrives; the bound applies all the same.
class BoundedOutput {
 public:
  static constexpr size_t kLimit = 33554432;
  static constexpr size_t kTail = 1024;
  explicit BoundedOutput(bool keep = true) : keep_(keep) {}
  Status write(std::string_view chunk);
  bool refused() const { return refused_; }
  // Everything, or for a counting capture the last kTail bytes.
  std::string& buf() { return buf_; }

 private:
  std::string buf_;
  size_t held_ = 0;
  bool keep_;
  bool refused_ = false;
};

// Receives the engine's standard output chunk by chunk.
using OutputFn = std::function<void(std::string_view)>;

// The engine program's path: engine/7zz beside the executable, else the
// system's /usr/bin/7zz, else (development builds only) tools/7zip/... from
// the working folder, else the first path whether or not it exists.
std::string localEngine();

struct Engine {
  std::string path;

  // Runs one engine command to the end and returns its standard output.
  Result<std::string> run(const Context& ctx, const std::string& workdir, const std::string& password,
                          const PercentFn& progress, const std::string& command,
                          std::vector<std::string> args) const;

  // The same, but hands standard output to `consume` as it arrives instead
  // of keeping it, so the caller's work overlaps the engine's.
  Status runStreaming(const Context& ctx, const std::string& password, const std::string& command,
                      std::vector<std::string> args, const OutputFn& consume) const;

  // Lists a source. On failure `out` holds what was gathered. `encoding`
  // names the code page of a ZIP's names stored without the UTF-8 flag
  // ("gbk", "cp437", ...); "" or "auto" chooses one from the names.
  Status list(const Context& ctx, const std::string& path, const std::string& password, Listing* out,
              const std::string& encoding = "") const;

  // The contents view of any source a job could extract.
  Status inspect(const Context& ctx, const std::string& path, const std::string& password, Listing* out,
                 const std::string& encoding = "") const;

  // Carries one job to its published result and returns the result's path.
  Result<std::string> execute(const Context& ctx, const ProgressFn& progress, const Job& job) const;
  // The same for one layer of a multi-layer job.
  Result<std::string> executeLayer(const Context& ctx, const ProgressFn& progress, const NestedJob& job) const;

  // Post-processes an extraction result: a compressed TAR is collapsed into
  // its contents first (the nested job post-processes those), otherwise a
  // media-only job keeps only its media and a deep job unpacks the archives
  // found inside.
  Status unpackChildren(const Context& ctx, const std::string& folder, const std::string& kind,
                        const NestedJob& job) const;

  // The engine's version as its banner gives it ("26.03"); empty when it
  // cannot be read.
  std::string version(const Context& ctx) const;

  // True when the engine's format list holds RAR (Debian's build has none).
  bool readsRar(const Context& ctx) const;

  // Has the engine decode one single-stream member into folder/name.
  Status stream7z(const Context& ctx, const std::string& source, const std::string& folder,
                  uint64_t limit, const std::string& name, const PercentFn& progress) const;
};

}  // namespace tovrix
