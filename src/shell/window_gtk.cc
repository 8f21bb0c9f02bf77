// The window: GtkApplication, a frameless GtkWindow and its WebKitWebView.
//
// Threads: GTK and WebKit are used on the main thread only. A bound
// method, the start-up hook and the before-close hook each run on a thread
// of their own; they reach the window through MainLoop tasks, and a thread
// that waits for a dialog blocks until the main loop answers or the window
// is gone.
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "embedded/shell_runtime.h"
#include "shell/bridge.h"
#include "shell/dialogs.h"
#include "shell/main_loop.h"
#include "shell/page_files.h"
#include "shell/shell.h"
#include "shell/shortcuts.h"

namespace tovrix {

namespace {

// The application name WebKitWebDriver matches against "browserName".
constexpr const char* kAutomationName = "tovrix";
// The name of the page's message channel: window.webkit.messageHandlers.tovrix.
constexpr const char* kChannel = "tovrix";

std::string_view runtimeSource() {
  const EmbeddedFile* file = findPageFile(embedded::shell_runtime(), "shell.js");
  return file != nullptr ? file->bytes : std::string_view();
}

// Threads of calls and hooks. A finished thread is joined when the next one
// starts; joinAll waits for the rest.
class Threads {
 public:
  void start(std::function<void()> work) {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      done = takeFinished();
      uint64_t id = next_++;
      running_.emplace(id, std::thread([this, id, work = std::move(work)] {
                         work();
                         std::lock_guard lock(mu_);
                         finished_.push_back(id);
                       }));
    }
    for (std::thread& thread : done) thread.join();
  }

  void joinAll() {
    while (true) {
      std::vector<std::thread> all;
      {
        std::lock_guard lock(mu_);
        finished_.clear();
        for (auto& [id, thread] : running_) all.push_back(std::move(thread));
        running_.clear();
      }
      if (all.empty()) return;
      for (std::thread& thread : all) thread.join();
    }
  }

 private:
  std::vector<std::thread> takeFinished() {
    std::vector<std::thread> done;
    for (uint64_t id : finished_) {
      auto found = running_.find(id);
      if (found == running_.end()) continue;
      done.push_back(std::move(found->second));
      running_.erase(found);
    }
    finished_.clear();
    return done;
  }

  std::mutex mu_;
  std::map<uint64_t, std::thread> running_;
  std::vector<uint64_t> finished_;
  uint64_t next_ = 0;
};

GdkRGBA rgba(const Colour& colour) {
  return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, colour.alpha / 255.0};
}

std::string validText(const std::string& text) {
  if (g_utf8_validate(text.data(), gssize(text.size()), nullptr)) return text;
  gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

class Shell final : public Window {
 public:
  Shell(const WindowOptions& options, std::unique_ptr<Dialogs> dialogs)
      : options_(options),
        runtime_(runtimeScript(runtimeSource(), options.bindings)),
        dialogs_(std::move(dialogs)) {
    for (const Binding& binding : options_.bindings) methods_.emplace(binding.name, &binding);
  }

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
    int status = runWithFiles();
    windowGone();
    threads_.joinAll();
    loop_.discardAll();
    g_clear_object(&context_);
    g_clear_object(&app_);
    return status;
  }

  // Window, from any thread.

  Result<std::vector<std::string>> openFiles(const std::string& title) override {
    return onLoopAndWait<std::vector<std::string>>(
        [this, title](Dialogs::Done<std::vector<std::string>> done) {
          dialogs_->openFiles(window_, title, done);
        });
  }

  Result<std::string> openFolder(const std::string& title) override {
    return onLoopAndWait<std::string>(
        [this, title](Dialogs::Done<std::string> done) { dialogs_->openFolder(window_, title, done); });
  }

  Result<std::string> ask(const Question& question) override {
    return onLoopAndWait<std::string>(
        [this, question](Dialogs::Done<std::string> done) { dialogs_->ask(window_, question, done); });
  }

  void emit(const std::string& event, const nlohmann::json& args) override {
    std::string name = validText(event);
    std::string payload = encodeForPage(args.is_array() ? args : nlohmann::json::array({args}));
    loop_.post([this, name, payload] { sendToPage("event", {{"name", name}, {"args", payload}}); });
  }

  void quit() override {
    loop_.post([this] { requestClose(true); });
  }

 private:
  // Runs `start` on the main loop and waits until it answers through its
  // callback, or the window is gone.
  template <typename T>
  Result<T> onLoopAndWait(std::function<void(Dialogs::Done<T>)> start) {
    auto answer = std::make_shared<std::optional<Result<T>>>();
    Dialogs::Done<T> done = [this, answer](Result<T> result) {
      std::lock_guard lock(waitMu_);
      if (!answer->has_value()) answer->emplace(std::move(result));
      waitCv_.notify_all();
    };
    if (g_main_context_is_owner(g_main_context_default())) {
      // Called on the main thread itself: answer while the loop turns.
      if (!gone()) start(done);
      while (!gone() && !hasAnswer(*answer)) g_main_context_iteration(nullptr, TRUE);
    } else {
      loop_.post([this, start, done] {
        if (window_ != nullptr) start(done);
      });
    }
    std::unique_lock lock(waitMu_);
    waitCv_.wait(lock, [&] { return answer->has_value() || gone_; });
    if (answer->has_value()) return std::move(**answer);
    return Error::system("the window has closed");
  }

  template <typename T>
  bool hasAnswer(const std::optional<T>& answer) {
    std::lock_guard lock(waitMu_);
    return answer.has_value();
  }

  bool gone() {
    std::lock_guard lock(waitMu_);
    return gone_;
  }

  // Main thread from here on.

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

    view_ = makeView();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, std::string(kPageEntry).c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    if (options_.onStart) threads_.start([this] { options_.onStart(*this); });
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

  void setIcon() {
    if (options_.icon.empty()) return;
    const EmbeddedFile* file = findPageFile(options_.page, options_.icon);
    if (file == nullptr) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(file->bytes.data()),
                                file->bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window_, icon);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  WebKitWebView* makeView() {
    gchar* dataFolder = g_build_filename(g_get_user_data_dir(), options_.dataName.c_str(), nullptr);
    gchar* cacheFolder = g_build_filename(g_get_user_cache_dir(), options_.dataName.c_str(), nullptr);
    WebKitWebsiteDataManager* data =
        WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                 dataFolder, "base-cache-directory", cacheFolder, nullptr));
    g_free(dataFolder);
    g_free(cacheFolder);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    webkit_web_context_register_uri_scheme(
        context_, std::string(kPageScheme).c_str(),
        +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<Shell*>(self)->serve(request); },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
    webkit_web_context_set_automation_allowed(context_, options_.automation);
    if (options_.automation) {
      g_signal_connect(context_, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                         static_cast<Shell*>(self)->startAutomation(session);
                       }),
                       this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                       static_cast<Shell*>(self)->receive(value, reply);
                       return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_caret_browsing(settings, FALSE);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, "settings", settings,
        "is-controlled-by-automation", gboolean(options_.automation), nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    GdkRGBA background = rgba(options_.background);
    webkit_web_view_set_background_color(view, &background);
    connectView(view);
    return view;
  }

  void connectView(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                       static_cast<Shell*>(self)->decide(decision, type);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(view, "context-menu", G_CALLBACK(+[]() -> gboolean { return TRUE; }), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(+[]() -> GtkWidget* { return nullptr; }), nullptr);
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
    g_signal_connect(
        view, "drag-data-received",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data, guint, guint,
                       gpointer self) { static_cast<Shell*>(self)->dragData(drag, data); }),
        this);
    g_signal_connect(
        view, "drag-drop",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext* drag, gint x, gint y, guint, gpointer self) -> gboolean {
          static_cast<Shell*>(self)->dropped(drag, x, y);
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

  // Page files, the runtime script and nothing else, all under the policy.
  void serve(WebKitURISchemeRequest* request) {
    std::optional<std::string> path = pageFilePath(webkit_uri_scheme_request_get_uri(request));
    std::string_view bytes;
    if (path && *path == "shell.js") {
      bytes = runtime_;
    } else if (const EmbeddedFile* file = path ? findPageFile(options_.page, *path) : nullptr) {
      bytes = file->bytes;
    } else {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s",
                                  webkit_uri_scheme_request_get_path(request));
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The bytes are static (or live in this Shell, which outlives the view).
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), gssize(bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    std::string type(mimeTypeOf(*path));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // The headers replace the response's own, its type included.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(kPagePolicy).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // Navigation stays on the page's origin; https links open in the browser.
  void decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view address = uri != nullptr ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isPageAddress(address)) {
      webkit_policy_decision_use(decision);
      return;
    }
    webkit_policy_decision_ignore(decision);
    if (address.starts_with("https://") && webkit_navigation_action_is_user_gesture(action)) {
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) g_clear_error(&error);
    }
  }

  // A message from the page: a call to a bound method or a window operation.
  void receive(JSCValue* value, WebKitScriptMessageReply* reply) {
    Result<PageMessage> message = Error::system("page messages are texts");
    if (jsc_value_is_string(value)) {
      gchar* text = jsc_value_to_string(value);
      message = parsePageMessage(text);
      g_free(text);
    }
    if (!message) {
      webkit_script_message_reply_return_error_message(reply, message.error().text().c_str());
      return;
    }
    if (!message->isCall) {
      act(message->action);
      answer(reply, value, "null");
      return;
    }
    auto method = methods_.find(message->method);
    if (method == methods_.end()) {
      answer(reply, value, encodeAnswer(Error::system("no bound method \"" + message->method + "\"")));
      return;
    }
    webkit_script_message_reply_ref(reply);
    g_object_ref(value);
    const Binding* binding = method->second;
    threads_.start([this, binding, args = std::move(message->args), reply, value] {
      std::string text = encodeAnswer(invoke(*binding, args));
      loop_.post(MainLoop::Task{[reply, value, text] {
                                  answer(reply, value, text);
                                  webkit_script_message_reply_unref(reply);
                                  g_object_unref(value);
                                },
                                // The page is gone. Its script values stay: releasing
                                // the last of them would tear the script engine down
                                // while the process ends.
                                [reply] { webkit_script_message_reply_unref(reply); }});
    });
  }

  static Result<nlohmann::json> invoke(const Binding& binding, const nlohmann::json& args) {
    try {
      return binding.call(args);
    } catch (const std::exception& failure) {
      return Error::system(failure.what());
    }
  }

  static void answer(WebKitScriptMessageReply* reply, JSCValue* value, const std::string& text) {
    JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  }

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
        // Only while the press that asked for it is still held.
        if (press_.held) {
          gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, int(press_.xRoot), int(press_.yRoot),
                                     press_.time);
          press_.held = false;
        }
        break;
    }
  }

  gboolean pressed(GdkEventButton* button) {
    // The mouse's back and forward buttons do nothing here.
    if (button->button == 8 || button->button == 9) return TRUE;
    if (button->button == GDK_BUTTON_PRIMARY && button->type == GDK_BUTTON_PRESS) {
      press_ = Press{true, button->x_root, button->y_root, button->time};
    }
    return FALSE;
  }

  // Dropped files: the web view fetches the URI list (while the drag
  // hovers or at the drop); the paths go to the page once the drop is made.
  void dragData(GdkDragContext* drag, GtkSelectionData* data) {
    gchar** uris = gtk_selection_data_get_uris(data);
    if (uris == nullptr) return;
    std::vector<std::string> list;
    for (gchar** uri = uris; *uri != nullptr; ++uri) list.emplace_back(*uri);
    g_strfreev(uris);
    if (drop_.drag != drag) startDrop(drag);
    drop_.paths = localPathsFromUris(list);
    drop_.hasPaths = true;
    deliverDrop();
  }

  void dropped(GdkDragContext* drag, gint x, gint y) {
    if (drop_.drag != drag) startDrop(drag);
    drop_.droppedAt = {x, y};
    deliverDrop();
  }

  void startDrop(GdkDragContext* drag) {
    drop_ = Drop();
    drop_.drag = drag;
  }

  void deliverDrop() {
    if (!drop_.hasPaths || !drop_.droppedAt || drop_.delivered) return;
    drop_.delivered = true;
    if (drop_.paths.empty()) return;
    sendToPage("drop", {{"x", double(drop_.droppedAt->first)},
                        {"y", double(drop_.droppedAt->second)},
                        {"paths", encodeForPage(drop_.paths)}});
  }

  // Calls a function of the runtime's receiver with the arguments in order;
  // texts stay texts, so nothing the page receives is ever script source.
  void sendToPage(const std::string& function,
                  const std::vector<std::pair<std::string, nlohmann::json>>& arguments) {
    if (view_ == nullptr) return;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    std::string parameters;
    for (const auto& [name, value] : arguments) {
      GVariant* item = value.is_string() ? g_variant_new_string(value.get<std::string>().c_str())
                                         : g_variant_new_double(value.get<double>());
      g_variant_builder_add(&builder, "{sv}", name.c_str(), item);
      parameters += (parameters.empty() ? "" : ", ") + name;
    }
    std::string body = "const receiver = window.__tovrixShell;\nif (receiver) receiver." + function + "(" +
                       parameters + ");";
    webkit_web_view_call_async_javascript_function(view_, body.c_str(), gssize(body.size()),
                                                   g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
  }

  // Every way to quit passes the before-close hook, run on its own thread
  // so that it may ask a question. A quit asked by the service while a check
  // runs is checked again once that check keeps the window open.
  void requestClose(bool byService) {
    if (window_ == nullptr) return;
    if (checkingClose_) {
      if (byService) recheckClose_ = true;
      return;
    }
    if (!options_.beforeClose) {
      closeNow();
      return;
    }
    checkingClose_ = true;
    recheckClose_ = false;
    threads_.start([this] {
      bool keepOpen = true;
      try {
        keepOpen = options_.beforeClose(*this);
      } catch (const std::exception&) {
        keepOpen = true;
      }
      loop_.post([this, keepOpen] { closeChecked(keepOpen); });
    });
  }

  void closeChecked(bool keepOpen) {
    checkingClose_ = false;
    if (!keepOpen) {
      closeNow();
    } else if (recheckClose_) {
      requestClose(true);
    }
  }

  void closeNow() {
    if (window_ == nullptr) return;
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_application_quit(G_APPLICATION(app_));
  }

  // The window is destroyed: nothing more reaches it, and every thread
  // waiting for a dialog gets its answer.
  void windowGone() {
    window_ = nullptr;
    view_ = nullptr;
    loop_.close();
    std::lock_guard lock(waitMu_);
    gone_ = true;
    waitCv_.notify_all();
  }

  struct Press {
    bool held = false;
    double xRoot = 0, yRoot = 0;
    guint32 time = 0;
  };
  // The drag now over the view, its paths and where it was dropped.
  struct Drop {
    GdkDragContext* drag = nullptr;
    std::vector<std::string> paths;
    bool hasPaths = false;
    std::optional<std::pair<gint, gint>> droppedAt;
    bool delivered = false;
  };

  const WindowOptions& options_;
  const std::string runtime_;
  std::unique_ptr<Dialogs> dialogs_;
  std::map<std::string, const Binding*> methods_;
  MainLoop loop_;
  Threads threads_;

  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool checkingClose_ = false;
  bool recheckClose_ = false;
  Press press_;
  Drop drop_;

  std::mutex waitMu_;
  std::condition_variable waitCv_;
  bool gone_ = false;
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
