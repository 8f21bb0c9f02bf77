// X11 stand-ins for what a user does outside the window, for the window tests.
//
//   tovrix_window_helper drag-source X Y PATH...
//       shows a small window at X,Y that drags the given files as a URI
//       list (as a file manager does); prints "ready" once it is shown and
//       "dropped" when a drag from it has ended, then exits.
//   tovrix_window_helper close WINDOW
//       asks the X window WINDOW to close, as a window manager's close
//       button does (WM_DELETE_WINDOW).
//   tovrix_window_helper pixel X Y
//       prints the red, green and blue of the screen's pixel at X,Y.
//   tovrix_window_helper screenshot FILE
//       saves the whole screen as a PNG image (dialogs included, which a
//       WebDriver screenshot of the page leaves out).
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> uris;

int closeWindow(const char* id) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  ::Window window = std::strtoul(id, nullptr, 0);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}

int dragSource(int x, int y, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 120);
  gtk_window_move(GTK_WINDOW(window), x, y);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("files"));
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_MOVE));
  g_signal_connect(
      box, "drag-data-get",
      G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
        std::vector<gchar*> list;
        for (std::string& uri : uris) list.push_back(uri.data());
        list.push_back(nullptr);
        gtk_selection_data_set_uris(data, list.data());
      }),
      nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                     std::printf("dropped\n");
                     std::fflush(stdout);
                     gtk_main_quit();
                   }),
                   nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     std::printf("ready\n");
                     std::fflush(stdout);
                     return FALSE;
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

int screenshot(const char* file) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* image =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (image == nullptr) return 1;
  gboolean saved = gdk_pixbuf_save(image, file, "png", nullptr, nullptr);
  g_object_unref(image);
  return saved ? 0 : 1;
}

int pixel(int x, int y) {
  GdkPixbuf* image = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  if (image == nullptr) return 1;
  const guchar* rgb = gdk_pixbuf_read_pixels(image);
  std::printf("%d %d %d\n", rgb[0], rgb[1], rgb[2]);
  g_object_unref(image);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "close") return closeWindow(args[1].c_str());
  if (args.size() == 2 && args[0] == "screenshot") {
    if (!gtk_init_check(&argc, &argv)) return 1;
    return screenshot(args[1].c_str());
  }
  if (args.size() == 3 && args[0] == "pixel") {
    if (!gtk_init_check(&argc, &argv)) return 1;
    return pixel(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()));
  }
  if (args.size() >= 4 && args[0] == "drag-source") {
    if (!gtk_init_check(&argc, &argv)) return 1;
    return dragSource(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()),
                      std::vector<std::string>(args.begin() + 3, args.end()));
  }
  std::fprintf(
      stderr,
      "usage: tovrix_window_helper drag-source X Y PATH... | close WINDOW | pixel X Y | screenshot FILE\n");
  return 2;
}
