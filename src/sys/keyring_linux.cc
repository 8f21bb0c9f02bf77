// The password book in the Secret Service, through libsecret's simple
// password calls on one item found by its attributes.
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>

#include <algorithm>
#include <memory>

#include "base/messages.h"
#include "sys/keyring.h"

namespace tovrix {

namespace {

constexpr const char* kApplication = "io.github.tovrix.Tovrix";

const SecretSchema* bookSchema() {
  static const SecretSchema schema = {
      "io.github.tovrix.Tovrix.PasswordBook",
      SECRET_SCHEMA_NONE,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct FreeError {
  void operator()(GError* e) const { g_error_free(e); }
};
using OwnedError = std::unique_ptr<GError, FreeError>;

// libsecret's own copy of the secret, wiped as it is freed.
struct FreeSecret {
  void operator()(gchar* p) const { secret_password_free(p); }
};
using OwnedSecret = std::unique_ptr<gchar, FreeSecret>;

// Why the service failed stays out of the sentence: the user can act only
// on "there is none".
Error unavailable() { return Error::user(msg::kKeyringUnavailable); }

// The item's secret: one password per line. Room for every line (and one
// more) is made first: a vector that grows would move short strings, whose
// bytes live inside it, and leave copies behind unwiped.
SecretList parseBook(const char* text) {
  SecretList book;
  std::string_view rest(text);
  book.items().reserve(size_t(std::count(rest.begin(), rest.end(), '\n')) + 2);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty()) book.items().emplace_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return book;
}

// A session bus this process can reach without starting one: an address in
// the environment, or the user bus's socket. Without either, GLib would
// launch a bus of its own (with a display), on which no keyring of the
// user's login can be, and leave it running.
bool sessionBusKnown() {
  const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat info;
  return stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

Result<SecretList> readBook() {
  if (!sessionBusKnown()) return unavailable();
  GError* raw = nullptr;
  OwnedSecret text(secret_password_lookup_sync(bookSchema(), nullptr, &raw, "application", kApplication, nullptr));
  OwnedError error(raw);
  if (error) return unavailable();
  if (!text) return SecretList();
  return parseBook(text.get());
}

Status writeBook(const SecretList& book) {
  if (!sessionBusKnown()) return unavailable();
  GError* raw = nullptr;
  if (book.items().empty()) {
    secret_password_clear_sync(bookSchema(), nullptr, &raw, "application", kApplication, nullptr);
  } else {
    size_t bytes = 0;
    for (const auto& password : book.items()) bytes += password.size() + 1;
    std::string text;
    text.reserve(bytes);
    for (const auto& password : book.items()) {
      text += password;
      text += '\n';
    }
    secret_password_store_sync(bookSchema(), SECRET_COLLECTION_DEFAULT, Keyring::kLabel, text.c_str(), nullptr,
                               &raw, "application", kApplication, nullptr);
    wipe(text);
  }
  OwnedError error(raw);
  if (error) return unavailable();
  return Status();
}

}  // namespace

void wipe(std::string& secret) {
  // explicit_bzero is never optimised away, unlike a memset before a free.
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

SecretList& SecretList::operator=(SecretList&& other) noexcept {
  if (this != &other) {
    clear();
    items_ = std::move(other.items_);
  }
  return *this;
}

SecretList::~SecretList() { clear(); }

void SecretList::clear() {
  for (auto& item : items_) wipe(item);
  items_.clear();
}

Result<SecretList> Keyring::list() {
  std::lock_guard<std::mutex> hold(mu_);
  return readBook();
}

Status Keyring::add(const std::string& password) {
  if (password.empty()) return Error::user(msg::kEmptySavedPassword);
  if (password.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return Error::user(msg::kBadPassword);
  }
  return change(password, Change::kFront);
}

Status Keyring::remove(const std::string& password) { return change(password, Change::kRemove); }

Status Keyring::markUsed(const std::string& password) { return change(password, Change::kFrontIfPresent); }

Status Keyring::change(const std::string& password, Change how) {
  std::lock_guard<std::mutex> hold(mu_);
  TRY_ASSIGN(SecretList book, readBook());
  const auto& items = book.items();
  auto found = std::find(items.begin(), items.end(), password);
  const bool present = found != items.end();
  if (how == Change::kFrontIfPresent && (!present || found == items.begin())) return Status();
  if (how == Change::kRemove && !present) return Status();
  // Copied, not moved, into a list made big enough at once: both lists are
  // wiped whole when they go.
  SecretList next;
  next.items().reserve(items.size() + 1);
  if (how != Change::kRemove) next.items().push_back(password);
  for (const auto& item : items) {
    if (item != password) next.items().push_back(item);
  }
  return writeBook(next);
}

}  // namespace tovrix
