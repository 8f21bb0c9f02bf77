/*
 * Checks how archives and single compressed streams are named and recognised. Most tests walk a
 * table of inputs with expected results and print the input when a case fails, so a new rule can
 * often be covered by a new row. The detection tests write files to a scratch directory first,
 * since the kind depends on the bytes on disk, and compare it by its listing name. The naming
 * tests work on strings alone.
 */
#include "archive/formats.h"

#include <gtest/gtest.h>

#include <optional>

#include "test_support.h"
#include "base/paths.h"

namespace tovrix {
namespace {

// The pairs show that kind and path decide together: an .exe of kind PE gets no self-extracting
// prefix, and a.tar.gz of kind tar stays TAR. In /d.exe/a the dot belongs to a directory and must
// not count as an extension.
TEST(DisplayFormat, Rules) {
  static const struct {
    const char* kind;
    const char* path;
    const char* expected;
  } cases[] = {
      {"zip", "/d/setup.exe", "自解压 EXE · ZIP"},  {"7z", "/d/SETUP.EXE", "自解压 EXE · 7Z"},
      {"Nsis", "/d/i.exe", "自解压 EXE · NSIS"},    {"PE", "/d/i.exe", "PE"},
      {"7z", "/d/a.7z", "7Z"},                      {"Rar5", "/d/a.rar", "RAR5"},
      {"zip", "/d/a.docx", "DOCX · ZIP"},           {"zip", "/d/a.zip", "ZIP"},
      {"zip", "/d/a.appxbundle", "APPXBUNDLE · ZIP"}, {"gzip", "/d/a.tar.gz", "TAR + GZIP"},
      {"gzip", "/d/a.TGZ", "TAR + GZIP"},           {"gzip", "/d/a.gz", "GZIP"},
      {"Compound", "/d/a.msi", "MSI"},              {"Compound", "/d/a.doc", "COMPOUND"},
      {"wim", "/d/a.esd", "ESD"},                   {"xar", "/d/a.pkg", "PKG"},
      {"zip", "/d.exe/a", "ZIP"},                   {"tar", "/d/a.tar.gz", "TAR"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(displayFormat(c.kind, c.path), c.expected) << c.kind << " " << c.path;
  }
}

// A first volume loses its whole ending, a later one only the last part: disk.7z.001 gives disk,
// but disk.7z.002 gives disk.7z.
TEST(OutputTitle, RemovesArchiveEndings) {
  static const struct {
    const char* name;
    const char* title;
  } cases[] = {
      {"data.tar.gz", "data"},      {"data.TGZ", "data"},         {"x.tar.zst", "x"},
      {"film.part01.rar", "film"},  {"film.part1.rar", "film"},   {"film.part3.rar", "film.part3"},
      {"disk.7z.001", "disk"},      {"disk.7z.002", "disk.7z"},   {"a.b.zip", "a.b"},
      {".zip", ""},                 {"noext", "noext"},           {"photo.gz", "photo"},
  };
  for (const auto& c : cases) EXPECT_EQ(outputTitle(c.name), c.title) << c.name;
}

TEST(StreamFormat, ByFirstBytesAndName) {
  static const struct {
    const char* name;
    // A std::string built with an explicit length, because several cases hold zero bytes that
    // would end a C string early.
    std::string bytes;
    const char* expected;
  } cases[] = {
      {"a.bin", std::string("\x04\x22\x4D\x18", 4), "LZ4"},
      {"a.bin", std::string("\x02\x21\x4C\x18xx", 6), "LZ4"},
      {"a.bin", std::string("\x04\x22\x4D", 3), ""},
      {"a.lz", std::string("LZIP\x01", 5), "LZIP"},
      {"a.lz", std::string("LZIP\x00", 5), ""},
      {"a.lz", std::string("LZIP"), ""},
      {"a.br", "", "BR"},
      {"a.BR", "PKzip", ""},
      {"a.br", "P", "BR"},
      {"a.txt", "hello", ""},
      // Skippable frames (shared by LZ4 and Zstandard) before the first
      // real one: the frame after them decides.
      {"a.lz4", std::string("\x50\x2A\x4D\x18\x02\0\0\0hi\x04\x22\x4D\x18", 14), "LZ4"},
      {"a.lz4", std::string("\x5F\x2A\x4D\x18\0\0\0\0\x51\x2A\x4D\x18\x01\0\0\0x\x02\x21\x4C\x18", 21),
       "LZ4"},
      {"a.zst", std::string("\x50\x2A\x4D\x18\x02\0\0\0hi\x28\xB5\x2F\xFD", 14), ""},
      {"a.lz4", std::string("\x50\x2A\x4D\x18\x10\0\0\0hi", 10), ""},
  };
  for (const auto& c : cases) {
    testing::Scratch dir;
    testing::writeFile(dir / c.name, c.bytes);
    // The expected name is wrapped in std::string so that the text is compared, not two pointers.
    EXPECT_EQ(streamKindName(streamFormat(dir / c.name)), std::string(c.expected)) << c.name << " " << c.bytes.size();
  }
  // With no file to read, the header is empty and the name alone decides.
  EXPECT_EQ(streamFormat("/nonexistent/a.br"), StreamKind::kBrotli);
  EXPECT_EQ(headerOf("/nonexistent/a.br"), "");
}

// An XZ file is decoded in-process when its blocks can be decoded side by
// side; one of a single block (what xz writes on one thread) stays with the
// engine, and so does one whose index cannot be read. The index gives the
// decoded size.
TEST(StreamFormat, XzByItsBlocks) {
  testing::Scratch dir;
  testing::writeFile(dir / "data", testing::sampleBytes(3'000'000));
  // With 1 MiB blocks, 3,000,000 bytes make three blocks. The index sits at the end of an XZ
  // stream, so cut.xz loses it. Joining one.xz to itself gives two blocks in all and 6,000,000
  // decoded bytes.
  testing::sh("cd " + testing::quote(dir.path()) +
              " && xz -T1 -c data > one.xz && xz -T4 --block-size=1MiB -c data > blocks.xz"
              " && head -c 100000 blocks.xz > cut.xz && cat one.xz one.xz > streams.xz");
  static const struct {
    const char* name;
    const char* kind;
    std::optional<uint64_t> size;
  } cases[] = {
      {"one.xz", "", std::nullopt},
      {"blocks.xz", "XZ", 3'000'000},
      {"cut.xz", "", std::nullopt},
      {"streams.xz", "XZ", 6'000'000},  // two streams of one block each
  };
  for (const auto& c : cases) {
    StreamKind kind = streamFormat(dir / c.name);
    EXPECT_EQ(streamKindName(kind), std::string(c.kind)) << c.name;
    // Rows with an empty kind skip the size check, so their nullopt is only a filler.
    if (kind != StreamKind::kNone) {
      EXPECT_EQ(streamSize(dir / c.name, kind), c.size) << c.name;
    }
  }
  // The file has a readable index, but streamSize() answers for kXz only and returns before
  // opening it.
  EXPECT_EQ(streamSize(dir / "blocks.xz", StreamKind::kLzip), std::nullopt);
}

TEST(HeaderOf, ReadsAtMost512Bytes) {
  testing::Scratch dir;
  testing::writeFile(dir / "big", std::string(2000, 'x'));
  EXPECT_EQ(headerOf(dir / "big").size(), 512u);
}

// The last two rows depend on the platform: NUL and a:b are ordinary file names except where
// Windows name rules apply, and there they must give the default name.
TEST(StreamName, PlainFileNameOrDefault) {
  static const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/d/notes.txt.br", "notes.txt"}, {"/d/image.lz4", "image"}, {"/d/noext", "noext.out"},
      {"/d/.br", "解压文件"},            {"/d/.. .br", "解压文件"},
      {"/d/NUL.br", kWindowsNameRules ? "解压文件" : "NUL"},
      {"/d/a:b.br", kWindowsNameRules ? "解压文件" : "a:b"},
  };
  for (const auto& c : cases) EXPECT_EQ(streamName(c.path), c.expected) << c.path;
}

TEST(SingleStreamKinds, CompareUpperCased) {
  for (const char* kind : {"gzip", "GZIP", "xz", "Bzip2", "lzma86", "z", "zstd", "br", "lz4", "lzip", "lzma"}) {
    EXPECT_TRUE(isSingleStreamKind(kind)) << kind;
  }
  // "gz" is a file extension, not a kind name, so it must be refused although "gzip" is accepted.
  for (const char* kind : {"tar", "zip", "7z", "", "gz"}) EXPECT_FALSE(isSingleStreamKind(kind)) << kind;
}

}  // namespace
}  // namespace tovrix
