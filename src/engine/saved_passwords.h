// Saved passwords tried for an archive that needs a password when the user
// typed none: the book's passwords in its order (most recently successful
// first), each with one cheap engine run, never an extraction. Encrypted
// headers are tried with a listing, which is the listing the job goes on
// with; encrypted entries with a test of the smallest encrypted entry. A
// typed password is never replaced, right or wrong. The passwords reach
// the engine only on its standard input.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "engine/contents.h"
#include "engine/engine.h"
#include "engine/metadata.h"
#include "engine/route.h"
#include "sys/keyring.h"

namespace tovrix {

// Opens the route of `request` for `job`, as openRoute does. When the
// listing fails for want of a password (encrypted headers) and the job may
// try saved passwords, the route is opened with each in turn; the first
// that lists the archive becomes the job's password, moves to the front of
// the book and leaves its route in `route`. When none fits, the first
// failure ("请输入解压密码") stands.
Status openRouteTryingSaved(const Engine& engine, const Context& ctx, RouteRequest request, Job* job,
                            Route* route);

// For a listing that shows encrypted entries and a job without a password
// that may try saved ones: tests the smallest encrypted entry with each;
// the first that passes becomes the job's password and moves to the front
// of the book. Nothing fitting changes nothing (the job then asks).
Status trySavedForEntries(const Engine& engine, const Context& ctx, const std::string& path, Job* job,
                          const Listing& listing);

// The contents view (Engine::inspect) of `path`; when it fails for want of
// a password and `book` is given, each saved password is tried with the
// view itself, and the first that opens it stays in `out`.
Status inspectTryingSaved(const Engine& engine, const Context& ctx, const std::string& path, PasswordBook* book,
                          Listing* out, const std::string& encoding = "");

// The browsable contents (openContents) of `path`; when none was typed, the
// view fails for want of a password and `book` is given, each saved
// password is tried with the view itself. The first that opens it moves to
// the front of the book and is copied to `used` (left empty otherwise).
Status openContentsTryingSaved(const Engine& engine, const Context& ctx, const std::string& path,
                               const std::string& password, const std::string& encoding, PasswordBook* book,
                               Contents* out, std::string* used);

// The archive summary, with saved passwords tried as a job would when the
// archive needs one (the order of the book is left alone: nothing was
// opened yet). `used` says whether one of them fits; the job then finds it
// again, first in line.
Result<ArchiveInfo> archiveInfoTryingSaved(const Engine& engine, const Context& ctx, const std::string& path,
                                           PasswordBook* book, bool* used);

}  // namespace tovrix
