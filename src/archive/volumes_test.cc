/*
 * Exercises resolveVolumes and groupFiles on files created in scratch folders. A table gives the
 * files to create, the names to pick and the record expected from each pick, and one loop runs it.
 * Shorter tests cover raw split parts and the grouping of several picks. Resolution lists the
 * folder around the picked file, so what else lies in that folder is part of every expectation.
 */
#include "archive/volumes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::makeFiles;
using testing::Scratch;
using testing::writeFile;

// Written out here instead of taken from msg::, so a change of wording there fails these cases.
// Members clash by value, not by spelling: part1 and part01 are both number 1.
constexpr const char* kDuplicateNumber = "存在重复分卷编号，请检查文件名";
// Expected only when the highest number lies below the start. A lone film.part0.rar has start 1
// and highest 0, so the search for gaps runs zero times and the absent start is caught after it.
constexpr const char* kBadStart = "无效的分卷起始编号";


// Several rows pin the border between a set and a plain file. track.01 stays single because two
// digits count only after an archive name, and a lone movie.2023 stays single, while a lone
// disk.7z.003 is a set that lacks disk.7z.001.
TEST(ResolveVolumes, NamingFamilies) {
  // Rows that use kCaseBlindNames have two outcomes. With case-sensitive names, Film.PART1.RAR
  // beside film.part2.rar makes engineVolumeName expect Film.PART2.RAR, which is reported missing;
  // with case-blind names the two form a complete set.
  const struct {
    const char* name;
    // A trailing "/" stands for a folder and "name@target" for a link. Neither is a regular file,
    // so resolveVolumes skips both even when the name fits the set.
    std::vector<std::string> files;
    std::vector<std::string> picks;  // each pick resolves to the same record
    // Results with a problem keep the picked path, so two picks of one broken set differ here:
    // film.part01.rar and film.part10.rar each stand for themselves.
    std::string first;               // empty: the picked file itself
    // Letter sets count their main file too: backup.rar with .r00 and .r01 gives 3. A value of 0
    // means that no complete set was resolved, whereas a lone disk.001 is a set of 1.
    int count;
    // Taken from the stem of the picked name, so it keeps that name's letter case. Numbered sets
    // also lose an archive extension: disk.7z.001 gives "disk", but movie.mkv.001 keeps
    // "movie.mkv".
    const char* title;
    // Names the lowest missing number only: with parts 8 and 10 present that is part1, not part9.
    // Its padding follows the widest zero-padded sibling, so part1 beside part003 asks for
    // part002.
    std::string problem;
    // The totals rely on makeFiles giving each file as many bytes as its name has characters:
    // three names of 14 make 42. Changing a file name in a row therefore changes this number as
    // well.
    int64_t bytes;
  } cases[] = {
      // RAR parts
      {"three RAR parts",
       {"film.part1.rar", "film.part2.rar", "film.part3.rar", "other.rar"},
       {"film.part1.rar", "film.part2.rar", "film.part3.rar"},
       "film.part1.rar", 3, "film", "", 42},
      {"zero-padded parts with a gap",
       {"film.part01.rar", "film.part02.rar", "film.part03.rar", "film.part04.rar", "film.part06.rar",
        "film.part07.rar", "film.part08.rar", "film.part09.rar", "film.part10.rar"},
       {"film.part01.rar", "film.part10.rar"},
       "", 0, "", "缺少分卷 film.part05.rar", 0},
      {"parts 1 and 3", {"film.part1.rar", "film.part3.rar"}, {"film.part3.rar"}, "", 0, "",
       "缺少分卷 film.part2.rar", 0},
      {"a padded sibling widens the missing name", {"film.part1.rar", "film.part003.rar"}, {"film.part1.rar"},
       "", 0, "", "缺少分卷 film.part002.rar", 0},
      {"unpadded numbers keep width 1", {"film.part8.rar", "film.part10.rar"}, {"film.part10.rar"}, "", 0, "",
       "缺少分卷 film.part1.rar", 0},
      {"only part 0", {"film.part0.rar"}, {"film.part0.rar"}, "", 0, "", kBadStart, 0},
      {"parts 0 and 1", {"film.part0.rar", "film.part1.rar"}, {"film.part0.rar"}, "film.part1.rar", 2, "film",
       "", 28},
      // Where names are case-sensitive, the engine opens only the spelling of the first part.
      {"RAR parts spelled differently", {"Film.PART1.RAR", "film.part2.rar"}, {"film.part2.rar"},
       kCaseBlindNames ? "Film.PART1.RAR" : "", kCaseBlindNames ? 2 : 0, kCaseBlindNames ? "film" : "",
       kCaseBlindNames ? "" : "缺少分卷 Film.PART2.RAR", kCaseBlindNames ? 28 : 0},
      {"RAR parts in upper case", {"FILM.PART1.RAR", "FILM.PART2.RAR"}, {"FILM.PART2.RAR"}, "FILM.PART1.RAR", 2,
       "FILM", "", 28},
      {"a long zero padding names the missing part whole",
       {"film.part" + std::string(40, '0') + "1.rar", "film.part" + std::string(40, '0') + "3.rar"},
       {"film.part" + std::string(40, '0') + "3.rar"}, "", 0, "",
       "缺少分卷 film.part" + std::string(40, '0') + "2.rar", 0},
      {"same number twice", {"film.part1.rar", "film.part01.rar", "film.part2.rar"}, {"film.part2.rar"}, "", 0,
       "", kDuplicateNumber, 0},
      {"a folder and a link are no parts",
       {"film.part1.rar@film.part2.rar", "film.part2.rar", "film.part3.rar/"},
       {"film.part2.rar"},
       "", 0, "", "缺少分卷 film.part1.rar", 0},

      // numbered volumes
      {"7z volumes", {"disk.7z.001", "disk.7z.002", "disk.7z.003"}, {"disk.7z.001", "disk.7z.003"},
       "disk.7z.001", 3, "disk", "", 33},
      {"only volumes of the picked digit count", {"disk.7z.001", "disk.7z.0002"}, {"disk.7z.001"},
       "disk.7z.001", 1, "disk", "", 11},
      {"four digits picked", {"disk.7z.001", "disk.7z.0002"}, {"disk.7z.0002"}, "", 0, "",
       "缺少分卷 disk.7z.0001", 0},
      {"numbered from 0", {"disk.000", "disk.001", "disk.002"}, {"disk.001"}, "disk.000", 3, "disk", "", 24},
      {"no archive extension in the stem", {"movie.mkv.001", "movie.mkv.002"}, {"movie.mkv.002"},
       "movie.mkv.001", 2, "movie.mkv", "", 26},
      {"lone year", {"movie.2023"}, {"movie.2023"}, "", 0, "", "", 0},
      {"lone number", {"notes.123"}, {"notes.123"}, "", 0, "", "", 0},
      {"lone late 7z volume", {"disk.7z.003"}, {"disk.7z.003"}, "", 0, "", "缺少分卷 disk.7z.001", 0},
      {"lone late zip volume", {"disk.zip.003"}, {"disk.zip.003"}, "", 0, "", "缺少分卷 disk.zip.001", 0},
      {"lone first volume", {"disk.001"}, {"disk.001"}, "disk.001", 1, "disk", "", 8},
      {"two-digit ZIP volumes", {"full.zip.01", "full.zip.02"}, {"full.zip.01", "full.zip.02"}, "full.zip.01", 2,
       "full", "", 22},
      {"two-digit 7z volumes from 0", {"disk.7z.00", "disk.7z.01"}, {"disk.7z.01"}, "disk.7z.00", 2, "disk", "",
       20},
      {"two-digit set without its first", {"full.zip.02"}, {"full.zip.02"}, "", 0, "", "缺少分卷 full.zip.01", 0},
      {"two and three digits are two sets", {"full.zip.01", "full.zip.002"}, {"full.zip.01"}, "full.zip.01", 1,
       "full", "", 11},
      {"two digits after no archive name", {"track.01", "track.02"}, {"track.01"}, "", 0, "", "", 0},
      {"numbered stems compared ignoring case", {"disk.001", "DISK.001"}, {"disk.001"}, "", 0, "",
       kDuplicateNumber, 0},

      // letter volumes
      {"RAR letter volumes", {"backup.rar", "backup.r00", "backup.r01"},
       {"backup.rar", "backup.r00", "backup.r01"}, "backup.rar", 3, "backup", "", 30},
      {"letter volumes without their main file", {"backup.r00", "backup.r01"}, {"backup.r01"}, "", 0, "",
       "缺少分卷 backup.rar", 0},
      {"letter volumes with a gap", {"backup.rar", "backup.r00", "backup.r02"}, {"backup.rar", "backup.r02"}, "",
       0, "", "缺少分卷 backup.r01", 0},
      {"ZIP letter volumes", {"data.zip", "data.z01", "data.z02"}, {"data.zip", "data.z02"}, "data.zip", 3,
       "data", "", 24},
      {"ZIP alone", {"data.zip", "other.z01"}, {"data.zip"}, "", 0, "", "", 0},
      // The engine looks for ".r00" after any ".rar", and for the case of a ZIP's extension.
      {"upper-case letter volumes", {"BACKUP.RAR", "BACKUP.R00"}, {"BACKUP.RAR", "BACKUP.R00"},
       kCaseBlindNames ? "BACKUP.RAR" : "", kCaseBlindNames ? 2 : 0, kCaseBlindNames ? "BACKUP" : "",
       kCaseBlindNames ? "" : "缺少分卷 BACKUP.r00", kCaseBlindNames ? 20 : 0},
      {"an upper-case RAR with lower-case letter volumes", {"BACKUP.RAR", "BACKUP.r00"}, {"BACKUP.r00"},
       "BACKUP.RAR", 2, "BACKUP", "", 20},
      {"upper-case volumes of a lower-case main file", {"backup.rar", "backup.R00", "backup.R01"},
       {"backup.rar"}, kCaseBlindNames ? "backup.rar" : "", kCaseBlindNames ? 3 : 0,
       kCaseBlindNames ? "backup" : "", kCaseBlindNames ? "" : "缺少分卷 backup.r00", kCaseBlindNames ? 30 : 0},
      {"upper-case ZIP letter volumes", {"DATA.ZIP", "DATA.Z01"}, {"DATA.Z01"}, "DATA.ZIP", 2, "DATA", "", 16},
      {"a letter volume of another spelling", {"full.zip", "Full.z01"}, {"Full.z01"},
       kCaseBlindNames ? "full.zip" : "", kCaseBlindNames ? 2 : 0, kCaseBlindNames ? "Full" : "",
       kCaseBlindNames ? "" : "缺少分卷 full.z01", kCaseBlindNames ? 16 : 0},
      {"a letter volume that is a folder", {"data.zip", "data.z01/"}, {"data.zip"}, "", 0, "", "", 0},
      {"letter numbers above the limit are no volumes", {"backup.rar", "backup.r00", "backup.r1000000"},
       {"backup.rar"}, "backup.rar", 2, "backup", "", 20},

      // no family
      {"ordinary file", {"readme.txt"}, {"readme.txt"}, "", 0, "", "", 0},
      {"descriptor with its data file", {"game.cue", "game.bin"}, {"game.cue"}, "game.bin", 0, "", "", 0},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row, since a film.part1.rar left from an earlier row would join the
    // next film set and change its result.
    Scratch folder;
    makeFiles(folder, c.files);
    for (const std::string& pick : c.picks) {
      // Every row shares the same checks below, so the label is what tells which row and which
      // pick failed.
      std::string label = std::string(c.name) + " (picked " + pick + ")";
      Volumes v = resolveVolumes(folder / pick);
      std::string first = !c.first.empty() ? folder / c.first : folder / pick;
      EXPECT_EQ(v.first, first) << label;
      EXPECT_EQ(v.count, c.count) << label;
      EXPECT_EQ(v.title, c.title) << label;
      EXPECT_EQ(v.problem, c.problem) << label;
      EXPECT_EQ(v.bytes, c.bytes) << label;
      // The families in this table are resolved without rawVolumes and leave `raw` unset; a value
      // here would mean that a name was taken for a raw split part.
      EXPECT_TRUE(v.raw.empty()) << label;
    }
  }
}

// The raw-part pattern is tried before the other families, and its result is returned as it is.
// Picking the second part shows that the set still starts at the first.
TEST(ResolveVolumes, RawPartsGoToTheirOwnFamily) {
  Scratch folder;
  makeFiles(folder, {"video.mkv.part1", "video.mkv.part2"});
  Volumes v = resolveVolumes(folder / "video.mkv.part2");
  EXPECT_EQ(v.raw, (std::vector<std::string>{folder / "video.mkv.part1", folder / "video.mkv.part2"}));
  EXPECT_EQ(v.first, folder / "video.mkv.part1");
  EXPECT_EQ(v.count, 2);
  // Both the part suffix and ".mkv" are gone, unlike the numbered movie.mkv.001, whose title keeps
  // its extension.
  EXPECT_EQ(v.title, "video");
}

// Grouping compares the `first` path of each resolved pick, so volumes of a complete set collapse
// into one entry at the place where the first of them was met.
TEST(GroupFiles, OneEntryPerSetInFirstMetOrder) {
  Scratch folder;
  // The gap set lacks part 2, so its volumes resolve to themselves. Picking part 3, part 1 and
  // part 3 again leaves two entries, because only the repeated path is dropped.
  makeFiles(folder, {"film.part1.rar", "film.part2.rar", "film.part3.rar", "other.zip", "game.cue", "game.bin",
                     "gap.part1.rar", "gap.part3.rar"});
  static const struct {
    const char* name;
    std::vector<std::string> picks;
    std::vector<std::string> grouped;
  } cases[] = {
      {"a set and a single archive",
       {"film.part2.rar", "film.part1.rar", "other.zip", "film.part3.rar"},
       {"film.part1.rar", "other.zip"}},
      {"descriptor and its data file", {"game.cue", "game.bin"}, {"game.bin"}},
      {"volumes of a set with a problem keep their own entries",
       {"gap.part3.rar", "gap.part1.rar", "gap.part3.rar"},
       {"gap.part3.rar", "gap.part1.rar"}},
      {"nothing picked", {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> picks, grouped;
    for (const auto& p : c.picks) picks.push_back(folder / p);
    for (const auto& g : c.grouped) grouped.push_back(folder / g);
    // Compares whole vectors, so the order of the entries is checked along with their number.
    EXPECT_EQ(groupFiles(picks), grouped) << c.name;
  }
}

}  // namespace
}  // namespace tovrix
