// The window itself: GtkApplication, a frameless GtkWindow and its WebKitWebView.
//
// The Shell puts the window's parts together and owns them: the thread model
// (calls.h), the page's origin (page_server.h), where the view may go
// (navigation.h), the message channel (page_channel.h), file drops
// (drops.h) and the way to quit (close_guard.h). What is left here is the
// window and its view, the window operations, and the order of shutdown
// (Shell::shutDown).
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "shell/bridge.h"
#include "shell/calls.h"
#include "shell/close_guard.h"
#include "shell/dialogs.h"
#include "shell/drops.h"
#include "shell/navigation.h"
#include "shell/page_channel.h"
#include "shell/page_files.h"
#include "shell/page_server.h"
#include "shell/shell.h"
#include "shell/shortcuts.h"
#include "sys/graphics.h"
#include "sys/memory.h"

namespace tovrix {

namespace {

// The application name WebKitWebDriver matches against "browserName".
constexpr const char* kAutomationName = "tovrix";

GdkRGBA rgba(const Colour& colour) {
  return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, colour.alpha / 255.0};
}

// WebKit's renderer, chosen from what the machine has, before the first
// view is made. WebKit's default renderer shares its frames through DMA-BUF
// buffers and composites with OpenGL. Where OpenGL would run in software
// (sys/graphics.h: no DRM render node this process may open, or Mesa told
// to use llvmpipe), that buys nothing visible and costs: the web process
// holds about 130 MB more, every process maps LLVM, a first start waits
// seconds for Mesa to build its shader cache, and under Xvfb no animation
// frames run at all. Such a machine gets WebKit's fallback renderer: the
// DMA-BUF renderer off (WEBKIT_DISABLE_DMABUF_RENDERER, read by this process
// and the web process it starts). With a GPU WebKit's defaults stay. A
// WEBKIT_DISABLE_DMABUF_RENDERER the user set either way is left as it is.
// (The hardware-acceleration policy NEVER saves no more memory here, and
// with it WebDriver's screenshots of an idle page may wait for ever for a
// frame that never comes: it is left at WebKit's default.)
void chooseRenderer() {
  if (g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER") == nullptr && rendersInSoftware()) {
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
  }
}

// The window and its parts. The Window methods may be called from any
// thread; everything else runs on the main thread.
class Shell final : public Window {
 public:
  Shell(const WindowOptions& options, std::unique_ptr<Dialogs> dialogs)
      : options_(options),
        dialogs_(std::move(dialogs)),
        server_(options.page, options.bindings,
                [this](WebKitURISchemeRequest* request) { channel_.receive(request); }),
        channel_(options.bindings, calls_, [this](WindowAction action) { act(action); }),
        drops_([this](int x, int y, const std::vector<std::string>& paths) {
          channel_.send("drop", nlohmann::json::array({x, y, paths}));
        }),
        closeGuard_(options.beforeClose, *this, calls_, [this] { closeNow(); }) {}

  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  int run() {
    // Non-unique: every launch is a window of its own, and files given to a
    // launch open in its own window.
    const char* id =
        g_application_id_is_valid(options_.applicationId.c_str()) ? options_.applicationId.c_str() : nullptr;
    app_ = gtk_application_new(id, GApplicationFlags(G_APPLICATION_NON_UNIQUE | G_APPLICATION_HANDLES_OPEN));
    g_signal_connect(
        app_, "activate",
        G_CALLBACK(+[](GtkApplication*, gpointer self) { static_cast<Shell*>(self)->activate(); }), this);
    g_signal_connect(app_, "open",
                     G_CALLBACK(+[](GtkApplication*, GFile** files, gint count, gchar*, gpointer self) {
                       static_cast<Shell*>(self)->open(files, count);
                     }),
                     this);
    startPage();
    int status = runWithFiles();
    shutDown();
    return status;
  }

  // Window, from any thread.

  Result<std::vector<std::string>> openFiles(const std::string& title) override {
    return calls_.waitOnLoop<std::vector<std::string>>(
        [this, title](Calls::Answer<std::vector<std::string>> done) {
          dialogs_->openFiles(window_, title, done);
        });
  }

  Result<std::string> openFolder(const std::string& title, const std::string& startFolder) override {
    return calls_.waitOnLoop<std::string>([this, title, startFolder](Calls::Answer<std::string> done) {
      dialogs_->openFolder(window_, title, startFolder, done);
    });
  }

  Result<std::string> ask(const Question& question) override {
    return calls_.waitOnLoop<std::string>(
        [this, question](Calls::Answer<std::string> done) { dialogs_->ask(window_, question, done); });
  }

  void emit(const std::string& event, const nlohmann::json& args) override {
    // Text that is not valid UTF-8 is repaired on its way to the page.
    nlohmann::json item =
        nlohmann::json::array({event, args.is_array() ? args : nlohmann::json::array({args})});
    calls_.post([this, item = std::move(item)] { channel_.send("event", item); });
  }

  void quit() override {
    calls_.post([this] { requestClose(true); });
  }

 private:
  // Main thread from here on.

  // The application has ended (its main loop returned). In this order:
  void shutDown() {
    // 0. A view made for a window that never opened is let go.
    if (view_ != nullptr && gtk_widget_get_parent(GTK_WIDGET(view_)) == nullptr) g_object_unref(view_);
    // 1. The window and its view are gone (already, when its "destroy"
    //    came first): nothing more reaches them.
    // 2. The calls are closed: nothing posted to the main loop runs any
    //    more, and every thread waiting for a dialog returns "the window
    //    has closed".
    windowGone();
    // 3. Every call and hook returns; a call still running is waited for.
    calls_.joinAll();
    // 4. What they posted meanwhile is discarded, here on the main thread:
    //    answers to the page release their request, and so does the page's
    //    held request for events.
    calls_.discardLeft();
    channel_.close();
    // 5. The web context and the application go last.
    g_clear_object(&context_);
    g_clear_object(&app_);
  }

  // The window is destroyed: steps 1 and 2 of shutDown.
  void windowGone() {
    window_ = nullptr;
    view_ = nullptr;
    calls_.close();
    // The calls still running are told to end, so joining them is quick.
    if (options_.onClosed && !closedTold_) {
      closedTold_ = true;
      options_.onClosed();
    }
  }

  // Runs the application with the files as its command line: GApplication
  // turns them into its "open", or "activate" when there are none. The
  // command line ends its options at "--", so no file is taken for one.
  int runWithFiles() {
    std::vector<std::string> words{g_get_prgname() != nullptr ? g_get_prgname() : "tovrix"};
    if (!options_.files.empty()) words.emplace_back("--");
    words.insert(words.end(), options_.files.begin(), options_.files.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return g_application_run(G_APPLICATION(app_), int(words.size()), argv.data());
  }

  void open(GFile** files, gint count) {
    std::vector<std::string> paths;
    for (gint i = 0; i < count; ++i) {
      if (gchar* path = g_file_get_path(files[i])) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    if (options_.onOpen) options_.onOpen(paths);
    if (window_ == nullptr) activate();
  }

  void activate() {
    if (window_ != nullptr) {
      gtk_window_present(window_);
      return;
    }
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_application(window_, app_);
    gtk_window_set_title(window_, options_.title.c_str());
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_resizable(window_, TRUE);
    gtk_window_set_default_size(window_, options_.width, options_.height);
    GdkGeometry geometry{};
    geometry.min_width = options_.minWidth;
    geometry.min_height = options_.minHeight;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    setBackground();
    setIcon();
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<Shell*>(self)->requestClose(false);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(window_, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<Shell*>(self)->windowGone(); }),
                     this);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_object_unref(view_);  // the window holds it now
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    if (options_.onStart) calls_.start([this] { options_.onStart(*this); });
  }

  // The view is made and its page starts loading before the application
  // registers and the window is built: WebKit's web and network processes
  // start meanwhile, which is most of the time to the first paint.
  void startPage() {
    view_ = makeView();
    g_object_ref_sink(view_);
    webkit_web_view_load_uri(view_, std::string(kPageEntry).c_str());
  }

  void setBackground() {
    GdkRGBA colour = rgba(options_.background);
    gchar* rgbaText = gdk_rgba_to_string(&colour);
    std::string css = std::string("window.tovrix-window { background-color: ") + rgbaText + "; }";
    g_free(rgbaText);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(GTK_WIDGET(window_)),
                                              GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(window_)), "tovrix-window");
  }

  // The window's icon (_NET_WM_ICON, which taskbars show): the page's logo
  // at the usual sizes, each drawn for its size where the page has it
  // ("icon-16.png" beside "icon.png"), else scaled from the logo. Not looked
  // up in the icon theme: the installed icons are drawn from the same
  // picture, and loading the theme's index of every icon name costs the
  // window some 1.7 MB for as long as it is open.
  void setIcon() {
    if (options_.icon.empty()) return;
    GdkPixbuf* logo = decodePageImage(options_.icon);
    if (logo == nullptr) return;
    std::string stem = options_.icon.substr(0, options_.icon.rfind('.'));
    GList* sizes = nullptr;
    for (int size : {16, 24, 32, 48, 64, 128}) {
      GdkPixbuf* drawn = decodePageImage(stem + "-" + std::to_string(size) + ".png");
      if (drawn != nullptr && gdk_pixbuf_get_width(drawn) != size) g_clear_object(&drawn);
      sizes = g_list_append(sizes, drawn != nullptr ? drawn : gdk_pixbuf_scale_simple(logo, size, size,
                                                                                        GDK_INTERP_BILINEAR));
    }
    sizes = g_list_append(sizes, logo);
    gtk_window_set_icon_list(window_, sizes);
    g_list_free_full(sizes, g_object_unref);
  }

  // A page file decoded as an image; null when there is none or it does not decode.
  GdkPixbuf* decodePageImage(const std::string& name) const {
    const EmbeddedFile* file = findPageFile(options_.page, name);
    if (file == nullptr) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* image = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(file->bytes.data()), file->bytes.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      image = gdk_pixbuf_loader_get_pixbuf(loader);
      if (image != nullptr) g_object_ref(image);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return image;
  }

  WebKitWebView* makeView() {
    chooseRenderer();
    gchar* dataFolder = g_build_filename(g_get_user_data_dir(), options_.dataName.c_str(), nullptr);
    gchar* cacheFolder = g_build_filename(g_get_user_cache_dir(), options_.dataName.c_str(), nullptr);
    WebKitWebsiteDataManager* data =
        WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                 dataFolder, "base-cache-directory", cacheFolder, nullptr));
    g_free(dataFolder);
    g_free(cacheFolder);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    server_.registerOn(context_);
    webkit_web_context_set_automation_allowed(context_, options_.automation);
    if (options_.automation) {
      g_signal_connect(context_, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                         static_cast<Shell*>(self)->startAutomation(session);
                       }),
                       this);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_caret_browsing(settings, FALSE);

    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings,
                                     "is-controlled-by-automation", gboolean(options_.automation), nullptr));
    g_object_unref(settings);
    GdkRGBA background = rgba(options_.background);
    webkit_web_view_set_background_color(view, &background);
    keepOnPageOrigin(view);
    drops_.connect(view);
    connectView(view);
    return view;
  }

  void connectView(WebKitWebView* view) {
    g_signal_connect(view, "context-menu", G_CALLBACK(+[]() -> gboolean { return TRUE; }), nullptr);
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       // The page's window.close(), or WebDriver ending its session.
                       auto* shell = static_cast<Shell*>(self);
                       if (shell->options_.automation) {
                         shell->closeNow();
                       } else {
                         shell->requestClose(false);
                       }
                     }),
                     this);
    g_signal_connect(view, "key-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer) -> gboolean {
                       return isBrowserShortcut(key->keyval, GdkModifierType(key->state));
                     }),
                     nullptr);
    g_signal_connect(view, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* button, gpointer self) -> gboolean {
                       return static_cast<Shell*>(self)->pressed(button);
                     }),
                     this);
    g_signal_connect(view, "button-release-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* button, gpointer self) -> gboolean {
                       if (button->button == GDK_BUTTON_PRIMARY)
                         static_cast<Shell*>(self)->press_.held = false;
                       return FALSE;
                     }),
                     this);
  }

  void startAutomation(WebKitAutomationSession* session) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kAutomationName);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       return static_cast<Shell*>(self)->view_;
                     }),
                     this);
  }

  // A window operation the page asked for.
  void act(WindowAction action) {
    if (window_ == nullptr) return;
    switch (action) {
      case WindowAction::kMinimise:
        gtk_window_iconify(window_);
        break;
      case WindowAction::kToggleMaximise:
        if (gtk_window_is_maximized(window_)) {
          gtk_window_unmaximize(window_);
        } else {
          gtk_window_maximize(window_);
        }
        break;
      case WindowAction::kQuit:
        requestClose(false);
        break;
      case WindowAction::kMove:
        // Only while the press that asked for it is still held. The release
        // may already be in our queue behind the page's request, so the
        // server is asked too: a move started for a button that is up
        // would hold the pointer until the next click.
        if (press_.held && primaryButtonDown()) {
          gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, int(press_.xRoot), int(press_.yRoot),
                                     press_.time);
          press_.held = false;
        }
        break;
    }
  }

  bool primaryButtonDown() const {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
    GdkModifierType mask{};
    gdk_window_get_device_position(window, gdk_seat_get_pointer(seat), nullptr, nullptr, &mask);
    return (mask & GDK_BUTTON1_MASK) != 0;
  }

  gboolean pressed(GdkEventButton* button) {
    // The mouse's back and forward buttons do nothing here.
    if (button->button == 8 || button->button == 9) return TRUE;
    if (button->button == GDK_BUTTON_PRIMARY && button->type == GDK_BUTTON_PRESS) {
      press_ = Press{true, button->x_root, button->y_root, button->time};
    }
    return FALSE;
  }

  void requestClose(bool byService) {
    if (window_ != nullptr) closeGuard_.request(byService);
  }

  void closeNow() {
    if (window_ == nullptr) return;
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_application_quit(G_APPLICATION(app_));
  }

  // The primary button's press that a page's move request may start from.
  struct Press {
    bool held = false;
    double xRoot = 0, yRoot = 0;
    guint32 time = 0;
  };

  const WindowOptions& options_;
  std::unique_ptr<Dialogs> dialogs_;
  // Declared before every part that starts calls or posts to the main loop.
  Calls calls_;
  PageServer server_;
  PageChannel channel_;
  FileDrops drops_;
  bool closedTold_ = false;  // onClosed has run
  CloseGuard closeGuard_;

  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Press press_;
};

void fatal(const std::string& text) { std::fprintf(stderr, "tovrix: fatal: %s\n", text.c_str()); }

}  // namespace

Status takeWindowArguments(std::vector<std::string>& args, WindowOptions& options) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      rest.insert(rest.end(), args.begin() + long(i), args.end());
      break;
    }
    if (arg == "--automation") {
      options.automation = true;
    } else if (arg == "--dialog-script" || arg == "--dialog-log") {
      if (i + 1 >= args.size()) return Error::user(arg + " needs a file");
      (arg == "--dialog-script" ? options.dialogScript : options.dialogLog) = args[++i];
    } else {
      rest.push_back(arg);
    }
  }
  if ((!options.dialogScript.empty() || !options.dialogLog.empty()) && !options.automation) {
    return Error::user("--dialog-script and --dialog-log need --automation");
  }
  args = std::move(rest);
  return Status::success();
}

int runWindow(const WindowOptions& options) {
  // The window's class (WM_CLASS) and the name the desktop knows it by.
  g_set_prgname("tovrix");
  g_set_application_name(options.title.c_str());
  returnLargeBlocksToTheSystem();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    fatal(std::string("cannot open the display") + (display != nullptr ? std::string(" ") + display : ""));
    return 1;
  }
  std::unique_ptr<Dialogs> dialogs;
  if (!options.dialogScript.empty() || !options.dialogLog.empty()) {
    if (!options.automation) {
      fatal("scripted dialogs need automation");
      return 1;
    }
    auto scripted = scriptedDialogs(options.dialogScript, options.dialogLog);
    if (!scripted) {
      fatal(scripted.error().text());
      return 1;
    }
    dialogs = std::move(scripted).value();
  } else {
    dialogs = systemDialogs();
  }
  Shell shell(options, std::move(dialogs));
  return shell.run();
}

}  // namespace tovrix
