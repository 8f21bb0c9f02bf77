#include "archive/linkedzip.h"

#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "archive/links.h"
#include "archive/zipdir.h"
#include "base/messages.h"
#include "base/parallel.h"
#include "base/paths.h"
#include "sys/platform.h"
#include "sys/reader.h"
#include "sys/rootfs.h"

namespace tovrix {

namespace {

// The longest link target accepted; one byte more is read to see it is longer.
// Bits of the DOS attributes in the low byte of the external attributes.
constexpr uint32_t kDosReadOnly = 0x01;
constexpr uint32_t kDosFolder = 0x10;

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryDataCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using EntryData = std::unique_ptr<zip_file_t, EntryDataCloser>;

using Kind = ZipKind;

// One entry as the central directory describes it.
struct ZipEntry {
  zip_uint64_t index = 0;
  std::string name;   // the stored bytes (libzip shows a stored NUL as a space)
  uint64_t size = 0;  // the declared uncompressed size
  uint32_t crc = 0;   // the declared CRC-32
  bool encrypted = false;
  Kind kind = Kind::kRegular;
  unsigned permission = 0;  // the rwx bits the entry carries
};

// A symbolic link waiting to be created once every entry has passed its
// checks. Both texts keep "/" separators: on Linux that is the form the
// link is made with.
struct Link {
  std::string name;    // the path inside the output folder
  std::string target;  // exactly as stored
};

// The name a ZIP compression method is known by, or "" when it has none.
std::string methodName(zip_uint16_t method) {
  switch (method) {
    case ZIP_CM_SHRINK:
      return "Shrink";
    case ZIP_CM_IMPLODE:
      return "Implode";
    case ZIP_CM_DEFLATE64:
      return "Deflate64";
    case ZIP_CM_BZIP2:
      return "BZip2";
    case ZIP_CM_LZMA:
      return "LZMA";
    case ZIP_CM_LZMA2:
      return "LZMA2";
    case 93:
      return "Zstandard";  // ZIP_CM_ZSTD in newer libzip
    case ZIP_CM_XZ:
      return "XZ";
    case ZIP_CM_JPEG:
      return "JPEG";
    case ZIP_CM_WAVPACK:
      return "WavPack";
    case ZIP_CM_PPMD:
      return "PPMd";
    default:
      return "";
  }
}

// The user's sentence for an entry whose method libzip cannot decode.
Error unsupportedMethod(zip_t* archive, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  bool known = zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & ZIP_STAT_COMP_METHOD);
  return Error::user(msg::unsupportedMethod(known ? methodName(st.comp_method) : ""));
}

bool unixMade(zip_uint8_t opsys) { return opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X; }

// Sorts an entry by its attributes: the Unix mode in the upper 16 bits for
// archives made on Unix-like systems, the DOS attributes otherwise; a name
// ending in "/" is a folder in every case.
template <typename Described>
void classify(zip_uint8_t opsys, zip_uint32_t attributes, const std::string& name, Described* entry) {
  bool folder_name = !name.empty() && name.back() == '/';
  if (unixMade(opsys)) {
    mode_t mode = mode_t(attributes >> 16);
    entry->permission = mode & 0777;
    switch (mode & S_IFMT) {
      case S_IFDIR:
        entry->kind = Kind::kFolder;
        break;
      case S_IFLNK:
        entry->kind = Kind::kLink;
        break;
      case S_IFREG:
      case 0:
        entry->kind = Kind::kRegular;
        break;  // no type stored: a plain file
      default:
        entry->kind = Kind::kSpecial;
        break;
    }
  } else {
    entry->permission = (attributes & kDosReadOnly) ? 0444 : 0666;
    entry->kind = (attributes & kDosFolder) ? Kind::kFolder : Kind::kRegular;
  }
  if (folder_name) entry->kind = Kind::kFolder;
}

Result<ZipEntry> describeEntry(zip_t* archive, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &st) != 0) return Error::system(zip_strerror(archive));
  constexpr zip_uint64_t kNeeded = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_CRC;
  if ((st.valid & kNeeded) != kNeeded) return Error::user(msg::kDamaged);
  ZipEntry entry;
  entry.index = index;
  entry.name = st.name;
  entry.size = st.size;
  entry.crc = st.crc;
  // libzip reports an encryption method exactly when bit 0 of the flags is
  // set (or the entry uses the AES method, which is encrypted as well).
  entry.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) {
    return Error::system(zip_strerror(archive));
  }
  classify(opsys, attributes, entry.name, &entry);
  return entry;
}

// The path of an entry inside the output folder (the stored name without
// one trailing "/"), or nothing when the name is unsafe: not UTF-8, not a
// local path, not in its cleaned form, ".", or holding "\" or NUL.
std::optional<std::string> entryPath(const std::string& name) {
  if (name.find_first_of(std::string_view("\\\0", 2)) != std::string::npos) return std::nullopt;
  std::string path = name;
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (!validUtf8(path) || !isLocalPath(path) || cleanPath(path) != path || path == ".") return std::nullopt;
  return path;
}

// The decompressed data of one entry. Besides libzip's own checks it counts
// the bytes and computes the CRC-32 itself, so the stream fails as soon as
// the data runs past the declared size (never handing out more than one
// byte beyond it) and at the end when it is shorter or its CRC-32 differs.
class EntryReader : public Reader {
 public:
  static Result<EntryReader> open(zip_t* archive, const ZipEntry& entry) {
    EntryData data(zip_fopen_index(archive, entry.index, 0));
    if (!data && zip_error_code_zip(zip_get_error(archive)) == ZIP_ER_COMPNOTSUPP) {
      return unsupportedMethod(archive, entry.index);
    }
    if (!data) {
      switch (zip_error_code_zip(zip_get_error(archive))) {
        case ZIP_ER_NOPASSWD:
          return Error::user(msg::kPasswordNeeded);
        case ZIP_ER_WRONGPASSWD:
          return Error::user(msg::kCheckPassword);
        case ZIP_ER_MEMORY:
          return Error::system(zip_strerror(archive));
        default:
          return Error::user(std::string(msg::kDamaged) + "：" + entry.name);
      }
    }
    return EntryReader(std::move(data), entry);
  }
  EntryReader(EntryData data, std::string name, uint64_t size, uint32_t crc, bool check_crc)
      : data_(std::move(data)),
        name_(std::move(name)),
        size_(size),
        crc_expected_(crc),
        check_crc_(check_crc) {}

  Result<size_t> read(void* buf, size_t len) override {
    uint64_t remaining = size_ - done_;
    size_t want = remaining >= len ? len : size_t(remaining) + 1;
    zip_int64_t n = zip_fread(data_.get(), buf, want);
    if (n < 0) return damaged();
    if (n == 0) {
      if (done_ != size_ || (check_crc_ && crc_ != crc_expected_)) return damaged();
      return size_t(0);
    }
    done_ += uint64_t(n);
    if (done_ > size_) return damaged();
    if (check_crc_) crc_ = crc32_z(crc_, static_cast<const Bytef*>(buf), size_t(n));
    return size_t(n);
  }

 private:
  EntryReader(EntryData data, const ZipEntry& entry)
      : data_(std::move(data)), name_(entry.name), size_(entry.size), crc_expected_(entry.crc) {}
  // Data that does not decode, or not to its declared size and CRC-32.
  Error damaged() const { return Error::user(std::string(msg::kDamaged) + "：" + name_); }

  EntryData data_;
  std::string name_;
  uint64_t size_;
  uLong crc_expected_;
  bool check_crc_ = true;
  uint64_t done_ = 0;
  uLong crc_ = crc32_z(0, nullptr, 0);
};

// Reads at most kMaxLinkTarget + 1 bytes of a link entry into `target`.
Status readTarget(const Context& ctx, EntryReader& data, std::string* target) {
  char buf[kMaxLinkTarget + 1];
  CancellableReader reader(ctx, data);
  size_t got = 0;
  while (got < sizeof buf) {
    TRY_ASSIGN(size_t n, reader.read(buf + got, sizeof buf - got));
    if (n == 0) break;
    got += n;
  }
  target->assign(buf, got);
  return Status();
}

// Writes one regular entry to `path` beneath the root, as a new file that
// the owner can always read and write.
Status writeMember(const Context& ctx, const RootFolder& root, const std::string& path, zip_t* archive,
                   const ZipEntry& entry, std::vector<char>& buffer) {
  TRY_ASSIGN(EntryReader data, EntryReader::open(archive, entry));
  unsigned mode = (entry.permission & 0755) | 0600;
  return root.writeFile(ctx, path, mode, data, buffer);
}

// Adds an entry to the listing; fails when the total would pass 64 bits.
Status addToListing(const ZipEntry& entry, Listing* out) {
  if (entry.size > std::numeric_limits<uint64_t>::max() - out->total) return Error::user(msg::kBadSize);
  out->total += entry.size;
  out->count += 1;
  if (int64_t(out->rows.size()) < kMaxRows) out->rows.push_back(Entry{entry.name, entry.size, false});
  return Status();
}

// Creates the links, then checks that each resolves inside the root.
Status finishLinks(const RootFolder& root, const std::vector<Link>& links) {
  for (const Link& link : links) TRY(root.makeLink(link.name, link.target));
  for (const Link& link : links) {
    if (!root.info(link.name).ok()) return Error::user(msg::kBadLink);
  }
  return Status();
}

// Stored names (as libzip gives them raw) and their decoded forms.
using NameMap = std::unordered_map<std::string, std::string>;

// The decoded form of a stored name; a folder's is listed without its "/".
std::string decodedName(const NameMap& names, const std::string& stored) {
  if (names.empty()) return stored;
  auto found = names.find(stored);
  if (found != names.end()) return found->second;
  if (stored.empty() || stored.back() != '/') return stored;
  found = names.find(stored.substr(0, stored.size() - 1));
  return found != names.end() ? found->second + "/" : stored;
}

// An entry that passed the checks made before anything is written for it.
struct AdmittedEntry {
  ZipEntry entry;
  std::string path;  // inside the output folder
};

// The checks of entry `i` that come first: a safe path, no encryption and
// a total that still fits; the entry then joins the listing.
Result<AdmittedEntry> admitEntry(const Context& ctx, zip_t* archive, uint64_t i, const NameMap& names,
                                 Listing* out) {
  TRY(ctx.check());
  TRY_ASSIGN(ZipEntry entry, describeEntry(archive, i));
  entry.name = decodedName(names, entry.name);
  std::optional<std::string> path = entryPath(entry.name);
  if (!path) return Error::user(msg::kUnsafePath);
  if (entry.encrypted) return Error::user(msg::kEncryptedLinkedZip);
  TRY(addToListing(entry, out));
  return AdmittedEntry{std::move(entry), std::move(*path)};
}

// The checks of what an entry is: a link's target is read and checked, and
// the link kept for the end; a special file is refused.
Status checkKind(const Context& ctx, zip_t* archive, const AdmittedEntry& admitted,
                 std::vector<Link>* links) {
  switch (admitted.entry.kind) {
    case Kind::kLink: {
      TRY_ASSIGN(EntryReader data, EntryReader::open(archive, admitted.entry));
      std::string target;
      Status read = readTarget(ctx, data, &target);
      if (!read.ok() && ctx.done()) return ctx.error();
      if (!read.ok() || !validLinkTarget(admitted.path, target)) return Error::user(msg::kBadLink);
      links->push_back(Link{admitted.path, std::move(target)});
      return Status();
    }
    case Kind::kSpecial:
      return Error::user(msg::kSpecialFile);
    case Kind::kFolder:
    case Kind::kRegular:
      return Status();
  }
  return Status();
}

void reportProgress(const PercentFn& progress, uint64_t i, uint64_t n) {
  if (progress) progress(int((i * 99 + 99) / n));
}

// Verification: every entry is checked in archive order; regular entries
// are not read and nothing is written.
Status verify(const Context& ctx, zip_t* archive, uint64_t n, const PercentFn& progress, const NameMap& names,
              Listing* out) {
  std::vector<Link> links;
  for (uint64_t i = 0; i < n; ++i) {
    TRY_ASSIGN(AdmittedEntry admitted, admitEntry(ctx, archive, i, names, out));
    TRY(checkKind(ctx, archive, admitted, &links));
    reportProgress(progress, i, n);
  }
  // The engine's listing reported links that this ZIP does not hold.
  if (links.empty()) return Error::link();
  return Status();
}

// Extraction: each entry is checked and then written, its folders first;
// the links are made only once every entry has passed.
Status extract(const Context& ctx, zip_t* archive, uint64_t n, const std::string& folder,
               const PercentFn& progress, const NameMap& names, Listing* out) {
  TRY_ASSIGN(RootFolder root, RootFolder::open(folder));
  std::vector<Link> links;
  std::vector<char> buffer;
  for (uint64_t i = 0; i < n; ++i) {
    TRY_ASSIGN(AdmittedEntry admitted, admitEntry(ctx, archive, i, names, out));
    const ZipEntry& entry = admitted.entry;
    TRY(root.makeFolders(entry.kind == Kind::kFolder ? admitted.path : std::string(dirName(admitted.path))));
    TRY(checkKind(ctx, archive, admitted, &links));
    if (entry.kind == Kind::kRegular) TRY(writeMember(ctx, root, admitted.path, archive, entry, buffer));
    reportProgress(progress, i, n);
  }
  if (links.empty()) return Error::link();
  return finishLinks(root, links);
}

// The layout check comes first: entries that share their bytes are refused
// whatever libzip would make of them. A file that cannot be read as a ZIP
// cannot be verified.
Status checkLayout(const std::string& archive) {
  Result<File> file = File::openRead(archive);
  if (!file.ok()) return Error::user(msg::kUnverifiableLinks);
  Result<uint64_t> size = file->size();
  if (!size.ok()) return Error::user(msg::kUnverifiableLinks);
  FileBytes bytes(*file, *size);
  Result<ZipDirectory> directory = readZipDirectory(bytes);
  if (!directory.ok()) return Error::user(msg::kUnverifiableLinks);
  return checkZipLayout(bytes, directory.value());
}

}  // namespace

Status linkedZIP(const Context& ctx, const std::string& archive, const std::string& folder,
                 const PercentFn& progress, Listing* out, const std::vector<DecodedName>& decoded) {
  out->rows.clear();
  out->count = 0;
  out->total = 0;

  // libzip takes each entry's name, method, sizes and CRC-32 from the central
  // directory and reads the local header only to find where the data
  // starts; every byte extracted is checked against the central record
  // (EntryReader), so a local header that disagrees can make an entry fail
  // but never changes what is written or where. libzip's stricter
  // ZIP_CHECKCONS is not used: version 1.7 refuses ordinary archives with
  // data descriptors, such as those Info-ZIP writes to a pipe.
  TRY(checkLayout(archive));

  int open_error = 0;
  Archive zip(zip_open(archive.c_str(), ZIP_RDONLY, &open_error));
  if (!zip) return Error::user(msg::kUnverifiableLinks);
  zip_int64_t entries = zip_get_num_entries(zip.get(), 0);
  if (entries < 0) return Error::user(msg::kUnverifiableLinks);

  const uint64_t n = uint64_t(entries);
  NameMap names;
  for (const DecodedName& name : decoded) names.emplace(name.raw, name.decoded);
  if (folder.empty()) return verify(ctx, zip.get(), n, progress, names, out);
  return extract(ctx, zip.get(), n, folder, progress, names, out);
}

}  // namespace tovrix

namespace tovrix {

namespace {

// Batches of small entries share one task, so that the threads do not hand
// out work one small file at a time; a large entry is a task of its own.
constexpr uint64_t kBatchBytes = uint64_t(4) << 20;
constexpr size_t kBatchEntries = 64;
constexpr size_t kCopyBuffer = size_t(1) << 20;
constexpr int kMaxThreads = 16;

// An MS-DOS date and time (local time) as seconds since 1970; -1 when invalid.
int64_t dosTime(uint32_t stamp) {
  unsigned date = stamp >> 16, time = stamp & 0xffff;
  struct tm t = {};
  t.tm_year = int(date >> 9) + 80;
  t.tm_mon = int((date >> 5) & 15) - 1;
  t.tm_mday = int(date & 31);
  t.tm_hour = int(time >> 11);
  t.tm_min = int((time >> 5) & 63);
  t.tm_sec = int(time & 31) * 2;
  t.tm_isdst = -1;
  if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1) return -1;
  return int64_t(mktime(&t));
}

// Bytes written by all workers; the percentage reaches the caller rising
// and from one thread at a time.
class SharedProgress {
 public:
  SharedProgress(const PercentFn& report, uint64_t total) : report_(report), total_(total) {}
  void add(uint64_t bytes) {
    uint64_t done = done_.fetch_add(bytes) + bytes;
    if (!report_ || total_ == 0) return;
    int p = int(std::min<uint64_t>(99, done / (total_ / 100 + 1)));
    if (p <= last_.load()) return;
    std::lock_guard lock(mu_);
    if (p <= last_.load()) return;
    last_ = p;
    report_(p);
  }

 private:
  const PercentFn& report_;
  uint64_t total_;
  std::atomic<uint64_t> done_{0};
  std::atomic<int> last_{-1};
  std::mutex mu_;
};

// The first failure of a parallel extraction that was not a consequence of
// another one (the workers stop through their own context once one fails).
class FirstFailure {
 public:
  void record(const Error& error) {
    std::lock_guard lock(mu_);
    if (!error_) error_ = error;
  }
  std::optional<Error> get() {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  std::mutex mu_;
  std::optional<Error> error_;
};

// What a failure to open an entry's data means to the user.
Error openFailure(zip_t* archive, const ZipItem& item) {
  switch (zip_error_code_zip(zip_get_error(archive))) {
    case ZIP_ER_NOPASSWD:
      return Error::user(msg::kPasswordNeeded);
    case ZIP_ER_WRONGPASSWD:
      return Error::user(msg::kCheckPassword);
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
      return unsupportedMethod(archive, item.index);
    case ZIP_ER_MEMORY:
      return Error::system(zip_strerror(archive));
    default:
      return Error::user(item.encrypted ? msg::kCheckPassword : msg::kDamaged);
  }
}

// A failure while an entry's data is read: a password that passed the
// check byte but is wrong, or damaged data.
Error readFailure(const Context& ctx, const ZipItem& item) {
  if (ctx.done()) return ctx.error();
  return Error::user(item.encrypted ? msg::kCheckPassword : msg::kDamaged);
}

// The data of `item`, once libzip's record agrees with the one the gate saw.
Result<EntryReader> openItem(zip_t* archive, const ZipItem& item, const std::string& password) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, item.index, ZIP_FL_ENC_RAW, &st) != 0) return Error::user(msg::kDamaged);
  constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE;
  if ((st.valid & kNeeded) != kNeeded || st.size != item.size || st.comp_size != item.packed) {
    return Error::user(msg::kDamaged);
  }
  if (item.check_crc && (!(st.valid & ZIP_STAT_CRC) || st.crc != item.crc)) return Error::user(msg::kDamaged);
  zip_file_t* data = item.encrypted ? zip_fopen_index_encrypted(archive, item.index, 0, password.c_str())
                                    : zip_fopen_index(archive, item.index, 0);
  if (!data) return openFailure(archive, item);
  return EntryReader(EntryData(data), item.path, item.size, item.crc, item.check_crc);
}

// The compressed bytes of one entry, read at their offset from the archive
// that all workers share (pread keeps no file position).
class PackedReader : public Reader {
 public:
  PackedReader(const File& file, uint64_t offset, uint64_t length)
      : file_(file), offset_(offset), left_(length) {}
  Result<size_t> read(void* buf, size_t len) override {
    if (left_ == 0) return size_t(0);
    size_t want = size_t(std::min<uint64_t>(len, left_));
    TRY_ASSIGN(size_t n, file_.readAt(buf, want, offset_));
    if (n == 0) return Error::user(msg::kDamaged);  // the file ends before the entry
    offset_ += n;
    left_ -= n;
    return n;
  }

 private:
  const File& file_;
  uint64_t offset_;
  uint64_t left_;
};

// Raw deflate data inflated with zlib, through a stream and an input
// buffer that the worker keeps from entry to entry.
class InflatingReader : public DecodingReader {
 public:
  InflatingReader(PackedReader& in, z_stream& z, std::vector<unsigned char>& input)
      : in_(in), z_(z), input_(input) {
    z_.avail_in = 0;
  }

 protected:
  Status decode(uint8_t* out, size_t len, size_t* produced) override {
    z_.next_out = out;
    z_.avail_out = uInt(len);
    Status s;
    while (z_.avail_out > 0 && !ended_) {
      if (z_.avail_in == 0) {
        Result<size_t> n = in_.read(input_.data(), input_.size());
        if (!n.ok() || *n == 0) {
          s = n.ok() ? Status(Error::user(msg::kDamaged)) : n.status();
          break;
        }
        z_.next_in = input_.data();
        z_.avail_in = uInt(*n);
      }
      int r = inflate(&z_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        ended_ = true;
      } else if (r != Z_OK) {
        s = Error::user(msg::kDamaged);
        break;
      }
    }
    *produced = len - z_.avail_out;
    return s;
  }

 private:
  PackedReader& in_;
  z_stream& z_;
  std::vector<unsigned char>& input_;
  bool ended_ = false;
};

// Hands out exactly `size` bytes whose CRC-32 is `crc`; data that runs
// past the size (by one byte at most), ends before it or has another
// CRC-32 fails with msg::kDamaged.
class CheckedReader : public Reader {
 public:
  CheckedReader(Reader& in, uint64_t size, uint32_t crc) : in_(in), size_(size), crc_expected_(crc) {}
  Result<size_t> read(void* buf, size_t len) override {
    uint64_t remaining = size_ - done_;
    size_t want = remaining >= len ? len : size_t(remaining) + 1;
    TRY_ASSIGN(size_t n, in_.read(buf, want));
    if (n == 0) {
      if (done_ != size_ || crc_ != crc_expected_) return Error::user(msg::kDamaged);
      return size_t(0);
    }
    done_ += n;
    if (done_ > size_) return Error::user(msg::kDamaged);
    crc_ = crc32_z(crc_, static_cast<const Bytef*>(buf), n);
    return n;
  }

 private:
  Reader& in_;
  uint64_t size_;
  uLong crc_expected_;
  uint64_t done_ = 0;
  uLong crc_ = crc32_z(0, nullptr, 0);
};

// Entries read without libzip: stored or deflated, not encrypted.
bool readsDirectly(const ZipItem& item) {
  return !item.encrypted && (item.method == kZipStored || item.method == kZipDeflated);
}

// One worker's own state: its libzip handle (libzip handles are not shared
// between threads), its inflate stream and its buffers.
struct Worker {
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    if (inflating) inflateEnd(&z);
  }
  Archive zip;
  std::vector<char> buffer = std::vector<char>(kCopyBuffer);
  std::vector<unsigned char> input;
  z_stream z{};
  bool inflating = false;
};

Result<zip_t*> workerArchive(Worker& worker, const std::string& archive) {
  if (!worker.zip) {
    int open_error = 0;
    worker.zip.reset(zip_open(archive.c_str(), ZIP_RDONLY, &open_error));
    if (!worker.zip) return Error::user(msg::kDamaged);
  }
  return worker.zip.get();
}

Status startInflating(Worker& worker) {
  if (worker.inflating) {
    if (inflateReset(&worker.z) != Z_OK) return Error::system("inflateReset");
    return Status();
  }
  if (inflateInit2(&worker.z, -MAX_WBITS) != Z_OK) return Error::system("inflateInit2");
  worker.inflating = true;
  worker.input.resize(size_t(256) << 10);
  return Status();
}

// Copies `data` into the new file `path`, checking the context before every
// read and every write.
Status copyItem(const Context& ctx, const RootFolder& root, const ZipItem& item, Reader& data,
                std::vector<char>& buffer, SharedProgress& progress) {
  TRY_ASSIGN(File file, root.createFile(item.path, (item.permission & 0755) | 0600));
  if (item.size >= kBatchBytes) file.reserve(item.size);
  for (;;) {
    TRY(ctx.check());
    Result<size_t> n = data.read(buffer.data(), buffer.size());
    if (!n.ok()) return readFailure(ctx, item);
    if (*n == 0) break;
    TRY(ctx.check());
    TRY(file.writeAll(buffer.data(), *n));
    progress.add(*n);
  }
  if (item.modified >= 0) TRY(file.setModified(item.modified));
  return file.close();
}

// Writes one regular entry, read directly where it can be and through the
// worker's libzip handle otherwise.
Status writeItem(const Context& ctx, const RootFolder& root, const File& file, const std::string& archive,
                 const ZipItem& item, const std::string& password, Worker& worker, SharedProgress& progress) {
  TRY(ctx.check());
  if (readsDirectly(item)) {
    PackedReader packed(file, item.data_offset, item.packed);
    if (item.method == kZipStored) {
      CheckedReader data(packed, item.size, item.crc);
      return copyItem(ctx, root, item, data, worker.buffer, progress);
    }
    TRY(startInflating(worker));
    InflatingReader inflated(packed, worker.z, worker.input);
    CheckedReader data(inflated, item.size, item.crc);
    return copyItem(ctx, root, item, data, worker.buffer, progress);
  }
  TRY_ASSIGN(zip_t * zip, workerArchive(worker, archive));
  TRY_ASSIGN(EntryReader data, openItem(zip, item, password));
  return copyItem(ctx, root, item, data, worker.buffer, progress);
}

// The regular entries in tasks: each large entry alone, first, then the
// small ones in archive order, in batches.
std::vector<std::vector<const ZipItem*>> planTasks(const std::vector<ZipItem>& items) {
  std::vector<std::vector<const ZipItem*>> tasks;
  for (const ZipItem& item : items) {
    if (item.kind == Kind::kRegular && item.size >= kBatchBytes) tasks.push_back({&item});
  }
  std::vector<const ZipItem*> batch;
  uint64_t batch_bytes = 0;
  for (const ZipItem& item : items) {
    if (item.kind != Kind::kRegular || item.size >= kBatchBytes) continue;
    batch.push_back(&item);
    batch_bytes += item.size;
    if (batch.size() >= kBatchEntries || batch_bytes >= kBatchBytes) {
      tasks.push_back(std::move(batch));
      batch.clear();
      batch_bytes = 0;
    }
  }
  if (!batch.empty()) tasks.push_back(std::move(batch));
  return tasks;
}

// Every folder the entries need, each made once, parents first.
Status makeAllFolders(const Context& ctx, const RootFolder& root, const std::vector<ZipItem>& items) {
  std::vector<std::string> folders;
  for (const ZipItem& item : items) {
    std::string folder = item.kind == Kind::kFolder ? item.path : std::string(dirName(item.path));
    if (!folder.empty() && (folders.empty() || folders.back() != folder))
      folders.push_back(std::move(folder));
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const std::string& folder : folders) {
    TRY(ctx.check());
    TRY(root.makeFolders(folder));
  }
  return Status();
}

// Reads and checks every link's target before anything is written.
Status readLinks(const Context& ctx, zip_t* archive, const std::vector<ZipItem>& items,
                 std::vector<Link>* links) {
  for (const ZipItem& item : items) {
    if (item.kind != Kind::kLink) continue;
    TRY(ctx.check());
    if (item.encrypted) return Error::user(msg::kEncryptedLinkedZip);
    Result<EntryReader> data = openItem(archive, item, "");
    if (!data.ok()) return Error::user(msg::kBadLink);
    std::string target;
    Status read = readTarget(ctx, *data, &target);
    if (!read.ok() && ctx.done()) return ctx.error();
    if (!read.ok() || !validLinkTarget(item.path, target)) return Error::user(msg::kBadLink);
    links->push_back(Link{item.path, std::move(target)});
  }
  return Status();
}

// Runs the tasks on the pool; the first real failure stops the others.
Status writeRegularEntries(const Context& ctx, const std::string& archive, const RootFolder& root,
                           const std::vector<ZipItem>& items, const std::string& password,
                           const PercentFn& progress) {
  std::vector<std::vector<const ZipItem*>> tasks = planTasks(items);
  uint64_t total = 0;
  for (const ZipItem& item : items) total += item.kind == Kind::kRegular ? item.size : 0;
  SharedProgress shared(progress, total);
  // Not a structured binding: lambdas below capture these names.
  auto cancellable = Context::withCancel(ctx);
  const Context& run_ctx = cancellable.first;
  const CancelFn& stop = cancellable.second;
  FirstFailure failure;
  std::vector<Worker> workers(static_cast<size_t>(zipThreads()));
  TRY_ASSIGN(File file, File::openRead(archive));
  auto task = [&](int64_t t, int w) -> Status {
    Worker& worker = workers[size_t(w)];
    Status s;
    for (const ZipItem* item : tasks[size_t(t)]) {
      s = writeItem(run_ctx, root, file, archive, *item, password, worker, shared);
      if (!s.ok()) break;
    }
    if (!s.ok() && !run_ctx.done()) {
      failure.record(s.error());
      stop();
    }
    return s;
  };
  Status ran = runTasks(run_ctx, int64_t(tasks.size()), int(workers.size()), task);
  stop();
  if (ctx.done()) return ctx.error();
  if (std::optional<Error> first = failure.get()) return *first;
  return ran;
}

}  // namespace

ZipItem describeRecord(const ZipRecord& record, uint64_t index) {
  ZipItem item;
  item.index = index;
  item.size = record.size;
  item.crc = record.crc;
  item.packed = record.packed;
  item.method = record.method;
  item.data_offset = record.data_offset;
  item.encrypted = record.encrypted();
  item.check_crc = !(record.aes && record.aes_version == 2);
  item.modified = record.unix_time >= 0 ? record.unix_time : dosTime(record.dos_time);
  classify(zip_uint8_t(record.made_by >> 8), record.attributes, record.name, &item);
  return item;
}

std::optional<std::string> zipItemPath(const std::string& name) { return entryPath(name); }

bool zipRecordDecodable(const ZipRecord& record) {
  if (!zip_compression_method_supported(zip_int32_t(record.method), 0)) return false;
  if (!record.encrypted()) return true;
  constexpr uint16_t kStrongEncryption = 0x0040;
  if (record.flags & kStrongEncryption) return false;
  // libzip 1.7 fails the AE-2 entries that WinZip and 7-Zip write (no CRC-32
  // stored) with a CRC error, so AES entries are left to the engine.
  if (record.aes) return false;
  return zip_encryption_method_supported(ZIP_EM_TRAD_PKWARE, 0) != 0;
}

int zipThreads() {
  static const int threads = [] {
    if (const char* given = std::getenv("TOVRIX_THREADS")) {
      int n = std::atoi(given);
      if (n >= 1) return std::min(n, 256);
    }
    return std::min(usableCores(), kMaxThreads);
  }();
  return threads;
}

Status extractZip(const Context& ctx, const std::string& archive, const std::vector<ZipItem>& items,
                  const std::string& folder, const std::string& password, const PercentFn& progress) {
  TRY_ASSIGN(RootFolder root, RootFolder::open(folder));
  std::vector<Link> links;
  {
    int open_error = 0;
    Archive zip(zip_open(archive.c_str(), ZIP_RDONLY, &open_error));
    if (!zip) return Error::user(msg::kDamaged);
    TRY(readLinks(ctx, zip.get(), items, &links));
  }
  TRY(makeAllFolders(ctx, root, items));
  TRY(writeRegularEntries(ctx, archive, root, items, password, progress));
  TRY(ctx.check());
  return finishLinks(root, links);
}

}  // namespace tovrix
