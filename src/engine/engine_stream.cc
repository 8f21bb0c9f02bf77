// Single streams of a kind the program does not decode itself: the engine
// decodes them and its standard output is copied into the file.
#include <string>

#include "base/messages.h"
#include "archive/streams.h"
#include "base/paths.h"
#include "engine/engine.h"
#include "sys/file.h"
#include "sys/subprocess.h"

namespace tovrix {

namespace {

// A single plain file name: no path separator of either kind, not ".", and
// local (not empty, not "..", nothing the platform reserves).
bool isPlainFileName(const std::string& name) {
  return name.find_first_of("/\\") == std::string::npos && name != "." && isLocalPath(name);
}

}  // namespace

Status Engine::stream7z(const Context& ctx, const std::string& source, const std::string& folder,
                        uint64_t limit, const std::string& name, const PercentFn& progress) const {
  if (!isPlainFileName(name)) return Error::user(msg::kBadMemberName);
  // Named by `name` alone, so that a failed write (a full disk) never shows
  // the random name of the work folder the file is made in.
  TRY_ASSIGN(File created, File::createNew(joinPath(folder, name)));
  File out(created.release(), name);

  Launch launch;
  launch.program = path;
  launch.args = {"x", "-so", "-bsp2", "-spd", "--", source};
  launch.input = "";
  TRY_ASSIGN(auto proc, Subprocess::start(ctx, launch));

  ProgressLog log(progress);
  ByteLimit bytes(limit);
  Status written;
  // Refusing a chunk closes the pipe; the engine is killed at once, so it
  // cannot go on decoding into a pipe that nobody reads.
  auto toFile = [&](std::string_view chunk) {
    size_t n = bytes.admit(chunk.size());
    written = out.writeAll(chunk.data(), n);
    if (written.ok()) bytes.count(n);
    if (!written.ok() || bytes.over()) {
      proc->kill();
      return false;
    }
    return true;
  };
  auto toLog = [&](std::string_view chunk) { return log.write(chunk) == chunk.size(); };
  Status pumped = proc->pump(toFile, toLog);
  Status copied = written.ok() ? pumped : written;
  if (!copied.ok() || bytes.over()) proc->kill();
  Result<int> exit_code = proc->wait();

  if (ctx.done()) return ctx.error();
  if (!copied.ok()) return copied;
  if (bytes.over()) return Error::user(msg::kOverLimit);
  TRY(exit_code);
  if (*exit_code != 0) return Error::user(msg::kEngineStreamFailed);
  TRY(out.sync());
  return out.close();
}

}  // namespace tovrix
