/*
 * Backs the fuzz harnesses with scratch files, and turns a failed file operation or a false
 * expectation into a message on stderr and an abort, which the fuzzer records as a crash.
 */
#include "support.h"

#include <cstdio>
#include <cstdlib>

#include "base/paths.h"
#include "sys/file.h"

namespace tovrix::fuzz {

namespace {

void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz support: %s\n", what.c_str());
  std::abort();
}

}  // namespace

const std::string& scratch() {
  // Built once, on the first call; abort() skips static destructors, so a failing run leaves the
  // folder behind.
  static TempFolder folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto made = TempFolder::create(tmp && *tmp ? tmp : "/tmp", "tovrix-fuzz-");
    if (!made.ok()) fail(made.error().text());
    return std::move(*made);
  }();
  return folder.path();
}

std::string writeScratch(const std::string& name, std::string_view bytes) {
  std::string path = joinPath(scratch(), name);
  Status removed = removeTree(path);
  if (!removed.ok()) fail(removed.error().text());
  auto file = File::createNew(path);
  if (!file.ok()) fail(file.error().text());
  Status written = file->writeAll(bytes.data(), bytes.size());
  // Closing only after a good write keeps the first error as the one reported.
  if (written.ok()) written = file->close();
  if (!written.ok()) fail(written.error().text());
  return path;
}

void clearScratch() {
  auto entries = listFolder(scratch());
  if (!entries.ok()) fail(entries.error().text());
  // Only the contents go: scratch() never makes its folder again, so later calls need it to stay.
  for (const DirEntry& entry : *entries) {
    Status removed = removeTree(joinPath(scratch(), entry.name));
    if (!removed.ok()) fail(removed.error().text());
  }
}

void expect(bool holds, const char* what) {
  if (!holds) fail(std::string("broken promise: ") + what);
}

}  // namespace tovrix::fuzz
