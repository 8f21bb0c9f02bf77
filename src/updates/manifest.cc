/*
 * Turns the manifest's JSON text into a Manifest in two stages: the text is parsed into a
 * document, then nested readers copy the known members into the fields. Each reader checks the
 * type before it converts, and TRY passes the first failure up, so a caller gets a whole manifest
 * or an error.
 */
#include "updates/manifest.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/paths.h"

namespace tovrix::updates {

namespace {

using Json = nlohmann::ordered_json;  // keeps the document's order, so a later duplicate wins

Error wrongType(std::string_view name) {
  return Error::system("manifest: wrong type for " + std::string(name));
}

Status readText(const Json& value, std::string_view name, std::string* out) {
  if (value.is_null()) return Status();
  if (!value.is_string()) return wrongType(name);
  *out = value.get<std::string>();
  return Status();
}

Status readSize(const Json& value, int64_t* out) {
  if (value.is_null()) return Status();
  // Must come before the signed test, because is_number_integer is also true for unsigned values.
  // The parser stores non-negative integers as unsigned, so 9223372036854775808 arrives here and
  // is refused instead of turning negative.
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    if (n > uint64_t(std::numeric_limits<int64_t>::max())) return wrongType("size");
    *out = int64_t(n);
    return Status();
  }
  if (!value.is_number_integer()) return wrongType("size");
  *out = value.get<int64_t>();
  return Status();
}

Status readArtifact(const Json& value, Artifact* out) {
  *out = Artifact{};
  if (value.is_null()) return Status();
  if (!value.is_object()) return wrongType("package");
  for (const auto& [key, member] : value.items()) {
    if (equalsIgnoreCase(key, "size")) TRY(readSize(member, &out->size));
    if (equalsIgnoreCase(key, "sha256")) TRY(readText(member, "sha256", &out->sha256));
  }
  return Status();
}

Status readPackages(const Json& value, std::map<std::string, Artifact>* out) {
  if (value.is_null()) {
    out->clear();
    return Status();
  }
  if (!value.is_object()) return wrongType("packages");
  // Indexing creates the entry even when the member is null, which then holds a default Artifact.
  // Members spelled "packages" and "Packages" are merged: a repeated key is replaced, other
  // entries stay.
  for (const auto& [key, member] : value.items()) TRY(readArtifact(member, &(*out)[key]));
  return Status();
}

Status readManifest(const Json& doc, Manifest* out) {
  if (doc.is_null()) return Status();
  if (!doc.is_object()) return wrongType("manifest");
  for (const auto& [key, value] : doc.items()) {
    if (equalsIgnoreCase(key, "product")) TRY(readText(value, "product", &out->product));
    if (equalsIgnoreCase(key, "version")) TRY(readText(value, "version", &out->version));
    if (equalsIgnoreCase(key, "notes")) TRY(readText(value, "notes", &out->notes));
    if (equalsIgnoreCase(key, "packages")) TRY(readPackages(value, &out->packages));
  }
  return Status();
}

}  // namespace

tovrix::Result<Manifest> parseManifest(std::string_view text) {
  // Without exceptions, a syntax error comes back as a discarded value, which has to be ruled out
  // before the document is read.
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::system("manifest: not JSON");
  Manifest manifest;
  TRY(readManifest(doc, &manifest));
  return manifest;
}

}  // namespace tovrix::updates
