#include "engine/engine.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace tovrix::testing {

Scratch::Scratch() {
  std::string pattern = (fs::temp_directory_path() / "tovrix-test-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

Scratch::~Scratch() {
  std::error_code ec;
  // Tests may leave folders without owner bits; open them up first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listNames(const std::string& folder, bool recursive) {
  std::vector<std::string> names;
  std::error_code ec;
  if (recursive) {
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::string rel = fs::relative(it->path(), folder).string();
      if (it->is_directory(ec) && !it->is_symlink(ec)) rel += "/";
      names.push_back(rel);
    }
  } else {
    for (auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void makeFiles(const Scratch& folder, const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    if (f.ends_with("/")) {
      ASSERT_EQ(mkdir((folder / f).c_str(), 0755), 0) << f;
    } else if (auto at = f.find('@'); at != std::string::npos) {
      ASSERT_EQ(symlink(f.substr(at + 1).c_str(), (folder / f.substr(0, at)).c_str()), 0) << f;
    } else {
      writeFile(folder / f, f);
    }
  }
}

int shStatus(const std::string& command) {
  int rc = system(command.c_str());
  if (rc == -1) return -1;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
}

void sh(const std::string& command) { ASSERT_EQ(shStatus(command), 0) << command; }

std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string sampleBytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Mostly letters from a small alphabet: compressible, yet not trivial.
    out[i] = char('a' + ((x >> 16) % 16));
  }
  return out;
}

Engine realEngine() { return Engine{realEnginePath()}; }

// The engine copied beside the built program (the full build, with RAR).
std::string realEnginePath() {
  std::string binary = TOVRIX_BINARY;
  return binary.substr(0, binary.rfind('/')) + "/engine/7zz";
}

std::string fakeEnginePath() { return std::string(TOVRIX_TEST_DATA) + "/fake_engine.sh"; }

std::string tovrixBinary() { return TOVRIX_BINARY; }

std::string fakeFileManagerPath() { return TOVRIX_FAKE_FILE_MANAGER; }

std::string revealProbePath() { return TOVRIX_REVEAL_PROBE; }

}  // namespace tovrix::testing
