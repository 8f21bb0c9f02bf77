// Helpers for tests: scratch folders, fixture files and shell commands.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sys/keyring.h"

namespace tovrix {
struct Engine;
}

namespace tovrix::testing {

// Sets an environment variable (or unsets it, for null) while it lives,
// then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The two ways a ZIP is extracted: in-process, or by the engine (as
// TOVRIX_ZIP_ENGINE=1 forces). Suites of ZIP extraction cases derive from
// ZipWays and are instantiated with kZipWays, so every case runs both ways.
enum class ZipWay { kInProcess, kEngine };
inline constexpr ZipWay kZipWays[] = {ZipWay::kInProcess, ZipWay::kEngine};
std::string zipWayName(const ::testing::TestParamInfo<ZipWay>& info);
class ZipWays : public ::testing::WithParamInterface<ZipWay> {
 protected:
  ScopedEnv zip_way_{"TOVRIX_ZIP_ENGINE", GetParam() == ZipWay::kEngine ? "1" : nullptr};
};

// A fresh folder under the system's temporary folder, removed afterwards.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }
  // path() joined with `name`.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A tmpfs of its own, mounted with `options` ("size=64m,nr_inodes=500") in a
// scratch folder for one test and unmounted afterwards. Mounting needs root;
// when it is not permitted, mounted() is false and why() says so.
class SmallVolume {
 public:
  explicit SmallVolume(const std::string& options);
  ~SmallVolume();
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return folder_.path(); }
  std::string operator/(const std::string& name) const { return folder_ / name; }

 private:
  Scratch folder_;
  bool mounted_ = false;
  std::string why_;
};

// Writes `data` to `path`, creating parent folders.
void writeFile(const std::string& path, const std::string& data);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// Names in a folder, sorted; recursive lists relative paths with "/" and a
// trailing "/" for folders.
std::vector<std::string> listNames(const std::string& folder, bool recursive = false);
// Every name beneath `folder`, sorted, each with its type and size: "a/"
// for a folder, "a/b 42" for a file of 42 bytes, "c -> b" for a link. Two
// equal trees mean that a job left the folder exactly as it found it.
std::vector<std::string> listTree(const std::string& folder);
// Points TMPDIR at `path` while it lives, so that the temporary folders a
// test provokes land where it can look at them.
class TempDirOverride {
 public:
  explicit TempDirOverride(const std::string& path);
  ~TempDirOverride();
  TempDirOverride(const TempDirOverride&) = delete;
  TempDirOverride& operator=(const TempDirOverride&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};
// Fills a folder: a name ending in "/" makes a folder, "name@target" a
// symbolic link, any other name a file holding its own name (so a set's
// bytes are the sum of its members' name lengths).
void makeFiles(const Scratch& folder, const std::vector<std::string>& files);
// Makes a chain of `levels` folders named `name` below `folder` (which
// must exist), each made relative to a descriptor of its parent, so the
// chain may be far deeper than a path can name; a file "bottom" ends it.
void makeDeepChain(const std::string& folder, int levels, const std::string& name = "d");
// What a job killed outright leaves: a TempFolder made in `parent` with
// `prefix` by a child process that then ends without removing it (so its
// lock is free and its mark stays). `fill(path)` runs in the child first.
// Returns the folder's path, empty when the child failed.
std::string abandonedTempFolder(const std::string& parent, const std::string& prefix,
                                const std::function<void(const std::string&)>& fill = {});
// Runs a shell command line; fails the test when its exit status is not 0.
void sh(const std::string& command);
// Runs a shell command line and returns its exit status.
int shStatus(const std::string& command);
// Quotes a text for the shell.
std::string quote(const std::string& text);
// `n` bytes that compress a little but not to nothing.
std::string sampleBytes(size_t n, uint32_t seed = 1);
// The real engine: the one the built program runs.
Engine realEngine();
std::string realEnginePath();
// The stand-in engine script under tests/.
std::string fakeEnginePath();
// The tovrix program under test.
std::string tovrixBinary();

// What one run of the program gave.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};
// Runs tovrix with `args` (already quoted) in `folder`, with `input` on its
// standard input, started through `launcher` (a command line ending in a
// space) if given. Leaves the files stdin, stdout and stderr in `folder`.
Outcome runTovrix(const Scratch& folder, const std::string& args, const std::string& input = "",
                  const std::string& launcher = "");

// Writes folder/bus.conf, a private session bus for dbus-run-session that
// listens in `folder` and activates only the services in folder/services
// (made empty here), so nothing of the machine's own desktop takes part.
void writePrivateBusConfig(const Scratch& folder);

// A password book in memory, for tests of what uses one. `calls` counts
// list() calls; `fail` makes every call fail as a missing keyring does.
class MemoryBook : public PasswordBook {
 public:
  explicit MemoryBook(std::vector<std::string> passwords = {}) : passwords_(std::move(passwords)) {}
  Result<SecretList> list() override;
  Status add(const std::string& password) override;
  Status remove(const std::string& password) override;
  Status markUsed(const std::string& password) override;
  std::vector<std::string> passwords() const { return passwords_; }
  bool fail = false;

 private:
  std::vector<std::string> passwords_;
};

// A private session bus, named by DBUS_SESSION_BUS_ADDRESS while this
// lives (start it before anything in the process connects to a session
// bus: the connection is made once per process). With `keyring`, GNOME
// Keyring's Secret Service runs on it, with a login keyring made afresh and
// unlocked, its files in the bus's own folder. ready() is false, with
// why(), when the bus or the keyring did not come up. Both are stopped by
// their process ids when this goes.
class PrivateSession {
 public:
  explicit PrivateSession(bool keyring);
  ~PrivateSession();
  PrivateSession(const PrivateSession&) = delete;
  PrivateSession& operator=(const PrivateSession&) = delete;
  bool ready() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const Scratch& folder() const { return dir_; }

 private:
  Scratch dir_;
  std::string why_;
  int bus_pid_ = 0;
  int keyring_pid_ = 0;
  std::optional<ScopedEnv> address_;
  void* connection_ = nullptr;  // the GDBusConnection
};

// `data` as raw deflate data, one final block.
std::string rawDeflate(const std::string& data);

// Binds a Unix socket at `path`; the socket file stays after the close.
void bindSocket(const std::string& path);
// The stand-in file manager (tests/fake_file_manager.cc).
std::string fakeFileManagerPath();
// The stand-in notification server (tests/fake_notifications.cc).
std::string fakeNotificationsPath();
// The program that calls reveal in a process of its own (tests/reveal_probe.cc).
std::string revealProbePath();

// `text` (UTF-8) in `code_page`, as iconv converts it; fails the test when
// the code page cannot hold it.
std::string encodeText(const std::string& text, const std::string& code_page);

// One entry of a ZIP written byte by byte, so that a test controls exactly
// how each name is stored: its bytes, the UTF-8 flag and an Info-ZIP
// Unicode Path field. Entries are stored (not compressed) and marked as
// made on FAT unless a Unix mode is given.
struct RawZipEntry {
  RawZipEntry(std::string stored, std::string bytes, bool flag = false, std::string unicode = "")
      : name(std::move(stored)), data(std::move(bytes)), utf8_flag(flag), unicode_path(std::move(unicode)) {}
  std::string name;  // the stored bytes; a trailing "/" makes a folder
  std::string data;
  bool utf8_flag = false;
  std::string unicode_path;  // when set, an Info-ZIP Unicode Path field with this UTF-8 name
  uint32_t unix_mode = 0;    // when set, made on Unix with this mode (0120777 for a link)
};

// The bytes of a ZIP holding `entries` in order.
std::string rawZip(const std::vector<RawZipEntry>& entries);

// A ZIP whose `files` entries (named "0", "1", ...) all decode to text that
// ends in one shared kernel: `kernel_size` bytes of "a", deflated once. With
// `quoted`, each entry's data begins with a stored deflate block quoting the
// local header of the next entry, so each entry holds every entry after it
// and the whole expands quadratically; without, every central record points
// at the one local header. Every entry decodes with a correct CRC-32.
std::string overlappingZip(int files, size_t kernel_size, bool quoted);

}  // namespace tovrix::testing
