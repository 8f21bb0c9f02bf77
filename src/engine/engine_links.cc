#include "engine/engine_links.h"

#include <algorithm>
#include <set>

#include "archive/links.h"
#include "base/messages.h"
#include "base/paths.h"
#include "sys/rootfs.h"

namespace tovrix {

namespace {

// Names travel on the engine's command line; past this many bytes the
// archive is refused rather than split over several runs.
constexpr size_t kMaxNameBytes = 65536;

// The engine matches names as patterns and reads "-" and "@" as switches
// and list files; such names are refused rather than guessed.
bool nameTheEngineReadsLiterally(const std::string& name) {
  return !name.empty() && name.find_first_of("*?") == std::string::npos && name.front() != '-' &&
         name.front() != '@';
}

// The folder part of a link's name, "" at the top.
std::string parentOf(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

// A link whose name passes through another link would be written through it.
bool underAnotherLink(const std::vector<EngineLink>& links) {
  std::set<std::string> names;
  for (const EngineLink& link : links) names.insert(link.name);
  for (const EngineLink& link : links) {
    for (std::string parent = parentOf(link.name); !parent.empty(); parent = parentOf(parent)) {
      if (names.count(parent)) return true;
    }
  }
  return false;
}

// The name the engine lists the link's entry by, which it is excluded by.
const std::string& engineName(const EngineLink& link) { return link.entry.empty() ? link.name : link.entry; }

// A hard link names another entry of the archive, by its path there.
bool validHardLinkTarget(const EngineLink& link) {
  return !link.target.empty() && link.target != link.name && validUtf8(link.target) &&
         link.target.find('\0') == std::string::npos && !unsafeEntryPath(link.target) &&
         isLocalPath(cleanPath(link.target));
}

bool validLink(const EngineLink& link) {
  return link.hard ? validHardLinkTarget(link) : validLinkTarget(link.name, link.target);
}

Status checkNames(const std::vector<EngineLink>& links) {
  size_t bytes = 0;
  for (const EngineLink& link : links) {
    if (!nameTheEngineReadsLiterally(engineName(link)) || !nameTheEngineReadsLiterally(link.name)) {
      return Error::user(msg::kUnverifiableLinks);
    }
    bytes += engineName(link).size() + 3;
  }
  if (bytes > kMaxNameBytes) return Error::user(msg::kUnverifiableLinks);
  return Status();
}

}  // namespace

Status readEngineLinkTargets(const Engine& engine, const Context& ctx, const std::string& source,
                             const std::string& password, std::vector<EngineLink>* links) {
  TRY(checkNames(*links));
  std::vector<std::string> args = {"-so", "--", source};
  uint64_t expected = 0;
  for (const EngineLink& link : *links) {
    if (!link.target.empty() || link.hard) continue;
    if (link.size == 0 || link.size > kMaxLinkTarget) return Error::user(msg::kBadLink);
    args.push_back(link.name);
    expected += link.size;
  }
  if (args.size() > 3) {
    // The engine writes the chosen entries' data one after another, in the
    // archive's order, which is the listing's: the sizes cut it apart.
    std::string data;
    bool too_long = false;
    TRY(engine.runStreaming(ctx, password, "e", std::move(args), [&](std::string_view chunk) {
      if (data.size() + chunk.size() > expected) {
        too_long = true;
        return;
      }
      data.append(chunk);
    }));
    if (too_long || data.size() != expected) return Error::user(msg::kUnverifiableLinks);
    size_t at = 0;
    for (EngineLink& link : *links) {
      if (!link.target.empty() || link.hard) continue;
      link.target = data.substr(at, link.size);
      at += link.size;
    }
  }
  for (const EngineLink& link : *links) {
    if (!validLink(link)) return Error::user(msg::kBadLink);
  }
  if (underAnotherLink(*links)) return Error::user(msg::kBadLink);
  return Status();
}

Status extractWithEngineLinks(const Engine& engine, const Context& ctx, const std::string& source,
                              const std::string& folder, const std::string& password, const PercentFn& progress,
                              const std::vector<EngineLink>& links) {
  TRY(checkNames(links));
  std::vector<std::string> args = {"-aou", "-y", "-o" + folder};
  for (const EngineLink& link : links) args.push_back("-x!" + engineName(link));
  args.push_back("--");
  args.push_back(source);
  TRY(engine.run(ctx, "", password, progress, "x", std::move(args)));
  TRY_ASSIGN(RootFolder root, RootFolder::open(folder));
  for (const EngineLink& link : links) {
    if (!validLink(link)) return Error::user(msg::kBadLink);
  }
  // Hard links first, while no symbolic link exists: each names a regular
  // file the engine has written (or an earlier hard link), never a path
  // through a link, and becomes a second name of it, or a copy.
  std::vector<char> buffer;
  for (const EngineLink& link : links) {
    if (!link.hard) continue;
    TRY(ctx.check());
    Result<FileInfo> existing = root.info(link.target);
    if (!existing.ok() || existing->type != FileType::kRegular) return Error::user(msg::kBadLink);
    const std::string parent = parentOf(link.name);
    if (!parent.empty()) TRY(root.makeFolders(parent));
    TRY(root.makeHardLink(ctx, link.name, link.target, 0644, buffer));
  }
  for (const EngineLink& link : links) {
    if (link.hard) continue;
    TRY(ctx.check());
    const std::string parent = parentOf(link.name);
    if (!parent.empty()) TRY(root.makeFolders(parent));
    if (!root.makeLink(link.name, link.target).ok()) return Error::user(msg::kBadLink);
  }
  // Every link exists now: each must resolve inside the folder.
  for (const EngineLink& link : links) {
    TRY(ctx.check());
    if (!root.info(link.name).ok()) return Error::user(msg::kBadLink);
  }
  return Status();
}

}  // namespace tovrix
