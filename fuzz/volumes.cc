// Volume sets: the input names a picked file and the files beside it, all
// made in a fresh folder; the picked file's set is resolved, the whole
// folder grouped, and a set of raw split parts joined.
//
// Input: lines; the first is the picked name, the others its neighbours
// (at most 48). A name ending in "/" is made as a folder; any other "/" or
// NUL reads as "_". Each file holds its own line number as text.
#include "archive/volumes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/disc.h"
#include "base/context.h"
#include "base/paths.h"
#include "support.h"
#include "sys/file.h"

namespace {

using tovrix::fuzz::expect;

constexpr size_t kMostNames = 49;
constexpr size_t kLongestName = 200;

struct Neighbour {
  std::string name;
  bool folder = false;
};

// The name a line stands for; empty when it names nothing that can be made.
Neighbour readName(std::string_view line) {
  Neighbour n;
  n.folder = line.ends_with('/');
  if (n.folder) line.remove_suffix(1);
  n.name = std::string(line.substr(0, kLongestName));
  std::replace(n.name.begin(), n.name.end(), '/', '_');
  std::replace(n.name.begin(), n.name.end(), '\0', '_');
  if (n.name == "." || n.name == "..") n.name.clear();
  return n;
}

std::vector<Neighbour> readNames(std::string_view input) {
  std::vector<Neighbour> names;
  while (!input.empty() && names.size() < kMostNames) {
    size_t end = std::min(input.find('\n'), input.size());
    names.push_back(readName(input.substr(0, end)));
    input.remove_prefix(std::min(end + 1, input.size()));
  }
  return names;
}

// Makes the neighbours in `folder`; returns the paths of those made.
std::vector<std::string> makeNeighbours(const std::string& folder, const std::vector<Neighbour>& names) {
  std::vector<std::string> made;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].name.empty()) continue;
    std::string path = tovrix::joinPath(folder, names[i].name);
    if (tovrix::fileInfo(path, false).ok()) continue;  // a repeated name
    if (names[i].folder) {
      expect(tovrix::makeFolder(path, 0700).ok(), "a folder is made");
    } else {
      auto file = tovrix::File::createNew(path);
      expect(file.ok(), "a file is made");
      std::string body = std::to_string(i);
      expect(file->writeAll(body.data(), body.size()).ok(), "a file is written");
    }
    made.push_back(path);
  }
  return made;
}

void checkSet(const tovrix::Volumes& v, const std::string& folder) {
  expect(!v.first.empty(), "a set has a first volume");
  expect(v.bytes >= 0 && v.count >= 0, "counts are never negative");
  if (!v.raw.empty()) expect(int(v.raw.size()) == v.count, "every raw part is counted");
  if (v.count > 0 && v.problem.empty()) {
    expect(tovrix::dirName(v.first) == folder, "the first volume lies beside the picked file");
    expect(tovrix::fileInfo(v.first, false).ok(), "the first volume exists");
  }
}

void joinParts(const tovrix::Volumes& v) {
  const std::string out = tovrix::joinPath(tovrix::fuzz::scratch(), "out");
  expect(tovrix::makeFolder(out, 0700).ok(), "the output folder is made");
  auto joined = v.prepare(tovrix::Context::background(), out, tovrix::DiscLayout{});
  if (!joined.ok()) return;
  auto info = tovrix::fileInfo(*joined, false);
  expect(info.ok() && int64_t(info->size) == v.bytes, "the joined file holds every part");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Neighbour> names = readNames(tovrix::fuzz::text(data, size));
  if (names.empty() || names.front().name.empty()) return 0;
  tovrix::fuzz::clearScratch();
  const std::string folder = tovrix::joinPath(tovrix::fuzz::scratch(), "set");
  expect(tovrix::makeFolder(folder, 0700).ok(), "the set's folder is made");
  const std::vector<std::string> made = makeNeighbours(folder, names);

  const std::string picked = tovrix::joinPath(folder, names.front().name);
  tovrix::Volumes v = tovrix::resolveVolumes(picked);
  checkSet(v, folder);
  if (!v.raw.empty() && v.problem.empty()) joinParts(v);

  std::vector<std::string> groups = tovrix::groupFiles(made);
  expect(groups.size() <= made.size(), "grouping never adds a file");
  expect(std::set<std::string>(groups.begin(), groups.end()).size() == groups.size(), "each group once");
  return 0;
}
