// The update check, the built-in configuration and the page's view of both.
#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/messages.h"
#include "base/paths.h"
#include "updates/address.h"
#include "updates/built_in.h"
#include "updates/http.h"
#include "updates/manifest.h"
#include "updates/updates.h"

namespace tovrix::updates {

namespace {


// One limit covers the fetch and the reading of the manifest together, because Check puts both
// under the same TimeLimit.
constexpr auto kCheckTime = std::chrono::seconds(10);
constexpr size_t kManifestLimit = 65536;
// 512 << 20 is 536870912 bytes; Check accepts a package of exactly that size and refuses one byte
// more.
constexpr int64_t kLargestPackage = int64_t(512) << 20;
constexpr std::string_view kProduct = "tovrix";

// The systems the checker knows, with the package file name of each.
struct Package {
  std::string_view system;
  std::string_view file;
};
constexpr Package kPackages[] = {
    {"windows-amd64", "Tovrix-Windows-x64.zip"},
    {"darwin-arm64", "Tovrix-macOS-arm64.zip"},
    {"linux-amd64", "Tovrix-Linux-x64.zip"},
};

// Up to `limit` bytes of the body, or the read's error.
tovrix::Result<std::string> readAtMost(Body& body, size_t limit) {
  std::string text(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    TRY_ASSIGN(size_t n, body.read(text.data() + got, limit - got));
    if (n == 0) break;
    got += n;
  }
  text.resize(got);
  return text;
}

// A body that stops coming is the network's fault, not the address's.
tovrix::Result<Manifest> readManifest(const Context& ctx, Body& body, const std::string& current) {
  // Asking for one byte past the limit tells a body of exactly 65536 bytes, which is accepted,
  // from a longer one, without reading the longer one to its end.
  auto text = readAtMost(body, kManifestLimit + 1);
  if (!text.ok()) return requestFailure(ctx, Error::user(msg::kBadManifest));
  if (text->size() > kManifestLimit) return Error::user(msg::kBadManifest);
  auto manifest = parseManifest(*text);
  // The running version must be well formed too, since Check compares the two as plain text, which
  // follows time only when both have the same zero-padded shape.
  if (!manifest.ok() || manifest->product != kProduct || !VersionValid(manifest->version) ||
      !VersionValid(current)) {
    return Error::user(msg::kBadManifest);
  }
  return manifest;
}

bool digestValid(std::string_view hex) {
  return hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The package file name with the release's version before its ".zip".
std::string savedName(std::string_view file, const std::string& version) {
  // "Tovrix-Linux-x64.zip" and "26.1218.0930" give "Tovrix-Linux-x64-26.1218.0930.zip".
  if (file.ends_with(".zip")) file.remove_suffix(4);
  return std::string(file) + "-" + version + ".zip";
}

}  // namespace

// The key is settled at compile time. "linux-arm64" and "unknown" have no row in kPackages, so
// Check ends with kNoPackage for them.
std::string systemKey() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-amd64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-arm64";
#else
  return "unknown";
#endif
}

// The match is exact, case included; Check takes an empty string as a system without a package.
std::string packageFile(std::string_view system) {
  for (const Package& p : kPackages) {
    if (p.system == system) return std::string(p.file);
  }
  return "";
}

tovrix::Result<Result> Check(const Context& ctx, const std::string& address, const std::string& current,
                             const std::string& system) {
  TRY_ASSIGN(std::string manifest_address, Endpoint(address));
  TimeLimit limit(ctx, kCheckTime);
  const Context& limited = limit.ctx();
  TRY_ASSIGN(std::unique_ptr<Body> body, fetch(limited, manifest_address));
  TRY_ASSIGN(Manifest manifest, readManifest(limited, *body, current));
  body.reset();

  std::string file = packageFile(system);
  auto entry = manifest.packages.find(system);
  if (file.empty() || entry == manifest.packages.end()) return Error::user(msg::kNoPackage);
  const Artifact& artifact = entry->second;
  if (!digestValid(artifact.sha256) || artifact.size < 1 || artifact.size > kLargestPackage) {
    return Error::user(msg::kBadChecksum);
  }
  // The file name comes from the table and the folder from the manifest's own address, so the
  // manifest's text has no say in where the package is fetched from.
  TRY_ASSIGN(std::string source, siblingAddress(manifest_address, file));

  Result result;
  result.version = manifest.version;
  // Text order: "26.1218.0930" is above "26.1215.1226" because '8' beats '5' at the first
  // difference. An equal version gives false, yet the result is still filled in.
  result.available = manifest.version > current;
  result.notes = manifest.notes;
  result.size = artifact.size;
  result.artifact = artifact;
  result.source = std::move(source);
  result.filename = savedName(file, manifest.version);
  return result;
}

namespace {

// The "version" and "homepage" of a package description; both empty when it
// cannot be read.
std::pair<std::string, std::string> readDescription(std::string_view description) {
  // Without exceptions a failed parse yields a discarded value, which is not an object, so broken
  // JSON and a JSON list leave by the same line.
  auto doc = nlohmann::json::parse(description, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  std::string version, homepage;
  for (const auto& [key, value] : doc.items()) {
    std::string* field = equalsIgnoreCase(key, "version")    ? &version
                         : equalsIgnoreCase(key, "homepage") ? &homepage
                                                             : nullptr;
    if (!field || value.is_null()) continue;
    // One value of the wrong type discards the whole description, including a field already read.
    if (!value.is_string()) return {};
    *field = value.get<std::string>();
  }
  return {version, homepage};
}

}  // namespace

UpdateConfig configFrom(std::string_view description, std::string_view default_endpoint) {
  auto [version, homepage] = readDescription(description);
  UpdateConfig config;
  config.current = version;
  // The view may point into the local homepage, so it must not outlive this function. A default
  // endpoint that Endpoint refuses leaves the address empty; the homepage is not tried instead.
  std::string_view built_in = default_endpoint.empty() ? std::string_view(homepage) : default_endpoint;
  if (!built_in.empty()) {
    auto endpoint = Endpoint(built_in);
    if (endpoint.ok()) config.endpoint = *endpoint;  // a refused address counts as none
  }
  return config;
}

UpdateConfig config() { return configFrom(kPackageDescription, kDefaultEndpoint); }

// A typed address is returned as typed, spaces included; Check judges it later through Endpoint.
tovrix::Result<std::string> checkAddress(const UpdateConfig& config, std::string_view typed) {
  if (!config.endpoint.empty()) return config.endpoint;
  if (trimSpace(typed).empty()) return Error::user(msg::kNoAddress);
  return std::string(typed);
}

// The version must equal the one last announced, so a page still showing an older result is told
// to check again.
Status admitDownload(const Result& latest, bool downloading, std::string_view version) {
  if (!latest.available || latest.version != version || downloading) return Error::user(msg::kRecheck);
  return Status();
}

nlohmann::json toJson(const UpdateConfig& config) {
  return {{"current", config.current}, {"endpoint", config.endpoint}};
}

// The page is given no source address, digest or file name.
nlohmann::json toJson(const Result& result) {
  return {{"version", result.version},
          {"available", result.available},
          {"notes", result.notes},
          {"size", result.size}};
}

}  // namespace tovrix::updates
