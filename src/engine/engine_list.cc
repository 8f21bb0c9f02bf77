// Archive listing: what a source is and what it holds.
#include "engine/engine.h"
#include "archive/formats.h"
#include "archive/linkedzip.h"
#include "base/paths.h"
#include "base/patterns.h"

namespace tovrix {

namespace {

constexpr const char* kUnverifiableLinks = "此格式包含无法安全验证的链接，已停止解压";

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

}  // namespace

Status Engine::list(const Context& ctx, const std::string& path, const std::string& password,
                    Listing* out) const {
  *out = Listing{};
  std::string stream = streamFormat(path);
  if (!stream.empty()) {
    *out = inProcessStream(stream, path);
    return Status();
  }

  // The listing is parsed while the engine prints it.
  ListingReader reader(path);
  Status ran = runStreaming(ctx, password, "l", {"-slt", "--", path},
                            [&reader](std::string_view chunk) { reader.feed(chunk); });
  if (!ran.ok()) {
    // The engine ends a listing with a missing volume with a failure status,
    // yet its header still names the volume: that says more than the
    // general message.
    return reader.missingVolume().value_or(ran.error());
  }
  Listing parsed;
  Status status = reader.finish(&parsed);
  if (!reader.headerOk()) return status;
  const std::string kind = parsed.kind;
  if (!status.ok() && status.error().isLink()) {
    if (!equalsIgnoreCase(kind, "zip")) return Error::user(kUnverifiableLinks);
    parsed = Listing{};
    status = linkedZIP(ctx, path, "", nullptr, &parsed);
    parsed.linkedZIP = true;
  }
  parsed.kind = kind;
  parsed.format = displayFormat(kind, path);
  if (reader.dmgLayer() && !equalsIgnoreCase(kind, "Dmg")) {
    parsed.format = "DMG · " + parsed.format;
  }
  parsed.unknown = isSingleStreamKind(kind) && parsed.total == 0;
  *out = std::move(parsed);
  return status;
}

}  // namespace tovrix
