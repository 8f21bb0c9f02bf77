#include "archive/linkedtar.h"

#include "archive/links.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <climits>
#include <cerrno>

#include "archive/decoders.h"
#include "archive/names.h"
#include "base/parallel.h"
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
  // Data skipped without reading it, where the bytes are the file's own.
  static la_int64_t skipCallback(archive*, void* self, la_int64_t request) {
    return static_cast<Feed*>(self)->skip(request);
  }
  void allowSkipping(File& file) { seekable_ = &file; }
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

  la_int64_t skip(la_int64_t request) {
    if (!seekable_ || request <= 0 || failure_ || ctx_.done()) return 0;
    Result<uint64_t> moved = seekable_->skip(uint64_t(request));
    if (!moved.ok()) return 0;  // libarchive reads the bytes instead
    fed_ += *moved;
    return la_int64_t(*moved);
  }

  Context ctx_;
  Reader& in_;
  File* seekable_ = nullptr;
  uint64_t file_size_;  // 0 when progress is not known
  const PercentFn* progress_;
  std::atomic<uint64_t> fed_ = 0;
  const std::atomic<uint64_t>* file_bytes_;
  std::vector<char> buf_;
  std::optional<Error> failure_;
};

// The error for a failed libarchive call: the feed's own failure if there
// was one, else a TAR cut inside a member (`a` says so), else the TAR data
// is broken.
Error archiveError(const Feed& feed, archive* a = nullptr) {
  if (feed.failure()) return *feed.failure();
  const char* said = a ? archive_error_string(a) : nullptr;
  if (said && std::string_view(said).starts_with("Truncated")) return Error::user(msg::kTarCutShort);
  return Error::user(msg::kNotTar);
}

// The decoded bytes of a compressed file of Z, the kind we do not decode
// ourselves, as libarchive's raw format gives them; TarInput reads them
// ahead on a thread of its own, as it does our own decoders' bytes.
class LibarchiveStream : public Reader {
 public:
  static Result<std::unique_ptr<LibarchiveStream>> open(const Context& ctx, File& file) {
    std::unique_ptr<LibarchiveStream> s(new LibarchiveStream(ctx, file));
    ArchiveHandle raw(archive_read_new());
    if (!raw) return Error::system("libarchive: cannot allocate the reader");
    archive_read_support_format_raw(raw.get());
    archive_read_support_filter_compress(raw.get());
    if (archive_read_open(raw.get(), &s->feed_, nullptr, &Feed::callback, nullptr) != ARCHIVE_OK) {
      return archiveError(s->feed_);
    }
    archive_entry* entry = nullptr;
    if (archive_read_next_header(raw.get(), &entry) != ARCHIVE_OK) return archiveError(s->feed_);
    s->raw_ = std::move(raw);
    return s;
  }

  Result<size_t> read(void* buf, size_t len) override {
    la_ssize_t n = archive_read_data(raw_.get(), buf, len);
    if (n < 0) return archiveError(feed_);
    return size_t(n);
  }

  // The bytes of the file read so far.
  const std::atomic<uint64_t>& fileBytes() const { return feed_.fed(); }

 private:
  LibarchiveStream(const Context& ctx, File& file) : file_(file), feed_(ctx, file_, 0, nullptr) {}

  FileReader file_;
  Feed feed_;
  ArchiveHandle raw_;
};

// The names of a "/"-separated path, in order; they view `path`.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

enum class Kind { kRegular, kFolder, kSymlink, kHardLink, kSpecial };

// One member as its header describes it.
struct Member {
  std::string name;  // as stored
  std::string path;  // inside the output folder, as stored; empty for the folder itself
  Kind kind = Kind::kRegular;
  std::string target;  // a link's target as stored
  uint64_t size = 0;   // a regular member's, holes included
  uint64_t holes = 0;  // bytes of a sparse member that are no data
  unsigned mode = 0;   // the permission bits the archive gives
  int64_t modified = -1;  // seconds since 1970, -1 when the header gives none
};

// `text` as the path rules read it: itself when it is UTF-8, else as CP437
// reads it, which keeps every ASCII byte (so every "/", "." and "\") as it
// is and fails on control bytes. Every code page we decode from keeps the
// ASCII bytes too, so a name judged this way is judged as it will be named.
std::optional<std::string> asJudged(const std::string& text) {
  if (validUtf8(text)) return text;
  std::string seen;
  if (!decodeName(text, "CP437", &seen)) return std::nullopt;
  return seen;
}

// A stored text as a sentence may quote it: always UTF-8.
std::string shown(const std::string& text) {
  std::optional<std::string> judged = asJudged(text);
  return judged ? *judged : std::string("?");
}

// The path inside the output folder of a stored name, without "./" in front
// and "/" at the end (empty for the output folder itself), or nothing when
// the name is not a clean local path (isCleanLocalPath).
std::optional<std::string> memberPath(std::string name) {
  while (name.starts_with("./")) name.erase(0, 2);
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty() || name == ".") return std::string();
  std::optional<std::string> judged = asJudged(name);
  if (!judged || !isCleanLocalPath(*judged)) return std::nullopt;
  return name;
}

// A symbolic link's target checked as validLinkTarget checks it, for names
// and targets in any code page.
bool validStoredTarget(const std::string& path, const std::string& target) {
  std::optional<std::string> judged_path = asJudged(path);
  std::optional<std::string> judged_target = asJudged(target);
  return judged_path && judged_target && validLinkTarget(*judged_path, *judged_target);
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

// A text of the header in UTF-8 where libarchive gives it so (a pax
// header's), else the bytes as stored, which may be of a legacy code page.
std::string headerText(const char* utf8, const char* stored) { return utf8 ? utf8 : stored ? stored : ""; }

// The bytes of a sparse member that its map leaves out.
uint64_t holesOf(archive_entry* entry, uint64_t size) {
  if (archive_entry_sparse_reset(entry) <= 0) return 0;
  uint64_t data = 0;
  la_int64_t offset = 0, length = 0;
  while (archive_entry_sparse_next(entry, &offset, &length) == ARCHIVE_OK) {
    if (length > 0) data += uint64_t(length);
  }
  return data < size ? size - data : 0;
}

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
  if (m.kind == Kind::kRegular) {
    m.size = uint64_t(size);
    m.holes = holesOf(entry, m.size);
  }
  m.mode = unsigned(archive_entry_perm(entry));
  if (archive_entry_mtime_is_set(entry)) m.modified = int64_t(archive_entry_mtime(entry));
  if (m.path.empty() && m.kind != Kind::kFolder) return Error::user(msg::kUnsafePath);
  return m;
}

// A path must fit the file system once it is inside the output folder
// (`folder_bytes` long with its "/"), with the terminating NUL.
Status checkLength(std::string_view path, size_t folder_bytes) {
  if (folder_bytes + path.size() + 1 > PATH_MAX) return Error::user(msg::kPathOver4096);
  for (std::string_view part : splitPath(path)) {
    if (part.size() > NAME_MAX) return Error::user(msg::kNameOver255);
  }
  return Status();
}

// The paths the members have taken, as a tree of names. Each node is a
// name inside its parent's folder; nodes are only added, after their
// parents, so walking them backwards visits every folder after what it
// holds.
class PathTree {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  struct Node {
    uint32_t parent = 0;
    std::string name;         // as stored
    std::string decoded;      // the name in UTF-8 when it is not UTF-8; else empty
    Kind kind = Kind::kFolder;
    bool member = false;      // named by a member, not only on another's way
    bool on_disk = false;     // made: a folder, a file, a hard link
    int64_t modified = -1;    // a folder member's time, set at the end
    int32_t link = -1;        // a symbolic link's place among those made at the end
  };

  PathTree() {
    nodes_.emplace_back();
    nodes_.back().on_disk = true;
  }

  // The node of `path`, or kNone when nothing has taken it; fails when a
  // member that is no folder stands on the way: a symbolic link
  // (kBadLink), or a file.
  Result<uint32_t> find(std::string_view path) const {
    uint32_t at = 0;
    for (std::string_view part : splitPath(path)) {
      TRY(passable(at, path));
      auto found = children_.find(Key{at, part});
      if (found == children_.end()) return kNone;
      at = found->second;
    }
    return at;
  }

  // The node of `path`, made with the folders on its way where missing;
  // find must have passed.
  uint32_t take(std::string_view path) {
    uint32_t at = 0;
    for (std::string_view part : splitPath(path)) {
      auto found = children_.find(Key{at, part});
      if (found != children_.end()) {
        at = found->second;
        continue;
      }
      Node& node = nodes_.emplace_back();
      node.parent = at;
      node.name = std::string(part);
      uint32_t made = uint32_t(nodes_.size() - 1);
      children_.emplace(Key{at, node.name}, made);
      if (!validUtf8(node.name)) legacy_.push_back(made);
      at = made;
    }
    return at;
  }

  Node& operator[](uint32_t i) { return nodes_[i]; }
  const Node& operator[](uint32_t i) const { return nodes_[i]; }
  uint32_t size() const { return uint32_t(nodes_.size()); }

  // The path of node `i`, by the names as stored or as decoded.
  std::string pathOf(uint32_t i, bool decoded) const {
    std::vector<const std::string*> names;
    for (; i != 0; i = nodes_[i].parent) {
      const Node& node = nodes_[i];
      names.push_back(decoded && !node.decoded.empty() ? &node.decoded : &node.name);
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (!path.empty()) path += '/';
      path += **it;
    }
    return path;
  }

  // The nodes whose names are not UTF-8, in the order they were made.
  const std::vector<uint32_t>& legacy() const { return legacy_; }

  // True when node `parent` holds a name `name` other than node `except`.
  bool holds(uint32_t parent, std::string_view name, uint32_t except) const {
    auto found = children_.find(Key{parent, name});
    return found != children_.end() && found->second != except;
  }

 private:
  struct Key {
    uint32_t parent;
    std::string_view name;  // the node's own name, which never moves
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<std::string_view>()(k.name) ^ (size_t(k.parent) * 0x9E3779B97F4A7C15ULL);
    }
  };

  Status passable(uint32_t at, std::string_view path) const {
    switch (nodes_[at].kind) {
      case Kind::kFolder:
        return Status();
      case Kind::kSymlink:
        return Error::user(msg::kBadLink);
      default:
        return Error::fromErrno(ENOTDIR, shown(std::string(path)));
    }
  }

  std::deque<Node> nodes_;  // a deque: the names the keys view stay in place
  std::unordered_map<Key, uint32_t, KeyHash> children_;
  std::vector<uint32_t> legacy_;
};

// The permission a member is written with: no setuid, setgid, sticky or
// group/other write, and the owner may always read and write.
unsigned tamed(unsigned mode) { return (mode & 0755) | 0600; }

// A symbolic link made at the end.
struct Link {
  uint32_t node;
  std::string target;  // as stored
  bool replaced = false;  // a later member took its place
};

// Small files are written in batches on several threads, like a ZIP's
// entries: the data of a file of at most kBatchFileBytes (without holes)
// is kept until a batch holds kBatchFiles files or kBatchBytes bytes, or
// until a member needs the files written before it (a hard link, a
// replaced name, the end).
constexpr uint64_t kBatchFileBytes = uint64_t(1) << 20;
constexpr size_t kBatchFiles = 512;
constexpr size_t kBatchBytes = size_t(32) << 20;

// One file of a batch.
struct PendingFile {
  std::string path;
  unsigned mode = 0;
  int64_t modified = -1;
  std::string data;
};

// Legacy names kept to choose their code page at most: as the engine's
// listing keeps them.
constexpr size_t kMaxLegacyBytes = 67108864;

// The walk's rules and, with a folder, its writes: every member is checked
// against the tree of what came before it, then written (or its data
// skipped), and the listing grows by it.
class Extraction {
 public:
  Extraction(const Context& ctx, const TarSource& source, std::optional<RootFolder> root, size_t folder_bytes,
             ByteLimit& limit, Listing* out)
      : ctx_(ctx), source_(source), root_(std::move(root)), folder_bytes_(folder_bytes), limit_(limit), out_(out) {}

  Status member(archive* a, const Feed& feed, archive_entry* entry) {
    TRY_ASSIGN(Member m, describe(entry));
    if (m.path.empty()) return Status();  // the output folder itself
    TRY(checkLength(m.path, folder_bytes_));
    TRY(addToListing(m));
    if (source_.on_member) {
      source_.on_member(TarMemberInfo{m.name, m.kind == Kind::kFolder,
                                      m.kind == Kind::kSymlink || m.kind == Kind::kHardLink, m.size, m.modified});
    }
    if (m.kind == Kind::kSpecial) {
      skipped_special_ = true;
      return Status();
    }
    made_any_ = true;
    TRY_ASSIGN(uint32_t existing, tree_.find(m.path));
    TRY(checkPlace(m, existing));
    HardLinkTarget link{m.target, false};
    if (m.kind == Kind::kHardLink) {
      TRY_ASSIGN(link, hardLinkTarget(m));
    }
    if (m.kind == Kind::kSymlink && !validStoredTarget(m.path, m.target)) return Error::user(msg::kBadLink);
    const uint32_t node = existing == PathTree::kNone ? tree_.take(m.path) : existing;
    TRY(noteLegacy(m));
    // A member not chosen is checked like any other, and not written.
    if (source_.chosen && !source_.chosen(m.path)) return Status();
    TRY(place(a, feed, m, node, link));
    tree_[node].member = true;
    return Status();
  }

  // Once every member has passed: names decoded, links made, folder times set.
  Status finish() {
    TRY(flushBatch());
    if (!made_any_ && skipped_special_) return Error::user(msg::kOnlySpecialFiles);
    TRY(decodeLegacy());
    if (!root_) return Status();
    TRY(renameLegacy());
    TRY(makeLinks());
    return restoreFolderTimes();
  }

 private:
  Status addToListing(const Member& m) {
    if (m.size > std::numeric_limits<uint64_t>::max() - out_->total) return Error::user(msg::kBadSize);
    if (out_->count >= source_.entry_limit) return Error::user(msg::kBudgetExceeded);
    out_->total += m.size;
    out_->holes += m.holes;
    out_->count += 1;
    out_->longestPath = std::max(out_->longestPath, m.path.size());
    for (std::string_view part : splitPath(m.path)) out_->longestName = std::max(out_->longestName, part.size());
    if (int64_t(out_->rows.size()) < kMaxRows) {
      // Until the code page is chosen a legacy row shows as the path rules read it.
      if (!validUtf8(m.name)) legacy_rows_.emplace_back(out_->rows.size(), m.name);
      out_->rows.push_back(Entry{shown(m.name), m.size, false});
    }
    return Status();
  }

  // A later member takes the place of an earlier file or link; a folder
  // stays a folder.
  Status checkPlace(const Member& m, uint32_t existing) const {
    if (existing == PathTree::kNone) return Status();
    const PathTree::Node& node = tree_[existing];
    const bool was_folder = node.kind == Kind::kFolder;
    if (was_folder && m.kind != Kind::kFolder) return Error::fromErrno(EISDIR, shown(m.path));
    if (!was_folder && m.kind == Kind::kFolder) return Error::fromErrno(EEXIST, shown(m.path));
    return Status();
  }

  // What a hard link leads to: a file (through any chain of hard links,
  // which all name the same file) or a symbolic link, which the hard link
  // copies.
  struct HardLinkTarget {
    std::string target;  // the path of the file, or the target the copied link keeps
    bool copies_link = false;
  };
  Result<HardLinkTarget> hardLinkTarget(const Member& m) const {
    std::optional<std::string> target = memberPath(m.target);
    if (!target || target->empty() || *target == m.path) return Error::user(msg::kBadLink);
    Result<uint32_t> found = tree_.find(*target);
    if (!found.ok() || *found == PathTree::kNone) return Error::user(msg::kBadLink);
    const PathTree::Node& node = tree_[*found];
    if (!node.member) return Error::user(msg::kBadLink);
    if (node.kind == Kind::kRegular || node.kind == Kind::kHardLink) return HardLinkTarget{*target, false};
    if (node.kind == Kind::kSymlink) {
      const std::string& copied = links_[size_t(node.link)].target;
      if (!validStoredTarget(m.path, copied)) return Error::user(msg::kBadLink);
      return HardLinkTarget{copied, true};
    }
    return Error::user(msg::kBadLink);
  }

  // Writes `m` at `node` (a hard link to a symbolic link becomes one more
  // symbolic link, `link_target`), replacing what an earlier member put
  // there; without a folder only the tree learns of it.
  Status place(archive* a, const Feed& feed, const Member& m, uint32_t node, const HardLinkTarget& link) {
    TRY(ctx_.check());
    PathTree::Node& at = tree_[node];
    const Kind kind = link.copies_link ? Kind::kSymlink : m.kind;
    const std::string& link_target = link.target;
    if (at.link >= 0) links_[size_t(at.link)].replaced = true;
    at.link = -1;
    if (root_ && at.on_disk && at.kind != Kind::kFolder) {
      TRY(flushBatch());
      TRY(root_->removeFile(tree_.pathOf(node, false)));
      at.on_disk = false;
    }
    switch (kind) {
      case Kind::kFolder:
        at.modified = m.modified;
        at.kind = Kind::kFolder;
        return ensureFolder(node);
      case Kind::kRegular:
        at.kind = Kind::kRegular;
        if (!root_) return Status();
        TRY(ensureFolder(at.parent));
        tree_[node].on_disk = true;
        if (m.holes == 0 && m.size <= kBatchFileBytes) return addToBatch(a, feed, m, tree_.pathOf(node, false));
        return writeRegular(a, feed, m, tree_.pathOf(node, false));
      case Kind::kHardLink:
        at.kind = Kind::kHardLink;
        if (!root_) return Status();
        TRY(flushBatch());
        TRY(ensureFolder(at.parent));
        TRY(root_->makeHardLink(ctx_, tree_.pathOf(node, false), link_target, tamed(m.mode), buffer_));
        tree_[node].on_disk = true;
        return Status();
      case Kind::kSymlink:
        at.kind = Kind::kSymlink;
        at.link = int32_t(links_.size());
        links_.push_back(Link{node, link_target});
        if (root_) TRY(ensureFolder(at.parent));
        return Status();
      case Kind::kSpecial:
        return Status();
    }
    return Status();
  }

  // Makes the folder of `node` and the missing ones on its way, once: most
  // often just the one folder, inside one made before.
  Status ensureFolder(uint32_t node) {
    if (!root_ || tree_[node].on_disk) return Status();
    if (tree_[tree_[node].parent].on_disk) {
      TRY(root_->makeFolder(tree_.pathOf(node, false)));
      tree_[node].on_disk = true;
      return Status();
    }
    TRY(root_->makeFolders(tree_.pathOf(node, false)));
    for (uint32_t i = node; !tree_[i].on_disk; i = tree_[i].parent) tree_[i].on_disk = true;
    return Status();
  }

  // The member's data written where the archive has it: the holes of a
  // sparse member stay holes, and only data counts against the limit.
  Status writeRegular(archive* a, const Feed& feed, const Member& m, const std::string& path) {
    TRY_ASSIGN(File file, root_->createFile(path, tamed(m.mode)));
    uint64_t end = 0;
    for (;;) {
      TRY(ctx_.check());
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(a, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError(feed, a);
      if (offset < 0 || uint64_t(offset) > m.size || size > m.size - uint64_t(offset)) {
        return Error::user(msg::kBadSize);
      }
      limit_.count(size);
      if (limit_.over()) return Error::user(msg::kOverLimit);
      if (size > 0) TRY(file.writeAllAt(block, size, uint64_t(offset)));
      end = std::max(end, uint64_t(offset) + size);
    }
    if (end < m.size) TRY(file.truncate(m.size));
    if (m.modified >= 0) TRY(file.setModified(m.modified));
    return file.close();
  }

  // Reads a small member's data into the batch.
  Status addToBatch(archive* a, const Feed& feed, const Member& m, std::string path) {
    PendingFile& file = batch_.emplace_back();
    file.path = std::move(path);
    file.mode = tamed(m.mode);
    file.modified = m.modified;
    file.data.resize(size_t(m.size));
    size_t filled = 0;
    while (filled < file.data.size()) {
      la_ssize_t n = archive_read_data(a, file.data.data() + filled, file.data.size() - filled);
      if (n < 0) return archiveError(feed, a);
      if (n == 0) return Error::user(msg::kTarCutShort);
      limit_.count(size_t(n));
      if (limit_.over()) return Error::user(msg::kOverLimit);
      filled += size_t(n);
    }
    batch_bytes_ += file.data.size();
    if (batch_.size() >= kBatchFiles || batch_bytes_ >= kBatchBytes) return flushBatch();
    return Status();
  }

  // Writes the batch, on several threads when it holds several files.
  Status flushBatch() {
    if (batch_.empty()) return Status();
    const int threads = std::min<int>(decoderThreads(), int(batch_.size() / 8) + 1);
    Status written = runTasks(ctx_, int64_t(batch_.size()), threads, [this](int64_t i, int) -> Status {
      PendingFile& file = batch_[size_t(i)];
      TRY_ASSIGN(File out, root_->createFile(file.path, file.mode));
      if (!file.data.empty()) TRY(out.writeAll(file.data.data(), file.data.size()));
      if (file.modified >= 0) TRY(out.setModified(file.modified));
      return out.close();
    });
    batch_.clear();
    batch_bytes_ = 0;
    return written;
  }

  // Keeps the names that are not UTF-8, to choose their code page at the end.
  Status noteLegacy(const Member& m) {
    for (const std::string* text : {&m.path, &m.target}) {
      if (validUtf8(*text)) continue;
      legacy_bytes_ += text->size();
      if (legacy_bytes_ > kMaxLegacyBytes) return Error::user(msg::kTooManyLegacyNames);
      legacy_names_.push_back(*text);
    }
    return Status();
  }

  // The code page of the legacy names, and every one of them decoded by it:
  // the names in the tree, the rows and the targets of the links.
  Status decodeLegacy() {
    if (legacy_names_.empty()) return Status();
    std::string code_page = source_.code_page.empty() ? chooseCodePage(legacy_names_) : source_.code_page;
    out_->codePage = code_page;
    for (uint32_t i : tree_.legacy()) {
      PathTree::Node& node = tree_[i];
      if (!decodeName(node.name, code_page, &node.decoded)) return Error::user(msg::kUndecodableName);
      if (node.decoded.size() > NAME_MAX) return Error::user(msg::kNameOver255);
      if (!isCleanLocalPath(node.decoded) || node.decoded.find('/') != std::string::npos) {
        return Error::user(msg::kUnsafePath);
      }
      out_->longestName = std::max(out_->longestName, node.decoded.size());
    }
    std::unordered_set<std::string> decoded_names;  // parent and decoded name
    for (uint32_t i : tree_.legacy()) {
      TRY(ctx_.check());
      const PathTree::Node& node = tree_[i];
      if (tree_.holds(node.parent, node.decoded, i) ||
          !decoded_names.insert(std::to_string(node.parent) + '/' + node.decoded).second) {
        return Error::user(msg::kDecodedNameTaken);
      }
      std::string decoded = tree_.pathOf(i, true);
      TRY(checkLength(decoded, folder_bytes_));
      out_->longestPath = std::max(out_->longestPath, decoded.size());
      if (tree_[i].member) out_->decoded.push_back(DecodedName{tree_.pathOf(i, false), std::move(decoded)});
    }
    for (Link& link : links_) {
      if (validUtf8(link.target)) continue;
      std::string decoded;
      if (!decodeName(link.target, code_page, &decoded)) return Error::user(msg::kUndecodableName);
      link.target = std::move(decoded);
    }
    for (auto& [row, raw] : legacy_rows_) {
      if (!decodeName(raw, code_page, &out_->rows[row].name)) return Error::user(msg::kUndecodableName);
    }
    return Status();
  }

  // Moves every legacy name on disk to its decoded name, what a folder
  // holds before the folder.
  Status renameLegacy() {
    const std::vector<uint32_t>& legacy = tree_.legacy();
    for (auto it = legacy.rbegin(); it != legacy.rend(); ++it) {
      TRY(ctx_.check());
      const PathTree::Node& node = tree_[*it];
      if (!node.on_disk) continue;
      Status moved = root_->rename(tree_.pathOf(*it, false), node.decoded);
      if (!moved.ok() && moved.error().is(ErrorKind::kAlreadyExists)) return Error::user(msg::kDecodedNameTaken);
      TRY(moved);
    }
    return Status();
  }

  // Makes the symbolic links, then checks that each resolves inside.
  Status makeLinks() {
    std::vector<std::string> made;
    for (const Link& link : links_) {
      TRY(ctx_.check());
      if (link.replaced) continue;
      std::string path = tree_.pathOf(link.node, true);
      if (!validLinkTarget(path, link.target) || !root_->makeLink(path, link.target).ok()) {
        return Error::user(msg::kBadLink);
      }
      made.push_back(std::move(path));
    }
    for (const std::string& path : made) {
      if (!root_->info(path).ok()) return Error::user(msg::kBadLink);
    }
    return Status();
  }

  // Folder times, set last: writing into a folder changes its time.
  Status restoreFolderTimes() {
    for (uint32_t i = tree_.size(); i-- > 1;) {
      const PathTree::Node& node = tree_[i];
      if (node.kind != Kind::kFolder || node.modified < 0 || !node.on_disk) continue;
      if (i % 1024 == 0) TRY(ctx_.check());
      TRY(root_->setModified(tree_.pathOf(i, true), node.modified));
    }
    return Status();
  }

  Context ctx_;
  const TarSource& source_;
  std::optional<RootFolder> root_;
  size_t folder_bytes_;
  ByteLimit& limit_;
  Listing* out_;
  PathTree tree_;
  std::vector<Link> links_;
  std::vector<char> buffer_;
  std::vector<PendingFile> batch_;
  size_t batch_bytes_ = 0;
  std::vector<std::string> legacy_names_;  // paths and targets that are not UTF-8
  size_t legacy_bytes_ = 0;
  std::vector<std::pair<size_t, std::string>> legacy_rows_;  // rows with such names, and the names
  bool made_any_ = false;
  bool skipped_special_ = false;
};

// libarchive set to read TAR only, from bytes already decoded.
Result<ArchiveHandle> tarReader() {
  ArchiveHandle a(archive_read_new());
  if (!a) return Error::system("libarchive: cannot allocate the reader");
  archive_read_support_format_tar(a.get());
  return a;
}

// The walk over every member: read, check, then write (or skip the data).
Status walk(const Context& ctx, archive* a, const Feed& feed, Extraction& extraction) {
  for (;;) {
    TRY(ctx.check());
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError(feed, a);
    TRY(extraction.member(a, feed, entry));
  }
  return extraction.finish();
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
    TRY_ASSIGN(in->libarchive_, LibarchiveStream::open(ctx, file));
    in->ahead_ = readAhead(*in->libarchive_);
    return in;
  }

  Reader& bytes() { return ahead_ ? *ahead_ : plain_; }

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
    bool tar_broken = !walked.ok() && walked.error().is(ErrorKind::kUser) &&
                      (walked.error().text() == msg::kNotTar || walked.error().text() == msg::kTarCutShort);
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
  std::unique_ptr<LibarchiveStream> libarchive_;
  std::unique_ptr<Reader> ahead_;  // reads stream_.reader or libarchive_: destroyed first
};

}  // namespace

bool tarStreamKind(std::string_view kind) {
  std::string upper = toUpper(kind);
  return std::find(kFilteredKinds.begin(), kFilteredKinds.end(), upper) != kFilteredKinds.end();
}

Status linkedTar(const Context& ctx, const TarSource& source, const std::string& folder,
                 const PercentFn& progress, Listing* out) {
  *out = Listing{};
  if (!source.stream.empty() && !tarStreamKind(source.stream)) return Error::user(msg::kUnknownKind);

  TRY_ASSIGN(File file, File::openRead(source.archive));
  TRY_ASSIGN(uint64_t file_size, file.size());
  TRY_ASSIGN(std::unique_ptr<TarInput> input, TarInput::open(ctx, source.stream, file));
  Feed feed(ctx, input->bytes(), file_size, &progress, input->fileBytes());
  if (source.stream.empty() && folder.empty()) feed.allowSkipping(file);

  TRY_ASSIGN(ArchiveHandle a, tarReader());
  ByteLimit limit(source.byte_limit);
  archive_read_set_read_callback(a.get(), &Feed::callback);
  archive_read_set_skip_callback(a.get(), &Feed::skipCallback);
  archive_read_set_callback_data(a.get(), &feed);
  if (archive_read_open1(a.get()) != ARCHIVE_OK) {
    return input->settle(ctx, archiveError(feed, a.get()), feed.fed(), limit);
  }

  std::optional<RootFolder> root;
  if (!folder.empty()) {
    TRY_ASSIGN(root, RootFolder::open(folder));
  }
  const size_t folder_bytes = folder.empty() ? 0 : folder.size() + 1;
  Extraction extraction(ctx, source, std::move(root), folder_bytes, limit, out);
  Status walked = walk(ctx, a.get(), feed, extraction);
  TRY(input->settle(ctx, std::move(walked), feed.fed(), limit));
  if (progress) progress(99);
  return Status();
}

}  // namespace tovrix
