// The bare window the window benchmark measures Tovrix against: a GTK 3
// window holding one WebKitGTK 4.1 view that shows the same page, and
// nothing else of Tovrix (no service, no bridge, no drops, no dialogs).
//
//   tovrix_window_probe PAGE_FOLDER [--fallback]
//
// The page's files are served from PAGE_FOLDER (build/app) at probe://app/
// under the page's own policy; its "shell.js" is a stand-in whose calls
// answer at once with empty values, so the page starts as it would in
// Tovrix with nothing to do. The window has Tovrix's size, background and
// frame. --fallback draws as Tovrix does where OpenGL runs in software:
// WebKit's fallback renderer (the DMA-BUF renderer off).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

namespace {

constexpr const char* kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'";

// window.shell as the page expects it, answering every call at once.
constexpr const char* kShellStandIn = R"(
(function () {
  "use strict";
  const answers = { StartFiles: [], StartMode: "extract", Passwords: [],
                    UpdateConfig: { current: "0.0.0", endpoint: "" }, GroupFiles: [] };
  const bound = new Proxy({}, { get: (_, name) => async () => answers[name] ?? null });
  const nothing = () => () => {};
  window.shell = Object.freeze({ bound, on: nothing, onFileDrop: nothing,
                                 minimise() {}, toggleMaximise() {}, quit() {}, move() {} });
})();
)";

std::string pageFolder;

const char* typeOf(const std::string& path) {
  struct Type {
    const char* ending;
    const char* type;
  };
  static const Type types[] = {{".html", "text/html"}, {".css", "text/css"}, {".js", "text/javascript"},
                               {".png", "image/png"},  {".svg", "image/svg+xml"}};
  for (const Type& t : types) {
    if (g_str_has_suffix(path.c_str(), t.ending)) return t.type;
  }
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  while (!path.empty() && path[0] == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  GBytes* bytes = nullptr;
  if (path == "shell.js") {
    bytes = g_bytes_new_static(kShellStandIn, std::strlen(kShellStandIn));
  } else if (path.find("..") == std::string::npos) {
    gchar* contents = nullptr;
    gsize length = 0;
    std::string file = pageFolder + "/" + path;
    if (g_file_get_contents(file.c_str(), &contents, &length, nullptr)) bytes = g_bytes_new_take(contents, length);
  }
  if (bytes == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", typeOf(path));
  soup_message_headers_append(headers, "Content-Security-Policy", kPolicy);
  webkit_uri_scheme_response_set_content_type(response, typeOf(path));
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    g_printerr("usage: %s PAGE_FOLDER [--fallback]\n", argv[0]);
    return 2;
  }
  pageFolder = argv[1];
  const bool fallback = argc > 2 && std::strcmp(argv[2], "--fallback") == 0;
  if (fallback) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "probe");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1060, 715);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgb(10,17,40); }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "probe", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "probe");
  WebKitSettings* settings = webkit_settings_new();
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  GdkRGBA background{10 / 255.0, 17 / 255.0, 40 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "probe://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
