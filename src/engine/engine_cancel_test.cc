// Jobs cancelled at random moments, from the first check to the publish:
// whenever the context ends, the job stops with the cancellation and leaves
// the destination, the source and the temporary folder exactly as they were.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "engine/engine.h"
#include "test_support.h"

namespace tovrix {
namespace {

namespace fs = std::filesystem;
using testing::quote;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

constexpr size_t kSector = 2048;
// Moments per kind of job: half drawn in time, half (for jobs that report
// progress) at one of the percentages a whole run reported.
constexpr int kMoments = 32;

// An ISO 9660 image of `tree`, made by xorriso.
std::string isoOf(const Scratch& dir, const std::string& tree) {
  std::string iso = dir / "work.iso";
  sh("xorriso -as mkisofs -quiet -o " + quote(iso) + " " + quote(tree) + " 2>/dev/null");
  std::string bytes = testing::readFile(iso);
  sh("rm " + quote(iso));
  return bytes;
}

// `iso` stored as raw sectors of `sector` bytes with the user data at
// `skip`, after `pregap` sectors of zeros.
std::string rawImage(const std::string& iso, size_t sector, size_t skip, size_t pregap) {
  std::string out(pregap * sector, '\0');
  out.reserve(out.size() + iso.size() / kSector * sector);
  for (size_t i = 0; i < iso.size() / kSector; ++i) {
    out += std::string(skip, '\0');
    out.append(iso, i * kSector, kSector);
    out += std::string(sector - skip - kSector, '\0');
  }
  return out;
}

void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char(v >> (8 * i));
}

// A version 1 CSO of `iso` with every block deflated.
std::string csoImage(const std::string& iso) {
  size_t blocks = iso.size() / kSector;
  std::string out = "CISO" + std::string(20, '\0');
  put32(out, 4, 24);
  put32(out, 8, uint32_t(iso.size()));
  put32(out, 12, uint32_t(uint64_t(iso.size()) >> 32));
  put32(out, 16, kSector);
  out[20] = 1;
  out.resize(out.size() + (blocks + 1) * 4);
  std::vector<unsigned char> packed(compressBound(kSector) + 64);
  for (size_t i = 0; i < blocks; ++i) {
    put32(out, 24 + i * 4, uint32_t(out.size()));
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(iso.data() + i * kSector));
    z.avail_in = kSector;
    z.next_out = packed.data();
    z.avail_out = uInt(packed.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.append(reinterpret_cast<const char*>(packed.data()), z.total_out);
    deflateEnd(&z);
  }
  put32(out, 24 + blocks * 4, uint32_t(out.size()));
  return out;
}

// One operation under test: run it with a context and a progress
// function; it returns the published path ("" when it publishes nothing).
using Operation = std::function<Result<std::string>(const Context&, const ProgressFn&)>;

struct Fixture {
  Scratch& dir;
  Engine engine;
  std::string src() const { return dir / "src"; }
  std::string dest() const { return dir / "dest"; }
  // Files of a few megabytes that compress a little, under src/<name>.
  void makeData(const std::string& name, int files, size_t bytes) const {
    for (int i = 0; i < files; ++i) {
      writeFile(src() + "/" + name + "/part" + std::to_string(i) + ".txt",
                testing::sampleBytes(bytes, uint32_t(i + 1)));
    }
    writeFile(src() + "/" + name + "/notes/readme.txt", "read me\n");
  }
  Operation job(Job job) const {
    Engine e = engine;
    return [e, job](const Context& ctx, const ProgressFn& progress) { return e.execute(ctx, progress, job); };
  }
  Operation extract(const std::string& file, bool deep = false) const {
    Job j;
    j.mode = JobMode::kExtract;
    j.file = file;
    j.folder = dest();
    j.deep = deep;
    return job(j);
  }
  Operation inspect(const std::string& file) const {
    Engine e = engine;
    return [e, file](const Context& ctx, const ProgressFn&) -> Result<std::string> {
      Listing listing;
      TRY(e.inspect(ctx, file, "", &listing));
      return std::string();
    };
  }
};

struct Kind {
  const char* name;
  // Builds the source under dir/src and returns the operation on it.
  Operation (*make)(const Fixture& f);
};

// Names a kind in the test's listing instead of its bytes.
void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

Operation engineExtraction(const Fixture& f) {
  f.makeData("data", 6, 4 << 20);
  sh("cd " + quote(f.src()) + " && 7zz a -bso0 -bsp0 -mx=1 data.7z data");
  return f.extract(f.src() + "/data.7z");
}

Operation linkedZipExtraction(const Fixture& f) {
  f.makeData("data", 6, 4 << 20);
  sh("cd " + quote(f.src()) + " && ln -s part0.txt data/first && zip -qry -1 data.zip data");
  return f.extract(f.src() + "/data.zip");
}

Operation compressedTarExtraction(const Fixture& f) {
  f.makeData("data", 6, 4 << 20);
  sh("cd " + quote(f.src()) + " && ln -s part0.txt data/first && tar czf data.tar.gz data");
  return f.extract(f.src() + "/data.tar.gz");
}

Operation lz4Stream(const Fixture& f) {
  writeFile(f.src() + "/big.bin", testing::sampleBytes(48 << 20, 3));
  sh("cd " + quote(f.src()) + " && lz4 -q -1 --rm big.bin big.bin.lz4");
  return f.extract(f.src() + "/big.bin.lz4");
}

Operation xzStream(const Fixture& f) {
  writeFile(f.src() + "/big.bin", testing::sampleBytes(8 << 20, 4));
  sh("cd " + quote(f.src()) + " && xz -0 -T1 big.bin");
  return f.extract(f.src() + "/big.bin.xz");
}

// Packs a folder of six 1.5 MiB files at the fastest level.
Operation packData(const Fixture& f, PackFormat format, const std::string& password = "") {
  f.makeData("data", 6, 3 << 19);
  Job j;
  j.mode = JobMode::kPack;
  j.file = f.src() + "/data";
  j.folder = f.dest();
  j.format = format;
  j.level = 1;
  j.password = password;
  return f.job(j);
}

Operation pack7z(const Fixture& f) { return packData(f, PackFormat::k7z); }

Operation packZip(const Fixture& f) { return packData(f, PackFormat::kZip, "secret"); }

Operation rawPartsJoin(const Fixture& f) {
  f.makeData("data", 6, 4 << 20);
  sh("cd " + quote(f.src()) + " && zip -qr -0 data.zip data && split -b 7M -d -a 1 --numeric-suffixes=1 " +
     "data.zip data.zip.part && rm data.zip");
  return f.extract(f.src() + "/data.zip.part1");
}

std::string discTree(const Fixture& f) {
  f.makeData("disc", 5, 4 << 20);
  return isoOf(f.dir, f.src() + "/disc");
}

Operation binConversion(const Fixture& f) {
  writeFile(f.src() + "/game.bin", rawImage(discTree(f), 2352, 16, 0));
  return f.extract(f.src() + "/game.bin");
}

Operation nrgConversion(const Fixture& f) {
  writeFile(f.src() + "/game.nrg", rawImage(discTree(f), 2048, 0, 150));
  return f.extract(f.src() + "/game.nrg");
}

Operation csoConversion(const Fixture& f) {
  writeFile(f.src() + "/game.cso", csoImage(discTree(f)));
  return f.extract(f.src() + "/game.cso");
}

// A ZIP that holds a 7Z, a compressed TAR with a link and a ZIP, each of
// which holds a few megabytes.
Operation nestedJob(const Fixture& f) {
  f.makeData("a", 3, 3 << 20);
  f.makeData("b", 3, 3 << 20);
  f.makeData("c", 3, 3 << 20);
  sh("cd " + quote(f.src()) + " && mkdir bundle && 7zz a -bso0 -bsp0 -mx=1 bundle/a.7z a" +
     " && ln -s part0.txt b/first && tar czf bundle/b.tar.gz b && zip -qr -1 bundle/c.zip c" +
     " && cd bundle && zip -q -0 ../bundle.zip a.7z b.tar.gz c.zip");
  return f.extract(f.src() + "/bundle.zip", true);
}

Operation tarInspection(const Fixture& f) {
  f.makeData("data", 6, 3 << 19);
  sh("cd " + quote(f.src()) + " && tar cf - data | xz -0 -T1 > data.tar.xz");
  return f.inspect(f.src() + "/data.tar.xz");
}

Operation discInspection(const Fixture& f) {
  writeFile(f.src() + "/game.bin", rawImage(discTree(f), 2352, 16, 0));
  return f.inspect(f.src() + "/game.bin");
}

const Kind kKinds[] = {
    {"EngineExtraction", engineExtraction},
    {"LinkedZipExtraction", linkedZipExtraction},
    {"CompressedTarExtraction", compressedTarExtraction},
    {"Lz4Stream", lz4Stream},
    {"XzStream", xzStream},
    {"Pack7z", pack7z},
    {"PackEncryptedZip", packZip},
    {"RawPartsJoin", rawPartsJoin},
    {"BinConversion", binConversion},
    {"NrgConversion", nrgConversion},
    {"CsoConversion", csoConversion},
    {"NestedJob", nestedJob},
    {"TarInspection", tarInspection},
    {"DiscInspection", discInspection},
};

// The seed of the moments: TOVRIX_CANCEL_SEED when set (to replay a
// failure), otherwise a fresh one.
uint32_t momentSeed() {
  if (const char* text = getenv("TOVRIX_CANCEL_SEED")) return uint32_t(std::strtoul(text, nullptr, 10));
  return std::random_device{}();
}

class Cancellation : public ::testing::TestWithParam<Kind> {};

TEST_P(Cancellation, AtAnyMomentLeavesEverythingAsItWas) {
  Scratch dir;
  Fixture f{dir, testing::realEngine()};
  sh("mkdir -p " + quote(dir / "tmp") + " " + quote(f.dest() + "/data") + " " + quote(f.src()));
  writeFile(f.dest() + "/data/kept.txt", "was here before");
  testing::TempDirOverride temp(dir / "tmp");
  Operation run = GetParam().make(f);
  const std::vector<std::string> before = testing::listTree(dir.path());

  // One whole run: the span the moments are drawn from (narrowed to the
  // fastest run as the caches warm), and the percentages the job reports.
  std::vector<int> reported;
  auto start = std::chrono::steady_clock::now();
  auto whole = run(Context::background(), [&](const Progress& p) { reported.push_back(p.p); });
  auto span = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(whole.ok()) << whole.error().text();
  if (!whole->empty()) {
    EXPECT_TRUE(whole->starts_with(f.dest() + "/")) << *whole;
    fs::remove_all(*whole);
  }
  ASSERT_EQ(testing::listTree(dir.path()), before) << "a whole run leaves only its result";

  const uint32_t seed = momentSeed();
  SCOPED_TRACE("TOVRIX_CANCEL_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> fraction(0.0, 1.0);
  std::uniform_int_distribution<size_t> pick(0, reported.empty() ? 0 : reported.size() - 1);
  for (int i = 0; i < kMoments; ++i) {
    const bool by_progress = !reported.empty() && i % 2 == 1;
    const auto at = std::chrono::duration_cast<std::chrono::microseconds>(span * fraction(random));
    const int at_percent = reported.empty() ? 0 : reported[pick(random)];
    std::string moment = "moment " + std::to_string(i) + ": " +
                         (by_progress ? "at " + std::to_string(at_percent) + "%"
                                      : "after " + std::to_string(at.count()) + " us");
    auto [ctx, cancel] = Context::withCancel(Context::background());
    auto [finished, finish] = Context::withCancel(Context::background());
    std::thread canceller;
    ProgressFn progress;
    if (by_progress) {
      progress = [&, cancel = cancel](const Progress& p) {
        if (p.p >= at_percent) cancel();
      };
    } else {
      canceller = std::thread([&, cancel = cancel] {
        if (!finished.waitFor(at)) cancel();
      });
    }
    auto began = std::chrono::steady_clock::now();
    auto out = run(ctx, progress);
    auto took = std::chrono::steady_clock::now() - began;
    finish();
    if (canceller.joinable()) canceller.join();

    if (out.ok()) {
      // The moment came after the job's last check: the result is whole.
      span = std::min(span, took);
      if (!out->empty()) {
        EXPECT_TRUE(out->starts_with(f.dest() + "/")) << moment << ": " << *out;
        fs::remove_all(*out);
      }
    } else {
      EXPECT_EQ(out.error().kind(), ErrorKind::kCancelled) << moment << ": " << out.error().text();
    }
    ASSERT_EQ(testing::listTree(dir.path()), before) << moment;
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, Cancellation, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tovrix
