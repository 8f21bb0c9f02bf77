/*
 * Sets up the folders, environment variables, buses, shell runs and file fixtures that tests need,
 * and runs the program against them. Scoped objects change something outside the test in their
 * constructor and undo it in their destructor, so two that touch the same variable must end in
 * reverse order. Command lines go through shStatus, with paths passed through quote first. The ZIP
 * writers append little-endian fields to a string and build the central directory beside the
 * entries, because its records need offsets known only once an entry is placed. Helpers that use
 * ASSERT return only from themselves on failure, so the calling test carries on.
 */
#include "base/messages.h"
#include "engine/engine.h"
#include "sys/file.h"
#include "test_support.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace tovrix::testing {

Scratch::Scratch() {
  std::string pattern = (fs::temp_directory_path() / "tovrix-test-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and not a
  // temporary's c_str().
  char* made = mkdtemp(pattern.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

SmallVolume::SmallVolume(const std::string& options) {
  std::string command = "mount -t tmpfs -o " + quote(options) + " tovrix-test " + quote(folder_.path()) +
                        " 2>/dev/null";
  // A refused mount is not a test failure: it leaves mounted_ false and the reason in why_, so the
  // caller can decide to skip.
  mounted_ = shStatus(command) == 0;
  if (!mounted_) why_ = "mounting a tmpfs is not permitted here (needs root): " + options;
}

SmallVolume::~SmallVolume() {
  // The unmount has to happen in this body: folder_ is destroyed after it, and its clean-up cannot
  // remove a folder that is still a mount point.
  if (mounted_) shStatus("umount " + quote(folder_.path()));
}

Scratch::~Scratch() {
  std::error_code ec;
  // Tests may leave folders without owner bits; open them up first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The iterator enters a folder only when it is incremented, so the bits are set just in time
    // for it to be opened. Links are left out because chmod follows them and would change a folder
    // outside the scratch folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  // The error_code form reports failure without throwing, which matters because an exception
  // leaving a destructor ends the process.
  fs::remove_all(path_, ec);
  // A tree deeper than the library's walk can hold open.
  if (exists(path_)) (void)removeTree(path_);
}

void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
  // This also catches a failed open, since a write to a stream that never opened leaves it in a
  // failed state.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// A missing or unreadable file gives an empty string, the same as an empty file; use exists to
// tell them apart.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat looks at the name itself, so a link whose target is gone still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listNames(const std::string& folder, bool recursive) {
  std::vector<std::string> names;
  std::error_code ec;
  if (recursive) {
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::string rel = fs::relative(it->path(), folder).string();
      if (it->is_directory(ec) && !it->is_symlink(ec)) rel += "/";
      names.push_back(rel);
    }
  } else {
    for (auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  }
  // Folder iteration has no defined order, so sorting is what lets tests compare against a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> listTree(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string line = it->path().lexically_relative(folder).string();
    // The status is the link's own, so a link to a folder is listed as a link; the iterator does
    // not descend into it either.
    fs::file_status st = it->symlink_status(ec);
    if (fs::is_symlink(st)) {
      line += " -> " + fs::read_symlink(it->path(), ec).string();
    } else if (fs::is_directory(st)) {
      line += "/";
    } else {
      // Sockets, pipes and other special files are listed with size 0, because file_size is only
      // asked of regular files.
      line += " " + std::to_string(fs::is_regular_file(st) ? fs::file_size(it->path(), ec) : 0);
    }
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TempDirOverride::TempDirOverride(const std::string& path) {
  if (const char* old = getenv("TMPDIR")) {
    // had_ keeps a variable that was set but empty apart from one that was not set, so the
    // destructor restores the right one of the two.
    had_ = true;
    old_ = old;
  }
  setenv("TMPDIR", path.c_str(), 1);
}

TempDirOverride::~TempDirOverride() {
  if (had_) {
    setenv("TMPDIR", old_.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

void makeFiles(const Scratch& folder, const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    if (f.ends_with("/")) {
      // mkdir makes one level and fails on a folder that exists, so "a/" must come before "a/b" in
      // the list: writing "a/b" first would already have made "a".
      ASSERT_EQ(mkdir((folder / f).c_str(), 0755), 0) << f;
    } else if (auto at = f.find('@'); at != std::string::npos) {
      // The split is at the first "@": "link@b" makes "link" pointing to "b". The target is stored
      // as written, so it may be relative or name nothing.
      ASSERT_EQ(symlink(f.substr(at + 1).c_str(), (folder / f.substr(0, at)).c_str()), 0) << f;
    } else {
      writeFile(folder / f, f);
    }
  }
}

int shStatus(const std::string& command) {
  int rc = system(command.c_str());
  if (rc == -1) return -1;
  // A shell ended by a signal is reported as 128 plus the signal's number, for example 143 for
  // SIGTERM (15), while -1 means that system itself failed.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
}

void sh(const std::string& command) { ASSERT_EQ(shStatus(command), 0) << command; }

std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
      // added and the quoting opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string sampleBytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  // The bytes depend only on n and seed, so a test can build the same data again to compare. With
  // seed 0, x starts at 1 and becomes 1103527590; shifted right by 16 that is 16838, which leaves
  // 6 modulo 16, so the first byte is "g". The shift matters because the low bits of such a
  // generator repeat after short periods.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Mostly letters from a small alphabet: compressible, yet not trivial.
    out[i] = char('a' + ((x >> 16) % 16));
  }
  return out;
}

Engine realEngine() { return Engine{realEnginePath()}; }

// The engine copied beside the built program (the full build, with RAR).
std::string realEnginePath() {
  std::string binary = TOVRIX_BINARY;
  // Replaces the program's file name: "/x/tovrix" gives "/x/engine/7zz".
  return binary.substr(0, binary.rfind('/')) + "/engine/7zz";
}

std::string fakeEnginePath() { return std::string(TOVRIX_TEST_DATA) + "/fake_engine.sh"; }

std::string tovrixBinary() { return TOVRIX_BINARY; }

void writePrivateBusConfig(const Scratch& folder) {
  writeFile(folder / "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:dir=" +
                folder.path() + "</listen><auth>EXTERNAL</auth><servicedir>" + folder.path() +
                "/services</servicedir><policy context=\"default\">"
                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                "<allow own=\"*\"/></policy></busconfig>\n");
  // Written only for its side effect: writeFile makes the parent folder, so the servicedir named
  // above exists.
  writeFile(folder / "services/.keep", "");
}

Result<SecretList> MemoryBook::list() {
  if (fail) return Error::user(msg::kKeyringUnavailable);
  return SecretList(passwords_);
}

Status MemoryBook::add(const std::string& password) {
  if (fail) return Error::user(msg::kKeyringUnavailable);
  if (password.empty()) return Error::user(msg::kEmptySavedPassword);
  // Erasing before inserting keeps the list free of duplicates with the newest first: adding "b"
  // to "a", "b" gives "b", "a".
  std::erase(passwords_, password);
  passwords_.insert(passwords_.begin(), password);
  return Status();
}

Status MemoryBook::remove(const std::string& password) {
  if (fail) return Error::user(msg::kKeyringUnavailable);
  // Removing a password that is not in the book succeeds and changes nothing.
  std::erase(passwords_, password);
  return Status();
}

Status MemoryBook::markUsed(const std::string& password) {
  if (fail) return Error::user(msg::kKeyringUnavailable);
  // An unknown password is ignored, not saved, so marking can reorder the book but never make it
  // grow.
  if (std::find(passwords_.begin(), passwords_.end(), password) == passwords_.end()) return Status();
  return add(password);
}

namespace {

// The first whole number in a file, 0 when there is none.
int numberIn(const std::string& path) {
  try {
    // stoi stops at the first character after the digits, so the newline behind a process id does
    // no harm. It throws on an empty file, which becomes 0, the value the destructor takes as
    // nothing to stop.
    return std::stoi(readFile(path));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

PrivateSession::PrivateSession(bool keyring) {
  writePrivateBusConfig(dir_);
  // The daemon forks and prints its address and its process id.
  if (shStatus("dbus-daemon --config-file=" + quote(dir_ / "bus.conf") + " --fork --print-address=1 > " +
               quote(dir_ / "address") + " --print-pid=2 2> " + quote(dir_ / "bus.pid")) != 0) {
    why_ = "dbus-daemon did not start";
    return;
  }
  bus_pid_ = numberIn(dir_ / "bus.pid");
  std::string address = readFile(dir_ / "address");
  // The file ends in a newline, which must not become part of the address.
  address = address.substr(0, address.find('\n'));
  // The variable has to be set before g_bus_get_sync, which reads it to find the bus.
  address_.emplace("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  // This process's one session connection (libsecret takes the same), told
  // not to end the process when the bus goes away at the end of the test.
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  connection_ = connection;
  if (!connection) {
    why_ = std::string("no connection to the private bus: ") + error->message;
    g_error_free(error);
    return;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  // GLib keeps a process's session connection for as long as anything
  // holds it, closed or not, so a second session in one process cannot be
  // reached; ctest runs every test in a process of its own.
  if (g_dbus_connection_is_closed(connection)) {
    why_ = "this process has used another private bus before: run this test on its own (as ctest does)";
    return;
  }
  if (!keyring) return;
  // A home of its own: the keyring files go to XDG_DATA_HOME/keyrings, the
  // control socket to XDG_RUNTIME_DIR/keyring.
  writeFile(dir_ / "home/data/.keep", "");
  writeFile(dir_ / "run/.keep", "");
  // A runtime folder is meant to be open to its owner only, while writeFile makes folders with the
  // default permissions.
  chmod((dir_ / "run").c_str(), 0700);
  // The variables are handed to the commands through env, so HOME and the XDG folders of the test
  // process itself stay as they are.
  const std::string env = "env HOME=" + quote(dir_ / "home") + " XDG_DATA_HOME=" + quote(dir_ / "home/data") +
                          " XDG_RUNTIME_DIR=" + quote(dir_ / "run") + " DBUS_SESSION_BUS_ADDRESS=" + quote(address) +
                          " ";
  // --login reads the login keyring's password from standard input and
  // makes that keyring, unlocked; --start then puts the Secret Service on
  // the bus.
  shStatus("printf test | " + env + "gnome-keyring-daemon --login --foreground --components=secrets > " +
           quote(dir_ / "keyring.log") + " 2>&1 & echo $! > " + quote(dir_ / "keyring.pid"));
  // The id can be read at once: the shell writes it before it exits and does not wait for the
  // daemon in the background. $! names the last command of the pipeline, and env turns into the
  // daemon without changing its process id.
  keyring_pid_ = numberIn(dir_ / "keyring.pid");
  // Waits for the control socket for up to 100 rounds of 50 ms, about 5 seconds. Running out is
  // not an error here; the second loop decides.
  for (int i = 0; i < 100; ++i) {
    if (exists(dir_ / "run/keyring/control")) break;
    usleep(50000);
  }
  // The exit status is ignored because the loop below tests what counts, an answer from the
  // service on the bus.
  shStatus(env + "gnome-keyring-daemon --start --components=secrets > /dev/null 2>&1");
  // Ready once the login keyring is the default collection.
  for (int i = 0; i < 100; ++i) {
    int found = shStatus(env + "gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets "
                               "-m org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null | grep -q login");
    // Returning with why_ still empty is what makes ready() true; falling out of the loop sets the
    // reason.
    if (found == 0) return;
    usleep(50000);
  }
  why_ = "gnome-keyring-daemon did not come up: " + readFile(dir_ / "keyring.log");
}

PrivateSession::~PrivateSession() {
  // Nothing of this process may hold on to the bus: a later session in the
  // same process connects afresh.
  secret_service_disconnect();
  if (auto* connection = static_cast<GDBusConnection*>(connection_)) {
    // The connection is closed while the reference is still held and before the bus is stopped. A
    // connection that was already closed only gives an error, which is dropped.
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  // The check for a positive id matters: kill with 0 would signal the test's own process group.
  // Both processes are told to stop before dir_, which holds their files, is removed as a member
  // after this body.
  if (keyring_pid_ > 0) kill(keyring_pid_, SIGTERM);
  if (bus_pid_ > 0) kill(bus_pid_, SIGTERM);
}

Outcome runTovrix(const Scratch& folder, const std::string& args, const std::string& input,
                  const std::string& launcher) {
  writeFile(folder / "stdin", input);
  // The cd comes first so that the three redirections name files in the folder. args and launcher
  // go to the shell as they are, so that they may hold several words; only the folder and program
  // paths are quoted here.
  int status = shStatus("cd " + quote(folder.path()) + " && " + launcher + quote(tovrixBinary()) + " " + args +
                        " < stdin > stdout 2> stderr");
  return {status, readFile(folder / "stdout"), readFile(folder / "stderr")};
}

void bindSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so that the zeroed structure keeps a terminating zero after the path. On Linux
  // the field has 108 bytes, which allows paths of up to 107.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  close(fd);
}

std::string fakeFileManagerPath() { return TOVRIX_FAKE_FILE_MANAGER; }

std::string fakeNotificationsPath() { return TOVRIX_FAKE_NOTIFICATIONS; }

std::string revealProbePath() { return TOVRIX_REVEAL_PROBE; }

std::string encodeText(const std::string& text, const std::string& code_page) {
  iconv_t cd = iconv_open(code_page.c_str(), "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << code_page;
  // EXPECT records the failure but does not return, and the conversion must not run on an invalid
  // descriptor.
  if (cd == reinterpret_cast<iconv_t>(-1)) return "";
  // Leaves four output bytes for each input byte and four to spare, since iconv does not grow its
  // buffer.
  std::string out(text.size() * 4 + 4, '\0');
  char* src = const_cast<char*>(text.data());
  size_t left = text.size();
  char* dst = out.data();
  size_t room = out.size();
  EXPECT_NE(iconv(cd, &src, &left, &dst, &room), size_t(-1)) << text << " in " << code_page;
  iconv_close(cd);
  // iconv lowers room by what it writes, so the difference is the length of the result: a two-byte
  // letter gets 12 bytes of space, and if one byte is written room is 11 and the size becomes 1.
  out.resize(out.size() - room);
  return out;
}

// Little-endian fields and checksums of the ZIP writer.
namespace {
// Keeps only the low 16 bits, so a length or count above 65535 is cut off without notice.
void put16(std::string& out, uint32_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char((v >> 8) & 0xFF));
}
// The low half goes first, so 0x04034b50 is stored as the bytes 50 4b 03 04, which begin with
// "PK".
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
uint32_t crc(const std::string& data) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
}
// Builds the Unicode Path field: a four-byte header, then a version byte, the CRC-32 of the stored
// name and the UTF-8 name. The checksum ties the field to the name bytes in the header. A six-byte
// UTF-8 name gives a body of 1 + 4 + 6 = 11 bytes and a field of 15.
std::string extraField(const RawZipEntry& e) {
  if (e.unicode_path.empty()) return "";
  std::string body;
  body.push_back(1);
  put32(body, crc(e.name));
  body += e.unicode_path;
  std::string out;
  put16(out, 0x7075);
  put16(out, uint32_t(body.size()));
  return out + body;
}
}  // namespace

std::string rawZip(const std::vector<RawZipEntry>& entries) {
  std::string out, central;
  for (const RawZipEntry& e : entries) {
    // Taken before the header is appended, so it is where this entry starts. An entry with a
    // 5-byte name, 3 bytes of data and no extra field takes 30 + 5 + 3 = 38 bytes, which puts the
    // second entry at 38.
    uint32_t offset = uint32_t(out.size());
    uint32_t sum = crc(e.data);
    uint16_t flags = e.utf8_flag ? 0x0800 : 0;
    std::string extra = extraField(e);
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, flags);
    put16(out, 0);       // stored
    put16(out, 0);       // time
    put16(out, 0x5821);  // date: 2024-01-01
    put32(out, sum);
    put32(out, uint32_t(e.data.size()));
    put32(out, uint32_t(e.data.size()));
    put16(out, uint32_t(e.name.size()));
    put16(out, uint32_t(extra.size()));
    out += e.name + extra + e.data;

    bool folder = !e.name.empty() && e.name.back() == '/';
    put32(central, 0x02014b50);
    put16(central, e.unix_mode ? 0x0314 : 20);  // made by: Unix or FAT, version 2.0
    put16(central, 20);
    put16(central, flags);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x5821);
    put32(central, sum);
    put32(central, uint32_t(e.data.size()));
    put32(central, uint32_t(e.data.size()));
    put16(central, uint32_t(e.name.size()));
    put16(central, uint32_t(extra.size()));
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // A Unix mode sits in the upper 16 bits: 0120777 is 0xA1FF and gives 0xA1FF0000. Otherwise the
    // low byte holds the DOS attribute, 0x10 for a folder and 0x20 for a file. With a Unix mode
    // the trailing "/" has no effect here, so the mode itself must say that it is a folder.
    put32(central, e.unix_mode ? e.unix_mode << 16 : folder ? 0x10 : 0x20);
    put32(central, offset);
    central += e.name + extra;
  }
  // Must be read before the directory is appended, because the end record points to the
  // directory's start.
  uint32_t central_offset = uint32_t(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, uint32_t(entries.size()));
  put16(out, uint32_t(entries.size()));
  put32(out, uint32_t(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied before setenv runs, since the pointer from getenv may not stay valid
  // after a change to the environment.
  if (const char* old = getenv(name)) old_ = old;
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string zipWayName(const ::testing::TestParamInfo<ZipWay>& info) {
  // These become parts of test names, where GoogleTest allows no spaces or dashes.
  return info.param == ZipWay::kEngine ? "Engine" : "InProcess";
}

std::string rawDeflate(const std::string& data) {
  z_stream z{};
  // The negative window size asks for raw deflate without the zlib header and checksum, which is
  // the form a ZIP entry holds.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the largest size the result can have, so one call with Z_FINISH is enough
  // and must return Z_STREAM_END.
  std::string out(deflateBound(&z, uLong(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case; total_out is what was really written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

namespace {

std::string localHeader(const std::string& name, uint32_t sum, uint32_t packed, uint32_t size) {
  std::string out;
  put32(out, 0x04034b50);
  put16(out, 20);
  put16(out, 0);
  put16(out, 8);  // deflated
  put16(out, 0);
  put16(out, 0x5821);
  put32(out, sum);
  put32(out, packed);
  put32(out, size);
  put16(out, uint32_t(name.size()));
  put16(out, 0);
  return out + name;
}

// A stored deflate block that is not the last, holding `quoted`.
std::string storedBlock(const std::string& quoted) {
  // The zero byte says "not the last block, stored", with the rest as padding. The length and its
  // complement follow, so the block's own header is 5 bytes: 31 quoted bytes give 1f 00 e0 ff
  // after the zero. A block can quote at most 65535 bytes.
  std::string out(1, '\0');
  put16(out, uint32_t(quoted.size()));
  put16(out, uint32_t(~quoted.size() & 0xffff));
  return out + quoted;
}

}  // namespace

// Without quoted, files must be at least 1, because the first header is used directly.
std::string overlappingZip(int files, size_t kernel_size, bool quoted) {
  const std::string plain(kernel_size, 'a');
  const std::string kernel = rawDeflate(plain);
  // Built from the last entry back: each entry's data is the stored quote of
  // the next local header followed by the next entry's data.
  const size_t n = static_cast<size_t>(files);
  std::vector<std::string> headers(n);
  std::vector<uint32_t> sums(n), packed(n), sizes(n);
  std::string data = kernel, text = plain;
  // The order must run backwards: an entry quotes the next header, and that header holds a
  // checksum and sizes which depend on everything after it. With 3 files, a kernel of K bytes
  // packed into P, and 31-byte headers, the last entry has sizes P and K, the middle one P + 36
  // and K + 31, and the first P + 72 and K + 62.
  for (int i = files - 1; i >= 0; --i) {
    size_t k = size_t(i);
    if (quoted && i < files - 1) {
      data = storedBlock(headers[k + 1]) + data;
      text = headers[k + 1] + text;
    }
    // The checksum covers the decoded text, quoted headers included, and not the packed bytes.
    sums[k] = crc(text);
    packed[k] = uint32_t(data.size());
    sizes[k] = uint32_t(text.size());
    headers[k] = localHeader(std::to_string(i), sums[k], packed[k], sizes[k]);
  }
  std::string out = quoted ? std::string() : headers[0];
  std::vector<uint32_t> offsets(n);
  for (int i = 0; i < files; ++i) {
    size_t k = size_t(i);
    if (!quoted) continue;
    offsets[k] = uint32_t(out.size());
    out += headers[k];
    // Only the 5 bytes that open the stored block are written, because the header it quotes is
    // written by the next round. That one copy serves both as quoted data and as the next entry's
    // real header. With 3 files and 31-byte headers the offsets are 0, 36 and 72, and the kernel
    // follows the last header.
    out += i < files - 1 ? storedBlock(headers[k + 1]).substr(0, 5) : "";
  }
  out += kernel;
  std::string central;
  for (int i = 0; i < files; ++i) {
    size_t k = size_t(i);
    // Without quoting every record shares the first entry's header and data.
    size_t from = quoted ? k : 0;
    // Names differ in the central directory even without quoting, where the one shared local
    // header is named "0".
    std::string name = std::to_string(i);
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, 8);
    put16(central, 0);
    put16(central, 0x5821);
    put32(central, sums[from]);
    put32(central, packed[from]);
    put32(central, sizes[from]);
    put16(central, uint32_t(name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0x20);
    put32(central, offsets[from]);
    central += name;
  }
  uint32_t central_offset = uint32_t(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, uint32_t(files));
  put16(out, uint32_t(files));
  put32(out, uint32_t(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

}  // namespace tovrix::testing

namespace tovrix::testing {

void makeDeepChain(const std::string& folder, int levels, const std::string& name) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << folder;
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << "level " << i;
    // Each level is opened relative to its parent's descriptor, so no call is given a long path.
    // The parent is closed straight away, which keeps the number of open descriptors constant at
    // any depth.
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << "level " << i;
    fd = next;
  }
  // O_EXCL makes this fail if "bottom" exists already, for example when the chain's folders share
  // that name and levels is 0 in a folder that holds one.
  int bottom = ::openat(fd, "bottom", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ::close(fd);
  ASSERT_GE(bottom, 0);
  ASSERT_EQ(::write(bottom, "bottom", 6), 6);
  ::close(bottom);
}

std::string abandonedTempFolder(const std::string& parent, const std::string& prefix,
                                const std::function<void(const std::string&)>& fill) {
  // The pipe carries the folder's path back, since the child's memory is not shared with the test.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto made = TempFolder::create(parent, prefix);
    if (!made.ok()) ::_exit(1);
    // A failed assertion inside fill is recorded only in the child's copy of the test state, so
    // the parent does not see it.
    if (fill) fill(made->path());
    std::string path = made->path();
    if (::write(pipe_fds[1], path.data(), path.size()) != ssize_t(path.size())) ::_exit(1);
    ::_exit(0);  // no destructor runs: the folder stays, its lock goes with the process
  }
  ::close(pipe_fds[1]);
  std::string path;
  char buf[4096];
  // Reads until end of file, which comes only because the parent has closed its own copy of the
  // writing end. The reading is done before waitpid, so the child can never be stuck on a full
  // pipe.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) path.append(buf, size_t(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The path is returned only after a clean exit, so a partly written one is never passed on.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return path;
}

}  // namespace tovrix::testing
