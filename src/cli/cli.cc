/*
 * Turns a command line into one operation on archives and an exit status. runCommandLine looks up
 * which options the command accepts, parseOptions fills an Options value, and a handler does the
 * work; extract and pack share the job loop in runJobs. Results, listings and JSON go to standard
 * output, while failures and the progress line go to standard error, so the output can be piped.
 * Handlers that take a password obtain it before they call the engine, and an interrupted or
 * failed prompt ends the command there. One Interrupts object supplies the context for long calls
 * and is asked afterwards whether the run was interrupted, which decides between two exit
 * statuses.
 */
#include "base/messages.h"
#include "cli/cli.h"
#include "cli/here.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/contents.h"
#include "engine/engine.h"
#include "engine/wire.h"
#include "engine/metadata.h"
#include "engine/saved_passwords.h"
#include "base/paths.h"
#include "base/patterns.h"
#include "sys/file.h"
#include "sys/interrupts.h"
#include "sys/keyring.h"
#include "sys/platform.h"
#include "sys/terminal.h"
#include "archive/names.h"
#include "archive/volumes.h"

namespace tovrix {

namespace {

constexpr const char* kSeparator = "：";

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// 128 plus 2, the number of SIGINT, as shells report it. It takes precedence over kExitFailed when
// a run was both interrupted and had failures.
constexpr int kExitInterrupted = 130;

// Goes to standard output for --help and to standard error through usage(). The options are also
// named in kCommands and handled in parseOptions, so a new option has to be added in all three
// places.
constexpr const char* kUsage =
    "用法 / usage:\n"
    "  tovrix [--pack | --ask-password] [FILE...]   打开窗口 / open the window with the files to extract\n"
    "  tovrix extract [-o DIR | --here [--file-manager]] [--deep | --media] [--keep-folder] [-p | --saved-passwords] [--encoding NAME] FILE...   解压 / extract each archive into a new folder\n"
    "  tovrix pack    [-o DIR] [-f zip|7z] [-l 0|1|5|9] [-p] PATH...   压缩 / pack each path into its own archive\n"
    "  tovrix extract [-o DIR] [-p] [--encoding NAME] FILE --only PATH...   只解压所选 / extract only these entries\n"
    "  tovrix list    [-p | --saved-passwords] [--json | --tree] [--encoding NAME] FILE     查看内容 / show what an archive holds\n"
    "  tovrix test    [-p] [--encoding NAME] FILE...   测试 / check each archive without extracting it\n"
    "  tovrix info    [--json] FILE          文件信息 / size and archive summary\n"
    "  tovrix group   FILE...                分卷分组 / one path per volume set\n"
    "  tovrix --help | --version\n"
    "\n"
    "  --pack    窗口中压缩这些文件 / the window, to pack the files\n"
    "  --ask-password  窗口中解压，先输入密码 / the window, to extract them once their password is typed\n"
    "  -o DIR    目标目录 / destination (default: beside each source)\n"
    "  --here    解压到源文件旁，无终端时以桌面通知显示进度和结果 / beside each source; without a terminal,\n"
    "            progress and outcome show in a desktop notification\n"
    "  --file-manager  由文件管理器启动：总是以桌面通知显示 / started by a file manager's action:\n"
    "            the notification shows even under a terminal\n"
    "  -p        读取密码 / read the password (no echo on a terminal, else one line of standard input)\n"
    "  --saved-passwords  未输入密码时尝试密码本（系统密钥环）中的密码 / without -p, try the passwords\n"
    "            saved in the system keyring, most recently successful first\n"
    "  --deep    多层解压 / also unpack archives found inside\n"
    "  --media   仅保留图片、音频和视频 / keep only images, audio and video\n"
    "  --keep-folder  总是解压到以压缩包命名的文件夹 / always publish the folder named after the archive,\n"
    "            even when it would hold only one file or folder\n"
    "  --json    JSON 输出 / JSON output\n"
    "  --tree    按文件夹列出全部条目 / every entry, folder by folder\n"
    "  --only    其后的参数为要解压的条目（路径同 list 所列）/ the arguments after it are the entries to extract,\n"
    "            as list shows them; a folder brings what it holds\n"
    "  --encoding NAME  ZIP 文件名编码 / code page of ZIP names without the UTF-8 flag:\n"
    "            auto (default), utf-8, gbk, shift-jis, big5, cp866, cp437, windows-1252 (latin1),\n"
    "            koi8-r, euc-kr, windows-1251\n";

using ordered_json = nlohmann::ordered_json;

// An empty path stays empty: for Options::folder that means no destination was named, and joining
// it to the working directory would turn it into one.
std::string absolute(const std::string& path) {
  if (path.empty() || isAbsolutePath(path)) return path;
  return cleanPath(joinPath(workingDir(), path));
}

std::vector<std::string> absolutePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(absolute(p));
  return out;
}

// The password from standard input; an interrupt at the prompt ends the
// wait with the cancellation.
Result<std::string> readPassword(const Interrupts& interrupts) {
  TRY_ASSIGN(std::string line, readSecretLine(interrupts.context(), msg::kPasswordPrompt));
  // Input with CRLF line ends leaves a carriage return behind the password. One is removed, so
  // "abc\r" becomes "abc"; a line that is empty stays empty.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string humanSpeed(double bytes_per_second) {
  static const char* units[] = {"B/s", "KB/s", "MB/s", "GB/s"};
  int unit = 0;
  while (bytes_per_second >= 1024 && unit < 3) {
    bytes_per_second /= 1024;
    ++unit;
  }
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f %s", bytes_per_second, units[unit]);
  return buf;
}

// One line redrawn in place on a terminal; nothing otherwise.
class ProgressLine {
 public:
  // Standard error is the stream tested because the line is drawn there; progress still shows when
  // standard output is piped, and no escape sequences end up in a redirected error log.
  ProgressLine() : enabled_(errorIsTerminal()) {}
  // Null when there is no terminal, so a caller that wraps the function has to test it first, as
  // testCommand does. The lambda captures nothing and does not depend on this object's lifetime.
  ProgressFn function() {
    if (!enabled_) return nullptr;
    return [](const Progress& p) {
      // Returns to the first column and erases to the end of the line, so a shorter text leaves no
      // remains of a longer one. No newline is written, which keeps the cursor on this line for
      // the next redraw.
      std::string line = "\r\033[K" + std::to_string(p.p) + "%";
      if (p.speed > 0) line += "  " + humanSpeed(p.speed);
      fputs(line.c_str(), stderr);
      fflush(stderr);
    };
  }
  // Has to run before a result or failure is printed, or that text would continue on the progress
  // line.
  void clear() {
    if (enabled_) fputs("\r\033[K", stderr);
  }

 private:
  bool enabled_;
};

// A cancellation reads the same whichever operation it stopped; other errors keep their own text.
std::string userText(const Error& error) {
  return error.is(ErrorKind::kCancelled) ? msg::kCancelled : error.text();
}

void reportFailure(const std::string& name, const Error& error) {
  std::cerr << name << kSeparator << userText(error) << "\n";
}

// Returns the exit status so that callers can write `return usage(...)`. The problem comes before
// the help text.
int usage(const std::string& problem = "") {
  if (!problem.empty()) std::cerr << "tovrix: " << problem << "\n";
  std::cerr << kUsage;
  return kExitUsage;
}

// The options of one command line, parsed against what the command accepts.
struct Options {
  // Kept as typed, for error messages; runJobs makes it absolute. Empty when no -o was given.
  std::string folder;
  PackFormat format = PackFormat::kZip;
  int level = 5;
  bool deep = false;
  bool media = false;
  bool password = false;
  bool json = false;
  bool here = false;     // extract beside each source, told in notifications without a terminal
  bool keep_folder = false;  // publish the result folder even around a lone entry
  bool saved = false;    // extract, list: try the password book's passwords when none was typed
  bool fileManager = false;  // with `here`: a file manager's action, told in notifications always
  std::string encoding;  // "" chooses the code page of legacy ZIP names
  std::vector<std::string> paths;
  bool tree = false;              // list: every entry, folder by folder
  std::vector<std::string> only;  // extract: these entries alone
  // Kept apart from `only` so that a trailing --only with no entries is refused; otherwise it
  // would look like a plain extraction of the whole archive.
  bool has_only = false;
};

// True when `option` is one of the space-separated words of `accepted`,
// exactly: "-deep" is not "--deep".
bool accepts(std::string_view accepted, std::string_view option) {
  // Walks the words by position without copying. For the last word `end` is the full length, so
  // the next `pos` lies past it and the loop stops. A trailing space in `accepted` adds no word,
  // and an empty `accepted` matches nothing.
  size_t pos = 0;
  while (pos < accepted.size()) {
    size_t end = accepted.find(' ', pos);
    if (end == std::string_view::npos) end = accepted.size();
    if (accepted.substr(pos, end - pos) == option) return true;
    pos = end + 1;
  }
  return false;
}

// Parses `args` (after the command word); `accepted` lists the options the command takes.
bool parseOptions(const std::vector<std::string>& args, std::string_view accepted, Options* out,
                  std::string* problem) {
  auto takes = [&](std::string_view opt) { return accepts(accepted, opt); };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Ends the options: in `-- -p` the "-p" is a path.
    if (a == "--") {
      out->paths.insert(out->paths.end(), args.begin() + long(i) + 1, args.end());
      break;
    }
    // A lone "-" and an empty argument count as paths, not as options. Testing for empty first
    // keeps a[0] meaningful.
    if (a.empty() || a[0] != '-' || a == "-") {
      out->paths.push_back(a);
      continue;
    }
    // Checked before any branch below, so the branches need not know which command is running. A
    // word listed in kCommands without a branch here would be accepted and have no effect.
    if (!takes(a)) {
      *problem = "unknown option " + a;
      return false;
    }
    if (a == "--only") {
      // Entry names may look like options: everything after it is one.
      out->has_only = true;
      out->only.insert(out->only.end(), args.begin() + long(i) + 1, args.end());
      break;
    }
    // Takes the next argument whatever it looks like, so `-o -x` names the folder "-x". Advancing
    // `i` here keeps the loop from reading the value again as an option or path.
    auto value = [&]() -> const std::string* {
      if (i + 1 >= args.size()) return nullptr;
      return &args[++i];
    };
    if (a == "--encoding") {
      // The name is checked now, so a misspelt code page is a usage error and no archive is
      // opened. The text itself is stored, and the engine receives it in that form.
      const std::string* v = value();
      if (!v || !codePageNamed(*v).ok()) {
        *problem =
            "--encoding takes auto, utf-8, gbk, shift-jis, big5, cp866, cp437, windows-1252, koi8-r, euc-kr or "
            "windows-1251";
        return false;
      }
      out->encoding = *v;
    } else if (a == "-o" || a == "-f" || a == "-l") {
      const std::string* v = value();
      if (!v) {
        *problem = a + " needs a value";
        return false;
      }
      if (a == "-o") out->folder = *v;
      if (a == "-f") {
        auto format = parsePackFormat(*v);
        if (!format) {
          *problem = "-f takes zip or 7z";
          return false;
        }
        out->format = *format;
      }
      if (a == "-l") {
        // Comparing the whole string first means std::stoi sees only these four digits and cannot
        // throw; "05" is refused.
        if (*v != "0" && *v != "1" && *v != "5" && *v != "9") {
          *problem = "-l takes 0, 1, 5 or 9";
          return false;
        }
        out->level = std::stoi(*v);
      }
    } else if (a == "--deep") {
      out->deep = true;
    } else if (a == "--media") {
      out->media = true;
    } else if (a == "-p") {
      out->password = true;
    } else if (a == "--json") {
      out->json = true;
    } else if (a == "--tree") {
      out->tree = true;
    } else if (a == "--here") {
      out->here = true;
    } else if (a == "--keep-folder") {
      out->keep_folder = true;
    } else if (a == "--saved-passwords") {
      out->saved = true;
    } else if (a == "--file-manager") {
      out->fileManager = true;
    }
  }
  // Combinations are checked after the loop, so the order in which the options were typed does not
  // matter.
  if (out->fileManager && !out->here) {
    *problem = "--file-manager goes with --here";
    return false;
  }
  if (out->here && !out->folder.empty()) {
    *problem = "--here and -o exclude each other";
    return false;
  }
  // As --only takes the rest of the line, the archive and other options have to come before it:
  // `a.7z --only x y` gives paths {a.7z} and only {x, y}.
  if (out->has_only && (out->only.empty() || out->paths.size() != 1 || out->here || out->deep || out->media)) {
    *problem = "--only follows one FILE and names at least one entry; not with --here, --deep or --media";
    return false;
  }
  if (out->json && out->tree) {
    *problem = "--json and --tree exclude each other";
    return false;
  }
  if (out->deep && out->media) {
    *problem = "--deep and --media exclude each other";
    return false;
  }
  return true;
}

// A destination named on the command line is made when missing, as the
// user asked for it by name.
Status makeDestination(const std::string& folder) {
  // With no folder named there is nothing to make, and the result is success.
  if (folder.empty()) return Status();
  std::error_code ec;
  // Creates missing parents too, and a directory that already exists is no error. The overload
  // with `ec` reports failure without throwing.
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error::fromErrno(ec.value(), folder);
  return Status();
}

// The password the options ask for (empty when they ask for none), or the
// exit status when reading it ended the command.
Result<std::string> passwordFor(const Interrupts& interrupts, const Options& options, int* exit_status) {
  // `exit_status` is written only when reading fails, so callers return it exactly when the result
  // is not ok.
  if (!options.password) return std::string();
  auto password = readPassword(interrupts);
  if (!password.ok()) {
    // An interrupt at the prompt prints nothing here; the exit status alone tells of it.
    if (!interrupts.interrupted()) std::cerr << userText(password.error()) << "\n";
    *exit_status = interrupts.interrupted() ? kExitInterrupted : kExitFailed;
  }
  return password;
}

// Runs one job per file, in order. With `notices`, they report each job
// and the outcome instead of the progress line.
int runJobs(const Engine& engine, const Interrupts& interrupts, const Options& options, JobMode mode,
            const std::vector<std::string>& files, HereNotices* notices = nullptr) {
  int exit_status = kExitOk;
  auto read = passwordFor(interrupts, options, &exit_status);
  if (!read.ok()) return exit_status;
  const std::string& password = *read;
  // Asked for on purpose, an empty password would quietly pack without one.
  if (mode == JobMode::kPack && options.password && password.empty()) return usage(msg::kEmptyPassword);
  // Made once, before the first job, so a destination that cannot be created ends the run with no
  // file processed.
  if (Status made = makeDestination(absolute(options.folder)); !made.ok()) {
    reportFailure(options.folder, made.error());
    return kExitFailed;
  }
  bool failed = false;
  // Shared by all jobs of the run, which receive a pointer to it only with --saved-passwords. It
  // has to outlive the loop.
  Keyring keyring;
  for (const auto& file : files) {
    // Stops before the next file once interrupted; the files left over are neither started nor
    // reported.
    if (interrupts.interrupted()) break;
    Job job;
    job.mode = mode;
    job.file = absolute(file);
    job.folder = absolute(options.folder);
    job.deep = options.deep;
    job.media = options.media;
    job.format = options.format;
    job.level = options.level;
    job.password = password;
    job.encoding = options.encoding;
    job.keepFolder = options.keep_folder;
    job.only = options.only;
    job.saved = options.saved ? &keyring : nullptr;
    ProgressLine line;
    auto published =
        engine.execute(interrupts.context(), notices ? notices->start(file) : line.function(), job);
    // Precedes the output below so that the path or the failure starts on an empty line.
    line.clear();
    if (notices) notices->finish(file, published);
    if (published.ok()) {
      // std::endl flushes, so a reader on a pipe sees each published path when its job ends and
      // not only at the end of the run.
      std::cout << *published << std::endl;
    } else {
      // A failed file does not stop the ones after it; it only changes the final status.
      failed = true;
      reportFailure(std::string(baseName(file)), published.error());
    }
  }
  // Called once after the loop, also when an interrupt cut it short.
  if (notices) notices->end(interrupts.interrupted());
  // Tested before `failed`, because an interrupted job also comes back as a failure: one bad
  // archive followed by an interrupt gives 130, not 1.
  if (interrupts.interrupted()) return kExitInterrupted;
  return failed ? kExitFailed : kExitOk;
}

// `extract --here` started from a menu: the usage problem goes to a
// notification as well, since nobody reads standard error there.
int hereUsage(const Options& options, const std::string& problem) {
  // May run on partly filled options: parsing stops at the first bad argument, so --here counts
  // only if it was read before that one.
  if (options.here && (options.fileManager || withoutTerminal())) HereNotices(0).refuse(problem);
  return usage(problem);
}

int extractCommand(const Engine& engine, const Interrupts& interrupts, const Options& options) {
  // Grouping leaves one path per volume set, so naming several volumes of one archive starts one
  // job. The paths are made absolute first.
  std::vector<std::string> files = groupFiles(absolutePaths(options.paths));
  // Notifications need --here and, besides it, either --file-manager or the lack of a terminal.
  // Otherwise the run uses the progress line.
  if (!options.here || !(options.fileManager || withoutTerminal()))
    return runJobs(engine, interrupts, options, JobMode::kExtract, files);
  HereNotices notices(files.size());
  return runJobs(engine, interrupts, options, JobMode::kExtract, files, &notices);
}

int treeCommand(const Engine& engine, const Interrupts& interrupts, const Options& options,
                const std::string& password);

int listCommand(const Engine& engine, const Interrupts& interrupts, const Options& options) {
  int exit_status = kExitOk;
  auto read = passwordFor(interrupts, options, &exit_status);
  if (!read.ok()) return exit_status;
  const std::string& password = *read;
  if (options.tree) return treeCommand(engine, interrupts, options, password);
  // runCommandLine lets list through with exactly one path, so the index is valid.
  const std::string& file = options.paths[0];
  Listing listing;
  Keyring keyring;
  // A typed password has precedence. An empty one counts as none, so `-p` with an empty line still
  // lets --saved-passwords take effect.
  Status s = password.empty() && options.saved
                 ? inspectTryingSaved(engine, interrupts.context(), absolute(file), &keyring, &listing, options.encoding)
                 : engine.inspect(interrupts.context(), absolute(file), password, &listing, options.encoding);
  if (!s.ok()) {
    reportFailure(file, s.error());
    if (options.json) {
      // When the listing already has a format, what was read goes into the failure object;
      // otherwise a JSON null stands in its place.
      ordered_json read = listing.format.empty() ? ordered_json() : wire::toJson(listing);
      std::cout << wire::dump(wire::failureJson(std::move(read), userText(s.error()))) << "\n";
    }
    return interrupts.interrupted() ? kExitInterrupted : kExitFailed;
  }
  if (options.json) {
    std::cout << wire::dump(wire::toJson(listing)) << "\n";
    return kExitOk;
  }
  std::cout << listing.format << "\t" << listing.count << "\n";
  for (const auto& row : listing.rows) {
    // The middle column is written even when empty, which keeps the name in the third:
    // "12\t*\ta.txt" for a locked entry and "12\t\ta.txt" for an open one.
    std::cout << row.size << "\t" << (row.locked ? "*" : "") << "\t" << row.name << "\n";
  }
  // The count can exceed the rows returned; the extra line tells the reader that the list was cut.
  if (listing.count > int64_t(listing.rows.size())) {
    std::cout << msg::onlyFirstRows(listing.rows.size(), listing.count) << "\n";
  }
  return kExitOk;
}

// Every entry, folder by folder: folders first, each level indented by two
// spaces, a folder's name with "/", a link's with " ->"; files with their size.
int printTree(const Contents& contents) {
  const Catalogue& catalogue = contents.catalogue;
  // Written in large pieces: a tree of a million lines is no million writes.
  std::string text = contents.format + "\t" + std::to_string(catalogue.size()) + "\n";
  // Writes only once 1 MiB has gathered, unless `all` is set. The last call has to set it, or the
  // remaining text would be lost.
  auto flush = [&text](bool all) {
    if (!all && text.size() < (size_t(1) << 20)) return;
    std::cout.write(text.data(), std::streamsize(text.size()));
    text.clear();
  };
  // One open folder and the position of its next entry. The walk keeps these on its own stack
  // instead of recursing, so deeply nested folders do not use up the call stack. The entries point
  // into the catalogue, which has to stay alive throughout.
  struct Level {
    std::vector<const CatalogueEntry*> entries;
    size_t next = 0;
  };
  std::vector<Level> stack;
  auto open = [&](const std::string& folder) {
    auto children = catalogue.children(folder, SortKey::kName, false);
    stack.push_back(Level{children.ok() ? std::move(*children) : std::vector<const CatalogueEntry*>{}});
  };
  open("");
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.entries.size()) {
      stack.pop_back();
      continue;
    }
    // The position moves on before the folder is opened, so the walk resumes behind it after the
    // folder's own level has been popped.
    const CatalogueEntry* entry = level.entries[level.next++];
    // The top level has a stack of one and no indent; an entry two folders down has a stack of
    // three and gets four spaces.
    text.append(2 * (stack.size() - 1), ' ');
    text += entryName(*entry);
    if (entry->type == EntryType::kFolder) text += "/";
    if (entry->type == EntryType::kLink) text += " ->";
    if (entry->type != EntryType::kFolder) text += "\t" + std::to_string(entry->size);
    if (entry->encrypted) text += "\t*";
    text += "\n";
    flush(false);
    // Has to remain the last step of the round: pushing a level may move the vector's storage and
    // leave the reference `level` dangling. `entry` itself points into the catalogue and is
    // unaffected.
    if (entry->type == EntryType::kFolder) open(entry->path);
  }
  if (!catalogue.complete()) text += msg::onlyFirstEntries(catalogue.size(), catalogue.seen()) + "\n";
  flush(true);
  return kExitOk;
}

int treeCommand(const Engine& engine, const Interrupts& interrupts, const Options& options,
                const std::string& password) {
  const std::string& file = options.paths[0];
  Contents contents;
  Status s = openContents(engine, interrupts.context(), absolute(file), password, options.encoding, &contents);
  // Plain text is enough here, as parseOptions refuses --tree together with --json.
  if (!s.ok()) {
    reportFailure(file, s.error());
    return interrupts.interrupted() ? kExitInterrupted : kExitFailed;
  }
  return printTree(contents);
}

// Tests each archive (one per volume set); exit 0 when all are whole.
int testCommand(const Engine& engine, const Interrupts& interrupts, const Options& options) {
  int exit_status = kExitOk;
  auto read = passwordFor(interrupts, options, &exit_status);
  if (!read.ok()) return exit_status;
  bool failed = false;
  for (const std::string& file : groupFiles(absolutePaths(options.paths))) {
    if (interrupts.interrupted()) break;
    ProgressLine line;
    ProgressFn report = line.function();
    // Adapts the percentage callback to ProgressFn. The speed of 0 makes the line show the
    // percentage alone. `report` is captured by reference and lives until the end of this round,
    // after testArchive has returned. Without a terminal no callback is passed.
    PercentFn percent = report ? PercentFn([&report](int p) { report(Progress{p, 0}); }) : nullptr;
    Status tested = testArchive(engine, interrupts.context(), file, *read, options.encoding, percent);
    line.clear();
    if (tested.ok()) {
      std::cout << baseName(file) << kSeparator << msg::kArchiveWhole << std::endl;
    } else {
      failed = true;
      reportFailure(std::string(baseName(file)), tested.error());
    }
  }
  // As in runJobs, an interruption outranks failures of single archives.
  if (interrupts.interrupted()) return kExitInterrupted;
  return failed ? kExitFailed : kExitOk;
}

int infoCommand(const Engine& engine, const Interrupts& interrupts, const Options& options) {
  const std::string& file = options.paths[0];
  std::string path = absolute(file);
  auto source = sourceInfo(interrupts.context(), path);
  if (!source.ok()) {
    reportFailure(file, source.error());
    if (options.json) std::cout << wire::dump(wire::failureJson(ordered_json(), userText(source.error()))) << "\n";
    return interrupts.interrupted() ? kExitInterrupted : kExitFailed;
  }
  ordered_json out = wire::toJson(*source);
  int status = kExitOk;
  // A folder has no archive part, so its source information is the whole answer.
  if (!source->directory) {
    auto archive = archiveInfo(engine, interrupts.context(), path);
    if (archive.ok()) {
      // Merges both objects into one; where a key occurs in both, the archive's value replaces the
      // source's.
      out.update(wire::toJson(*archive));
    } else {
      reportFailure(file, archive.error());
      // What is known about the file is kept inside the failure object. Without --json the same
      // facts are still printed below, and only the status shows the failure.
      if (options.json) out = wire::failureJson(std::move(out), userText(archive.error()));
      status = interrupts.interrupted() ? kExitInterrupted : kExitFailed;
    }
  }
  if (options.json) {
    std::cout << wire::dump(out) << "\n";
  } else {
    for (const auto& [key, value] : out.items()) {
      // Strings are printed bare, without the quotes and escapes that dumping them as JSON would
      // add.
      std::cout << key << "\t" << (value.is_string() ? value.get<std::string>() : wire::dump(value)) << "\n";
    }
  }
  return status;
}

int groupCommand(const Options& options) {
  int status = kExitOk;
  for (const auto& p : groupFiles(absolutePaths(options.paths))) {
    // A refused path is reported and skipped; the remaining sets are still printed, and the status
    // becomes 1.
    if (Status s = refuseSpecialFile(p); !s.ok()) {
      reportFailure(p, s.error());
      status = kExitFailed;
      continue;
    }
    std::cout << p << "\n";
  }
  return status;
}

}  // namespace

int runCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  const std::string& command = args[0];
  if (command == "--help" || command == "-h") {
    std::cout << kUsage;
    return kExitOk;
  }
  if (command == "--version") {
    std::cout << "tovrix " TOVRIX_VERSION "\n";
    return kExitOk;
  }
  // The single list of commands and the options each takes, as space-separated words for
  // accepts().
  static const struct {
    const char* command;
    const char* options;
  } kCommands[] = {
      {"extract", "-o --here --file-manager --deep --media --keep-folder -p --saved-passwords --encoding --only "}, {"pack", "-o -f -l -p "},
      {"list", "-p --saved-passwords --json --tree --encoding "},
      {"test", "-p --encoding "},
      {"info", "--json "},                  {"group", ""},
  };
  // Null means the command is unknown. The empty string of "group" is different: a known command
  // that takes no options.
  const char* accepted = nullptr;
  for (const auto& c : kCommands) {
    if (command == c.command) accepted = c.options;
  }
  if (!accepted) return usage("unknown command " + command);
  Options options;
  std::string problem;
  if (!parseOptions({args.begin() + 1, args.end()}, accepted, &options, &problem))
    return hereUsage(options, problem);
  if (options.paths.empty()) return hereUsage(options, "no file given");
  // The list and info handlers read paths[0] alone, so further paths are refused here instead of
  // being ignored.
  if ((command == "list" || command == "info") && options.paths.size() != 1) return usage("one file at a time");

  patterns::compileAll();
  // Created after the usage checks and kept until the handler has returned, since the handlers use
  // its context and ask it for the exit status.
  Interrupts interrupts;
  Engine engine{localEngine()};
  if (command == "group") return groupCommand(options);
  if (command == "extract") return extractCommand(engine, interrupts, options);
  // Unlike extract, pack passes the paths on ungrouped: each becomes an archive of its own, even
  // when the names look like volumes of one set.
  if (command == "pack") return runJobs(engine, interrupts, options, JobMode::kPack, options.paths);
  if (command == "list") return listCommand(engine, interrupts, options);
  if (command == "test") return testCommand(engine, interrupts, options);
  // The table lookup above leaves only "info" here. A new command needs its own test before this
  // line.
  return infoCommand(engine, interrupts, options);
}

}  // namespace tovrix
