#include "engine/saved_passwords.h"

#include <chrono>
#include <functional>
#include <optional>

#include "archive/volumes.h"
#include "base/messages.h"
#include "base/paths.h"

namespace tovrix {

namespace {

constexpr auto kSummaryLimit = std::chrono::seconds(15);
// What the engine says when no entry matched the names it was given: it
// then ends as if all went well.
constexpr std::string_view kNothingTested = "No files to process";

using Check = std::function<Status(const std::string& password)>;

// The first of the book's passwords that passes `check`, in the book's
// order; nothing when none does (or the book cannot be read: the user is
// asked as before). Only the end of the context stops the search early.
Result<std::optional<std::string>> firstFitting(const Context& ctx, PasswordBook& book, const Check& check) {
  auto listed = book.list();
  if (!listed.ok()) return std::optional<std::string>();
  for (const std::string& candidate : listed->items()) {
    TRY(ctx.check());
    Status tried = check(candidate);
    if (tried.ok()) return std::optional<std::string>(candidate);
    if (tried.error().isContextEnd()) return tried.error();
  }
  return std::optional<std::string>();
}

bool wantsSaved(const Job& job) { return job.saved && job.password.empty(); }

// The entry whose test costs least: the smallest encrypted file with data
// (an empty one has nothing to decrypt, so any password would pass), named
// as the engine names it (not a legacy name this program decoded itself).
const Entry* cheapestLocked(const Listing& listing) {
  const Entry* best = nullptr;
  for (const Entry& row : listing.rows) {
    if (!row.locked || row.size == 0 || endsWithIgnoreCase(row.name, ".exe")) continue;
    bool decoded = false;
    for (const auto& name : listing.decoded) decoded = decoded || name.decoded == row.name;
    if (decoded) continue;
    if (!best || row.size < best->size) best = &row;
  }
  return best;
}

// A test of the one entry: it passes only when the engine tested it.
Status testEntry(const Engine& engine, const Context& ctx, const std::string& path, const std::string& entry,
                 const std::string& password) {
  TRY_ASSIGN(std::string out, engine.run(ctx, "", password, nullptr, "t", {"--", path, entry}));
  if (out.find(kNothingTested) != std::string::npos) return Error::user(msg::kCheckPassword);
  return Status();
}

bool needsPassword(const Status& listed) {
  return !listed.ok() && listed.error().text() == msg::kPasswordNeeded;
}

// The saved password that lists `path`, with its listing in `out`.
Result<std::optional<std::string>> unlockHeaders(const Engine& engine, const Context& ctx, PasswordBook& book,
                                                 const std::string& path, const std::string& encoding,
                                                 Listing* out) {
  return firstFitting(ctx, book, [&](const std::string& candidate) {
    return engine.list(ctx, path, candidate, out, encoding);
  });
}

Result<std::optional<std::string>> unlockEntries(const Engine& engine, const Context& ctx, PasswordBook& book,
                                                 const std::string& path, const Listing& listing) {
  const Entry* entry = cheapestLocked(listing);
  if (!entry) return std::optional<std::string>();
  return firstFitting(ctx, book, [&](const std::string& candidate) {
    return testEntry(engine, ctx, path, entry->name, candidate);
  });
}

// The found password becomes the job's; the book learns it worked.
void adopt(Job* job, std::optional<std::string>& found) {
  (void)job->saved->markUsed(*found);
  job->password = *found;  // copied: a moved short string leaves its bytes behind
  wipe(*found);
}

}  // namespace

Status openRouteTryingSaved(const Engine& engine, const Context& ctx, RouteRequest request, Job* job,
                            Route* route) {
  Status opened = openRoute(engine, ctx, request, route);
  if (!wantsSaved(*job) || !needsPassword(opened)) return opened;
  Route unlocked;
  TRY_ASSIGN(std::optional<std::string> found, firstFitting(ctx, *job->saved, [&](const std::string& candidate) {
               request.password = candidate;
               return openRoute(engine, ctx, request, &unlocked);
             }));
  wipe(request.password);
  if (!found) return opened;
  adopt(job, found);
  *route = std::move(unlocked);
  return Status();
}

Status trySavedForEntries(const Engine& engine, const Context& ctx, const std::string& path, Job* job,
                          const Listing& listing) {
  if (!wantsSaved(*job) || !listing.encrypted) return Status();
  TRY_ASSIGN(std::optional<std::string> found, unlockEntries(engine, ctx, *job->saved, path, listing));
  if (found) adopt(job, found);
  return Status();
}

Status inspectTryingSaved(const Engine& engine, const Context& ctx, const std::string& path, PasswordBook* book,
                          Listing* out, const std::string& encoding) {
  Status viewed = engine.inspect(ctx, path, "", out, encoding);
  if (!book || !needsPassword(viewed)) return viewed;
  Listing unlocked;
  TRY_ASSIGN(std::optional<std::string> found, firstFitting(ctx, *book, [&](const std::string& candidate) {
               return engine.inspect(ctx, path, candidate, &unlocked, encoding);
             }));
  if (!found) return viewed;
  (void)book->markUsed(*found);
  wipe(*found);
  *out = std::move(unlocked);
  return Status();
}

Status openContentsTryingSaved(const Engine& engine, const Context& ctx, const std::string& path,
                               const std::string& password, const std::string& encoding, PasswordBook* book,
                               Contents* out, std::string* used) {
  used->clear();
  Status opened = openContents(engine, ctx, path, password, encoding, out);
  if (!book || !password.empty() || !needsPassword(opened)) return opened;
  TRY_ASSIGN(std::optional<std::string> found, firstFitting(ctx, *book, [&](const std::string& candidate) {
               return openContents(engine, ctx, path, candidate, encoding, out);
             }));
  if (!found) return opened;
  (void)book->markUsed(*found);
  *used = *found;  // copied: a moved short string leaves its bytes behind
  wipe(*found);
  return Status();
}

Result<ArchiveInfo> archiveInfoTryingSaved(const Engine& engine, const Context& parent, const std::string& path,
                                           PasswordBook* book, bool* used) {
  *used = false;
  auto info = archiveInfo(engine, parent, path);
  const bool locked_headers = needsPassword(info.status());
  if (!book || !(locked_headers || (info.ok() && info->encrypted))) return info;

  auto [ctx, cancel] = Context::withTimeout(parent, kSummaryLimit);
  ReleaseOnExit release(cancel);
  const Volumes set = resolveVolumes(path);
  Listing listing;
  if (!locked_headers) {
    TRY(engine.list(ctx, set.first, "", &listing));
    TRY_ASSIGN(std::optional<std::string> found, unlockEntries(engine, ctx, *book, set.first, listing));
    if (found) wipe(*found);
    *used = found.has_value();
    return info;
  }
  TRY_ASSIGN(std::optional<std::string> found, unlockHeaders(engine, ctx, *book, set.first, "", &listing));
  if (!found) return info;
  wipe(*found);
  *used = true;
  return summaryOf(set, listing);
}

}  // namespace tovrix
