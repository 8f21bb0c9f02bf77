// A stand-in for the desktop's notification server, for tests on a private
// session bus.
//
//   fake_notifications RECORD [markup]
//     Owns org.freedesktop.Notifications and answers Notify with an id (the
//     one to replace, or a new one), appending one line per notification to
//     RECORD: id, replaced id, summary, body, category, value (-1 when
//     absent), tab-separated, with tabs, line feeds and backslashes in the
//     texts escaped as \t, \n and \\. With "markup" it says it reads markup
//     in bodies. Ends when the bus goes away or after a minute.
#include <gio/gio.h>
#include <stdio.h>

#include <cstring>
#include <string>

#include "fake_bus_service.h"

namespace {

const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

struct Server {
  std::string record;
  bool markup = false;
  guint32 next = 1;
};

std::string escaped(const char* text) {
  std::string out;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '\t') {
      out += "\\t";
    } else if (*c == '\n') {
      out += "\\n";
    } else if (*c == '\\') {
      out += "\\\\";
    } else {
      out += *c;
    }
  }
  return out;
}

void notify(Server* server, GVariant* parameters, GDBusMethodInvocation* invocation) {
  const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  guint32 replaces = 0;
  gint32 timeout = 0;
  GVariantIter* actions = nullptr;
  GVariant* hints = nullptr;
  g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                &timeout);
  const gchar* category = "";
  g_variant_lookup(hints, "category", "&s", &category);
  gint32 value = -1;
  g_variant_lookup(hints, "value", "i", &value);
  guint32 id = replaces != 0 ? replaces : server->next++;
  std::string line = std::to_string(id) + "\t" + std::to_string(replaces) + "\t" + escaped(summary) + "\t" +
                     escaped(body) + "\t" + category + "\t" + std::to_string(value) + "\n";
  if (FILE* out = fopen(server->record.c_str(), "a")) {
    fputs(line.c_str(), out);
    fclose(out);
  }
  g_variant_iter_free(actions);
  g_variant_unref(hints);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
}

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* server = static_cast<Server*>(data);
  if (strcmp(method, "Notify") == 0) {
    notify(server, parameters, invocation);
  } else if (strcmp(method, "GetCapabilities") == 0) {
    const gchar* plain[] = {"body", nullptr};
    const gchar* markup[] = {"body", "body-markup", nullptr};
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(^as)", server->markup ? markup : plain));
  } else if (strcmp(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "stand-in", "tovrix", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}


}  // namespace

int main(int argc, char** argv) {
  bool markup = argc == 3 && strcmp(argv[2], "markup") == 0;
  if (argc != 2 && !markup) {
    fprintf(stderr, "usage: fake_notifications RECORD [markup]\n");
    return 2;
  }
  Server server{argv[1], markup};
  return tovrix::testing::serveOnSessionBus({"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                             kIntrospection, onCall, &server});
}
