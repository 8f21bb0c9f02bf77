// The engine runner: locates the engine program and runs one command of it.
#include <algorithm>

#include "base/messages.h"
#include "engine/diagnosis.h"
#include "engine/engine.h"
#include "sys/file.h"
#include "base/paths.h"
#include "base/patterns.h"
#include "sys/platform.h"
#include "sys/subprocess.h"

namespace tovrix {

namespace {


constexpr const char* kSystemEngine = "/usr/bin/7zz";
constexpr const char* kDevelopmentEngine = "tools/7zip/linux/x64/7zz";
constexpr size_t kTailBytes = 4096;
constexpr size_t kOutputTailBytes = 1024;

bool developmentFallbackAllowed() { return std::string_view(TOVRIX_RELEASE_BUILD) != "yes"; }

bool isFile(const std::string& path) {
  auto info = fileInfo(path, true);
  return info.ok() && info->type == FileType::kRegular;
}

// The paths an engine command is given: its working folder, the output
// folder of "-o" and every argument that is no switch.
std::vector<std::string> pathsOf(const std::string& workdir, const std::vector<std::string>& args) {
  std::vector<std::string> paths;
  if (!workdir.empty()) paths.push_back(workdir);
  for (const std::string& arg : args) {
    if (arg.starts_with("-o")) {
      paths.push_back(arg.substr(2));
    } else if (!arg.starts_with("-")) {
      paths.push_back(arg);
    }
  }
  return paths;
}

}  // namespace

std::string Engine::version(const Context& ctx) const {
  std::string banner;
  Launch launch;
  launch.program = path;
  launch.input = "";
  auto gather = [&banner](std::string_view chunk) {
    banner.append(chunk);
    return banner.size() < 4096;  // the banner is the first line
  };
  auto ran = runToEnd(ctx, launch, gather);
  std::string number;
  if (ran.ok()) RE2::PartialMatch(banner, patterns::engineVersion(), &number);
  return number;
}

bool Engine::readsRar(const Context& ctx) const {
  // The format list is about 10 KiB; more than 1 MiB is not the engine.
  std::string formats;
  Launch launch;
  launch.program = path;
  launch.args = {"i"};
  launch.input = "";
  auto gather = [&formats](std::string_view chunk) {
    formats.append(chunk);
    return formats.size() < (1u << 20);
  };
  auto ran = runToEnd(ctx, launch, gather);
  if (!ran.ok() || ran->exit_code != 0) return false;
  return RE2::PartialMatch(formats, patterns::rarFormat());
}

std::string localEngine() {
  std::string bundled = joinPath(joinPath(executableDir(), "engine"), "7zz");
  if (isFile(bundled)) return bundled;
  // The system's engine is installed by the package manager at a fixed
  // path, never looked up through the working folder, so shipped builds may
  // use it too.
  if (isFile(kSystemEngine)) return kSystemEngine;
  if (developmentFallbackAllowed()) return joinPath(workingDir(), kDevelopmentEngine);
  return bundled;
}

size_t ProgressLog::write(std::string_view chunk) {
  size_t old_tail = tail_.size();
  std::string s = tail_;
  s.append(chunk);
  if (update_) {
    re2::StringPiece input(s);
    re2::StringPiece digits;
    const char* base = s.data();
    while (RE2::FindAndConsume(&input, patterns::progress(), &digits)) {
      size_t end = size_t(digits.data() + digits.size() - base) + 1;  // past the "%"
      if (end <= old_tail) continue;  // already reported from the tail
      int n = std::stoi(std::string(digits));
      if (n <= 100) update_(n == 100 ? 99 : n);
    }
  }
  tail_ = s.size() > kTailBytes ? s.substr(s.size() - kTailBytes) : std::move(s);
  return chunk.size();
}

Status BoundedOutput::write(std::string_view chunk) {
  if (held_ + chunk.size() > kLimit) {
    refused_ = true;
    return Error::user(msg::kTooManyEntries);
  }
  held_ += chunk.size();
  buf_.append(chunk);
  if (!keep_ && buf_.size() > kTail) buf_.erase(0, buf_.size() - kTail);
  return Status();
}

namespace {

// One engine command: the checks, the command line, the run, and the
// failure diagnosis. `output` keeps or only counts standard output.
Status runEngine(const std::string& program, const Context& ctx, const std::string& workdir,
                 const std::string& password, const PercentFn& progress, const std::string& command,
                 std::vector<std::string> args, BoundedOutput& output, const OutputFn& consume) {
  if (password.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return Error::user(msg::kBadPassword);
  }
  if (command != "a" && !args.empty() && equalsIgnoreCase(extensionOf(args.back()), ".exe")) {
    args.insert(args.begin(), "-t*:s64m");
  }
  Launch launch;
  launch.program = program;
  launch.args = {command, "-sccUTF-8", "-bsp2", "-spd"};
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  launch.workdir = workdir;
  launch.input = password + "\n";

  ProgressLog log(progress);
  int spawn_errno = 0;
  auto proc = Subprocess::start(ctx, launch, &spawn_errno);
  if (!proc.ok()) {
    if (ctx.done()) return ctx.error();
    if (spawn_errno == ENOENT) return Error::user(msg::kEngineMissing);
    // Any other refusal to start (no run bit, a bad interpreter) is about
    // the engine's own file: the system says best what is wrong with it.
    return proc.error();
  }
  Status pumped = (*proc)->pump(
      [&](std::string_view chunk) {
        if (!output.write(chunk).ok()) return false;
        if (consume) consume(chunk);
        return true;
      },
      [&](std::string_view chunk) { return log.write(chunk) == chunk.size(); });
  Result<int> exit_code = (*proc)->wait();
  if (ctx.done()) return ctx.error();
  TRY(pumped);
  TRY(exit_code);
  if (output.refused()) return Error::user(msg::kTooManyEntries);
  if (*exit_code == 0) return Status();
  const std::string& out = output.buf();
  std::string_view out_tail =
      std::string_view(out).substr(out.size() - std::min(out.size(), kOutputTailBytes));
  return Error::user(diagnose(log.tail(), out_tail, pathsOf(workdir, args)));
}

}  // namespace

Result<std::string> Engine::run(const Context& ctx, const std::string& workdir, const std::string& password,
                                const PercentFn& progress, const std::string& command,
                                std::vector<std::string> args) const {
  BoundedOutput output;
  TRY(runEngine(path, ctx, workdir, password, progress, command, std::move(args), output, nullptr));
  return std::move(output.buf());
}

Status Engine::runStreaming(const Context& ctx, const std::string& password, const std::string& command,
                            std::vector<std::string> args, const OutputFn& consume) const {
  BoundedOutput output(false);
  return runEngine(path, ctx, "", password, nullptr, command, std::move(args), output, consume);
}

}  // namespace tovrix
