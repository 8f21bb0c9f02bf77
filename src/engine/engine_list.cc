// Archive listing: what a source is and what it holds.
#include "base/messages.h"
#include "engine/engine.h"
#include "engine/listing.h"
#include "archive/formats.h"
#include "archive/gzip.h"
#include "archive/linkedtar.h"
#include "archive/zip_extract.h"
#include "archive/names.h"
#include "base/paths.h"
#include "base/patterns.h"
#include "sys/file.h"

namespace tovrix {

namespace {


// RAR 1.5 to 4 and RAR 5 both begin with "Rar!\x1A\x07".
bool isRarSignature(const std::string& header) { return header.rfind(std::string("Rar!\x1A\x07", 6), 0) == 0; }

// A stream decoded in-process: one row named after the decoded file.
Listing inProcessStream(StreamKind stream, const std::string& path) {
  Listing out;
  std::string kind = streamKindName(stream);
  out.format = displayFormat(kind, path);
  out.kind = kind;
  out.stream = stream;
  out.unknown = true;
  out.rows.push_back(Entry{streamName(path), 0, false});
  out.count = 1;
  return out;
}

}  // namespace

Status Engine::list(const Context& ctx, const std::string& path, const std::string& password,
                    Listing* out, const std::string& encoding) const {
  *out = Listing{};
  TRY(refuseSpecialFile(path));
  // The engine answers a missing file or a folder only with a general failure.
  TRY_ASSIGN(FileInfo info, fileInfo(path, true));
  if (info.type == FileType::kFolder) return Error::user(msg::kFolderNotArchive);
  TRY_ASSIGN(std::string code_page, codePageNamed(encoding));
  StreamKind stream = streamFormat(path);
  if (stream != StreamKind::kNone) {
    *out = inProcessStream(stream, path);
    return Status();
  }

  // The listing is parsed while the engine prints it.
  ListingReader reader(path);
  reader.setCodePage(code_page);
  Status ran = runStreaming(ctx, password, "l", {"-slt", "--", path},
                            [&reader](std::string_view chunk) { reader.feed(chunk); });
  if (!ran.ok()) {
    // The engine ends a listing with a missing volume with a failure status,
    // yet its header still names the volume: that says more than the
    // general message.
    if (reader.missingVolume()) return *reader.missingVolume();
    // An engine built without RAR fails on every RAR archive as if it were
    // damaged; say what is really missing.
    if (!ran.error().isContextEnd() && isRarSignature(headerOf(path)) && !readsRar(ctx)) {
      return Error::user(msg::kNoRarSupport);
    }
    // Encrypted headers cannot be listed without the password; when none was
    // given, ask for it rather than blame it.
    if (password.empty() && ran.error().text() == msg::kCheckPassword) return Error::user(msg::kPasswordNeeded);
    return ran.error();
  }
  Listing parsed;
  Status status = reader.finish(&parsed);
  if (!reader.headerOk()) return status;
  const std::string kind = parsed.kind;
  if (!status.ok() && status.error().isLink()) {
    Listing names = std::move(parsed);
    parsed = Listing{};
    if (equalsIgnoreCase(kind, "zip")) {
      status = linkedZIP(ctx, path, "", nullptr, &parsed, names.decoded);
      parsed.linkedZIP = true;
      parsed.codePage = names.codePage;
      parsed.decoded = std::move(names.decoded);
    } else if (equalsIgnoreCase(kind, "tar")) {
      status = linkedTar(ctx, TarSource{path}, "", nullptr, &parsed);
      parsed.linkedTar = true;
    } else {
      return Error::user(msg::kUnverifiableLinks);
    }
  }
  parsed.kind = kind;
  parsed.format = displayFormat(kind, path);
  // Names that were UTF-8 all along read as they always did.
  if (!parsed.codePage.empty() && parsed.codePage != "UTF-8") {
    parsed.format += " · " + std::string(codePageLabel(parsed.codePage));
  }
  if (reader.dmgLayer() && !equalsIgnoreCase(kind, "Dmg")) {
    parsed.format = "DMG · " + parsed.format;
  }
  parsed.unknown = isSingleStreamKind(kind) && parsed.total == 0;
  if (!parsed.unknown && equalsIgnoreCase(kind, "gzip") && parsed.rows.size() == 1 &&
      !gzipSizePlausible(path, parsed.total)) {
    // A cut or joined file: the "size" is whatever lies in its last bytes.
    parsed.rows[0].size = 0;
    parsed.total = 0;
    parsed.unknown = true;
  }
  *out = std::move(parsed);
  return status;
}

}  // namespace tovrix
