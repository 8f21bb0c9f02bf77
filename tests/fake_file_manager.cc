// A stand-in for the desktop's file manager, for tests on a private session
// bus.
//
//   fake_file_manager serve RECORD [fail]
//     Owns org.freedesktop.FileManager1 and answers ShowItems by appending
//     each URI it was given, one per line, to RECORD; with "fail" it answers
//     with an error instead. Ends when the bus goes away or after a minute.
//   fake_file_manager open RECORD FOLDER
//     The default handler for folders: writes FOLDER to RECORD (all at
//     once, through a rename, so a reader never sees half of it).
#include <gio/gio.h>
#include <stdio.h>

#include <cstring>
#include <string>

#include "fake_bus_service.h"

namespace {

const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

struct Server {
  std::string record;
  bool fail = false;
};

void appendLine(const std::string& file, const char* line) {
  FILE* out = fopen(file.c_str(), "a");
  if (!out) return;
  fprintf(out, "%s\n", line);
  fclose(out);
}

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* server = static_cast<Server*>(data);
  if (strcmp(method, "ShowItems") != 0 || server->fail) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "无法显示");
    return;
  }
  GVariantIter* uris = nullptr;
  const gchar* startup = nullptr;
  g_variant_get(parameters, "(as&s)", &uris, &startup);
  const gchar* uri = nullptr;
  while (g_variant_iter_loop(uris, "&s", &uri)) appendLine(server->record, uri);
  g_variant_iter_free(uris);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}


int serve(const char* record, bool fail) {
  Server server{record, fail};
  return tovrix::testing::serveOnSessionBus({"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                             kIntrospection, onCall, &server});
}

int open(const std::string& record, const char* folder) {
  std::string partial = record + ".partial";
  appendLine(partial, folder);
  return rename(partial.c_str(), record.c_str()) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "serve") == 0)
    return serve(argv[2], argc >= 4 && strcmp(argv[3], "fail") == 0);
  if (argc == 4 && strcmp(argv[1], "open") == 0) return open(argv[2], argv[3]);
  fprintf(stderr, "usage: fake_file_manager serve RECORD [fail] | open RECORD FOLDER\n");
  return 2;
}
