// Helpers for tests: scratch folders, fixture files and shell commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovrix {
struct Engine;
}

namespace tovrix::testing {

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

// Writes `data` to `path`, creating parent folders.
void writeFile(const std::string& path, const std::string& data);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// Names in a folder, sorted; recursive lists relative paths with "/" and a
// trailing "/" for folders.
std::vector<std::string> listNames(const std::string& folder, bool recursive = false);
// Fills a folder: a name ending in "/" makes a folder, "name@target" a
// symbolic link, any other name a file holding its own name (so a set's
// bytes are the sum of its members' name lengths).
void makeFiles(const Scratch& folder, const std::vector<std::string>& files);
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
// The stand-in file manager (tests/fake_file_manager.cc).
std::string fakeFileManagerPath();
// The program that calls reveal in a process of its own (tests/reveal_probe.cc).
std::string revealProbePath();

}  // namespace tovrix::testing
