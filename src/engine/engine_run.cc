// The engine runner: locates the engine program and runs one command of it.
#include <algorithm>

#include "engine/engine.h"
#include "sys/file.h"
#include "base/paths.h"
#include "base/patterns.h"
#include "sys/platform.h"
#include "sys/subprocess.h"

namespace tovrix {

namespace {

constexpr const char* kBadPassword = "密码不能包含换行符";
constexpr const char* kTooManyEntries = "压缩包条目过多";
constexpr const char* kEngineMissing = "未找到 7-Zip，请检查程序文件是否完整";

constexpr const char* kSystemEngine = "/usr/bin/7zz";
constexpr const char* kDevelopmentEngine = "tools/7zip/linux/x64/7zz";
constexpr size_t kTailBytes = 4096;
constexpr size_t kOutputTailBytes = 1024;

bool developmentFallbackAllowed() { return std::string_view(TOVRIX_RELEASE_BUILD) != "yes"; }

bool isFile(const std::string& path) {
  auto info = fileInfo(path, true);
  return info.ok() && info->type == FileType::kRegular;
}

// The first row whose words occur in the diagnostic text gives the message.
struct Diagnosis {
  std::vector<const char*> words;
  const char* message;
};
const Diagnosis kDiagnoses[] = {
    {{"unexpected end"}, "文件下载不完整或末尾分卷缺失"},
    {{"password", "encrypted"}, "请检查解压密码"},
    {{"missing volume"}, "缺少分卷，请将各分卷放在同一目录"},
    {{"space", "disk full"}, "磁盘空间不足"},
    {{"denied"}, "没有读写权限，请更换目录"},
};
constexpr const char* kGenericFailure = "操作失败，请检查压缩包完整性、格式及目录权限";

std::string diagnose(const std::string& stderr_tail, const std::string& stdout_text) {
  size_t keep = std::min(stdout_text.size(), kOutputTailBytes);
  std::string text = toLower(stderr_tail + stdout_text.substr(stdout_text.size() - keep));
  for (const auto& row : kDiagnoses) {
    for (const char* word : row.words) {
      if (text.find(word) != std::string::npos) return row.message;
    }
  }
  return kGenericFailure;
}

}  // namespace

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
    return Error::user(kTooManyEntries);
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
    return Error::user(kBadPassword);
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
    if (spawn_errno == ENOENT) return Error::user(kEngineMissing);
    return Error::user(diagnose(proc.error().text(), ""));
  }
  Status pumped = (*proc)->pump(
      [&](std::string_view chunk) {
        if (!output.write(chunk).ok()) return false;
        if (consume) consume(chunk);
        return true;
      },
      [&](std::string_view chunk) { return log.write(chunk) == chunk.size(); });
  int exit_code = (*proc)->wait();
  if (ctx.done()) return ctx.error();
  TRY(pumped);
  if (output.refused()) return Error::user(kTooManyEntries);
  if (exit_code == 0) return Status();
  return Error::user(diagnose(log.tail(), output.buf()));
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
