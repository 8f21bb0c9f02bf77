#include "archive/zip_extract.h"

#include "archive/decoders.h"

#include <sys/stat.h>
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
#include "archive/zip_library.h"
#include "archive/zipdir.h"
#include "base/messages.h"
#include "base/parallel.h"
#include "base/paths.h"
#include "sys/platform.h"
#include "sys/reader.h"
#include "sys/rootfs.h"

namespace tovrix {

namespace {

// Bits of the DOS attributes in the low byte of the external attributes.
constexpr uint32_t kDosReadOnly = 0x01;
constexpr uint32_t kDosFolder = 0x10;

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
  const ZipApi& zip = loadedZip();
  zip_stat_t st;
  zip.stat_init(&st);
  bool known = zip.stat_index(archive, index, ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & ZIP_STAT_COMP_METHOD);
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
        entry->kind = ZipKind::kFolder;
        break;
      case S_IFLNK:
        entry->kind = ZipKind::kLink;
        break;
      case S_IFREG:
      case 0:
        entry->kind = ZipKind::kRegular;
        break;  // no type stored: a plain file
      default:
        entry->kind = ZipKind::kSpecial;
        break;
    }
  } else {
    entry->permission = (attributes & kDosReadOnly) ? 0444 : 0666;
    entry->kind = (attributes & kDosFolder) ? ZipKind::kFolder : ZipKind::kRegular;
  }
  if (folder_name) entry->kind = ZipKind::kFolder;
}

// Batches of small entries share one task, so that the threads do not hand
// out work one small file at a time; a large entry is a task of its own.
constexpr uint64_t kBatchBytes = uint64_t(4) << 20;
constexpr size_t kBatchEntries = 64;
constexpr size_t kCopyBuffer = size_t(1) << 20;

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

// How a failure to read an entry is told. The pool's jobs say the archive
// is damaged (or, for an encrypted entry, that the password is wrong); the
// walk over a ZIP with links names the damaged entry as well.
struct FailureWording {
  bool name_entry = false;
};

Error damagedArchive(const ZipEntry& entry, FailureWording wording) {
  if (!wording.name_entry) return Error::user(msg::kDamaged);
  return Error::user(std::string(msg::kDamaged) + "：" + entry.name);
}

// Data that does not decode: damaged, or, when encrypted, a wrong password.
Error damagedEntry(const ZipEntry& entry, FailureWording wording) {
  if (entry.encrypted) return Error::user(msg::kCheckPassword);
  return damagedArchive(entry, wording);
}

// What libzip's failure to open an entry's data means to the user.
Error openFailure(zip_t* archive, const ZipEntry& entry, FailureWording wording) {
  const ZipApi& zip = loadedZip();
  switch (zip.error_code_zip(zip.get_error(archive))) {
    case ZIP_ER_NOPASSWD:
      return Error::user(msg::kPasswordNeeded);
    case ZIP_ER_WRONGPASSWD:
      return Error::user(msg::kCheckPassword);
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
      return unsupportedMethod(archive, entry.index);
    case ZIP_ER_MEMORY:
      return Error::system(zip.strerror(archive));
    default:
      return damagedEntry(entry, wording);
  }
}

// A failure while an entry's data is read: the context's end, a password
// that passed the check byte but is wrong, or damaged data.
Error readFailure(const Context& ctx, const ZipEntry& entry, FailureWording wording) {
  if (ctx.done()) return ctx.error();
  return damagedEntry(entry, wording);
}

// The decompressed data of an entry as libzip reads it.
class LibzipReader : public Reader {
 public:
  explicit LibzipReader(ZipFile data) : data_(std::move(data)) {}
  Result<size_t> read(void* buf, size_t len) override {
    zip_int64_t n = loadedZip().fread(data_.get(), buf, len);
    if (n < 0) return Error::user(msg::kDamaged);
    return size_t(n);
  }

 private:
  ZipFile data_;
};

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

// Hands out exactly `size` bytes whose CRC-32 is `crc` (unless the CRC-32
// is not to be checked); data that runs past the size (by one byte at
// most), ends before it or has another CRC-32 fails with msg::kDamaged.
class CheckedReader : public Reader {
 public:
  CheckedReader(Reader& in, uint64_t size, uint32_t crc, bool check_crc)
      : in_(in), size_(size), crc_expected_(crc), check_crc_(check_crc) {}
  Result<size_t> read(void* buf, size_t len) override {
    uint64_t remaining = size_ - done_;
    size_t want = remaining >= len ? len : size_t(remaining) + 1;
    TRY_ASSIGN(size_t n, in_.read(buf, want));
    if (n == 0) {
      if (done_ != size_ || (check_crc_ && crc_ != crc_expected_)) return Error::user(msg::kDamaged);
      return size_t(0);
    }
    done_ += n;
    if (done_ > size_) return Error::user(msg::kDamaged);
    if (check_crc_) crc_ = crc32_z(crc_, static_cast<const Bytef*>(buf), n);
    return n;
  }

 private:
  Reader& in_;
  uint64_t size_;
  uLong crc_expected_;
  bool check_crc_;
  uint64_t done_ = 0;
  uLong crc_ = crc32_z(0, nullptr, 0);
};

// Entries read without libzip: stored or deflated, not encrypted.
bool readsDirectly(const ZipEntry& entry) {
  return !entry.encrypted && (entry.method == kZipStored || entry.method == kZipDeflated);
}

// Where entries are read from: the archive file, shared by every thread
// (pread keeps no file position), and its path for libzip.
struct Source {
  const std::string& path;
  const File& file;
  const std::string& password;
  FailureWording wording;
};

// The buffers a thread keeps from job to job: the copy buffer, the inflate
// input and the inflate stream. Pool threads live as long as the process,
// so a run of small jobs allocates and touches them once per thread, not
// once per job; each thread holds at most kCopyBuffer + kInflateInput.
struct ThreadBuffers {
  ThreadBuffers() = default;
  ThreadBuffers(const ThreadBuffers&) = delete;
  ThreadBuffers& operator=(const ThreadBuffers&) = delete;
  ~ThreadBuffers() {
    if (inflating) inflateEnd(&z);
  }
  std::vector<char> copy;
  std::vector<unsigned char> input;
  z_stream z{};
  bool inflating = false;
  bool in_use = false;  // a Worker on this thread holds them
};

constexpr size_t kInflateInput = size_t(256) << 10;
constexpr size_t kFirstCopyBuffer = size_t(64) << 10;

// One reader's own state: its libzip handle (libzip handles are not shared
// between threads), the buffers it borrows from the thread it runs on, and
// the readers of the entry it reads. A Worker is used by one thread only
// (the one that first asks for its buffers).
struct Worker {
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    // The readers point into the buffers: they go first.
    checked.reset();
    inflated.reset();
    libzip.reset();
    packed.reset();
    if (borrowed) borrowed->in_use = false;
  }
  // The thread's buffers, or buffers of this worker's own when another
  // worker on the same thread holds them.
  ThreadBuffers& buffers() {
    if (borrowed) return *borrowed;
    if (own) return *own;
    thread_local ThreadBuffers kept;
    if (!kept.in_use) {
      kept.in_use = true;
      borrowed = &kept;
      return kept;
    }
    own = std::make_unique<ThreadBuffers>();
    return *own;
  }
  // A copy buffer for an entry of `size` bytes: small entries do not need
  // the whole kCopyBuffer, and it grows (once per thread) when one does.
  std::vector<char>& copyBuffer(uint64_t size) {
    std::vector<char>& copy = buffers().copy;
    size_t want = size >= kCopyBuffer ? kCopyBuffer : std::max(kFirstCopyBuffer, size_t(size) + 1);
    if (copy.size() < want) copy.resize(std::min(kCopyBuffer, std::max(want, copy.size() * 2)));
    return copy;
  }
  ZipArchive zip;
  std::optional<PackedReader> packed;
  std::optional<InflatingReader> inflated;
  std::optional<LibzipReader> libzip;
  std::optional<CheckedReader> checked;

 private:
  ThreadBuffers* borrowed = nullptr;
  std::unique_ptr<ThreadBuffers> own;
};

Result<zip_t*> workerArchive(Worker& worker, const std::string& archive) {
  if (!worker.zip) {
    TRY_ASSIGN(const ZipApi* zip, zipApi());
    int open_error = 0;
    worker.zip.reset(zip->open(archive.c_str(), ZIP_RDONLY, &open_error));
    if (!worker.zip) return Error::user(msg::kDamaged);
  }
  return worker.zip.get();
}

Status startInflating(ThreadBuffers& buffers) {
  if (buffers.inflating) {
    if (inflateReset(&buffers.z) != Z_OK) return Error::system("inflateReset");
    return Status();
  }
  if (inflateInit2(&buffers.z, -MAX_WBITS) != Z_OK) return Error::system("inflateInit2");
  buffers.inflating = true;
  buffers.input.resize(kInflateInput);
  return Status();
}

// libzip's reading of `entry`, once its record agrees with the one the
// checks saw.
Result<ZipFile> openThroughLibzip(zip_t* archive, const ZipEntry& entry, const Source& source) {
  const ZipApi& zip = loadedZip();
  zip_stat_t st;
  zip.stat_init(&st);
  if (zip.stat_index(archive, entry.index, ZIP_FL_ENC_RAW, &st) != 0)
    return damagedArchive(entry, source.wording);
  constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE;
  if ((st.valid & kNeeded) != kNeeded || st.size != entry.size || st.comp_size != entry.packed ||
      (entry.check_crc && (!(st.valid & ZIP_STAT_CRC) || st.crc != entry.crc))) {
    return damagedArchive(entry, source.wording);
  }
  zip_file_t* data = entry.encrypted
                         ? zip.fopen_index_encrypted(archive, entry.index, 0, source.password.c_str())
                         : zip.fopen_index(archive, entry.index, 0);
  if (!data) return openFailure(archive, entry, source.wording);
  return ZipFile(data);
}

// The checked data of `entry`, read directly where it can be and through
// the worker's libzip handle otherwise; valid until the worker opens the
// next entry.
Result<Reader*> openEntry(Worker& worker, const Source& source, const ZipEntry& entry) {
  worker.checked.reset();
  worker.inflated.reset();
  worker.libzip.reset();
  worker.packed.reset();
  Reader* data = nullptr;
  if (readsDirectly(entry)) {
    data = &worker.packed.emplace(source.file, entry.data_offset, entry.packed);
    if (entry.method == kZipDeflated) {
      ThreadBuffers& buffers = worker.buffers();
      TRY(startInflating(buffers));
      data = &worker.inflated.emplace(*worker.packed, buffers.z, buffers.input);
    }
  } else {
    TRY_ASSIGN(zip_t * zip, workerArchive(worker, source.path));
    TRY_ASSIGN(ZipFile opened, openThroughLibzip(zip, entry, source));
    data = &worker.libzip.emplace(std::move(opened));
  }
  return &worker.checked.emplace(*data, entry.size, entry.crc, entry.check_crc);
}

// Reads at most kMaxLinkTarget + 1 bytes of a link entry into `target`.
Status readTarget(const Context& ctx, Reader& data, std::string* target) {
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

// The link step of the checks: reads the target of the link `entry` and
// keeps the link for the end when the target is valid. A link's data that
// cannot be opened fails as its opening does; one that cannot be read, or
// a target that breaks the rules (validLinkTarget), is a bad link.
Status checkLink(const Context& ctx, Worker& worker, const Source& source, const ZipEntry& entry,
                 std::vector<Link>* links) {
  if (entry.encrypted) return Error::user(msg::kEncryptedLinkedZip);
  TRY_ASSIGN(Reader * data, openEntry(worker, source, entry));
  std::string target;
  Status read = readTarget(ctx, *data, &target);
  if (!read.ok() && ctx.done()) return ctx.error();
  if (!read.ok() || !validLinkTarget(entry.path, target)) return Error::user(msg::kBadLink);
  links->push_back(Link{entry.path, std::move(target)});
  return Status();
}

// Deflate gives at most 1032 bytes for each byte it reads (258 bytes per
// code of a bit or two).
constexpr uint64_t kDeflateMaxRatio = 1032;

// How much space to reserve for an entry before writing it: its declared
// size, but never more than its compressed data can give (stored data
// gives its own length, deflated data kDeflateMaxRatio times it), so that
// a declared size the data cannot reach reserves nothing it will not
// write. Other methods are not reserved for.
uint64_t reservation(const ZipEntry& entry) {
  if (entry.encrypted) return 0;
  if (entry.method == kZipStored) return std::min(entry.size, entry.packed);
  if (entry.method != kZipDeflated) return 0;
  if (entry.packed > std::numeric_limits<uint64_t>::max() / kDeflateMaxRatio) return entry.size;
  return std::min(entry.size, entry.packed * kDeflateMaxRatio);
}

// Copies the data of the regular entry into its new file, checking the
// context before every read and every write.
Status writeEntry(const Context& ctx, const RootFolder& root, const Source& source, const ZipEntry& entry,
                  Worker& worker, SharedProgress& progress) {
  TRY(ctx.check());
  TRY_ASSIGN(Reader * data, openEntry(worker, source, entry));
  TRY_ASSIGN(File file, root.createFile(entry.path, (entry.permission & 0755) | 0600));
  if (uint64_t reserve = reservation(entry); reserve >= kBatchBytes) file.reserve(reserve);
  std::vector<char>& buffer = worker.copyBuffer(entry.size);
  for (;;) {
    TRY(ctx.check());
    Result<size_t> n = data->read(buffer.data(), buffer.size());
    if (!n.ok()) return readFailure(ctx, entry, source.wording);
    if (*n == 0) break;
    TRY(ctx.check());
    TRY(file.writeAll(buffer.data(), *n));
    progress.add(*n);
  }
  if (entry.modified >= 0) TRY(file.setModified(entry.modified));
  return file.close();
}

// Creates the links, then checks that each resolves inside the root.
Status finishLinks(const RootFolder& root, const std::vector<Link>& links) {
  for (const Link& link : links) TRY(root.makeLink(link.name, link.target));
  for (const Link& link : links) {
    if (!root.info(link.name).ok()) return Error::user(msg::kBadLink);
  }
  return Status();
}

// The regular entries in tasks: each large entry alone, first, then the
// small ones in archive order, in batches.
std::vector<std::vector<const ZipEntry*>> planTasks(const std::vector<ZipEntry>& entries) {
  std::vector<std::vector<const ZipEntry*>> tasks;
  for (const ZipEntry& entry : entries) {
    if (entry.kind == ZipKind::kRegular && entry.size >= kBatchBytes) tasks.push_back({&entry});
  }
  std::vector<const ZipEntry*> batch;
  uint64_t batch_bytes = 0;
  for (const ZipEntry& entry : entries) {
    if (entry.kind != ZipKind::kRegular || entry.size >= kBatchBytes) continue;
    batch.push_back(&entry);
    batch_bytes += entry.size;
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
Status makeAllFolders(const Context& ctx, const RootFolder& root, const std::vector<ZipEntry>& entries) {
  std::vector<std::string> folders;
  for (const ZipEntry& entry : entries) {
    std::string folder = entry.kind == ZipKind::kFolder ? entry.path : std::string(dirName(entry.path));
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

// Runs the tasks on the pool; the first real failure stops the others.
Status writeOnPool(const Context& ctx, const Source& source, const RootFolder& root,
                   const std::vector<ZipEntry>& entries, const PercentFn& progress) {
  std::vector<std::vector<const ZipEntry*>> tasks = planTasks(entries);
  uint64_t total = 0;
  for (const ZipEntry& entry : entries) total += entry.kind == ZipKind::kRegular ? entry.size : 0;
  SharedProgress shared(progress, total);
  // Not a structured binding: lambdas below capture these names.
  auto cancellable = Context::withCancel(ctx);
  const Context& run_ctx = cancellable.first;
  const CancelFn& stop = cancellable.second;
  FirstFailure failure;
  // No more threads than tasks: an archive of one batch runs on the
  // calling thread alone.
  std::vector<Worker> workers(std::min<size_t>(size_t(zipThreads()), std::max<size_t>(tasks.size(), 1)));
  auto task = [&](int64_t t, int w) -> Status {
    Worker& worker = workers[size_t(w)];
    Status s;
    for (const ZipEntry* entry : tasks[size_t(t)]) {
      s = writeEntry(run_ctx, root, source, *entry, worker, shared);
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

// A ZIP with links as the checks read it: its checked central directory
// and the open file (the worker holds the libzip handle that opened it).
struct LinkedArchive {
  ZipDirectory directory;
  File file;
};

// The layout check comes first: entries that share their bytes are refused
// whatever libzip would make of them. A file that cannot be read as a ZIP,
// or that libzip cannot open (libzip reads what pread does not), cannot be
// verified.
Result<LinkedArchive> openLinkedArchive(const std::string& archive, Worker& worker) {
  Result<File> file = File::openRead(archive);
  if (!file.ok()) return Error::user(msg::kUnverifiableLinks);
  Result<uint64_t> size = file->size();
  if (!size.ok()) return Error::user(msg::kUnverifiableLinks);
  FileBytes bytes(*file, *size);
  Result<ZipDirectory> directory = readZipDirectory(bytes);
  if (!directory.ok()) return Error::user(msg::kUnverifiableLinks);
  TRY(checkZipLayout(bytes, directory.value()));
  TRY_ASSIGN(const ZipApi* zip, zipApi());
  int open_error = 0;
  worker.zip.reset(zip->open(archive.c_str(), ZIP_RDONLY, &open_error));
  if (!worker.zip) return Error::user(msg::kUnverifiableLinks);
  zip_int64_t entries = zip->get_num_entries(worker.zip.get(), 0);
  if (entries < 0 || uint64_t(entries) != directory->entries.size())
    return Error::user(msg::kUnverifiableLinks);
  return LinkedArchive{std::move(directory.value()), std::move(file.value())};
}

// Adds an entry to the listing; fails when the total would pass 64 bits.
Status addToListing(const ZipEntry& entry, Listing* out) {
  if (entry.size > std::numeric_limits<uint64_t>::max() - out->total) return Error::user(msg::kBadSize);
  out->total += entry.size;
  out->count += 1;
  if (int64_t(out->rows.size()) < kMaxRows) out->rows.push_back(Entry{entry.name, entry.size, false});
  return Status();
}

void reportProgress(const PercentFn& progress, uint64_t i, uint64_t n) {
  if (progress) progress(int((i * 99 + 99) / n));
}

// The checks of a ZIP with links, entry by entry in archive order: a safe
// path, no encryption, a total that still fits (the entry then joins the
// listing), no special file, and a valid target for a link.
Status checkLinkedEntries(const Context& ctx, const LinkedArchive& zip, const Source& source, Worker& worker,
                          const NameMap& names, const PercentFn& progress, Listing* out,
                          std::vector<ZipEntry>* entries, std::vector<Link>* links) {
  const std::vector<ZipRecord>& records = zip.directory.entries;
  entries->reserve(records.size());
  for (uint64_t i = 0; i < records.size(); ++i) {
    TRY(ctx.check());
    ZipEntry entry = describeRecord(records[i], i);
    const ZipRecord& record = records[i];
    bool unicode = !record.unicode_name.empty() && !record.utf8() && validUtf8(record.unicode_name);
    entry.name = withZipSeparators(record, unicode ? record.unicode_name : decodedName(names, record.name));
    std::optional<std::string> path = zipEntryPath(entry.name);
    if (!path) return Error::user(msg::kUnsafePath);
    entry.path = std::move(*path);
    if (entry.encrypted) return Error::user(msg::kEncryptedLinkedZip);
    TRY(addToListing(entry, out));
    if (entry.kind == ZipKind::kSpecial) return Error::user(msg::kSpecialFile);
    if (entry.kind == ZipKind::kLink) TRY(checkLink(ctx, worker, source, entry, links));
    reportProgress(progress, i, records.size());
    entries->push_back(std::move(entry));
  }
  // The engine's listing reported links that this ZIP does not hold.
  if (links->empty()) return Error::link();
  return Status();
}

// Writes the checked entries of a ZIP with links in archive order, each
// after its folders.
Status writeInOrder(const Context& ctx, const RootFolder& root, const Source& source, Worker& worker,
                    const std::vector<ZipEntry>& entries, const PercentFn& progress) {
  const PercentFn no_report;
  SharedProgress bytes(no_report, 0);
  for (uint64_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& entry = entries[i];
    TRY(ctx.check());
    TRY(root.makeFolders(entry.kind == ZipKind::kFolder ? entry.path : std::string(dirName(entry.path))));
    if (entry.kind == ZipKind::kRegular) TRY(writeEntry(ctx, root, source, entry, worker, bytes));
    reportProgress(progress, i, entries.size());
  }
  return Status();
}

// The times of the folder entries, set once everything inside them is
// written (writing into a folder changes its time; setting a folder's time
// leaves its parent's alone).
Status restoreFolderTimes(const Context& ctx, const RootFolder& root, const std::vector<ZipEntry>& entries) {
  uint64_t seen = 0;
  for (const ZipEntry& entry : entries) {
    if (entry.kind != ZipKind::kFolder || entry.modified < 0) continue;
    if (++seen % 1024 == 0) TRY(ctx.check());
    TRY(root.setModified(entry.path, entry.modified));
  }
  return Status();
}

// Both ways of a ZIP with links: the checks, then, with a root, the writes
// and the links.
Status linkedWalk(const Context& ctx, const std::string& archive, const RootFolder* root,
                  const PercentFn& progress, Listing* out, const std::vector<DecodedName>& decoded) {
  out->rows.clear();
  out->count = 0;
  out->total = 0;
  Worker worker;
  TRY_ASSIGN(LinkedArchive zip, openLinkedArchive(archive, worker));
  const std::string no_password;
  const Source source{archive, zip.file, no_password, FailureWording{true}};
  NameMap names;
  for (const DecodedName& name : decoded) names.emplace(name.raw, name.decoded);
  std::vector<ZipEntry> entries;
  std::vector<Link> links;
  TRY(checkLinkedEntries(ctx, zip, source, worker, names, root ? nullptr : progress, out, &entries, &links));
  if (!root) return Status();
  TRY(writeInOrder(ctx, *root, source, worker, entries, progress));
  TRY(finishLinks(*root, links));
  return restoreFolderTimes(ctx, *root, entries);
}

}  // namespace

ZipEntry describeRecord(const ZipRecord& record, uint64_t index) {
  ZipEntry item;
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

std::optional<std::string> zipEntryPath(const std::string& name) {
  std::string path = name;
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (!isCleanLocalPath(path) || path == ".") return std::nullopt;
  return path;
}

bool zipRecordDecodable(const ZipRecord& record) {
  auto zip = zipApi();
  if (!zip.ok()) return false;  // the engine reads it then
  if (!(*zip)->compression_method_supported(zip_int32_t(record.method), 0)) return false;
  if (!record.encrypted()) return true;
  constexpr uint16_t kStrongEncryption = 0x0040;
  if (record.flags & kStrongEncryption) return false;
  // libzip 1.7 fails the AE-2 entries that WinZip and 7-Zip write (no CRC-32
  // stored) with a CRC error, so AES entries are left to the engine.
  if (record.aes) return false;
  return (*zip)->encryption_method_supported(ZIP_EM_TRAD_PKWARE, 0) != 0;
}

std::string withZipSeparators(const ZipRecord& record, std::string name) {
  constexpr zip_uint8_t kHpfs = 6, kVfat = 14;
  zip_uint8_t host = zip_uint8_t(record.made_by >> 8);
  if (host == ZIP_OPSYS_DOS || host == kHpfs || host == ZIP_OPSYS_WINDOWS_NTFS || host == kVfat) {
    std::replace(name.begin(), name.end(), '\\', '/');
  }
  return name;
}

bool zipRecordReadDirectly(const ZipRecord& record) {
  return !record.encrypted() && (record.method == kZipStored || record.method == kZipDeflated);
}

int zipThreads() { return decoderThreads(); }

Status extractZip(const Context& ctx, const std::string& archive, const std::vector<ZipEntry>& entries,
                  const std::string& folder, const std::string& password, const PercentFn& progress) {
  TRY_ASSIGN(RootFolder root, RootFolder::open(folder));
  TRY_ASSIGN(File file, File::openRead(archive));
  const Source source{archive, file, password, FailureWording{}};
  std::vector<Link> links;
  {
    Worker worker;
    for (const ZipEntry& entry : entries) {
      if (entry.kind != ZipKind::kLink) continue;
      TRY(ctx.check());
      TRY(checkLink(ctx, worker, source, entry, &links));
    }
  }
  TRY(makeAllFolders(ctx, root, entries));
  TRY(writeOnPool(ctx, source, root, entries, progress));
  TRY(ctx.check());
  TRY(finishLinks(root, links));
  return restoreFolderTimes(ctx, root, entries);
}

Status verifyLinkedZip(const Context& ctx, const std::string& archive, Listing* out,
                       const std::vector<DecodedName>& decoded, const PercentFn& progress) {
  return linkedWalk(ctx, archive, nullptr, progress, out, decoded);
}

Status extractLinkedZip(const Context& ctx, const std::string& archive, const std::string& folder,
                        const PercentFn& progress, Listing* out, const std::vector<DecodedName>& decoded) {
  out->rows.clear();
  out->count = 0;
  out->total = 0;
  TRY_ASSIGN(RootFolder root, RootFolder::open(folder));
  return linkedWalk(ctx, archive, &root, progress, out, decoded);
}

Status linkedZIP(const Context& ctx, const std::string& archive, const std::string& folder,
                 const PercentFn& progress, Listing* out, const std::vector<DecodedName>& decoded) {
  if (folder.empty()) return verifyLinkedZip(ctx, archive, out, decoded, progress);
  return extractLinkedZip(ctx, archive, folder, progress, out, decoded);
}

}  // namespace tovrix
