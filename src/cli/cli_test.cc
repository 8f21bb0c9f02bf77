/*
 * Runs the built tovrix program as a child process and checks what a user or a script would see:
 * exit status, standard output, standard error and the files left behind. A test prepares its
 * input in a scratch folder, often with system tools such as tar, zip, lzip and lz4, and then
 * compares exact text or file contents. Runs that can simply be waited for go through the
 * fixture's helper. Tests that must act while the program is running start it with posix_spawn,
 * and those that need a keyboard and screen do so through a pseudo-terminal class. The expected
 * statuses are 0 for success, 1 for a failed job, 2 for a wrong command line and 130 after an
 * interrupt.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include <nlohmann/json.hpp>
#include <thread>

#include "test_support.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the test's own environment.
extern char** environ;

namespace tovrix {
namespace {

using testing::listNames;
using testing::Outcome;
using testing::quote;
using testing::readFile;
using testing::Scratch;
using testing::sh;
using testing::writeFile;


// GoogleTest builds a new fixture object for each test, so no test sees the files of another.
class CommandLine : public ::testing::Test {
 protected:
  // `args` is shell text, so a path that may hold special characters has to go through quote().
  // `input` is what the program reads from standard input, and `launcher` is put in front of the
  // command to start it through another program.
  Outcome tovrix(const std::string& args, const std::string& input = "", const std::string& launcher = "") {
    return testing::runTovrix(dir, args, input, launcher);
  }
  Scratch dir;
};

// A wrong command line gives 2, not the 1 of a failed job, and explains itself on standard error
// only, so a script that collects paths from standard output reads nothing. Asking for help is no
// error: the same usage then goes to standard output with status 0.
TEST_F(CommandLine, UsageErrors) {
  for (const char* args : {"frobnicate x", "pack -l 3 a", "pack -f rar a", "extract", "extract --deep --media a",
                           "list a b", "info --bogus a", "pack -o"}) {
    Outcome o = tovrix(args);
    EXPECT_EQ(o.status, 2) << args;
    EXPECT_NE(o.err.find("tovrix extract"), std::string::npos) << args << ": usage shown";
    EXPECT_EQ(o.out, "") << args;
  }
  EXPECT_EQ(tovrix("--version").status, 0);
  Outcome help = tovrix("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("tovrix pack"), std::string::npos);
}

// Streams that lzip -d and lz4 -d decode: several LZIP members (plzip's
// output, two files joined), LZ4 frames one after another and skippable
// frames. A compressed TAR comes out as its contents.
TEST_F(CommandLine, StreamsTheReferenceToolsDecode) {
  // The shell line below deletes src, so the expected bytes are made again later with the same
  // size and seed.
  writeFile(dir / "src/docs/a.txt", testing::sampleBytes(400'000, 5));
  writeFile(dir / "src/docs/b.txt", "bee\n");
  // The TAR is over 400,000 bytes, so blocks of 64 KiB give plzip at least seven members. `tail -c
  // +300001` counts from 1 and so starts right after the 300,000 bytes of `head`, with no gap or
  // overlap. The skippable frame is its four-byte mark, the length 3 in little-endian order and
  // the three bytes "abc"; it stands both before and after the real frame.
  sh("cd " + quote(dir / "src") + " && tar cf ../docs.tar docs && cd .. && rm -r src" +
     " && plzip -q -0 -B 64KiB -c docs.tar > parallel.tar.lz" +
     " && head -c 300000 docs.tar | lzip -0 > joined.tar.lz" +
     " && tail -c +300001 docs.tar | lzip -0 >> joined.tar.lz" +
     " && lz4 -q -c docs.tar > frame.lz4" +
     " && head -c 300000 docs.tar | lz4 -q > frames.tar.lz4" +
     " && tail -c +300001 docs.tar | lz4 -q >> frames.tar.lz4" +
     " && printf 'Q*M\\030\\003\\000\\000\\000abc' > skip" +
     " && cat skip frame.lz4 skip > skippable.tar.lz4 && rm frame.lz4 skip");
  for (const char* name : {"parallel.tar.lz", "joined.tar.lz", "frames.tar.lz4", "skippable.tar.lz4"}) {
    // Cut at the first dot, "parallel.tar.lz" becomes "parallel" and is extracted to out-parallel,
    // so the four results stay apart.
    std::string title = std::string(name).substr(0, std::string(name).find('.'));
    Outcome o = tovrix("extract -o " + quote("out-" + title) + " " + name);
    ASSERT_EQ(o.status, 0) << name << ": " << o.err;
    // The TAR's one folder is published by itself.
    EXPECT_EQ(o.out, dir / ("out-" + title + "/docs") + "\n") << name;
    std::string docs = dir / ("out-" + title + "/docs/");
    EXPECT_EQ(readFile(docs + "a.txt"), testing::sampleBytes(400'000, 5)) << name;
    EXPECT_EQ(readFile(docs + "b.txt"), "bee\n") << name;
  }
}

TEST_F(CommandLine, OverlappingZipFailsWithItsSentenceAndWritesNothing) {
  writeFile(dir / "bomb.zip", testing::overlappingZip(5, 100000, true));
  Outcome o = tovrix("extract bomb.zip");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "bomb.zip：压缩包的条目数据相互重叠或超出文件大小，可能是恶意构造的压缩包，已停止解压\n");
  // The exact list shows that neither a result nor a temporary folder remains. Besides the archive
  // there are only the three files through which the helper passes the standard streams.
  EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"bomb.zip", "stderr", "stdin", "stdout"}));
}

TEST_F(CommandLine, UnknownOptionIsNamed) {
  writeFile(dir / "a.zip", "");
  // Near misses of real options: a long name with one dash, a shortened name, a stray "=" and an
  // option that belongs to another command. In the last case the valid --json comes first and must
  // not be the one blamed.
  static const struct {
    const char* args;
    const char* option;
  } cases[] = {
      {"extract -deep a.zip", "-deep"},     {"extract -media a.zip", "-media"}, {"list -json a.zip", "-json"},
      {"info -json a.zip", "-json"},        {"extract --dee a.zip", "--dee"},   {"pack -d a.zip", "-d"},
      {"extract --deep= a.zip", "--deep="}, {"list --json --p a.zip", "--p"},
  };
  for (const auto& c : cases) {
    Outcome o = tovrix(c.args);
    EXPECT_EQ(o.status, 2) << c.args;
    // The line break is part of the comparison, so the option must be named exactly as typed, with
    // nothing after it on that line.
    EXPECT_TRUE(o.err.starts_with("tovrix: unknown option " + std::string(c.option) + "\n"))
        << c.args << ": " << o.err;
    EXPECT_EQ(o.out, "") << c.args;
  }
}

TEST_F(CommandLine, WithoutACommandTheWindowOpensOrSaysWhyNot) {
  // Both display variables are removed, so the program cannot open a window even when the tests
  // run on a desktop. This command line does its own redirection into the scratch folder.
  int status = testing::shStatus("cd " + quote(dir.path()) + " && env -u DISPLAY -u WAYLAND_DISPLAY " +
                                 quote(testing::tovrixBinary()) + " > stdout 2> stderr");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(readFile(dir / "stdout"), "");
  std::string err = readFile(dir / "stderr");
  EXPECT_NE(err.find("cannot open the display"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one fatal line: " << err;
}

TEST_F(CommandLine, PackAndExtractPrintPublishedPaths) {
  writeFile(dir / "docs/a.txt", "alpha");
  writeFile(dir / "b.txt", "beta");
  // Two sources without a common name give two archives, printed in the order of the arguments.
  // The full file name is kept, so b.txt becomes b.txt.7z.
  Outcome packed = tovrix("pack -f 7z -l 1 -o out docs b.txt");
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.out, dir / "out/docs.7z\n" + dir / "out/b.txt.7z\n");
  EXPECT_EQ(packed.err, "") << "no progress line when standard error is no terminal";

  // The missing archive stands in the middle on purpose: the one after it must still be extracted
  // and printed, while the status of the whole run becomes 1.
  Outcome extracted = tovrix("extract -o x out/docs.7z out/missing.7z out/b.txt.7z");
  EXPECT_EQ(extracted.status, 1);
  EXPECT_EQ(extracted.out, dir / "x/docs\n" + dir / "x/b.txt\n");
  EXPECT_EQ(extracted.err, "missing.7z：找不到文件或文件夹：" + dir / "out/missing.7z\n");
  EXPECT_EQ(readFile(dir / "x/docs/a.txt"), "alpha");  // the archive's one folder, published by itself
}

// `file` is a regular file, so no folder can be made below it. The message starts with the
// destination as it was typed, whereas a missing source is introduced by its last name only, even
// when given as a full path; both end with the full path.
TEST_F(CommandLine, DestinationThatCannotBeMadeIsTheSystemsSentence) {
  writeFile(dir / "a.txt", "a");
  writeFile(dir / "file", "not a folder");
  Outcome o = tovrix("pack -o file/out a.txt");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "file/out：路径中应为文件夹的位置是一个文件：" + dir / "file/out\n");
  Outcome missing = tovrix("pack -o out " + quote(dir / "nothing-here.txt"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "nothing-here.txt：找不到文件或文件夹：" + dir / "nothing-here.txt\n");
}

// With -p the password is one line of standard input, without its line break. The two failures
// have different sentences: with no password the user is asked to enter one, with a wrong one to
// check it.
TEST_F(CommandLine, PasswordFromStandardInput) {
  writeFile(dir / "s.txt", "secret");
  ASSERT_EQ(tovrix("pack -f zip -p s.txt", "pw\n").status, 0);
  Outcome without = tovrix("extract -o x s.txt.zip");
  EXPECT_EQ(without.status, 1);
  EXPECT_NE(without.err.find("请输入解压密码"), std::string::npos) << without.err;
  Outcome wrong = tovrix("extract -p -o x s.txt.zip", "nope\n");
  EXPECT_NE(wrong.err.find("请检查解压密码"), std::string::npos) << wrong.err;
  Outcome right = tovrix("extract -p -o x s.txt.zip", "pw\n");
  ASSERT_EQ(right.status, 0) << right.err;
  EXPECT_EQ(readFile(dir / "x/s.txt"), "secret");
}

TEST_F(CommandLine, JsonShapes) {
  writeFile(dir / "src/a.txt", "hello");
  sh("cd " + quote(dir / "src") + " && zip -q ../a.zip a.txt");
  Outcome listed = tovrix("list --json a.zip");
  ASSERT_EQ(listed.status, 0) << listed.err;
  // ordered_json keeps the fields as they were printed, so comparing the dump also fixes their
  // order; the plain json type would sort them by name.
  auto list = nlohmann::ordered_json::parse(listed.out);
  EXPECT_EQ(list.dump(), R"({"format":"ZIP","count":1,"rows":[{"name":"a.txt","size":5,"locked":false}]})");

  Outcome info = tovrix("info --json a.zip");
  ASSERT_EQ(info.status, 0) << info.err;
  auto summary = nlohmann::ordered_json::parse(info.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : summary.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "directory", "format", "volumes", "volumeBytes", "unknown",
                                            "count", "expanded", "encrypted"}));
  EXPECT_EQ(summary["format"], "ZIP");
  EXPECT_EQ(summary["expanded"], 5);

  // A folder has no archive fields, only its size and the flag. The 5 bytes are the "hello" in its
  // one file.
  Outcome folder = tovrix("info --json src");
  ASSERT_EQ(folder.status, 0);
  EXPECT_EQ(nlohmann::ordered_json::parse(folder.out).dump(), R"({"bytes":5,"directory":true})");
}

// info reads a compressed TAR as extraction does: the TAR's members, counted
// and sized, whatever the stream's last four bytes say; a second gzip member
// after the TAR's end is ignored as by GNU tar. One cut short (a broken
// download) fails with the sentence that its extraction fails with.
TEST_F(CommandLine, InfoOfACompressedTarReadsItsMembers) {
  writeFile(dir / "src/data.bin", testing::sampleBytes(2'000'000, 9));
  writeFile(dir / "src/note.txt", "note\n");
  // The last four bytes of a gzip file give the length of its last member only. In joined.tar.gz
  // that is the small note.tar, so a size taken from there would be far from the 2,000,000 bytes
  // expected below, and counting note.txt too would give 2 members instead of 1.
  sh("cd " + quote(dir / "src") + " && tar cf ../data.tar data.bin && tar cf ../note.tar note.txt && cd .." +
     " && gzip -n -c data.tar > whole.tar.gz && gzip -n -c note.tar > note.tar.gz" +
     " && cat whole.tar.gz note.tar.gz > joined.tar.gz" +
     " && head -c $(( $(stat -c %s whole.tar.gz) / 2 )) whole.tar.gz > half.tar.gz");
  static const struct {
    const char* file;
    bool whole;
  } cases[] = {{"whole.tar.gz", true}, {"joined.tar.gz", true}, {"half.tar.gz", false}};
  for (const auto& c : cases) {
    Outcome o = tovrix(std::string("info --json ") + c.file);
    // The good archives both hold data.bin and go to the same folder, so the second extraction
    // meets the result of the first and must still end with 0.
    Outcome extracted = tovrix(std::string("extract -o ") + quote(dir.path()) + " " + c.file);
    // Parsed before the status is looked at, because a failing info has to print valid JSON as
    // well.
    auto info = nlohmann::json::parse(o.out);
    if (!c.whole) {
      EXPECT_EQ(o.status, 1) << c.file;
      EXPECT_EQ(extracted.status, 1) << c.file;
      // The stream itself is cut short, which its decoder says.
      EXPECT_EQ(info["error"], "无法解码 GZIP，请检查文件格式和完整性") << c.file;
      EXPECT_EQ(extracted.err, std::string(c.file) + "：无法解码 GZIP，请检查文件格式和完整性\n") << c.file;
      continue;
    }
    ASSERT_EQ(o.status, 0) << c.file << ": " << o.err;
    EXPECT_EQ(extracted.status, 0) << c.file << ": " << extracted.err;
    EXPECT_EQ(info["format"], "TAR + GZIP") << c.file;
    EXPECT_EQ(info["unknown"], false) << c.file;
    EXPECT_EQ(info["count"], 1) << c.file;
    EXPECT_EQ(info["expanded"], 2'000'000u) << c.file;
  }
}

// By default an archive of one file gives that file; --keep-folder gives the
// folder named after the archive, as before.
TEST_F(CommandLine, KeepFolderPublishesTheArchivesFolder) {
  // The folder takes the archive's name without its extension: one.zip gives b/one, while the
  // default puts only.txt straight into the destination.
  writeFile(dir / "src/only.txt", "only");
  sh("cd " + quote(dir / "src") + " && zip -q ../one.zip only.txt");
  Outcome smart = tovrix("extract -o a one.zip");
  ASSERT_EQ(smart.status, 0) << smart.err;
  EXPECT_EQ(smart.out, dir / "a/only.txt\n");
  Outcome kept = tovrix("extract --keep-folder -o b one.zip");
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.out, dir / "b/one\n");
  EXPECT_EQ(readFile(dir / "b/one/only.txt"), "only");
}

// Every --json command answers a failure with one JSON object: the fields it
// read and "error", the sentence that standard error shows too; exit 1.
TEST_F(CommandLine, JsonFailuresAreOneObjectWithTheError) {
  writeFile(dir / "s.txt", "secret");
  writeFile(dir / "disk.7z.002", "the second volume alone");
  // -mhe=on encrypts the headers along with the data, so without the password not even the names
  // can be listed.
  sh("cd " + quote(dir.path()) + " && " + quote(testing::realEnginePath()) +
     " a -bd -mhe=on -psecret hidden.7z s.txt >/dev/null");
  // The sizes are read from the files because the length of a 7z archive can differ between engine
  // builds.
  const std::string hidden_bytes = std::to_string(readFile(dir / "hidden.7z").size());
  const std::string volume_bytes = std::to_string(readFile(dir / "disk.7z.002").size());
  static const struct {
    std::string args;
    std::string sentence;
    // Empty when the command fails before it has read anything, as for a missing file. For an
    // existing file, info already knows its size and that it is no folder, so those fields come
    // before the error.
    std::string read;  // the fields before "error", as JSON text
  } cases[] = {
      {"list --json hidden.7z", "请输入解压密码", ""},
      {"info --json hidden.7z", "请输入解压密码", R"("bytes":)" + hidden_bytes + R"(,"directory":false,)"},
      {"info --json missing.7z", "找不到文件或文件夹：" + dir / "missing.7z", ""},
      {"list --json disk.7z.002", "缺少分卷 disk.7z.001", ""},
      {"info --json disk.7z.002", "缺少分卷 disk.7z.001", R"("bytes":)" + volume_bytes + R"(,"directory":false,)"},
  };
  for (const auto& c : cases) {
    Outcome o = tovrix(c.args);
    EXPECT_EQ(o.status, 1) << c.args;
    EXPECT_EQ(o.out, "{" + c.read + R"("error":")" + c.sentence + "\"}\n") << c.args;
    // The file is the last word of the arguments: "info --json missing.7z" gives "missing.7z". A
    // case whose file name holds a space would break this.
    std::string file = c.args.substr(c.args.rfind(' ') + 1);
    EXPECT_EQ(o.err, file + "：" + c.sentence + "\n") << c.args;
  }
}

// Headers encrypted with the archive: without a password every command asks
// for one, as the user gave none.
TEST_F(CommandLine, EncryptedHeadersWithoutPasswordAskForIt) {
  writeFile(dir / "s.txt", "secret");
  sh("cd " + quote(dir.path()) + " && " + quote(testing::realEnginePath()) +
     " a -bd -mhe=on -psecret hidden.7z s.txt >/dev/null && mkdir x");
  for (const char* args : {"list hidden.7z", "info hidden.7z", "extract -o x hidden.7z", "extract --deep -o x hidden.7z"}) {
    Outcome o = tovrix(args);
    EXPECT_EQ(o.status, 1) << args;
    EXPECT_EQ(o.err, "hidden.7z：请输入解压密码\n") << args;
  }
  // The folder x was made beforehand, so an empty list means that neither form of extract left
  // anything in it.
  EXPECT_EQ(listNames(dir / "x"), std::vector<std::string>{});
  Outcome wrong = tovrix("list -p hidden.7z", "nope\n");
  EXPECT_EQ(wrong.err, "hidden.7z：请检查解压密码\n");
  Outcome right = tovrix("extract -p -o x hidden.7z", "secret\n");
  ASSERT_EQ(right.status, 0) << right.err;
  EXPECT_EQ(readFile(dir / "x/s.txt"), "secret");
}

// The text listing says when it shows only the first 3000 rows.
TEST_F(CommandLine, LongListingSaysItShowsOnlyTheFirstRows) {
  // Zipping the folder adds an entry for the folder itself, so 3200 files make 3201 entries. The
  // small archive names its two files directly and has no such entry.
  sh("mkdir " + quote(dir / "many") + " && cd " + quote(dir / "many") +
     " && seq 1 3200 | xargs touch && cd .. && zip -qr0 m.zip many && cd many && zip -q0 ../few.zip 1 2");
  Outcome many = tovrix("list m.zip");
  ASSERT_EQ(many.status, 0) << many.err;
  // One heading line, 3000 rows and the closing note: 3002 line breaks.
  EXPECT_EQ(std::count(many.out.begin(), many.out.end(), '\n'), 1 + 3000 + 1);
  EXPECT_TRUE(many.out.ends_with("\n仅显示前 3000 项，共 3201 项\n")) << many.out.substr(many.out.size() - 100);
  Outcome few = tovrix("list few.zip");
  ASSERT_EQ(few.status, 0) << few.err;
  // Below the limit there is no closing note. The heading holds the format and the count; a row
  // holds the size, a field that is empty here, and the name, separated by tabs.
  EXPECT_EQ(few.out, "ZIP\t2\n0\t\t1\n0\t\t2\n");
}

// When SIGCHLD is ignored, the system discards the status of finished children and waitpid fails
// with ECHILD. A program that took the missing status for success would publish the damaged file.
TEST_F(CommandLine, ChildSignalIgnoredByTheParentHidesNoFailure) {
  // A ZIP that lists well but whose one entry fails its CRC check.
  std::string content(4000, 'A');
  writeFile(dir / "src/a.txt", content);
  // -0 stores the file uncompressed, so its 4000 letters can be found as they are in the archive.
  // Changing one of them leaves the headers and sizes valid, and only the CRC-32 no longer
  // matches.
  sh("cd " + quote(dir / "src") + " && zip -q -0 ../bad.zip a.txt");
  std::string bytes = readFile(dir / "bad.zip");
  size_t at = bytes.find(content);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 100] = 'B';
  writeFile(dir / "bad.zip", bytes);
  // Makes the destination beforehand with a known content, so that anything published would show
  // in the final list.
  writeFile(dir / "x/.keep", "");
  // Ignoring SIGCHLD is inherited across exec.
  Outcome o = tovrix("extract -o x bad.zip", "", "perl -e '$SIG{CHLD} = \"IGNORE\"; exec @ARGV' ");
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(listNames(dir / "x"), std::vector<std::string>{".keep"}) << "nothing published";
}

// The files are empty, so the grouping can rest on their names alone. The set keeps the place of
// its first mention but is shown by its first volume: part2 opens the list, the output says part1,
// and other.zip follows although part3 was named after it.
TEST_F(CommandLine, GroupCollapsesVolumeSets) {
  for (const char* name : {"film.part1.rar", "film.part2.rar", "film.part3.rar", "other.zip"}) writeFile(dir / name, "");
  Outcome o = tovrix("group film.part2.rar film.part1.rar other.zip film.part3.rar");
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(o.out, dir / "film.part1.rar\n" + dir / "other.zip\n");
}

TEST_F(CommandLine, EngineBesideTheProgramWins) {
  // The program is copied because it looks for the engine beside its own file; the copy must be
  // run by its path, not through the fixture's helper.
  sh("mkdir -p " + quote(dir / "app/engine") + " && cp " + quote(testing::tovrixBinary()) + " " + quote(dir / "app/"));
  writeFile(dir / "app/engine/7zz", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/called\"\nexit 2\n");
  sh("chmod +x " + quote(dir / "app/engine/7zz"));
  writeFile(dir / "a.zip", "not really");
  int status = testing::shStatus(quote(dir / "app/tovrix") + " list " + quote(dir / "a.zip") + " 2>/dev/null");
  EXPECT_EQ(status, 1);
  // Fixes the engine's complete command line. The "--" ends the switches, so an archive whose name
  // starts with a dash is still taken as a file.
  EXPECT_EQ(readFile(dir / "app/engine/called"), "l -sccUTF-8 -bsp2 -spd -slt -- " + dir / "a.zip\n");
}

TEST_F(CommandLine, InterruptCancelsAndLeavesTheDestinationClean) {
  // 4 GiB of zeros compress to a small file but take time to write out again, which leaves a
  // window for the interrupt.
  sh("head -c 4294967296 /dev/zero | lz4 -q -1 > " + quote(dir / "zeros.bin.lz4"));
  writeFile(dir / "dest/.keep", "");
  pid_t pid = 0;
  std::string binary = testing::tovrixBinary();
  std::string dest = dir / "dest";
  std::string source = dir / "zeros.bin.lz4";
  // Full paths, since this child is not started in the scratch folder. The strings are named
  // variables because the array only points into them, and the list must end with a null pointer.
  const char* argv[] = {binary.c_str(), "extract", "-o", dest.c_str(), source.c_str(), nullptr};
  ASSERT_EQ(posix_spawn(&pid, binary.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // Wait until the job is writing its result, then interrupt it.
  bool started = false;
  while (!started) {
    for (const auto& name : listNames(dest)) started = started || name.starts_with(".tovrix-");
    int status;
    // With WNOHANG, 0 means still running. Without this check, a job that ended early would leave
    // the loop waiting forever for its temporary name.
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the job ended before it was interrupted";
    std::this_thread::yield();
  }
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The program must catch the signal and exit by itself, not die from it; only then can it remove
  // its temporary file. 130 is 128 plus 2, the number of SIGINT.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(listNames(dest), std::vector<std::string>{".keep"});
}

// A pseudo-terminal whose far end is the controlling terminal of one
// tovrix, as when a user runs it in a terminal window.
class Terminal {
 public:
  // The far end can be opened only after grantpt and unlockpt. O_NOCTTY keeps the terminal from
  // becoming the test's own controlling terminal, and O_CLOEXEC keeps these descriptors out of the
  // child.
  Terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
    slave_name_ = ptsname(master_);
    // Held open here too, so its settings can be read after tovrix ends.
    slave_ = open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave_, 0);
  }
  // pid_ is positive only while a started child has not been collected. The check matters: kill
  // with -1 would signal every process the user may signal.
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(slave_);
    close(master_);
  }
  // Starts tovrix in a session of its own with the terminal as its
  // standard input, output and error.
  void start(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened without O_NOCTTY in a new session, the terminal becomes the child's controlling
    // terminal, so that Ctrl-C reaches it as SIGINT. Inherited descriptors alone would not do
    // that.
    posix_spawn_file_actions_addopen(&actions, 0, slave_name_.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string binary = testing::tovrixBinary();
    std::vector<char*> argv{binary.data()};
    // posix_spawn wants writable strings. The copy is complete before pointers into it are taken,
    // and it lives until the call returns.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // Reads what tovrix shows until `text` has appeared; false if it ended
  // first. The bound only keeps a broken build from hanging the suite.
  bool waitForText(const std::string& text) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Searches everything shown so far, so a text split over two reads is found, and one that
    // appeared earlier matches at once.
    while (shown_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > give_up || !readSome()) return false;
    }
    return true;
  }
  // Bytes written to the near end arrive as key presses, so the terminal's own handling of Enter
  // and Ctrl-C applies to them.
  void type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
  }
  // tovrix's exit status, or -1 when it is still running after the bound.
  int exitStatus() {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is collected now and its number may be given to another process, so the
        // destructor must not signal it.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // Keeps emptying the terminal, since a child blocked on a full buffer would never exit. Its
      // wait of up to 100 ms also keeps the loop from spinning.
      readSome();
    }
    return -1;
  }
  const std::string& shown() const { return shown_; }
  bool echoes() {
    termios t{};
    EXPECT_EQ(tcgetattr(slave_, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }

 private:
  bool readSome() {
    pollfd fd{master_, POLLIN, 0};
    // Nothing to read within 100 ms is no end: it returns true, and the callers' own time limits
    // decide when to stop.
    if (poll(&fd, 1, 100) <= 0) return true;
    char buf[256];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    shown_.append(buf, size_t(n));
    return true;
  }

  int master_ = -1, slave_ = -1;
  std::string slave_name_;
  pid_t pid_ = -1;
  std::string shown_;
};

TEST_F(CommandLine, InterruptAtThePasswordPromptRestoresTheTerminal) {
  writeFile(dir / "a.zip", "");
  Terminal terminal;
  ASSERT_TRUE(terminal.echoes());
  terminal.start({"extract", "-p", "-o", dir / "x", dir / "a.zip"});
  ASSERT_TRUE(terminal.waitForText("密码："));
  // Checked as soon as the prompt is seen, so echo has to be off before the prompt is printed.
  EXPECT_FALSE(terminal.echoes()) << "the password is not shown";
  terminal.type("sec\x03");  // Ctrl-C in the middle of typing
  EXPECT_EQ(terminal.exitStatus(), 130);
  EXPECT_TRUE(terminal.echoes()) << "echo is back";
  // The password is asked for before the destination is made, so an interrupt here leaves no
  // folder.
  EXPECT_FALSE(testing::exists(dir / "x"));
}

TEST_F(CommandLine, PasswordTypedAtTheTerminalIsNotEchoed) {
  writeFile(dir / "s.txt", "secret");
  ASSERT_EQ(tovrix("pack -f zip -p s.txt", "pw\n").status, 0);
  Terminal terminal;
  terminal.start({"extract", "-p", "-o", dir / "x", dir / "s.txt.zip"});
  ASSERT_TRUE(terminal.waitForText("密码："));
  // Enter sends a carriage return, which the terminal turns into the line break that ends the
  // password.
  terminal.type("pw\r");
  ASSERT_TRUE(terminal.waitForText(dir / "x/s.txt"));
  EXPECT_EQ(terminal.exitStatus(), 0);
  // An echoed password would stand directly after the prompt.
  EXPECT_EQ(terminal.shown().find("密码：pw"), std::string::npos) << terminal.shown();
  EXPECT_TRUE(terminal.echoes());
  EXPECT_EQ(readFile(dir / "x/s.txt"), "secret");
}

}  // namespace
}  // namespace tovrix
