#include "archive/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "sys/file.h"

namespace tovrix {

namespace {

constexpr size_t kChunk = size_t(1) << 18;
// How far into the file a member's header is looked for; names and comments
// longer than this only loosen the plausibility test.
constexpr size_t kHeaderWindow = size_t(1) << 18;
// The most deflate can expand one compressed byte (258-byte matches at two
// bits each, rounded up).
constexpr uint64_t kMaxRatio = 1032;
constexpr uint64_t kTrailerBytes = 8;
constexpr uint64_t kStoredBlock = 65535;
constexpr uint64_t kStoredBlockHeader = 5;

constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;

// The length of the member header at the start of `head`, or head.size()
// when it does not end inside it.
size_t headerLength(const std::vector<uint8_t>& head) {
  size_t pos = 10;
  if (head.size() < pos) return head.size();
  uint8_t flags = head[3];
  if (flags & kFlagExtra) {
    if (head.size() < pos + 2) return head.size();
    pos += 2 + (size_t(head[pos]) | size_t(head[pos + 1]) << 8);
  }
  for (uint8_t flag : {kFlagName, kFlagComment}) {
    if (!(flags & flag)) continue;
    auto end = std::find(head.begin() + std::min(pos, head.size()), head.end(), uint8_t(0));
    if (end == head.end()) return head.size();
    pos = size_t(end - head.begin()) + 1;
  }
  if (flags & kFlagHeaderCrc) pos += 2;
  return std::min(pos, head.size());
}

bool isMemberStart(const uint8_t* p, size_t n) { return n >= 2 && p[0] == 0x1f && p[1] == 0x8b; }

// Owns one zlib inflate state reading gzip members.
class GzipInflater {
 public:
  GzipInflater() { ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~GzipInflater() {
    if (ready_) inflateEnd(&z_);
  }
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;
  bool ready() const { return ready_; }
  z_stream& stream() { return z_; }

 private:
  z_stream z_{};
  bool ready_ = false;
};

Error damaged(const std::string& path, const z_stream& z) {
  return Error::system(path + ": " + (z.msg ? z.msg : "gzip data damaged or cut short"));
}

}  // namespace

bool gzipSizePlausible(const std::string& path, uint64_t listed) {
  auto file = File::openRead(path);
  if (!file.ok()) return false;
  auto size = file->size();
  if (!size.ok()) return false;
  std::vector<uint8_t> head(std::min<uint64_t>(*size, kHeaderWindow));
  auto got = file->readAt(head.data(), head.size(), 0);
  if (!got.ok()) return false;
  head.resize(*got);
  uint64_t frame = headerLength(head) + kTrailerBytes;
  if (*size < frame) return false;
  uint64_t deflated = *size - frame;
  if (listed > deflated * kMaxRatio) return false;
  uint64_t stored_bound = listed + kStoredBlockHeader * (listed / kStoredBlock + 1);
  return deflated <= stored_bound;
}

Result<uint64_t> gzipDecodedSize(const Context& ctx, const std::string& path) {
  TRY_ASSIGN(File file, File::openRead(path));
  GzipInflater inflater;
  if (!inflater.ready()) return Error::system("inflateInit2 failed");
  z_stream& z = inflater.stream();
  std::vector<uint8_t> in(kChunk);
  std::vector<uint8_t> out(kChunk);
  uint64_t total = 0;
  bool inside = true;  // within a member; false just after one ended
  for (;;) {
    // Between members the next two bytes must be seen together.
    if (z.avail_in == 0 || (!inside && z.avail_in == 1)) {
      TRY(ctx.check());
      size_t kept = z.avail_in;
      if (kept) in[0] = *z.next_in;
      TRY_ASSIGN(size_t n, file.read(in.data() + kept, in.size() - kept));
      z.next_in = in.data();
      z.avail_in = uInt(kept + n);
      if (n == 0 && (inside || kept == 0)) break;
    }
    if (!inside) {
      if (!isMemberStart(z.next_in, z.avail_in)) return total;
      inside = true;
    }
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    total += out.size() - z.avail_out;
    if (rc == Z_STREAM_END) {
      inside = false;
      inflateReset(&z);
    } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z.avail_in == 0)) {
      return damaged(path, z);
    }
  }
  if (inside) return damaged(path, z);
  return total;
}

}  // namespace tovrix
