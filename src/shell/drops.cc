#include "shell/drops.h"

#include "shell/bridge.h"

namespace tovrix {

void FileDrops::connect(WebKitWebView* view) {
  g_signal_connect(
      view, "drag-data-received",
      G_CALLBACK(+[](GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data, guint, guint,
                     gpointer self) { static_cast<FileDrops*>(self)->dataReceived(drag, data); }),
      this);
  g_signal_connect(
      view, "drag-drop",
      G_CALLBACK(+[](GtkWidget*, GdkDragContext* drag, gint x, gint y, guint, gpointer self) -> gboolean {
        static_cast<FileDrops*>(self)->dropped(drag, x, y);
        return FALSE;
      }),
      this);
}

void FileDrops::dataReceived(GdkDragContext* drag, GtkSelectionData* data) {
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return;
  std::vector<std::string> list;
  for (gchar** uri = uris; *uri != nullptr; ++uri) list.emplace_back(*uri);
  g_strfreev(uris);
  Drop& drop = follow(drag);
  drop.paths = localPathsFromUris(list);
  drop.hasPaths = true;
  deliver();
}

void FileDrops::dropped(GdkDragContext* drag, gint x, gint y) {
  follow(drag).droppedAt = {x, y};
  deliver();
}

FileDrops::~FileDrops() { forget(); }

// A drag is told apart from the one before by its context. The reference
// held on the followed context keeps its address from being reused: GDK
// frees a finished drag's context, and the next drag's often lands on the
// same address, which once made every few drops count as the one before.
FileDrops::Drop& FileDrops::follow(GdkDragContext* drag) {
  if (drop_.drag != drag) {
    forget();
    drop_.drag = GDK_DRAG_CONTEXT(g_object_ref(drag));
  }
  return drop_;
}

void FileDrops::forget() {
  if (drop_.drag != nullptr) g_object_unref(drop_.drag);
  drop_ = Drop();
}

void FileDrops::deliver() {
  if (!drop_.hasPaths || !drop_.droppedAt || drop_.delivered) return;
  drop_.delivered = true;
  if (drop_.paths.empty()) return;
  deliver_(drop_.droppedAt->first, drop_.droppedAt->second, drop_.paths);
}

}  // namespace tovrix
