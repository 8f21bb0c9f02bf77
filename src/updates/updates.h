// The update checker: where the update manifest lives, whether it offers a
// newer release for this system, and the download of that release's package.
//
// A check reads the small manifest "latest.json" from an HTTPS address
// (plain HTTP only on the loopback names), refuses anything that does not
// belong to this product or is not well formed, and picks the package for
// the running system. Its Result announces that package; Download fetches
// exactly what a Result announced into a chosen folder, verifies its size
// and SHA-256 digest and only then moves it into place under a free name.
// Every failure is one user sentence; nothing is retried and nothing is
// left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/messages.h"

namespace tovrix::updates {

// One package of a release, as the manifest gives it.
struct Artifact {
  int64_t size = 0;    // bytes of the package file
  std::string sha256;  // 64 hexadecimal digits, either case, as written
};

// The manifest "latest.json" of a release.
struct Manifest {
  std::string product;  // must be "tovrix"
  std::string version;
  std::string notes;                         // shown to the user as they are
  std::map<std::string, Artifact> packages;  // system key to package
};

// The outcome of a check. Only version, available, notes and size reach the
// page (toJson); the rest says what Download fetches and where it saves it.
// A default Result announces nothing.
struct Result {
  std::string version;     // the manifest's version
  bool available = false;  // the manifest's version sorts after the running one
  std::string notes;
  int64_t size = 0;      // package bytes
  Artifact artifact;     // size and expected digest, as the manifest gave them
  std::string source;    // the package's address
  std::string filename;  // the name the package is saved under

  // Receives the whole percentage of a download, from 0 to 99.
  using Progress = std::function<void(int)>;
  // Moves a file to a new name; fails with ErrorKind::kAlreadyExists when the
  // target exists and never replaces anything.
  using Publish = std::function<Status(const std::string& source, const std::string& target)>;

  // Fetches the announced package into `folder` (within 10 minutes), checks
  // its size and digest and publishes it there as `filename`; when that name
  // is taken the download is refused (msg::kTaken) and nothing is replaced,
  // so the user picks another folder. Returns the saved path. `progress` may be null; `publish` defaults to the platform's
  // publish. After any failure the folder holds nothing new.
  tovrix::Result<std::string> Download(const Context& ctx, const std::string& folder,
                                       const Progress& progress = nullptr,
                                       const Publish& publish = nullptr) const;
};

// What the page needs to paint its update section.
struct UpdateConfig {
  std::string current;   // the running version
  std::string endpoint;  // the built-in update address, normalised; empty when there is none
};

// True when `version` is a real date and time written exactly as
// YY.MMDD.HHMM, every part two digits with leading zeros.
bool VersionValid(std::string_view version);

// The manifest address that `text` names: trimmed, checked (https, or http
// on 127.0.0.1, localhost and ::1 only; no user, query or fragment) and with
// "latest.json" added to a folder address.
tovrix::Result<std::string> Endpoint(std::string_view text);

// Reads the manifest at `address` (normalised with Endpoint first) within 10
// seconds and returns what it offers to the system `system` for a program
// running `current`.
tovrix::Result<Result> Check(const Context& ctx, const std::string& address, const std::string& current,
                             const std::string& system);

// The key of the running system in the package table ("linux-amd64" here).
std::string systemKey();
// The package file name of a system key; empty when the table has none.
std::string packageFile(std::string_view system);

// The built-in configuration: the running version and the built-in update
// address (the build's default endpoint, else the package description's
// homepage), normalised, or empty when there is none or it is refused.
UpdateConfig config();
// The same from a given package description and default endpoint.
UpdateConfig configFrom(std::string_view description, std::string_view default_endpoint);

// The address a check uses: the built-in one when there is one (the typed
// address then plays no part), else the typed one; fails when both are empty.
tovrix::Result<std::string> checkAddress(const UpdateConfig& config, std::string_view typed);

// Whether a download of `version` may start now: the last check announced
// exactly that version and no download is under way.
Status admitDownload(const Result& latest, bool downloading, std::string_view version);

// Title of the folder chooser that asks where the package goes.
inline constexpr const char* kSaveFolderTitle = msg::kSaveFolderTitle;

// The page's view of the records.
nlohmann::json toJson(const UpdateConfig& config);
nlohmann::json toJson(const Result& result);

}  // namespace tovrix::updates
