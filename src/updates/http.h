// The update checker's HTTP client.
//
// There is one client for the process: its name-lookup cache and TLS
// sessions are shared by every request, while each request runs its own
// transfer, so checks and downloads overlap freely. Requests never follow
// redirects (a redirect answer is itself the answer), check certificates
// against the system's store and have no time limit of their own: the
// caller's context limits them, and a context that ends stops the transfer
// at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "sys/reader.h"

namespace tovrix::updates {

// The body of one answer, read as it arrives; dropping it ends the transfer
// and closes the connection. Reads fail with the context's error once the
// context has ended, and with the transfer's own error when the connection
// breaks or the body ends before its announced length.
class Body : public Reader {
 public:
  ~Body() override = default;
};

// A context for one request: it ends when `limit` has passed, when its
// parent ends, or at the latest when this object goes away, which also
// stops its timer.
class TimeLimit {
 public:
  TimeLimit(const Context& parent, std::chrono::steady_clock::duration limit) {
    auto [ctx, cancel] = Context::withTimeout(parent, limit);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~TimeLimit() { cancel_(); }
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_ = Context::background();
  CancelFn cancel_;
};

// One GET of `address` with "Cache-Control: no-cache", bound to `ctx`.
// Returns the body of a 200 answer; any other status, or no answer at all,
// is a user message.
tovrix::Result<std::unique_ptr<Body>> fetch(const Context& ctx, const std::string& address);

// The error to report for a request under `ctx` that failed: the network's
// sentence when the time limit ran out, else `otherwise`.
Error requestFailure(const Context& ctx, const Error& otherwise);

// Makes the client trust the certificate authority in the PEM file `path`
// instead of the system's store (an empty path goes back to the store).
// Only for tests; builds made with releaseBuild=yes refuse it and always
// trust the system's store alone.
Status trustAuthorityForTests(const std::string& path);

}  // namespace tovrix::updates
