// Volume sets: from one picked file to its whole set.
//
// Three naming families are resolved here (RAR parts, numbered volumes and
// letter volumes with their main ".rar"/".zip" file); raw split parts are
// handed to rawVolumes (prepare.cc). All members of a set lie in the picked
// file's folder, which is listed once per call. Problems of a set are
// reported in `problem`, never as errors.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/messages.h"
#include "sys/file.h"
#include "archive/formats.h"
#include "base/paths.h"
#include "base/patterns.h"
#include "archive/volumes.h"

namespace tovrix {

namespace {


// Volume numbers at or above this are not members of any set.
constexpr int64_t kNumberLimit = 1000000;

enum class Family { kRarParts, kNumbered, kLetter };

// What the picked file's name says about its set.
struct SetName {
  Family family = Family::kRarParts;
  std::string stem;
  std::string letter;  // letter family: "z" or "r"
  int width = 1;       // RAR parts: zero-padding of a missing part's number
  size_t digits = 0;   // numbered: the digit count that every member shares
};

re2::StringPiece piece(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }
std::string str(const re2::StringPiece& p) { return std::string(p.data(), p.size()); }

// A decimal number, or nothing when it does not fit 64 bits.
std::optional<int64_t> readNumber(std::string_view digits) {
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The zero-padding width that a RAR part's number asks for.
int paddedWidth(std::string_view digits) { return digits.starts_with('0') ? int(digits.size()) : 1; }

// The family of a picked name, tried in the order RAR parts, numbered, letter.
std::optional<SetName> nameFamily(std::string_view name) {
  re2::StringPiece stem, letter, number;
  if (RE2::PartialMatch(piece(name), patterns::rarPart(), &stem, &number)) {
    return SetName{Family::kRarParts, str(stem), "", paddedWidth(std::string_view(number.data(), number.size())), 0};
  }
  // Two digits make a volume only after an archive name: "full.zip.01" is
  // one, "track.01" is not.
  if (RE2::PartialMatch(piece(name), patterns::numberedVolume(), &stem, &number) &&
      (number.size() > 2 || RE2::PartialMatch(stem, patterns::archiveName()))) {
    return SetName{Family::kNumbered, str(stem), "", 1, number.size()};
  }
  if (RE2::PartialMatch(piece(name), patterns::letterVolume(), &stem, &letter, &number)) {
    return SetName{Family::kLetter, str(stem), toLower(str(letter)), 1, 0};
  }
  return std::nullopt;
}

bool missing(const std::string& path) { return !fileInfo(path, false).ok(); }

// A ".zip" or ".rar" picked by itself: the main file of a letter set when a
// first letter volume (".z01" or ".r00", in either case) lies beside it.
std::optional<SetName> mainFileFamily(const std::string& folder, std::string_view name) {
  std::string lower = toLower(name);
  if (!lower.ends_with(".zip") && !lower.ends_with(".rar")) return std::nullopt;
  std::string stem(name.substr(0, name.size() - 4));
  std::string letter(1, lower[lower.size() - 3]);
  std::string suffix = letter == "z" ? ".z01" : ".r00";
  if (missing(joinPath(folder, stem + suffix)) && missing(joinPath(folder, stem + toUpper(suffix)))) {
    return std::nullopt;
  }
  return SetName{Family::kLetter, stem, letter, 1, 0};
}

// The number of `name` when it belongs to the set; raises the RAR width.
std::optional<int64_t> memberNumber(SetName& set, std::string_view name) {
  re2::StringPiece stem, letter, number;
  bool matched = false;
  switch (set.family) {
    case Family::kRarParts:
      matched = RE2::PartialMatch(piece(name), patterns::rarPart(), &stem, &number);
      break;
    case Family::kNumbered:
      matched = RE2::PartialMatch(piece(name), patterns::numberedVolume(), &stem, &number) &&
                number.size() == set.digits;
      break;
    case Family::kLetter:
      matched = RE2::PartialMatch(piece(name), patterns::letterVolume(), &stem, &letter, &number) &&
                equalsIgnoreCase(std::string_view(letter.data(), letter.size()), set.letter);
      break;
  }
  if (!matched || !equalsIgnoreCase(std::string_view(stem.data(), stem.size()), set.stem)) return std::nullopt;
  std::string_view digits(number.data(), number.size());
  auto n = readNumber(digits);
  if (!n || *n >= kNumberLimit) return std::nullopt;
  if (set.family == Family::kRarParts && digits.starts_with('0')) {
    set.width = std::max(set.width, int(digits.size()));
  }
  return n;
}

// `n` in decimal, zero-padded to `width` digits.
std::string padded(int64_t n, size_t width) {
  std::string digits = std::to_string(n);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// The name of volume `n` as the set would write it.
std::string volumeName(const SetName& set, int64_t n) {
  switch (set.family) {
    case Family::kRarParts:
      return set.stem + ".part" + padded(n, size_t(set.width)) + ".rar";
    case Family::kNumbered:
      return set.stem + "." + padded(n, set.digits);
    case Family::kLetter:
      return set.stem + "." + set.letter + padded(n, 2);
  }
  return {};
}

// The name the engine opens for volume `n` of a set that starts at `first`
// (the main file, for letter volumes). It changes the number and keeps the
// spelling of the rest, and for letter volumes takes the case of a ZIP's
// extension and a lower-case "r" for RAR; where names are case-sensitive a
// member spelled otherwise is one the engine will not find.
std::string engineVolumeName(const SetName& set, std::string_view first, int64_t n) {
  re2::StringPiece stem, number;
  switch (set.family) {
    case Family::kRarParts:
      if (!RE2::PartialMatch(piece(first), patterns::rarPart(), &stem, &number)) break;
      return std::string(first.substr(0, stem.size() + 5)) + padded(n, number.size()) +
             std::string(first.substr(first.size() - 4));
    case Family::kNumbered:
      if (!RE2::PartialMatch(piece(first), patterns::numberedVolume(), &stem, &number)) break;
      return str(stem) + "." + padded(n, number.size());
    case Family::kLetter: {
      std::string_view main_stem = first.substr(0, first.size() - 4);
      char letter = set.letter == "z" && first[first.size() - 3] == 'Z' ? 'Z' : set.letter[0];
      return std::string(main_stem) + "." + letter + padded(n, 2);
    }
  }
  return volumeName(set, n);
}

Volumes withProblem(Volumes result, std::string problem) {
  result.problem = std::move(problem);
  return result;
}

int64_t sizeOf(const std::string& path) {
  auto info = fileInfo(path, false);
  return info.ok() ? int64_t(info->size) : 0;
}

}  // namespace

Volumes resolveVolumes(const std::string& picked) {
  const std::string path = discSource(picked);
  const std::string name(baseName(path));
  const std::string folder(dirName(path));

  re2::StringPiece raw_stem, raw_word, raw_number;
  if (RE2::PartialMatch(piece(name), patterns::rawPart(), &raw_stem, &raw_word, &raw_number)) {
    return rawVolumes(path, str(raw_stem), str(raw_word), str(raw_number));
  }

  Volumes single;
  single.first = path;
  auto family = nameFamily(name);
  if (!family) family = mainFileFamily(folder, name);
  if (!family) return single;
  SetName set = std::move(*family);

  const bool letters = set.family == Family::kLetter;
  const std::string main_name = set.stem + (set.letter == "z" ? ".zip" : ".rar");
  int64_t start = letters && set.letter == "r" ? 0 : 1;

  auto entries = listFolder(folder);
  if (!entries.ok()) return single;
  std::map<int64_t, std::string> found;
  std::string main_file;
  for (const DirEntry& entry : *entries) {
    if (entry.type != FileType::kRegular) continue;
    if (letters && equalsIgnoreCase(entry.name, main_name)) {
      main_file = joinPath(folder, entry.name);
      continue;
    }
    auto n = memberNumber(set, entry.name);
    if (!n) continue;
    if (!found.emplace(*n, joinPath(folder, entry.name)).second) return withProblem(single, msg::kDuplicateNumber);
  }
  if (found.empty()) return single;

  if (set.family == Family::kNumbered) {
    if (found.contains(0)) start = 0;
    // A lone "movie.2023" is no volume; a lone "disk.7z.003" is a set that lacks its start.
    std::string lower_stem = toLower(set.stem);
    if (found.size() == 1 && start == 1 && found.begin()->first != 1 && !lower_stem.ends_with(".7z") &&
        !lower_stem.ends_with(".zip")) {
      return single;
    }
  }
  if (letters && main_file.empty()) return withProblem(single, msg::kMissingVolume + main_name);
  const int64_t highest = found.rbegin()->first;
  for (int64_t i = start; i <= highest; ++i) {
    if (!found.contains(i)) return withProblem(single, msg::kMissingVolume + volumeName(set, i));
  }
  if (!found.contains(start)) return withProblem(single, msg::kBadStart);
  if constexpr (!kCaseBlindNames) {
    const std::string first(baseName(letters ? main_file : found[start]));
    for (const auto& [number, volume] : found) {
      std::string expected = engineVolumeName(set, first, number);
      if (baseName(volume) != expected) return withProblem(single, msg::kMissingVolume + expected);
    }
  }

  Volumes result;
  result.first = letters ? main_file : found[start];
  for (const auto& [number, volume] : found) result.bytes += sizeOf(volume);
  if (letters) result.bytes += sizeOf(main_file);
  result.count = int(found.size()) + (letters ? 1 : 0);
  result.title = set.stem;
  if (set.family == Family::kNumbered && RE2::PartialMatch(piece(set.stem), patterns::archiveName())) {
    result.title = outputTitle(set.stem);
  }
  return result;
}

std::vector<std::string> groupFiles(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& path : paths) {
    std::string first = resolveVolumes(path).first;
    if (seen.insert(first).second) out.push_back(std::move(first));
  }
  return out;
}

}  // namespace tovrix
