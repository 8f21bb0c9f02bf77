// Archive listing: what a source is and what it holds.
#include <optional>

#include "engine.h"
#include "formats.h"
#include "linkedzip.h"
#include "paths.h"
#include "patterns.h"

namespace tovrix {

namespace {

constexpr const char* kUnrecognisedListing = "压缩包目录无法识别";
constexpr const char* kMissingVolume = "缺少分卷 ";
constexpr const char* kDamaged = "分卷不完整或压缩包已损坏";
constexpr const char* kUnverifiableLinks = "此格式包含无法安全验证的链接，已停止解压";
constexpr std::string_view kSeparator = "\n----------\n";
constexpr std::string_view kMissingVolumeMark = "ERROR = Missing volume : ";

// A stream decoded in-process: one row named after the decoded file.
Listing inProcessStream(const std::string& kind, const std::string& path) {
  Listing out;
  out.format = displayFormat(kind, path);
  out.kind = out.stream = kind;
  out.unknown = true;
  out.rows.push_back(Entry{streamName(path), 0, false});
  out.count = 1;
  return out;
}

// Reads the header block: the innermost "Type = " and any error line.
Status readHeader(std::string_view header, std::string* kind) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find('\n', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view line = header.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("Type = ")) {
      *kind = std::string(trim(line.substr(7)));
      continue;
    }
    size_t missing = line.find(kMissingVolumeMark);
    if (missing != std::string_view::npos) {
      return Error::user(kMissingVolume + std::string(trim(line.substr(missing + kMissingVolumeMark.size()))));
    }
    if (line.starts_with("ERROR = ")) return Error::user(kDamaged);
  }
  return Status();
}

// The missing-volume error of a failed listing's header, if it has one.
std::optional<Error> missingVolumeIn(const std::string& output) {
  size_t sep = output.find(kSeparator);
  if (sep == std::string::npos) return std::nullopt;
  std::string header = output.substr(0, sep);
  std::erase(header, '\r');
  std::string kind;
  Status status = readHeader(header, &kind);
  if (!status.ok() && status.text().starts_with(kMissingVolume)) return status.error();
  return std::nullopt;
}

std::string normaliseLineEnds(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

Status Engine::list(const Context& ctx, const std::string& path, const std::string& password,
                    Listing* out) const {
  *out = Listing{};
  std::string stream = streamFormat(path);
  if (!stream.empty()) {
    *out = inProcessStream(stream, path);
    return Status();
  }

  std::string failed_output;
  auto raw = run(ctx, "", password, nullptr, "l", {"-slt", "--", path}, &failed_output);
  if (!raw.ok()) {
    // The engine ends a listing with a missing volume with a failure status,
    // yet its header still names the volume: that says more than the
    // general message.
    return missingVolumeIn(failed_output).value_or(raw.error());
  }
  std::string text = normaliseLineEnds(std::move(raw).value());
  size_t sep = text.find(kSeparator);
  if (sep == std::string::npos) return Error::user(kUnrecognisedListing);
  std::string_view header = std::string_view(text).substr(0, sep);
  std::string entries = text.substr(sep + kSeparator.size());

  std::string kind;
  TRY(readHeader(header, &kind));

  // A single stream's listing may hold no entry block; its one member still
  // becomes the one row, and the job names the decoded file after it.
  if (isSingleStreamKind(kind) && !entries.starts_with("Path = ")) {
    std::string name = RE2::PartialMatch(path, patterns::compoundTar())
                           ? outputTitle(baseName(path)) + ".tar"
                           : streamName(path);
    entries = "Path = " + name + "\n" + entries;
  }

  Listing parsed;
  Status status = parseListing(entries, &parsed);
  if (!status.ok() && status.error().isLink()) {
    if (!equalsIgnoreCase(kind, "zip")) return Error::user(kUnverifiableLinks);
    parsed = Listing{};
    status = linkedZIP(ctx, path, "", nullptr, &parsed);
    parsed.linkedZIP = true;
  }
  parsed.kind = kind;
  parsed.format = displayFormat(kind, path);
  if (header.find("Type = Dmg") != std::string_view::npos && !equalsIgnoreCase(kind, "Dmg")) {
    parsed.format = "DMG · " + parsed.format;
  }
  parsed.unknown = isSingleStreamKind(kind) && parsed.total == 0;
  *out = std::move(parsed);
  return status;
}

}  // namespace tovrix
