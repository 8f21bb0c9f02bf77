// Showing a result in the file manager: the freedesktop FileManager1
// interface on the session bus, called in-process, with the default handler
// for folders as the fallback.
#include <gio/gio.h>

#include <memory>
#include <string>

#include "base/paths.h"
#include "sys/platform.h"

namespace tovrix {

namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr const char* kShowItems = "ShowItems";

struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
struct ConnectionDeleter {
  // A private connection is closed before it is dropped, so that its socket
  // goes with it.
  void operator()(GDBusConnection* bus) const {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
};
struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;
using Connection = std::unique_ptr<GDBusConnection, ConnectionDeleter>;
using Reply = std::unique_ptr<GVariant, VariantDeleter>;

// Holds the GError that a GLib call may set.
class GErrorSlot {
 public:
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;
  ~GErrorSlot() { reset(); }
  GError** out() {
    reset();
    return &error_;
  }
  GError* get() const { return error_; }
  void reset() {
    if (error_) g_error_free(error_);
    error_ = nullptr;
  }
  // The library's text; for an error sent by the other side of the bus,
  // without the remote error's name in front.
  Error toError() {
    if (!error_) return Error::system("unknown error");
    g_dbus_error_strip_remote_error(error_);
    return Error::system(error_->message);
  }

 private:
  GError* error_ = nullptr;
};

Result<std::string> fileUri(const std::string& path) {
  GErrorSlot error;
  GText uri(g_filename_to_uri(path.c_str(), nullptr, error.out()));
  if (!uri) return error.toError();
  return std::string(uri.get());
}

// A connection of our own to the session bus, or null when there is none:
// the shared connection would end the process when the bus goes away.
Connection sessionBus() {
  GErrorSlot error;
  GText address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!address) return nullptr;
  auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  return Connection(
      g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, nullptr, error.out()));
}

// Errors that mean no file manager could be reached: none owns the name,
// and the bus could not start one.
bool noFileManager(const GError* error) {
  static const GDBusError kCodes[] = {
      G_DBUS_ERROR_SERVICE_UNKNOWN,         G_DBUS_ERROR_NAME_HAS_NO_OWNER,    G_DBUS_ERROR_SPAWN_EXEC_FAILED,
      G_DBUS_ERROR_SPAWN_CHILD_EXITED,      G_DBUS_ERROR_SPAWN_CHILD_SIGNALED, G_DBUS_ERROR_SPAWN_FAILED,
      G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND,
  };
  for (GDBusError code : kCodes) {
    if (g_error_matches(error, G_DBUS_ERROR, code)) return true;
  }
  return false;
}

// Asks the file manager to show `uri` selected. `reached` tells whether a
// file manager answered at all.
Status showItem(GDBusConnection* bus, const std::string& uri, bool* reached) {
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.c_str());
  GErrorSlot error;
  Reply reply(g_dbus_connection_call_sync(bus, kFileManagerName, kFileManagerPath, kFileManagerName,
                                          kShowItems, g_variant_new("(ass)", &items, ""), nullptr,
                                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  *reached = reply || !noFileManager(error.get());
  if (!reply) return error.toError();
  return Status();
}

// Opens the folder that holds `path` with the desktop's default handler.
Status openContainingFolder(const std::string& path) {
  TRY_ASSIGN(std::string uri, fileUri(std::string(dirName(path))));
  GErrorSlot error;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error.out())) return error.toError();
  return Status();
}

}  // namespace

Status reveal(const std::string& path) {
  TRY_ASSIGN(std::string uri, fileUri(path));
  Connection bus = sessionBus();
  if (bus) {
    bool reached = false;
    Status shown = showItem(bus.get(), uri, &reached);
    if (reached) return shown;
  }
  return openContainingFolder(path);
}

}  // namespace tovrix
