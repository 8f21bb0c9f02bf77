/*
 * Reports one extraction run through a single Notifier. start announces a job and hands back its
 * progress function, finish only sorts the result into saved_, locked_ or failures_, and end turns
 * those lists into the closing notice. These methods, refuse and the progress function lock mu_
 * themselves, while show relies on its caller holding it. Once a notice cannot be shown, unshown_
 * drops the later ones and the run goes on.
 */
#include "cli/here.h"

#include <iostream>

#include "base/messages.h"
#include "base/paths.h"
#include "sys/platform.h"
#include "sys/subprocess.h"
#include "sys/terminal.h"

namespace tovrix {

namespace {

constexpr const char* kName = "Tovrix";
constexpr const char* kDesktopEntry = "io.github.tovrix.Tovrix";
// Progress is shown again only once it has moved this many points, so a
// fast job does not flood the notification server.
constexpr int kPercentStep = 5;
// The outcome lists this many lines at most; the rest are counted.
constexpr size_t kMostLines = 5;

// Seven items give five lines and then "… 2"; five items give no count line.
std::string lines(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size() && i < kMostLines; ++i) text += (i > 0 ? "\n" : "") + items[i];
  if (items.size() > kMostLines) text += "\n… " + std::to_string(items.size() - kMostLines);
  return text;
}

}  // namespace

bool withoutTerminal() { return !inputIsTerminal() && !errorIsTerminal(); }

Status openPasswordWindow(const std::vector<std::string>& files) {
  // The "--" ends the options, so a file named like -odd.zip is still taken as a file.
  std::vector<std::string> args{"--ask-password", "--"};
  args.insert(args.end(), files.begin(), files.end());
  return startDetached(joinPath(executableDir(), "tovrix"), args);
}

HereNotices::HereNotices(size_t count, PasswordWindowFn askPassword)
    : count_(count), askPassword_(std::move(askPassword)), notifier_(kName, kDesktopEntry) {}

ProgressFn HereNotices::start(const std::string& file) {
  {
    // This lock ends with the block because report, called below, takes mu_ again, and one thread
    // must not lock a std::mutex twice.
    std::lock_guard lock(mu_);
    ++index_;
    name_ = std::string(baseName(file));
    shownPercent_ = -1;
  }
  auto report = [this](const Progress& progress) {
    std::lock_guard lock(mu_);
    // After 10 is shown, 11 to 14 stop here and 15 passes. The -1 set by start lets a job's first
    // report through whatever its figure.
    if (shownPercent_ >= 0 && progress.p < shownPercent_ + kPercentStep) return;
    shownPercent_ = progress.p;
    std::string body = std::to_string(progress.p) + "%";
    if (count_ > 1) body = std::to_string(index_) + "/" + std::to_string(count_) + " · " + body;
    show({msg::kHereExtracting + name_, body, progress.p});
  };
  report(Progress{0, 0});
  return report;
}

void HereNotices::finish(const std::string& file, const Result<std::string>& published) {
  std::lock_guard lock(mu_);
  if (published.ok()) {
    saved_.push_back(msg::kHereSavedTo + published.value());
  } else if (published.error().text() == msg::kPasswordNeeded) {
    locked_.push_back(file);
  } else {
    std::string error =
        published.error().is(ErrorKind::kCancelled) ? msg::kCancelled : published.error().text();
    failures_.push_back(std::string(baseName(file)) + "：" + error);
  }
}

void HereNotices::end(bool interrupted) {
  std::lock_guard lock(mu_);
  // An interrupted run opens nothing: the user asked it to stop.
  if (!locked_.empty()) {
    // askPassword_ runs with mu_ held, so it must not call back into this object.
    Status opened = interrupted ? Status() : askPassword_(locked_);
    if (!opened.ok()) std::cerr << "tovrix: cannot open the window: " << opened.error().text() << "\n";
    const char* told = interrupted   ? msg::kCancelled
                       : opened.ok() ? msg::kHereOpenedForPassword
                                     : msg::kPasswordNeeded;
    // Locked files count as failures even when the window opened, so a run that lacked a password
    // does not end as kHereDone.
    for (const auto& file : locked_) failures_.push_back(std::string(baseName(file)) + "：" + told);
  }
  if (interrupted && failures_.empty()) failures_.push_back(msg::kCancelled);
  Notice outcome;
  outcome.final = true;
  outcome.failed = !failures_.empty();
  outcome.summary = failures_.empty() ? msg::kHereDone
                    : saved_.empty()  ? msg::kHereFailed
                                      : msg::kHereSomeFailed;
  // Failures go first, so the line limit cuts saved paths before them.
  std::vector<std::string> all = failures_;
  all.insert(all.end(), saved_.begin(), saved_.end());
  outcome.body = lines(all);
  show(outcome);
}

void HereNotices::refuse(const std::string& problem) {
  std::lock_guard lock(mu_);
  show({msg::kHereCannotStart, problem, -1, true, true});
}

void HereNotices::show(const Notice& notice) {
  if (unshown_) return;
  Status shown = notifier_.show(notice);
  if (shown.ok()) return;
  unshown_ = true;
  std::cerr << "tovrix: cannot show the notification: " << shown.error().text() << "\n";
}

}  // namespace tovrix
