/*
 * Checks decodeStream against files compressed by the real command line tools: the bytes written,
 * the byte limit, the error texts and how cancelling ends a decode. The Streams fixture makes the
 * sample and its compressed forms once for the suite; tests read them in place and make damaged
 * copies through `variant` in folders of their own. Most calls go through `decode`, which turns a
 * kind's name into a StreamKind, while the named pipe test hands decodeStream an open file. Output
 * goes to a fresh folder, since decodeStream does not write over an existing file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "archive/formats.h"
#include "archive/streams.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::exists;
using testing::listNames;
using testing::quote;
using testing::readFile;
using testing::sampleBytes;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

// The expected texts are spelled out here rather than taken from base/messages.h, so a change of
// wording there shows up as a failed test.
constexpr const char* kOverLimit = "解压数据超过可用空间或多层解压限制";
constexpr const char* kUnknownKind = "压缩算法无法识别";
constexpr const char* kLzipMismatch = "LZ 文件校验失败";
constexpr const char* kBadMemberName = "无效的解压文件名";
constexpr const char* kEngineFailed = "压缩流损坏或下载不完整";
// These are std::string objects because the table of broken streams keeps references to them.
const std::string kBrokenBR = "无法解码 BR，请检查文件格式和完整性";
const std::string kBrokenLZ4 = "无法解码 LZ4，请检查文件格式和完整性";
const std::string kBrokenXZ = "无法解码 XZ，请检查文件格式和完整性";

// Compressed fixtures made once by the real tools from one sample of a few
// MiB: larger than the 1 MiB chunks and than one 8 MiB legacy LZ4 block.
class Streams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new Scratch;
    // 9,000,000 bytes make one legacy LZ4 block of 8,388,608 bytes and a second of 611,392, and
    // nine members or blocks where the tools cut at 1 MiB.
    original_ = new std::string(sampleBytes(9'000'000));
    writeFile(at("notes.txt"), *original_);
    // The order matters, as later commands join files made by earlier ones, and the first command
    // to fail ends the chain. In skip.bin the shell's printf turns the octal escapes into bytes:
    // 50 2A 4D 18 is the little-endian magic, then comes the length 5 and "hello".
    sh("cd " + quote(fixtures_->path()) +
       " && brotli -q 5 -c notes.txt > notes.txt.br"
       " && lz4 -q -c notes.txt > frame.lz4"
       " && lz4 -q -l -c notes.txt > legacy.lz4"
       " && cat legacy.lz4 legacy.lz4 > twice.lz4"
       " && cat frame.lz4 legacy.lz4 > mixed.lz4"
       " && lzip -0 -c notes.txt > backup.tar.lz"
       " && cat backup.tar.lz backup.tar.lz > joined.tar.lz"
       " && plzip -0 -B 1MiB -c notes.txt > parallel.tar.lz"
       " && cat frame.lz4 frame.lz4 > frames.lz4"
       // skippable frames (magic 0x184D2A5?, a length, that many bytes)
       " && printf 'P*M\\030\\005\\000\\000\\000hello' > skip.bin"
       " && cat skip.bin frame.lz4 skip.bin legacy.lz4 skip.bin > skippable.lz4"
       " && gzip -c notes.txt > data.gz"
       " && xz -0 -T1 -c notes.txt > data.xz"
       " && xz -0 -T4 --block-size=1MiB -c notes.txt > blocks.xz");
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    delete original_;
  }

  static std::string at(const std::string& name) { return *fixtures_ / name; }
  static const std::string& original() { return *original_; }
  // A fixture with `change` applied, written into `dir` under `name`.
  static std::string variant(const Scratch& dir, const std::string& fixture, const std::string& name,
                             std::string (*change)(std::string)) {
    // The fixture is changed in memory and written elsewhere, so the shared file stays whole for
    // the other tests. `name` also decides the output's name, which decodeStream takes from the
    // source.
    writeFile(dir / name, change(readFile(at(fixture))));
    return dir / name;
  }

 private:
  // Static because googletest makes a new Streams object for each test; they are null until
  // SetUpTestSuite has run.
  static inline Scratch* fixtures_ = nullptr;
  static inline std::string* original_ = nullptr;
};

// `kind` must be a name parseStreamKind knows, in its exact spelling, since the result is used
// without a check. The default limit is in effect none: ByteLimit lowers it to 2^62.
Status decode(const std::string& source, const std::string& kind, const std::string& folder,
              uint64_t limit = UINT64_MAX, const Context& ctx = Context::background()) {
  return decodeStream(ctx, source, *parseStreamKind(kind), folder, limit);
}

// Gives 0 for a missing file as well as for an empty one, so a test that means "empty" has to
// check that the file exists too.
uint64_t sizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

TEST_F(Streams, DecodeWritesWhatTheToolsCompressed) {
  static const struct {
    const char* fixture;
    const char* kind;
    const char* output;
    int copies;  // of the sample in the output
  } cases[] = {
      {"notes.txt.br", "BR", "notes.txt", 1},
      {"frame.lz4", "LZ4", "frame", 1},
      {"legacy.lz4", "LZ4", "legacy", 1},
      {"twice.lz4", "LZ4", "twice", 2},  // a second legacy magic starts a new stream
      {"mixed.lz4", "LZ4", "mixed", 2},  // a frame followed by a legacy stream
      {"backup.tar.lz", "LZIP", "backup.tar", 1},
      {"frames.lz4", "LZ4", "frames", 2},        // two frames one after the other
      {"skippable.lz4", "LZ4", "skippable", 2},  // skippable frames before, between and after
      {"joined.tar.lz", "LZIP", "joined.tar", 2},
      {"parallel.tar.lz", "LZIP", "parallel.tar", 1},  // plzip: members of 1 MiB, side by side
      {"blocks.xz", "XZ", "blocks", 1},                 // xz -T4: blocks of 1 MiB, side by side
  };
  for (const auto& c : cases) {
    Scratch out;
    Status s = decode(at(c.fixture), c.kind, out.path());
    ASSERT_TRUE(s.ok()) << c.fixture << ": " << s.text();
    // Exactly one name: decoding must leave nothing else behind in the folder.
    ASSERT_EQ(listNames(out.path()), std::vector<std::string>{c.output}) << c.fixture;
    std::string expected;
    for (int i = 0; i < c.copies; ++i) expected += original();
    std::string got = readFile(out / c.output);
    EXPECT_EQ(got.size(), expected.size()) << c.fixture;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(got == expected) << c.fixture;
  }
}

// ByteLimit lets one byte past the limit through, and that byte is the sign of too much output.
// With a limit of 1,000,000 and full chunks of 131,072 bytes, seven chunks pass 917,504 bytes, the
// eighth is cut to 82,497, and the total of 1,000,001 is over.
TEST_F(Streams, DecodeStopsOneByteAfterTheLimit) {
  static const struct {
    const char* fixture;
    const char* kind;
    const char* output;
  } cases[] = {
      {"notes.txt.br", "BR", "notes.txt"}, {"frame.lz4", "LZ4", "frame"}, {"legacy.lz4", "LZ4", "legacy"},
      {"backup.tar.lz", "LZIP", "backup.tar"}, {"parallel.tar.lz", "LZIP", "parallel.tar"},
      {"blocks.xz", "XZ", "blocks"}};
  const uint64_t size = original().size();
  for (const auto& c : cases) {
    // At `size` the reader is still asked for one more byte, finds the end, and the decode
    // succeeds. At `size - 1` the whole sample gets written and is refused all the same.
    for (uint64_t limit : {size, size - 1, uint64_t(1'000'000)}) {
      Scratch out;
      Status s = decode(at(c.fixture), c.kind, out.path(), limit);
      if (limit == size) {
        EXPECT_TRUE(s.ok()) << c.fixture << " limit " << limit << ": " << s.text();
        EXPECT_EQ(sizeOf(out / c.output), size) << c.fixture;
        continue;
      }
      ASSERT_FALSE(s.ok()) << c.fixture << " limit " << limit;
      EXPECT_EQ(s.text(), kOverLimit) << c.fixture << " limit " << limit;
      // The file is left as it was when the limit struck, extra byte included.
      EXPECT_EQ(sizeOf(out / c.output), limit + 1) << c.fixture << " limit " << limit;
    }
  }
}

// Whatever user error the decoder reports, decodeStream answers with a sentence naming the kind it
// was asked for. That is why plain text passed as "BR" is reported as broken BR.
TEST_F(Streams, DecodeNamesTheKindOfABrokenStream) {
  static const struct {
    const char* name;
    const char* fixture;
    const char* kind;
    std::string (*change)(std::string);
    const std::string& message;
  } cases[] = {
      {"brotli cut short", "notes.txt.br", "BR", [](std::string b) { return b.substr(0, b.size() / 2); }, kBrokenBR},
      {"brotli with bytes after it", "notes.txt.br", "BR", [](std::string b) { return b + "more"; }, kBrokenBR},
      {"not brotli at all", "notes.txt", "BR", [](std::string b) { return b; }, kBrokenBR},
      {"frame cut short", "frame.lz4", "LZ4", [](std::string b) { return b.substr(0, b.size() - 3); }, kBrokenLZ4},
      {"frame with bytes after it", "frame.lz4", "LZ4", [](std::string b) { return b + "more"; }, kBrokenLZ4},
      {"frame with a changed byte", "frame.lz4", "LZ4",
       [](std::string b) {
         b[b.size() / 2] ^= 0x20;
         return b;
       },
       kBrokenLZ4},
      {"legacy block cut short", "legacy.lz4", "LZ4", [](std::string b) { return b.substr(0, b.size() - 100); },
       kBrokenLZ4},
      {"legacy with bytes after it", "legacy.lz4", "LZ4", [](std::string b) { return b + "more"; }, kBrokenLZ4},
      {"blocks with a changed byte", "blocks.xz", "XZ",
       [](std::string b) {
         b[b.size() / 2] ^= 0x01;
         return b;
       },
       kBrokenXZ},
      {"blocks cut short", "blocks.xz", "XZ", [](std::string b) { return b.substr(0, b.size() - 100); }, kBrokenXZ},
  };
  for (const auto& c : cases) {
    Scratch dir;
    // The source's extension is dropped for the output, so "broken" can be created in the same
    // folder as broken.bin.
    std::string source = variant(dir, c.fixture, "broken.bin", c.change);
    Status s = decode(source, c.kind, dir.path());
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.text(), c.message) << c.name;
    EXPECT_TRUE(exists(dir / "broken")) << c.name;  // the partial output stays
  }
}

// An LZIP member ends in a 20-byte trailer: 4 bytes of CRC, 8 of data size, 8 of member size. So
// size - 20 is the first byte of the CRC and size - 16 the first of the data size.
TEST_F(Streams, DecodeChecksTheLzipTrailerAfterDecodingEverything) {
  static const struct {
    const char* name;
    std::string (*change)(std::string);
    // False only means that the output is not compared.
    bool complete;  // every byte still decodes
  } cases[] = {
      {"checksum altered",
       [](std::string b) {
         b[b.size() - 20] ^= 0x01;
         return b;
       },
       true},
      {"data size altered",
       [](std::string b) {
         b[b.size() - 16] ^= 0x01;
         return b;
       },
       false},
      {"data altered",
       [](std::string b) {
         b[b.size() / 2] ^= 0x55;
         return b;
       },
       false},
  };
  for (const auto& c : cases) {
    Scratch dir;
    std::string source = variant(dir, "backup.tar.lz", "backup.tar.lz", c.change);
    Status s = decode(source, "LZIP", dir.path());
    ASSERT_FALSE(s.ok()) << c.name;
    // For LZIP the check runs before the general "cannot decode" answer, so damaged data gives
    // this text too and not one like kBrokenXZ.
    EXPECT_EQ(s.text(), kLzipMismatch) << c.name;
    if (c.complete) {
      EXPECT_TRUE(readFile(dir / "backup.tar") == original()) << c.name;
    }
  }
}

TEST_F(Streams, DecodeKnowsOnlyItsFourKindsExactly) {
  // Names are matched with their case, and kinds left to the engine, such as GZIP, are not stream
  // kinds here.
  for (const char* kind : {"br", "Lz4", "lzip", "GZIP", "xz", "ZSTD", ""}) {
    EXPECT_FALSE(parseStreamKind(kind)) << kind;
  }
  for (const char* kind : {"BR", "LZ4", "LZIP", "XZ"}) {
    ASSERT_TRUE(parseStreamKind(kind)) << kind;
    EXPECT_EQ(streamKindName(*parseStreamKind(kind)), std::string(kind));
  }
  Scratch out;
  // kNone is turned down before the output file is created, which is why the folder stays empty.
  Status s = decodeStream(Context::background(), at("notes.txt.br"), StreamKind::kNone, out.path(), UINT64_MAX);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), kUnknownKind);
  EXPECT_TRUE(listNames(out.path()).empty());
}

// The output is opened with File::createNew, which fails on an existing file before any byte is
// decoded. The system's error kind comes through unchanged, so a caller can tell this from a
// broken stream.
TEST_F(Streams, ExistingOutputIsNeverReplaced) {
  Scratch out;
  writeFile(out / "notes.txt", "keep");
  Status decoded = decode(at("notes.txt.br"), "BR", out.path());
  ASSERT_FALSE(decoded.ok());
  EXPECT_TRUE(decoded.error().is(ErrorKind::kAlreadyExists)) << decoded.text();
  EXPECT_EQ(readFile(out / "notes.txt"), "keep");
}

// decodeStream creates the output before its first read, and the read is where the ended context
// is noticed. So the file is there, but empty.
TEST_F(Streams, CancelledDecodeReadsNothingMore) {
  static const struct {
    const char* fixture;
    const char* kind;
    const char* output;
  } cases[] = {{"notes.txt.br", "BR", "notes.txt"},
               {"parallel.tar.lz", "LZIP", "parallel.tar"},
               {"blocks.xz", "XZ", "blocks"}};
  for (const auto& c : cases) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    Scratch out;
    Status s = decode(at(c.fixture), c.kind, out.path(), UINT64_MAX, ctx);
    ASSERT_FALSE(s.ok()) << c.fixture;
    EXPECT_TRUE(s.error().is(ErrorKind::kCancelled)) << c.fixture << ": " << s.text();
    EXPECT_TRUE(exists(out / c.output)) << c.fixture;
    EXPECT_EQ(sizeOf(out / c.output), 0u) << c.fixture;
  }
}

// Cancelled while the threads decode ahead: the decoding stops with the
// context's error and the threads end (the call returns), with less than
// everything written.
TEST_F(Streams, ParallelDecodersCancelledMidwayStop) {
  Scratch dir;
  // Some 46 pieces of 1 MiB, far more than the 8 MiB copyThroughLimit keeps in flight, so much is
  // still undecoded when the first bytes reach the file.
  writeFile(dir / "big", sampleBytes(48'000'000, 3));
  sh("cd " + quote(dir.path()) + " && plzip -0 -B 1MiB -c big > big.lz && xz -0 -T4 --block-size=1MiB -c big > big.xz");
  for (const char* kind : {"LZIP", "XZ"}) {
    std::string source = dir / (std::string("big.") + (std::string(kind) == "XZ" ? "xz" : "lz"));
    Scratch out;
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // `cancel` is copied into the lambda by name because, before C++20, a structured binding
    // cannot be captured directly. The thread waits for output to appear, so the cancel falls in
    // the middle of the work.
    std::thread canceller([&out, cancel = cancel] {
      while (sizeOf(out / "big") == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      cancel();
    });
    Status s = decode(source, kind, out.path(), UINT64_MAX, ctx);
    // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that
    // is still joinable ends the program.
    canceller.join();
    ASSERT_FALSE(s.ok()) << kind;
    EXPECT_TRUE(s.error().is(ErrorKind::kCancelled)) << kind << ": " << s.text();
    EXPECT_LT(sizeOf(out / "big"), 48'000'000u) << kind;
  }
}

TEST_F(Streams, DecodeCancelledMidwayEndsWithTheContextsError) {
  // The source is a named pipe: only the first half of the compressed data
  // is in it when the context is cancelled, so the decoder cannot have
  // finished; once cancelled it must stop instead of waiting for the rest.
  // A job never opens a pipe by name, so the test opens it and hands the
  // decoder the open file.
  signal(SIGPIPE, SIG_IGN);
  Scratch dir;
  std::string fifo = dir / "notes.txt.br";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for reading normally waits for a writer; O_NONBLOCK makes it return at once, so
  // one thread can open both ends.
  File source(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), fifo);
  ASSERT_TRUE(source.isOpen());
  // Clears O_NONBLOCK again. Otherwise a read from the empty pipe would fail with EAGAIN instead
  // of waiting.
  ASSERT_EQ(fcntl(source.fd(), F_SETFL, 0), 0) << "reads wait for the writer from here on";
  Scratch out;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::string compressed = readFile(at("notes.txt.br"));
  // Opened before the decoder reads, which would otherwise meet the end of
  // a pipe that has no writer yet.
  int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::thread writer([&, fd, cancel = cancel] {
    // Stops at the first failed write. With SIGPIPE ignored, writing after the reader has closed
    // gives an error here instead of killing the test.
    auto writeAll = [&](size_t from, size_t to) {
      while (from < to) {
        ssize_t n = write(fd, compressed.data() + from, to - from);
        if (n <= 0) return;
        from += size_t(n);
      }
    };
    writeAll(0, compressed.size() / 2);
    // Falls between the two halves, so the decoder cannot have seen the whole stream before the
    // context ended.
    cancel();
    writeAll(compressed.size() / 2, compressed.size());
    close(fd);
  });
  // Reads from the open file; the path is only used to name the output notes.txt.
  Status s = decodeStream(ctx, source, fifo, StreamKind::kBrotli, out.path(), UINT64_MAX);
  (void)source.close();  // the writer's rest then fails instead of waiting
  writer.join();
  ASSERT_FALSE(s.ok());
  // decodeStream looks at the context before any read error or check, so a stream cut off by the
  // cancel is not reported as broken.
  EXPECT_TRUE(s.error().is(ErrorKind::kCancelled)) << s.text();
  EXPECT_LT(sizeOf(out / "notes.txt"), original().size());
}

}  // namespace
}  // namespace tovrix
