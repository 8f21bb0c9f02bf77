#include "archive/linkedtar.h"

#include "archive/links.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "archive/decoders.h"
#include "archive/streams.h"
#include "base/messages.h"
#include "base/paths.h"
#include "sys/file.h"
#include "sys/reader.h"
#include "sys/rootfs.h"

namespace tovrix {

namespace {

// The longest link target accepted.
constexpr size_t kFeedChunk = size_t(1) << 20;

// The stream kinds a TAR is read from. Our own readers decode all but Z
// (decoders.h), so every kind is checked as its own tool checks it (every
// gzip member's CRC-32 and length, which libarchive's filters do not check)
// and XZ and LZIP files are decoded on several threads; libarchive decodes
// Z. LZ4 is not among them: a .tar.lz4 is decoded by our own reader first
// and its TAR extracted after.
constexpr std::array<std::string_view, 8> kFilteredKinds = {"GZIP", "BZIP2", "XZ", "LZMA", "ZSTD", "LZIP", "Z", "BR"};

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveHandle = std::unique_ptr<archive, ArchiveFree>;

// The bytes libarchive reads, handed over in 1 MiB chunks: the file itself,
// or a stream decoded before. The context is checked before every read, the
// first failure is kept (libarchive only hears "failed") and progress goes
// by the bytes of the file read so far (`file_bytes`, or this feed's own
// count when it reads the file).
class Feed {
 public:
  Feed(const Context& ctx, Reader& in, uint64_t file_size, const PercentFn* progress,
       const std::atomic<uint64_t>* file_bytes = nullptr)
      : ctx_(ctx),
        in_(in),
        file_size_(file_size),
        progress_(progress),
        file_bytes_(file_bytes ? file_bytes : &fed_),
        buf_(kFeedChunk) {}

  static la_ssize_t callback(archive*, void* self, const void** buffer) {
    return static_cast<Feed*>(self)->next(buffer);
  }
  const std::optional<Error>& failure() const { return failure_; }
  const std::atomic<uint64_t>& fed() const { return fed_; }

 private:
  la_ssize_t next(const void** buffer) {
    if (failure_) return -1;
    if (ctx_.done()) {
      failure_ = ctx_.error();
      return -1;
    }
    Result<size_t> n = in_.read(buf_.data(), buf_.size());
    if (!n.ok()) {
      failure_ = n.error();
      return -1;
    }
    fed_ += *n;
    if (progress_ && *progress_ && file_size_ > 0) {
      (*progress_)(int(std::min<uint64_t>(file_bytes_->load(), file_size_) * 99 / file_size_));
    }
    *buffer = buf_.data();
    return la_ssize_t(*n);
  }

  Context ctx_;
  Reader& in_;
  uint64_t file_size_;  // 0 when progress is not known
  const PercentFn* progress_;
  std::atomic<uint64_t> fed_ = 0;
  const std::atomic<uint64_t>* file_bytes_;
  std::vector<char> buf_;
  std::optional<Error> failure_;
};

// The error for a failed libarchive call: the feed's own failure if there
// was one, else the TAR data is broken.
Error archiveError(const Feed& feed) {
  if (feed.failure()) return *feed.failure();
  return Error::user(msg::kNotTar);
}

// The decoded bytes of a compressed file (of Z, the kind we do not decode
// ourselves), decoded by libarchive on a thread of its own so that decoding overlaps the parsing and the writes; at most
// kSlots chunks wait. A failure of the decoding comes after the bytes
// decoded before it. Destroying the pipeline stops and joins the thread.
class Pipeline : public Reader {
 public:
  static Result<std::unique_ptr<Pipeline>> start(const Context& ctx, File& file) {
    std::unique_ptr<Pipeline> p(new Pipeline(ctx, file));
    ArchiveHandle raw(archive_read_new());
    if (!raw) return Error::system("libarchive: cannot allocate the reader");
    archive_read_support_format_raw(raw.get());
    archive_read_support_filter_gzip(raw.get());
    archive_read_support_filter_bzip2(raw.get());
    archive_read_support_filter_xz(raw.get());
    archive_read_support_filter_lzma(raw.get());
    archive_read_support_filter_zstd(raw.get());
    archive_read_support_filter_lz4(raw.get());
    archive_read_support_filter_lzip(raw.get());
    archive_read_support_filter_compress(raw.get());
    if (archive_read_open(raw.get(), &p->feed_, nullptr, &Feed::callback, nullptr) != ARCHIVE_OK) {
      return archiveError(p->feed_);
    }
    archive_entry* entry = nullptr;
    if (archive_read_next_header(raw.get(), &entry) != ARCHIVE_OK) return archiveError(p->feed_);
    p->raw_ = std::move(raw);
    p->worker_ = std::thread([q = p.get()] { q->run(); });
    return p;
  }

  ~Pipeline() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  Result<size_t> read(void* buf, size_t len) override {
    if (pos_ == current_.size()) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !full_.empty() || done_; });
      if (full_.empty()) {
        if (error_) return *error_;
        return size_t(0);
      }
      current_ = std::move(full_.front());
      full_.pop_front();
      pos_ = 0;
      cv_.notify_all();
    }
    size_t n = std::min(len, current_.size() - pos_);
    std::memcpy(buf, current_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  // The bytes of the file read so far.
  const std::atomic<uint64_t>& fileBytes() const { return feed_.fed(); }

 private:
  static constexpr size_t kSlots = 4;

  Pipeline(const Context& ctx, File& file) : file_(file), feed_(ctx, file_, 0, nullptr) {}

  void run() {
    for (;;) {
      std::vector<char> chunk(kFeedChunk);
      la_ssize_t n = archive_read_data(raw_.get(), chunk.data(), chunk.size());
      std::unique_lock lock(mu_);
      if (n <= 0) {
        if (n < 0) error_ = archiveError(feed_);
        done_ = true;
        cv_.notify_all();
        return;
      }
      chunk.resize(size_t(n));
      cv_.wait(lock, [&] { return full_.size() < kSlots || stop_; });
      if (stop_) return;
      full_.push_back(std::move(chunk));
      cv_.notify_all();
    }
  }

  FileReader file_;
  Feed feed_;
  ArchiveHandle raw_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<char>> full_;
  bool done_ = false;
  bool stop_ = false;
  std::optional<Error> error_;
  std::vector<char> current_;
  size_t pos_ = 0;
  std::thread worker_;
};

// The data of the current member, counted against the job's byte limit.
class MemberData : public Reader {
 public:
  MemberData(archive* a, const Feed& feed, ByteLimit& limit) : a_(a), feed_(feed), limit_(limit) {}
  Result<size_t> read(void* buf, size_t len) override {
    size_t want = limit_.admit(len);
    if (want == 0) return Error::user(msg::kOverLimit);
    la_ssize_t n = archive_read_data(a_, buf, want);
    if (n < 0) return archiveError(feed_);
    limit_.count(size_t(n));
    if (limit_.over()) return Error::user(msg::kOverLimit);
    return size_t(n);
  }

 private:
  archive* a_;
  const Feed& feed_;
  ByteLimit& limit_;
};

enum class Kind { kRegular, kFolder, kSymlink, kHardLink, kSpecial };

// One member as its header describes it.
struct Member {
  std::string name;  // as stored
  std::string path;  // inside the output folder; empty for the folder itself
  Kind kind = Kind::kRegular;
  std::string target;  // a link's target as stored
  uint64_t size = 0;
  unsigned mode = 0;  // the permission bits the archive gives
};

// The path inside the output folder of a stored name, without "./" in front
// and "/" at the end (empty for the output folder itself), or nothing when
// the name is not a clean local path (isCleanLocalPath).
std::optional<std::string> memberPath(std::string name) {
  while (name.starts_with("./")) name.erase(0, 2);
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty() || name == ".") return std::string();
  if (!isCleanLocalPath(name)) return std::nullopt;
  return name;
}


Kind kindOf(archive_entry* entry) {
  if (archive_entry_hardlink(entry)) return Kind::kHardLink;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return Kind::kRegular;
    case AE_IFDIR:
      return Kind::kFolder;
    case AE_IFLNK:
      return Kind::kSymlink;
    default:
      return Kind::kSpecial;
  }
}

// A text of the header in UTF-8 where libarchive can give it so, else as stored.
std::string headerText(const char* utf8, const char* stored) { return utf8 ? utf8 : stored ? stored : ""; }

Result<Member> describe(archive_entry* entry) {
  Member m;
  m.name = headerText(archive_entry_pathname_utf8(entry), archive_entry_pathname(entry));
  std::optional<std::string> path = memberPath(m.name);
  if (!path) return Error::user(msg::kUnsafePath);
  m.path = std::move(*path);
  m.kind = kindOf(entry);
  if (m.kind == Kind::kHardLink) {
    m.target = headerText(archive_entry_hardlink_utf8(entry), archive_entry_hardlink(entry));
  } else if (m.kind == Kind::kSymlink) {
    m.target = headerText(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry));
  }
  la_int64_t size = archive_entry_size(entry);
  if (size < 0) return Error::user(msg::kBadSize);
  m.size = m.kind == Kind::kRegular ? uint64_t(size) : 0;
  m.mode = unsigned(archive_entry_perm(entry));
  if (m.path.empty() && m.kind != Kind::kFolder) return Error::user(msg::kUnsafePath);
  return m;
}

// What the members made so far occupy, and the rules for the next one.
class Occupied {
 public:
  // The link rules and the place rules for `m`.
  Status check(const Member& m) const {
    if (throughLink(m.path)) return Error::user(msg::kBadLink);
    switch (m.kind) {
      case Kind::kSymlink:
        if (made_.count(m.path) || !validLinkTarget(m.path, m.target)) return Error::user(msg::kBadLink);
        return Status();
      case Kind::kHardLink: {
        std::optional<std::string> target = memberPath(m.target);
        if (made_.count(m.path) || !target || !regular_.count(*target)) return Error::user(msg::kBadLink);
        return Status();
      }
      case Kind::kRegular:
      case Kind::kFolder:
      case Kind::kSpecial:
        return Status();
    }
    return Status();
  }

  // Takes `m`'s place and the folders on its way.
  void take(const Member& m) {
    for (size_t i = m.path.find('/'); i != std::string::npos; i = m.path.find('/', i + 1)) {
      made_.insert(m.path.substr(0, i));
    }
    made_.insert(m.path);
    if (m.kind == Kind::kRegular) regular_.insert(m.path);
    if (m.kind == Kind::kSymlink) links_.insert(m.path);
  }

 private:
  // True when `path`, or a folder on its way, is a symbolic link of the archive.
  bool throughLink(const std::string& path) const {
    if (links_.empty()) return false;
    for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1)) {
      if (links_.count(path.substr(0, i))) return true;
    }
    return links_.count(path) > 0;
  }

  std::set<std::string> made_;
  std::set<std::string> regular_;
  std::set<std::string> links_;
};

// The permission a member is written with: no setuid, setgid, sticky or
// group/other write, and the owner may always read and write.
unsigned tamed(unsigned mode) { return (mode & 0755) | 0600; }

// Adds a member to the listing; fails when the total would pass 64 bits or
// the members pass the limit.
Status addToListing(const Member& m, int64_t entry_limit, Listing* out) {
  if (m.size > std::numeric_limits<uint64_t>::max() - out->total) return Error::user(msg::kBadSize);
  if (out->count >= entry_limit) return Error::user(msg::kBudgetExceeded);
  out->total += m.size;
  out->count += 1;
  if (int64_t(out->rows.size()) < kMaxRows) out->rows.push_back(Entry{m.name, m.size, false});
  return Status();
}

// A symbolic link made at the end.
struct Link {
  std::string path;
  std::string target;
};

// Writes one member that passed its checks; symbolic links are kept for the end.
class Writer {
 public:
  Writer(const Context& ctx, RootFolder root, ByteLimit& limit)
      : ctx_(ctx), root_(std::move(root)), limit_(limit) {}

  Status write(archive* a, const Feed& feed, const Member& m) {
    TRY(ctx_.check());
    std::string parent(dirName(m.path));
    switch (m.kind) {
      case Kind::kFolder:
        return ensureFolder(m.path);
      case Kind::kRegular: {
        TRY(ensureFolder(parent));
        MemberData data(a, feed, limit_);
        return root_.writeFile(ctx_, m.path, tamed(m.mode), data, buffer_);
      }
      case Kind::kHardLink:
        TRY(ensureFolder(parent));
        return root_.makeHardLink(ctx_, m.path, *memberPath(m.target), tamed(m.mode), buffer_);
      case Kind::kSymlink:
        TRY(ensureFolder(parent));
        links_.push_back(Link{m.path, m.target});
        return Status();
      case Kind::kSpecial:
        return Status();
    }
    return Status();
  }

  // Makes the folder `path` and its parents unless this writer made them
  // already: the symbolic links wait for the end, so a folder made stays a
  // folder, and most members go into the folder of the one before.
  Status ensureFolder(const std::string& path) {
    if (path.empty() || path == "." || folders_.count(path)) return Status();
    TRY(root_.makeFolders(path));
    for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1)) {
      folders_.insert(path.substr(0, i));
    }
    folders_.insert(path);
    return Status();
  }

  // Makes the symbolic links, then checks that each resolves inside.
  Status finish() {
    for (const Link& link : links_) {
      TRY(ctx_.check());
      if (!root_.makeLink(link.path, link.target).ok()) return Error::user(msg::kBadLink);
    }
    for (const Link& link : links_) {
      if (!root_.info(link.path).ok()) return Error::user(msg::kBadLink);
    }
    return Status();
  }

 private:
  Context ctx_;
  RootFolder root_;
  ByteLimit& limit_;
  std::vector<char> buffer_;
  std::vector<Link> links_;
  std::set<std::string> folders_;  // made by this writer
};

// libarchive set to read TAR only, from bytes already decoded.
Result<ArchiveHandle> tarReader() {
  ArchiveHandle a(archive_read_new());
  if (!a) return Error::system("libarchive: cannot allocate the reader");
  archive_read_support_format_tar(a.get());
  return a;
}

// The walk over every member: read, check, then write (or skip the data).
Status walk(const Context& ctx, archive* a, const Feed& feed, const TarSource& source, Writer* writer,
            Listing* out) {
  Occupied occupied;
  bool made_any = false;
  bool skipped_special = false;
  for (;;) {
    TRY(ctx.check());
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError(feed);
    TRY_ASSIGN(Member m, describe(entry));
    if (m.path.empty()) continue;  // the output folder itself
    TRY(addToListing(m, source.entry_limit, out));
    TRY(occupied.check(m));
    occupied.take(m);
    if (m.kind == Kind::kSpecial) {
      skipped_special = true;
      continue;
    }
    made_any = true;
    if (writer) TRY(writer->write(a, feed, m));
  }
  if (!made_any && skipped_special) return Error::user(msg::kOnlySpecialFiles);
  return writer ? writer->finish() : Status();
}

// What the TAR is read from: the file itself, a stream around it decoded by
// our own reader (read ahead on a thread of its own, so decoding overlaps
// the parsing and the writes), or, for Z, by libarchive.
class TarInput {
 public:
  static Result<std::unique_ptr<TarInput>> open(const Context& ctx, const std::string& kind, File& file) {
    std::unique_ptr<TarInput> in(new TarInput(file));
    if (kind.empty()) return in;
    std::optional<Result<DecodedStream>> decoder = openDecoder(kind, file);
    if (decoder) {
      TRY_ASSIGN(in->stream_, std::move(*decoder));
      in->ahead_ = readAhead(*in->stream_.reader);
      return in;
    }
    TRY_ASSIGN(in->libarchive_, Pipeline::start(ctx, file));
    return in;
  }

  Reader& bytes() {
    if (ahead_) return *ahead_;
    if (libarchive_) return *libarchive_;
    return plain_;
  }

  // The bytes of the file read so far, for progress; null for the file itself.
  const std::atomic<uint64_t>* fileBytes() const {
    if (stream_.consumed) return stream_.consumed.get();
    if (libarchive_) return &libarchive_->fileBytes();
    return nullptr;
  }

  // Once the walk has ended (`walked`, after `fed` decoded bytes): a
  // stream must be whole and sound to its end, past the TAR's last block,
  // whose trailer (a gzip member's CRC-32 and length, say) comes after it.
  // A TAR that failed to parse is blamed on the stream when the stream
  // itself is damaged. What is read after the TAR counts against `limit`.
  Status settle(const Context& ctx, Status walked, uint64_t fed, ByteLimit& limit) {
    if (!ahead_) return walked;
    bool tar_broken = !walked.ok() && walked.error().is(ErrorKind::kUser) && walked.error().text() == msg::kNotTar;
    if (!walked.ok() && !tar_broken) return walked;
    uint64_t total = fed;
    std::vector<char> buf(kFeedChunk);
    for (;;) {
      TRY(ctx.check());
      size_t want = limit.admit(buf.size());
      if (want == 0) return tar_broken ? walked : Error::user(msg::kOverLimit);
      Result<size_t> n = ahead_->read(buf.data(), want);
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      limit.count(*n);
      total += *n;
    }
    if (!walked.ok()) return walked;
    if (stream_.verify && !stream_.verify(total)) return Error::user(msg::kLzipCorrupt);
    return Status();
  }

 private:
  explicit TarInput(File& file) : plain_(file) {}

  FileReader plain_;
  DecodedStream stream_;
  std::unique_ptr<Reader> ahead_;  // reads stream_.reader: destroyed first
  std::unique_ptr<Pipeline> libarchive_;
};

}  // namespace

bool tarStreamKind(std::string_view kind) {
  std::string upper = toUpper(kind);
  return std::find(kFilteredKinds.begin(), kFilteredKinds.end(), upper) != kFilteredKinds.end();
}

Status linkedTar(const Context& ctx, const TarSource& source, const std::string& folder,
                 const PercentFn& progress, Listing* out) {
  out->rows.clear();
  out->count = 0;
  out->total = 0;
  if (!source.stream.empty() && !tarStreamKind(source.stream)) return Error::user(msg::kUnknownKind);

  TRY_ASSIGN(File file, File::openRead(source.archive));
  TRY_ASSIGN(uint64_t file_size, file.size());
  TRY_ASSIGN(std::unique_ptr<TarInput> input, TarInput::open(ctx, source.stream, file));
  Feed feed(ctx, input->bytes(), file_size, &progress, input->fileBytes());

  TRY_ASSIGN(ArchiveHandle a, tarReader());
  ByteLimit limit(source.byte_limit);
  if (archive_read_open(a.get(), &feed, nullptr, &Feed::callback, nullptr) != ARCHIVE_OK) {
    return input->settle(ctx, archiveError(feed), feed.fed(), limit);
  }

  std::optional<Writer> writer;
  if (!folder.empty()) {
    TRY_ASSIGN(RootFolder root, RootFolder::open(folder));
    writer.emplace(ctx, std::move(root), limit);
  }
  Status walked = walk(ctx, a.get(), feed, source, writer ? &*writer : nullptr, out);
  TRY(input->settle(ctx, std::move(walked), feed.fed(), limit));
  if (progress) progress(99);
  return Status();
}

}  // namespace tovrix
