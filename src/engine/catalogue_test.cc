/*
 * Checks the catalogue through its public methods: entries are made by file() and folder(), fed
 * through built(), and the answers compared as lists of paths. Order matters in those comparisons,
 * so they check sorting as well as membership. Two tests call add() themselves because they need
 * very many entries. Error texts are compared whole, including the path they end with.
 */
#include "engine/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrix {
namespace {

// Copies the paths out, so the result doesn't depend on the catalogue's memory; the pointers must
// still be valid during the call.
std::vector<std::string> paths(const std::vector<const CatalogueEntry*>& entries) {
  std::vector<std::string> out;
  for (const CatalogueEntry* entry : entries) out.push_back(entry->path);
  return out;
}

CatalogueEntry file(std::string path, uint64_t size = 0, int64_t modified = -1) {
  CatalogueEntry entry;
  entry.path = std::move(path);
  entry.size = size;
  entry.modified = modified;
  return entry;
}

CatalogueEntry folder(std::string path) {
  CatalogueEntry entry;
  entry.path = std::move(path);
  entry.type = EntryType::kFolder;
  return entry;
}

// Returning by value works because the mutex sits behind a unique_ptr, which leaves Catalogue
// movable.
Catalogue built(std::vector<CatalogueEntry> entries) {
  Catalogue catalogue;
  for (CatalogueEntry& entry : entries) catalogue.add(std::move(entry));
  catalogue.finish();
  return catalogue;
}

TEST(Catalogue, FoldersWithAndWithoutSlashAreOneAndMadeUpFoldersAppear) {
  // A TAR lists "docs/" and a packer may list "docs" again; "src/lib" only
  // appears inside a path.
  Catalogue c = built({folder("docs/"), file("docs/a.txt", 1), folder("docs"), file("./src/lib/x.c", 2),
                       file("top.txt", 3)});
  // Five entries go in: the two forms of "docs" merge into one, "src" and "src/lib" are made up,
  // and the root isn't counted.
  EXPECT_EQ(c.size(), 6u);  // docs, docs/a.txt, src, src/lib, src/lib/x.c, top.txt
  auto root = c.children("", SortKey::kName, false);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(paths(*root), (std::vector<std::string>{"docs", "src", "top.txt"}));
  ASSERT_NE(c.find("docs/"), nullptr);
  EXPECT_TRUE(c.find("docs")->listed);
  // `listed` is what tells a made-up folder from one the archive names.
  EXPECT_FALSE(c.find("src")->listed);
  EXPECT_EQ(c.find("src/lib")->type, EntryType::kFolder);
  auto lib = c.children("src/lib/", SortKey::kName, false);
  ASSERT_TRUE(lib.ok());
  EXPECT_EQ(paths(*lib), std::vector<std::string>{"src/lib/x.c"});
  auto missing = c.children("nowhere", SortKey::kName, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "压缩包中没有这一项：nowhere");
}

TEST(Catalogue, SortsFoldersFirstByEachColumn) {
  CatalogueEntry packed_small = file("b.bin", 500, 30);
  packed_small.packed = 10;
  CatalogueEntry packed_large = file("A.bin", 100, 20);
  packed_large.packed = 90;
  // The values give each column its own order: by size A (100), c (300), b (500); by time c (10),
  // A (20), b (30). "c.txt" has no packed size, counts as -1 and so comes last when descending.
  // The folders tie in everything but name, so only the descending sort by name puts "zeta" first.
  Catalogue c = built({packed_small, packed_large, file("c.txt", 300, 10), folder("zeta"), folder("Alpha")});
  const struct {
    SortKey key;
    bool descending;
    std::vector<std::string> expected;
  } cases[] = {
      {SortKey::kName, false, {"Alpha", "zeta", "A.bin", "b.bin", "c.txt"}},
      {SortKey::kName, true, {"zeta", "Alpha", "c.txt", "b.bin", "A.bin"}},
      {SortKey::kSize, false, {"Alpha", "zeta", "A.bin", "c.txt", "b.bin"}},
      {SortKey::kSize, true, {"Alpha", "zeta", "b.bin", "c.txt", "A.bin"}},
      {SortKey::kPacked, true, {"Alpha", "zeta", "A.bin", "b.bin", "c.txt"}},
      {SortKey::kModified, false, {"Alpha", "zeta", "c.txt", "A.bin", "b.bin"}},
  };
  // Each order asked for twice in a row (the second comes from the kept
  // order), and the table twice: a kept order never answers another.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& test : cases) {
      for (int again = 0; again < 2; ++again) {
        auto got = c.children("", test.key, test.descending);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(paths(*got), test.expected) << int(test.key) << " " << test.descending;
      }
    }
  }
  auto inside = c.children("zeta", SortKey::kName, false);
  ASSERT_TRUE(inside.ok());
  // An empty folder is a success with no items, unlike a path that doesn't exist.
  EXPECT_TRUE(inside->empty());
}

TEST(Catalogue, SearchIsCaseInsensitiveAcrossFoldersAndFindsChinese) {
  // "Photos" and "photos" are two folders here: paths are kept apart by case, and only the search
  // folds it. The query "photos" doesn't return the files inside them, because only the last part
  // of a path is compared.
  Catalogue c = built({file("文档/年度报告.pdf"), file("文档/草稿/报告初稿.docx"), file("Photos/Report.JPG"),
                       file("photos/ÉTÉ.png"), file("other/readme.md"), folder("报告")});
  const struct {
    const char* query;
    std::vector<std::string> expected;
  } cases[] = {
      {"报告", {"报告", "文档/年度报告.pdf", "文档/草稿/报告初稿.docx"}},
      {"report", {"Photos/Report.JPG"}},
      {"REPORT.jpg", {"Photos/Report.JPG"}},
      {"été", {"photos/ÉTÉ.png"}},
      {"photos", {"Photos", "photos"}},
      {"", {}},
      {"nothing", {}},
  };
  for (const auto& test : cases) {
    // Starts at -1 so that the empty query, which returns early, is seen to set the count to 0.
    int64_t found = -1;
    auto got = c.search(test.query, 100, &found);
    EXPECT_EQ(paths(got), test.expected) << test.query;
    EXPECT_EQ(found, int64_t(test.expected.size())) << test.query;
  }
  int64_t found = 0;
  EXPECT_EQ(c.search("报告", 1, &found).size(), 1u);
  // The limit of 1 shortens the list but not the count.
  EXPECT_EQ(found, 3);
}

TEST(Catalogue, ChoosingAFolderTakesWhatIsInsideAndTheFoldersOnTheWay) {
  Catalogue c = built({file("a/b/c/1.txt"), file("a/b/c/2.txt"), file("a/b/other.txt"), file("a/z.txt"),
                       file("top.txt")});
  auto chosen = c.expand({"a/b/c"});
  ASSERT_TRUE(chosen.ok());
  // "a" and "a/b" are there only as the way to the choice, so their other contents,
  // "a/b/other.txt" and "a/z.txt", stay out.
  EXPECT_EQ(paths(*chosen), (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/1.txt", "a/b/c/2.txt"}));
  chosen = c.expand({"a/z.txt", "top.txt/"});
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(paths(*chosen), (std::vector<std::string>{"a", "a/z.txt", "top.txt"}));
  // One bad path fails the whole call, even though "top.txt" exists.
  auto missing = c.expand({"top.txt", "a/nothing.txt"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "压缩包中没有这一项：a/nothing.txt");
}

TEST(Catalogue, AFolderOfAHundredThousandEntriesIsAnsweredWhole) {
  Catalogue c;
  // The size equals the number in the name, so the first and last items of the sorted answer are
  // known in advance.
  for (int i = 0; i < 100000; ++i) c.add(file("big/" + std::to_string(i) + ".dat", uint64_t(i)));
  c.add(file("small/one.txt"));
  c.finish();
  auto big = c.children("big", SortKey::kSize, true);
  ASSERT_TRUE(big.ok());
  ASSERT_EQ(big->size(), 100000u);
  EXPECT_EQ(big->front()->path, "big/99999.dat");
  EXPECT_EQ(big->back()->path, "big/0.dat");
  auto root = c.children("", SortKey::kName, false);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(paths(*root), (std::vector<std::string>{"big", "small"}));
  int64_t found = 0;
  // The numbers stop at 99999, so only one name can hold these five digits.
  c.search("99999", 10, &found);
  EXPECT_EQ(found, 1);
}

TEST(Catalogue, EntriesPastTheLimitAreCountedNotKept) {
  Catalogue c;
  const size_t past = kCatalogueEntries + 5;
  // The names have at most seven digits, some 6 MB in all, so it is the entry limit that is
  // reached and not the one on name bytes.
  for (size_t i = 0; i < past; ++i) c.add(file(std::to_string(i)));
  c.finish();
  EXPECT_FALSE(c.complete());
  EXPECT_EQ(c.seen(), int64_t(past));
  EXPECT_LE(c.size(), kCatalogueEntries + 1);
  // A repeat isn't a loss: two entries are seen and one is kept, yet the catalogue is still
  // complete.
  Catalogue whole = built({file("a"), file("a")});
  EXPECT_TRUE(whole.complete());
  EXPECT_EQ(whole.size(), 1u);
}

// Ł and Ź are capitals with odd codes, and Ё is 80 away from its small letter, not 32. 0xFF and
// 0xFE begin no UTF-8 sequence and must come through unchanged, with the letter after them still
// lowered. That literal is split because "A" would otherwise be read as another hex digit of the
// escape.
TEST(Catalogue, FoldCaseLowersLettersAndKeepsEverythingElse) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"ABC xyz", "abc xyz"}, {"ÀÉÎ", "àéî"}, {"ŁÓDŹ", "łódź"}, {"ΑΒΓ", "αβγ"},
               {"ПРИВЕТ Ёж", "привет ёж"}, {"中文ABC", "中文abc"}, {"\xff\xfe" "A", "\xff\xfe" "a"}};
  for (const auto& test : cases) EXPECT_EQ(foldCase(test.in), test.out) << test.in;
}

}  // namespace
}  // namespace tovrix
