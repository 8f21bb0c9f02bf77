// What the stand-in services of the tests share: owning a well-known name on
// the session bus and answering its methods until the bus goes away or a
// minute has passed, so that a forgotten stand-in never outlives its test.
#pragma once

#include <gio/gio.h>

namespace tovrix::testing {

struct BusService {
  const char* name;           // the well-known name to own
  const char* object_path;    // where the interface is served
  const char* introspection;  // XML whose first interface is served
  GDBusInterfaceMethodCallFunc on_call;
  gpointer data;              // handed to on_call
};

namespace bus_detail {

struct Running {
  const BusService* service;
  GMainLoop* loop;
};

inline void onBus(GDBusConnection* bus, const gchar*, gpointer data) {
  auto* running = static_cast<Running*>(data);
  static const GDBusInterfaceVTable vtable = {running->service->on_call, nullptr, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(running->service->introspection, nullptr);
  g_dbus_connection_register_object(bus, running->service->object_path, node->interfaces[0], &vtable,
                                    running->service->data, nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

inline void onNameLost(GDBusConnection*, const gchar*, gpointer data) {
  g_main_loop_quit(static_cast<Running*>(data)->loop);
}

inline gboolean onTimeout(gpointer data) {
  g_main_loop_quit(static_cast<Running*>(data)->loop);
  return G_SOURCE_REMOVE;
}

}  // namespace bus_detail

// Serves `service` until the bus goes away or a minute has passed; 0.
inline int serveOnSessionBus(const BusService& service) {
  bus_detail::Running running{&service, g_main_loop_new(nullptr, false)};
  guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, service.name, G_BUS_NAME_OWNER_FLAGS_NONE, bus_detail::onBus,
                               nullptr, bus_detail::onNameLost, &running, nullptr);
  g_timeout_add_seconds(60, bus_detail::onTimeout, &running);
  g_main_loop_run(running.loop);
  g_bus_unown_name(owner);
  g_main_loop_unref(running.loop);
  return 0;
}

}  // namespace tovrix::testing
