// Notifications through org.freedesktop.Notifications.Notify, each one
// replacing the last (replaces_id), with the hints the common servers read.
#include <gio/gio.h>

#include <string>
#include <utility>

#include "sys/notify.h"

namespace tovrix {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// A server that does not answer within this is taken as none.
constexpr int kCallTimeoutMs = 10000;

struct Free {
  void operator()(gchar* p) const { g_free(p); }
  void operator()(GVariant* v) const { g_variant_unref(v); }
  void operator()(GError* e) const { g_error_free(e); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

std::string validText(const std::string& text) {
  Owned<gchar> valid(g_utf8_make_valid(text.data(), gssize(text.size())));
  return valid.get();
}

Error errorOf(GError* raw, const char* fallback) {
  Owned<GError> error(raw);
  if (!error) return Error::system(fallback);
  g_dbus_error_strip_remote_error(error.get());
  return Error::system(error->message);
}

GVariant* hintsFor(const std::string& desktopEntry, const Notice& notice) {
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktopEntry.c_str()));
  const char* category = !notice.final ? "transfer" : notice.failed ? "transfer.error" : "transfer.complete";
  g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string(category));
  // 0 low, 1 normal, 2 critical: a failure stays until it is read.
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(notice.failed ? 2 : 1));
  if (notice.percent >= 0)
    g_variant_builder_add(&hints, "{sv}", "value", g_variant_new_int32(notice.percent));
  // Progress is of no use later; the outcome goes to the server's history.
  if (!notice.final) g_variant_builder_add(&hints, "{sv}", "transient", g_variant_new_boolean(TRUE));
  return g_variant_builder_end(&hints);
}

// Whether the server reads markup in bodies; a server that does not say
// is taken to read plain text.
bool readsMarkup(GDBusConnection* bus) {
  Owned<GVariant> reply(g_dbus_connection_call_sync(bus, kService, kPath, kService, "GetCapabilities",
                                                    nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                    kCallTimeoutMs, nullptr, nullptr));
  if (!reply) return false;
  GVariantIter* capabilities = nullptr;
  g_variant_get(reply.get(), "(as)", &capabilities);
  bool markup = false;
  const gchar* capability = nullptr;
  while (g_variant_iter_loop(capabilities, "&s", &capability)) {
    if (g_strcmp0(capability, "body-markup") == 0) markup = true;
  }
  g_variant_iter_free(capabilities);
  return markup;
}

}  // namespace

// A private connection, closed before it is dropped: the shared one would
// end the process when the bus goes away.
struct Notifier::Bus {
  explicit Bus(GDBusConnection* open) : connection(open) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  GDBusConnection* const connection;
  ~Bus() {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};

Notifier::Notifier(std::string name, std::string desktopEntry)
    : name_(std::move(name)), desktopEntry_(std::move(desktopEntry)) {}

Notifier::~Notifier() = default;

Status Notifier::show(const Notice& notice) {
  if (!bus_) {
    GError* error = nullptr;
    Owned<gchar> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!address) return errorOf(error, "no session bus");
    auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, nullptr, &error);
    if (!connection) return errorOf(error, "no session bus");
    bus_ = std::make_unique<Bus>(connection);
    markup_ = readsMarkup(connection);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The server's own time for every notice: a progress notice that stays
  // until replaced would outlive a program that was killed.
  const gint32 expires = -1;
  std::string summary = validText(notice.summary);
  // A server that reads markup in bodies gets the text escaped: a file
  // named "a&b.zip" is shown as it is named.
  std::string body = validText(notice.body);
  if (markup_) {
    Owned<gchar> escaped(g_markup_escape_text(body.c_str(), gssize(body.size())));
    body = escaped.get();
  }
  GVariant* parameters = g_variant_new(
      "(susss@as@a{sv}i)", validText(name_).c_str(), id_, desktopEntry_.c_str(), summary.c_str(),
      body.c_str(), g_variant_builder_end(&actions), hintsFor(desktopEntry_, notice), expires);
  GError* error = nullptr;
  Owned<GVariant> reply(g_dbus_connection_call_sync(bus_->connection, kService, kPath, kService, "Notify",
                                                    parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                    kCallTimeoutMs, nullptr, &error));
  if (!reply) return errorOf(error, "the notification was not shown");
  g_variant_get(reply.get(), "(u)", &id_);
  return Status();
}

}  // namespace tovrix
