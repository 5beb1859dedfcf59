/*
 * Runs the GTK main loop with WebKit windows that show the embedded page, and carries calls and
 * events between page and program. DesktopApp::create initialises GTK and App::init makes the web
 * context, bridge scripts and windows; run then queues the setup hook and enters the loop. A page
 * call enters in on_script_message, passes the grant check in handle_call and goes to the dispatch
 * hook, a built-in shell operation or a registered service. Its answer returns through a PageReply
 * by way of the loop. Events travel the other way through emit, to windows that listen for them.
 */
#include "platform/desktop_app.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dialogs.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/opener.hpp"
#include "platform/page_bridge_script.hpp"
#include "platform/process_control.hpp"
#include "platform/tray.hpp"

namespace orvalstream::platform {

// ---- Answers to the page ----------------------------------------------------------------------

// Everything here may be touched from any thread except `deliver`, which runs on the GTK thread.
struct PageReply::State {
  explicit State(std::function<void(bool ok, std::string text)> deliver_on_gtk) : deliver(std::move(deliver_on_gtk)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // When the last PageReply copy goes away unanswered, the page still gets a rejection instead of
  // waiting for ever. After a real answer this call does nothing.
  ~State() { answer(false, "no answer"); }

  void answer(bool ok, std::string text) {
    // The first answer wins: the exchange lets one caller through, on whichever thread, and only
    // that caller moves `deliver` out. Later answers are dropped.
    if (answered.exchange(true)) return;
    struct Call {
      std::function<void(bool, std::string)> deliver;
      bool ok;
      std::string text;
    };
    // The delivery gets its own heap object because the State may be gone before the loop runs it,
    // above all when the destructor is the caller.
    auto* call = new Call{std::move(deliver), ok, std::move(text)};
    // Always through the loop: an answer never runs inside the caller's own code.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          if (c->deliver) c->deliver(c->ok, std::move(c->text));
          return G_SOURCE_REMOVE;
        },
        call, [](gpointer data) { delete static_cast<Call*>(data); });
  }

  std::atomic<bool> answered{false};
  std::function<void(bool ok, std::string text)> deliver;
};

// The text must be JSON: on_script_message parses it before it replies and turns anything else
// into a failed answer.
void PageReply::resolve(std::string json) const {
  // A PageReply without a state has no page behind it, so the call does nothing.
  if (state_) state_->answer(true, std::move(json));
}

void PageReply::reject(std::string text) const {
  if (state_) state_->answer(false, std::move(text));
}

namespace desktop_impl {
namespace {

using nlohmann::json;

// File names need not be UTF-8: their bytes that are not become U+FFFD instead of an exception.
std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The scheme whose requests WebKit hands to serve_request; make_window's start URI gets there only
// if it uses this scheme.
constexpr std::string_view kScheme = "orvalstream";

template <class T>
struct GObjectUnref {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// "scheme://host[:port]" of a URI, "null" when it has no host.
std::string origin_of(const char* uri) {
  if (!uri) return "null";
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return "null";
  std::string origin = "null";
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme && host && *host) {
    origin = fmt::format("{}://{}", scheme, host);
    if (const int port = g_uri_get_port(parsed); port > 0) origin += fmt::format(":{}", port);
  }
  g_uri_unref(parsed);
  return origin;
}

// Compares the complete origin, not a prefix. A null or unparsable URI becomes "null" and does not
// match.
bool on_embedded_origin(const char* uri) { return origin_of(uri) == kEmbeddedOrigin; }

bool handed_to_opener_scheme(std::string_view uri) {
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
    // The length is checked first because a string_view need not end in a zero byte. Case is
    // ignored, so "HTTPS:" and "MailTo:" match too.
    if (uri.size() >= scheme.size() && g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0) return true;
  }
  return false;
}

// Decodes the PNG in memory. Returns null for empty or undecodable bytes; otherwise the caller
// owns one reference and has to release it.
GdkPixbuf* pixbuf_from_png(std::span<const std::byte> png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf, so without a reference of its own it would vanish with the
    // loader below.
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    // A loader has to be closed before its last reference goes, also after a failed write.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

class App;

// Ties a GTK window and its web view to the state of the page inside. It does not own the widgets:
// GTK destroys them, and App::on_destroy then drops this object. Its address is the data pointer
// of the signal handlers, so it must stay put while they are connected.
class AppWindow final : public Window {
 public:
  AppWindow(App& app, WindowSettings settings, GtkWindow* window, WebKitWebView* view)
      : app_(app), settings_(std::move(settings)), window_(window), view_(view) {}

  [[nodiscard]] const std::string& label() const override { return settings_.label; }
  void show() override {
    gtk_widget_show(GTK_WIDGET(window_));
    // Showing alone does not bring back a minimized window.
    gtk_window_deiconify(window_);
  }
  void hide() override { gtk_widget_hide(GTK_WIDGET(window_)); }
  void set_focus() override { gtk_window_present(window_); }
  void minimize() override { gtk_window_iconify(window_); }
  void toggle_maximize() override {
    if (is_maximized())
      gtk_window_unmaximize(window_);
    else
      gtk_window_maximize(window_);
  }
  [[nodiscard]] bool is_maximized() const override { return gtk_window_is_maximized(window_); }
  [[nodiscard]] bool is_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
  void start_dragging() override {
    // The call arrives after the press, so there is no event to take the position from.
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    // The move needs a start point in root coordinates, so the pointer device is asked where it is
    // now.
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  }
  // Goes through "delete-event" like the window manager's close button, so the window_event hook
  // can still refuse.
  void request_close() override { gtk_window_close(window_); }
  [[nodiscard]] GtkWindow* native() const override { return window_; }

  [[nodiscard]] const WindowSettings& settings() const { return settings_; }
  [[nodiscard]] WebKitWebView* view() const { return view_; }
  [[nodiscard]] App& app() const { return app_; }

  // Which events the page listens to: listener id → event name.
  std::map<std::uint64_t, std::string> listeners;
  // Not reset when a new document clears the listeners, so a late unlisten from the old page
  // cannot remove a listener of the new one.
  std::uint64_t next_listener = 1;
  // Starts at -1, which no real size equals, so the first configure event is always reported.
  int last_width = -1;
  int last_height = -1;

  // A file drag in progress over the web view.
  struct Drag {
    // Identifies the drag; the handlers only compare it with the context of their event, to tell a
    // new drag from the current one.
    GdkDragContext* context = nullptr;
    // Entering: the paths are requested and the page knows nothing yet. Over: the page has had
    // "drag-enter". Dropping: the files were released and the final data is awaited.
    enum class Phase { Entering, Over, Dropping } phase = Phase::Entering;
    std::vector<std::string> paths;
    int x = 0;
    int y = 0;
  };
  std::optional<Drag> drag;
  // Source id of the delayed leave in on_drag_leave, 0 when none is queued. It must be removed
  // before this object dies, since its callback holds a pointer to it.
  guint pending_leave = 0;

 private:
  App& app_;
  WindowSettings settings_;
  GtkWindow* window_;
  WebKitWebView* view_;
};

// Owns the loop, the web context, the windows and the trays. The signal handlers are static
// functions that get the App or the AppWindow as their data pointer, so every connection has to be
// cut before its object goes.
class App final : public DesktopApp {
 public:
  App(ApplicationContext context, ShellHooks hooks) : context_(std::move(context)), hooks_(std::move(hooks)) {}

  ~App() override {
    *alive_ = false;
    // The trays go first, while the windows and the loop still exist.
    trays_.clear();
    for (auto& window : windows_) {
      if (window->pending_leave) g_source_remove(window->pending_leave);
      // Disconnected before the widget is destroyed: otherwise on_destroy would erase from
      // windows_ while this loop walks over it.
      g_signal_handlers_disconnect_by_data(window->native(), window.get());
      g_signal_handlers_disconnect_by_data(window->view(), window.get());
      gtk_widget_destroy(GTK_WIDGET(window->native()));
    }
    windows_.clear();
    if (content_manager_) g_signal_handlers_disconnect_by_data(content_manager_.get(), this);
    if (loop_) g_main_loop_unref(loop_);
  }

  vezadivo::Result<void> init();

  int run() override {
    {
      // An exit requested before the loop runs would be lost, because g_main_loop_run marks the
      // loop as running again. The stored code is therefore looked at first.
      std::lock_guard lock(exit_mutex_);
      if (exit_code_) return *exit_code_;
    }
    // The setup hook runs from inside the loop, so an exit it asks for really stops the loop.
    g_idle_add(
        [](gpointer data) -> gboolean {
          static_cast<App*>(data)->run_setup();
          return G_SOURCE_REMOVE;
        },
        this);
    g_main_loop_run(loop_);
    std::lock_guard lock(exit_mutex_);
    // The fallback 0 covers a loop that ended without a recorded code.
    return exit_code_.value_or(0);
  }

  void exit(int code) override {
    {
      std::lock_guard lock(exit_mutex_);
      // The first code wins: after a failed setup has recorded 1, the exit(0) that follows the
      // last window's end does not change it.
      if (!exit_code_) exit_code_ = code;
    }
    g_main_loop_quit(loop_);
  }

  // Queues the task for a later turn of the loop, even when the caller is already on the GTK
  // thread. The destroy callback frees the Task whether or not it has run.
  void post(std::function<void()> task) override {
    struct Task {
      std::function<void()> run;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          static_cast<Task*>(data)->run();
          return G_SOURCE_REMOVE;
        },
        new Task{std::move(task)}, [](gpointer data) { delete static_cast<Task*>(data); });
  }

  [[nodiscard]] const ApplicationContext& context() const override { return context_; }

  [[nodiscard]] Window* window(std::string_view label) override { return find_window(label); }

  [[nodiscard]] vezadivo::Result<void> add_tray(TraySettings settings) override {
    auto tray = create_tray(std::move(settings));
    if (!tray) return vezadivo::fail(std::move(tray.error()));
    trays_.push_back(std::move(*tray));
    return {};
  }

  void register_service(std::string service, ServiceHandler handler) override {
    // A second registration under the same name replaces the first handler.
    services_[std::move(service)] = std::move(handler);
  }

 protected:
  void set_state(std::type_index type, std::shared_ptr<void> state) override {
    std::unique_lock lock(state_mutex_);
    states_[type] = std::move(state);
  }
  [[nodiscard]] std::shared_ptr<void> get_state(std::type_index type) const override {
    std::shared_lock lock(state_mutex_);
    const auto it = states_.find(type);
    // The pointer is copied under the lock, so the caller's state stays alive even if set_state
    // replaces it a moment later.
    return it == states_.end() ? nullptr : it->second;
  }

 private:
  AppWindow* find_window(std::string_view label) const {
    for (const auto& w : windows_) {
      if (w->label() == label) return w.get();
    }
    return nullptr;
  }

  void run_setup() {
    if (!hooks_.setup) return;
    if (auto ok = hooks_.setup(*this); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().chain_text().c_str());
      exit(1);
    }
  }

  vezadivo::Result<void> make_window(const WindowSettings& settings);
  static void serve_request(WebKitURISchemeRequest* request, gpointer data);

  // Window signals.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data);
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data);

  // Web view signals.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  // Null tells WebKit that no view is made for a page that asks for a new window.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // TRUE keeps WebKit's context menu from appearing.
    return TRUE;
  }
  static void on_zoom(WebKitWebView* view, GParamSpec*, gpointer) {
    // Setting the level raises the same notification again; the comparison ends that second round.
    if (webkit_web_view_get_zoom_level(view) != 1.0) webkit_web_view_set_zoom_level(view, 1.0);
  }
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document starts with no listeners.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<AppWindow*>(data)->listeners.clear();
  }
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, int x, int y, guint time, gpointer data);
  static void on_drag_leave(GtkWidget*, GdkDragContext* context, guint time, gpointer data);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, int x, int y, guint time, gpointer data);
  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, int x, int y, GtkSelectionData* selection,
                           guint info, guint time, gpointer data);

  // The page bridge.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  void handle_call(AppWindow& window, const std::string& text, PageReply reply);
  void handle_shell(AppWindow& window, std::string_view service, std::string_view operation, const json& args,
                    const PageReply& reply);
  void emit(AppWindow& window, std::string_view event, const json& payload);

  ApplicationContext context_;
  ShellHooks hooks_;
  // Pending replies hold a weak pointer to this flag. The destructor clears it, after which they
  // release their references without sending anything.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  GMainLoop* loop_ = nullptr;
  GObjectPtr<WebKitWebContext> web_context_;
  GObjectPtr<WebKitUserContentManager> content_manager_;
  std::vector<std::unique_ptr<AppWindow>> windows_;
  std::vector<std::unique_ptr<Tray>> trays_;
  // std::less<> lets handle_shell search with a string_view without building a string.
  std::map<std::string, ServiceHandler, std::less<>> services_;
  std::mutex exit_mutex_;
  std::optional<int> exit_code_;
  mutable std::shared_mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// Order matters here: the web context and the content manager must be complete before make_window
// creates a view from them and starts loading the page. A failure leaves a partly built App, which
// the destructor can clear away because it checks each pointer.
vezadivo::Result<void> App::init() {
  loop_ = g_main_loop_new(nullptr, FALSE);

  // Website data under the user's folders, in one named by the program, never a generic place.
  const std::string data_dir = fmt::format("{}/{}", g_get_user_data_dir(), context_.config.identifier);
  const std::string cache_dir = fmt::format("{}/{}", g_get_user_cache_dir(), context_.config.identifier);
  // The web context keeps its own reference to the manager, so this one may end with the function.
  GObjectPtr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  web_context_.reset(webkit_web_context_new_with_website_data_manager(data_manager.get()));

  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(web_context_.get(), scheme.c_str(), &App::serve_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());

  content_manager_.reset(webkit_user_content_manager_new());
  const std::string handler(kBridgeHandler);
  const std::string world(kBridgeWorld);
  // Connected before the handler is registered, so that no message can arrive while nobody
  // listens. The signal's detail after "::" has to be the name of that handler.
  g_signal_connect(content_manager_.get(), ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(&App::on_script_message), this);
  // Registers the handler in the bridge's own script world, so scripts in the page's world do not
  // see it directly.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_.get(),
                                                                             handler.c_str(), world.c_str())) {
    return vezadivo::fail("cannot register the page bridge's message handler");
  }
  const std::string isolated(isolated_bridge_script());
  const std::string page(page_bridge_script());
  // This script runs in the same world as the message handler, while the page script further down
  // has no world name and runs among the page's own scripts. Both go into the top frame only,
  // before the document's scripts start, so frames inside the page get no bridge.
  WebKitUserScript* isolated_script = webkit_user_script_new_for_world(
      isolated.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content_manager_.get(), isolated_script);
  // The content manager holds its own reference to the script.
  webkit_user_script_unref(isolated_script);
  WebKitUserScript* page_script =
      webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_manager_.get(), page_script);
  webkit_user_script_unref(page_script);

  // Without a window nothing would ever trigger on_destroy, which ends the loop when the last
  // window closes.
  if (context_.config.windows.empty()) return vezadivo::fail("the configuration names no window");
  for (const WindowSettings& settings : context_.config.windows) {
    if (auto ok = make_window(settings); !ok) return ok;
  }
  return {};
}

// Builds one window in a fixed order: widgets first, then the AppWindow, then the signals that
// point to it, and loading and showing last, so that the first load and size events already find
// their handlers.
vezadivo::Result<void> App::make_window(const WindowSettings& settings) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_default_size(window, settings.width, settings.height);
  gtk_window_set_decorated(window, settings.decorations);
  gtk_window_set_resizable(window, settings.resizable);
  gtk_window_set_deletable(window, settings.closable);
  gtk_window_set_keep_above(window, settings.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, settings.skip_taskbar);
  gtk_window_set_focus_on_map(window, settings.focused);
  if (settings.maximized) gtk_window_maximize(window);
  if (settings.fullscreen) gtk_window_fullscreen(window);
  // The icon is optional: if it cannot be decoded, the window simply has none of its own.
  if (GdkPixbuf* icon = pixbuf_from_png(context_.default_window_icon.png)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }

  WebKitSettings* web_settings = webkit_settings_new();
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(web_settings, TRUE);
#endif
  // The page writes the clipboard after an awaited command, when the click's gesture has expired.
  webkit_settings_set_javascript_can_access_clipboard(web_settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(web_settings, FALSE);
  // The view has to be made with the shared context and content manager as construction
  // properties; the first provides the custom scheme, the second the bridge.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                            "user-content-manager", content_manager_.get(), "settings",
                                            web_settings, nullptr));
  g_object_unref(web_settings);
  // The container takes over the view's floating reference, so destroying the window releases the
  // view as well.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  auto owned = std::make_unique<AppWindow>(*this, settings, window, view);
  // The object lives on the heap and windows_ holds only its owner, so this pointer stays valid
  // when the vector grows.
  AppWindow* w = owned.get();
  windows_.push_back(std::move(owned));

  g_signal_connect(widget, "delete-event", G_CALLBACK(&App::on_delete), w);
  g_signal_connect(widget, "destroy", G_CALLBACK(&App::on_destroy), w);
  g_signal_connect(widget, "configure-event", G_CALLBACK(&App::on_configure), w);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(&App::on_focus_in), w);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(&App::on_focus_out), w);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&App::on_decide_policy), w);
  g_signal_connect(view, "create", G_CALLBACK(&App::on_create), w);
  g_signal_connect(view, "context-menu", G_CALLBACK(&App::on_context_menu), w);
  g_signal_connect(view, "load-changed", G_CALLBACK(&App::on_load_changed), w);
  // WebKitGTK binds no zoom keys itself; this keeps the page at its size whatever asks otherwise.
  if (!settings.zoom_hotkeys) g_signal_connect(view, "notify::zoom-level", G_CALLBACK(&App::on_zoom), w);
  if (settings.file_drop) {
    // Plain connections run before WebKit's own, which it connects after.
    g_signal_connect(view, "drag-motion", G_CALLBACK(&App::on_drag_motion), w);
    g_signal_connect(view, "drag-leave", G_CALLBACK(&App::on_drag_leave), w);
    g_signal_connect(view, "drag-drop", G_CALLBACK(&App::on_drag_drop), w);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(&App::on_drag_data), w);
  }

  // Even this first navigation passes through on_decide_policy, which lets it through because it
  // is on the embedded origin.
  webkit_web_view_load_uri(view, fmt::format("{}/", kEmbeddedOrigin).c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (settings.visible) {
    gtk_widget_show(widget);
    if (settings.focused) gtk_window_present(window);
  }
  return {};
}

// Answers each request for the custom scheme from the asset table. Success and failure share one
// path after the body is chosen, so the 404 reply carries the same policy headers as a real file.
void App::serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Starts as a failure, so a foreign origin or an absent asset table ends in the 404 branch
  // without code of its own.
  vezadivo::Result<ServedAsset> asset = vezadivo::fail("not found");
  if (on_embedded_origin(uri) && app->context_.assets) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    asset = app->context_.assets->resolve(path ? path : "/");
  }
  GBytes* bytes = nullptr;
  std::string mime;
  guint status = 200;
  if (asset) {
    // Copies the bytes, so the stream does not depend on how long the resolved asset lives.
    bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    mime = std::string(asset->mime_type);
  } else {
    static constexpr std::string_view kNotFound = "not found";
    bytes = g_bytes_new(kNotFound.data(), kNotFound.size());
    mime = "text/plain";
    status = 404;
  }
  const gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, just as the response does to the stream
  // below.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  // Tells WebKit to keep to the declared type, so a wrong entry in the MIME table shows as a file
  // that does not load.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---- Window events ----------------------------------------------------------------------------

gboolean App::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  App& app = w->app();
  // A hook that returns false keeps the window open: TRUE stops GTK's default, which is to destroy
  // it. Without a hook the window closes.
  if (app.hooks_.window_event && !app.hooks_.window_event(*w, WindowEvent{WindowEvent::Kind::CloseRequested})) {
    return TRUE;
  }
  return FALSE;  // GTK destroys the window
}

void App::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  // Taken before the erase below deletes `w`, because the last line still needs the app.
  App& app = w->app();
  if (w->pending_leave) g_source_remove(w->pending_leave);
  // GTK may still send focus or size events while it tears the window down.
  g_signal_handlers_disconnect_by_data(w->native(), w);
  g_signal_handlers_disconnect_by_data(w->view(), w);
  // Destroys the AppWindow, so nothing after this line may touch `w`.
  std::erase_if(app.windows_, [&](const auto& owned) { return owned.get() == w; });
  // The program ends with its last window; a code recorded earlier is kept.
  if (app.windows_.empty()) app.exit(0);
}

gboolean App::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  // GTK also sends this event when a window only moves, so an unchanged size is dropped before the
  // hook or the page hears of it.
  if (event->width == w->last_width && event->height == w->last_height) return FALSE;
  w->last_width = event->width;
  w->last_height = event->height;
  App& app = w->app();
  if (app.hooks_.window_event) app.hooks_.window_event(*w, WindowEvent{WindowEvent::Kind::Resized});
  app.emit(*w, "resize", json{{"width", event->width}, {"height", event->height}});
  return FALSE;
}

gboolean App::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  if (w->app().hooks_.window_event) w->app().hooks_.window_event(*w, WindowEvent{WindowEvent::Kind::Focused});
  // FALSE lets GTK go on with its own focus handling; the hook's result is ignored here, unlike in
  // on_delete.
  return FALSE;
}

gboolean App::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  if (w->app().hooks_.window_event) w->app().hooks_.window_event(*w, WindowEvent{WindowEvent::Kind::Unfocused});
  return FALSE;
}

// ---- Navigation ---------------------------------------------------------------------------------

gboolean App::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  App& app = w->app();
  // Responses keep WebKit's default handling; the cast below is valid only for navigation and
  // new-window decisions.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;

  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A copy, because it is still used after the decision has been settled. A null URI becomes empty
  // and ends in the refusal below.
  const std::string uri = raw_uri ? raw_uri : "";
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  // A link the user clicks to open elsewhere goes to the desktop's handler instead.
  const bool link_click =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_get_mouse_button(action) == GDK_BUTTON_PRIMARY &&
      (modifiers & (GDK_META_MASK | GDK_MOD1_MASK)) == 0;
  // Either the page asks for a new window, for instance with a link target, or the user holds Ctrl
  // or Shift.
  const bool wants_elsewhere = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                               (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  // All three must hold: a script that opens a window is not a click, and a scheme outside the
  // list, such as "file:", is not passed to the desktop.
  if (link_click && wants_elsewhere && handed_to_opener_scheme(uri)) {
    webkit_policy_decision_ignore(decision);
    if (auto opened = open_url(app.context_.grant, uri); !opened) {
      std::fprintf(stderr, "cannot open %s: %s\n", uri.c_str(), opened.error().chain_text().c_str());
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The two about: pages have no host, so the origin test alone would refuse the blank and inline
  // frames that use them.
  if (on_embedded_origin(raw_uri) || uri == "about:blank" || uri == "about:srcdoc") {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (app.hooks_.navigation_refused) app.hooks_.navigation_refused(uri);
  return TRUE;
}

// ---- File drops -----------------------------------------------------------------------------------

GdkAtom uri_list_target(GdkDragContext* context) {
  // Interned once and then compared as an atom, which costs no string comparison per target.
  static GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return uri_list;
  }
  return GDK_NONE;
}

json position_json(int x, int y) { return json{{"x", x}, {"y", y}}; }

gboolean App::on_drag_motion(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  // A different context means a new drag has begun, so what is left of the old one is dropped.
  if (w->drag && w->drag->context != context) w->drag.reset();
  if (!w->drag) {
    const GdkAtom target = uri_list_target(context);
    // FALSE passes the event on to WebKit's handler, so dragging text inside the page keeps
    // working.
    if (target == GDK_NONE) return FALSE;  // not files: WebKit's own drag handling
    w->drag = AppWindow::Drag{context, AppWindow::Drag::Phase::Entering, {}, x, y};
    // The data arrives later in on_drag_data. Until then the phase stays Entering and further
    // moves are not reported, so the page hears "drag-enter" before any "drag-over".
    gtk_drag_get_data(widget, context, target, time);
  } else if (w->drag->phase == AppWindow::Drag::Phase::Over && (x != w->drag->x || y != w->drag->y)) {
    w->drag->x = x;
    w->drag->y = y;
    w->app().emit(*w, "drag-over", json{{"position", position_json(x, y)}});
  }
  // The pointer is still over the view, so a leave that was queued a moment ago no longer applies.
  if (w->pending_leave) {
    g_source_remove(w->pending_leave);
    w->pending_leave = 0;
  }
  // GTK expects a status for each motion event the handler accepts; copy is the only action
  // offered, so the source keeps its files.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void App::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  if (!w->drag || w->drag->context != context) return;
  // This signal has no return value that could stop it, so the emission is ended by name to keep
  // WebKit's handler from seeing a drag it was not told about.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave just before a drop: the page hears of it only when no drop follows.
  if (w->pending_leave) g_source_remove(w->pending_leave);
  // The idle runs only after the drop event that may follow at once; on_drag_drop cancels it by
  // its id.
  w->pending_leave = g_idle_add(
      [](gpointer d) -> gboolean {
        auto* win = static_cast<AppWindow*>(d);
        win->pending_leave = 0;
        // If the paths had not arrived yet, the page never got "drag-enter", so it gets no
        // "drag-leave" either.
        const bool entered = win->drag && win->drag->phase == AppWindow::Drag::Phase::Over;
        win->drag.reset();
        if (entered) win->app().emit(*win, "drag-leave", json::object());
        return G_SOURCE_REMOVE;
      },
      w);
}

gboolean App::on_drag_drop(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  const GdkAtom target = uri_list_target(context);
  if (target == GDK_NONE) return FALSE;
  // This is the drop that on_drag_leave was waiting for, so its queued leave must not clear the
  // drag.
  if (w->pending_leave) {
    g_source_remove(w->pending_leave);
    w->pending_leave = 0;
  }
  // Replaces the state left over from the motion phase with the drop position. The paths are
  // requested again, and on_drag_data finishes the drop when they arrive.
  w->drag = AppWindow::Drag{context, AppWindow::Drag::Phase::Dropping, {}, x, y};
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

void App::on_drag_data(GtkWidget* widget, GdkDragContext* context, int, int, GtkSelectionData* selection, guint,
                       guint time, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  // Data that belongs to no file drag of ours is left to WebKit's handler.
  if (!w->drag || w->drag->context != context) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u; ++u) {
      if (GCharPtr path{g_filename_from_uri(*u, nullptr, nullptr)}) paths.emplace_back(path.get());
    }
    g_strfreev(uris);
  }
  AppWindow::Drag& drag = *w->drag;
  // Copied out first, because the reset below ends the life of the object that `drag` refers to.
  const json position = position_json(drag.x, drag.y);
  if (drag.phase == AppWindow::Drag::Phase::Dropping) {
    w->drag.reset();
    // Success is reported only if at least one path was usable. FALSE tells the source not to
    // delete its data, since this is a copy.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    w->app().emit(*w, "drag-drop", json{{"paths", paths}, {"position", position}});
  } else if (drag.phase == AppWindow::Drag::Phase::Entering) {
    // From here on motion events reach the page as "drag-over", and a leave is reported too.
    drag.phase = AppWindow::Drag::Phase::Over;
    drag.paths = paths;
    w->app().emit(*w, "drag-enter", json{{"paths", paths}, {"position", position}});
  }
}

// ---- The page bridge -----------------------------------------------------------------------------

void App::emit(AppWindow& window, std::string_view event, const json& payload) {
  const bool listened = std::ranges::any_of(window.listeners, [&](const auto& l) { return l.second == event; });
  if (!listened) return;
  const std::string detail = json_text(json{{"event", event}, {"payload", payload}});
  // The JSON text is encoded a second time, as a string literal: {"event":"resize"} becomes
  // "{\"event\":\"resize\"}". The script thus receives plain data, and no payload can end the
  // literal early and run as code.
  const std::string script = fmt::format("window.__orvalstreamEmit({})", json_text(json(detail)));
  const std::string world(kBridgeWorld);
  webkit_web_view_evaluate_javascript(window.view(), script.c_str(), static_cast<gssize>(script.size()),
                                      world.c_str(), nullptr, nullptr, nullptr, nullptr);
}

gboolean App::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
  auto* app = static_cast<App*>(data);
  // Only the window "main" carries the bridge; the grant checks decide the rest.
  AppWindow* window = app->find_window(kMainWindow);
  std::string text;
  // Any other value leaves the text empty, which handle_call then rejects as a malformed call.
  if (jsc_value_is_string(value)) {
    GCharPtr raw{jsc_value_to_string(value)};
    text = raw.get();
  }
  std::optional<std::uint64_t> id;
  try {
    const json message = json::parse(text);
    if (message.contains("id") && message["id"].is_number_unsigned()) id = message["id"].get<std::uint64_t>();
  } catch (const json::exception&) {
  }

  // The answer may come long after this handler has returned, so the reply and its script context
  // are kept alive until the callback below releases them.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  std::weak_ptr<bool> alive = app->alive_;
  // Runs once on the GTK thread, since State delivers through the loop. The page receives
  // {"ok":true,"value":...} or {"ok":false,"error":...}, itself sent as a string of JSON.
  auto state = std::make_shared<PageReply::State>([reply, js, alive](bool ok, std::string answer) {
    json body{{"ok", ok}};
    if (ok) {
      try {
        body["value"] = json::parse(answer);
      } catch (const json::exception&) {
        // Replaces the whole body, so a failed parse cannot leave "ok" at true.
        body = json{{"ok", false}, {"error", "the answer is not JSON"}};
      }
    } else {
      body["error"] = std::move(answer);
    }
    // Once the app has gone there is nobody to answer, but the two references below are released
    // all the same.
    if (auto still = alive.lock(); still && *still) {
      const std::string reply_text = json_text(body);
      JSCValue* result = jsc_value_new_string(js, reply_text.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  });
  // Handlers copy this object for as long as they need it. If the last copy disappears without an
  // answer, the State's destructor rejects the call.
  PageReply page_reply(state);
  if (!window) {
    page_reply.reject("the window is gone");
    // TRUE tells WebKit that the reply is taken care of, now or later.
    return TRUE;
  }
  app->handle_call(*window, text, page_reply);
  return TRUE;
}

// Checks the shape of the message, then the grant, and only then runs anything. Each way out
// leaves the reply answered or passes it to a handler that holds it.
void App::handle_call(AppWindow& window, const std::string& text, PageReply reply) {
  json message;
  try {
    message = json::parse(text);
  } catch (const json::exception&) {
    reply.reject("malformed call");
    return;
  }
  if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) {
    reply.reject("malformed call");
    return;
  }
  // Read afresh for each call, because the view may have moved to another document since the last
  // one. A URI without a host gives "null" as the caller's origin.
  const std::string origin = origin_of(webkit_web_view_get_uri(window.view()));
  const PageCaller caller{window.label(), origin, true};
  // Missing arguments become an empty object, so handlers can look up fields without testing for
  // absence.
  const json args = message.value("args", json::object());
  const std::string kind = message["kind"].get<std::string>();

  if (kind == "invoke") {
    if (!message.contains("command") || !message["command"].is_string()) {
      reply.reject("malformed call");
      return;
    }
    const std::string command = message["command"].get<std::string>();
    // Comes before the hook is asked, so a refused command has no effect and the page gets the
    // grant's own message.
    if (auto allowed = context_.grant.check_command(command, caller); !allowed) {
      reply.reject(allowed.error().message());
      return;
    }
    // A false result means that no such command exists. A hook that takes the call returns true
    // and may answer later through its copy of the reply.
    if (!hooks_.dispatch || !hooks_.dispatch(*this, command, json_text(args), reply)) {
      reply.reject(fmt::format("command {} not found", command));
    }
    return;
  }
  if (kind == "shell") {
    if (!message.contains("service") || !message["service"].is_string() || !message.contains("operation") ||
        !message["operation"].is_string()) {
      reply.reject("malformed call");
      return;
    }
    const std::string service = message["service"].get<std::string>();
    const std::string operation = message["operation"].get<std::string>();
    // The same check for shell operations, made on the pair of service and operation; it covers
    // registered services as well as the built-in ones.
    if (auto allowed = context_.grant.check_operation({service, operation}, caller); !allowed) {
      reply.reject(allowed.error().message());
      return;
    }
    handle_shell(window, service, operation, args, reply);
    return;
  }
  reply.reject("malformed call");
}

// Unknown words for kind or buttons fall back to Info and Ok. A field of the wrong type throws,
// and handle_shell turns that into a rejection.
MessageRequest message_request(const json& args) {
  MessageRequest request;
  request.title = args.value("title", std::string());
  request.text = args.value("message", std::string());
  const std::string kind = args.value("kind", std::string("info"));
  request.kind = kind == "warning" ? MessageRequest::Kind::Warning
                 : kind == "error" ? MessageRequest::Kind::Error
                                   : MessageRequest::Kind::Info;
  const std::string buttons = args.value("buttons", std::string("ok"));
  request.buttons = buttons == "okCancel" ? MessageRequest::Buttons::OkCancel
                    : buttons == "yesNo"  ? MessageRequest::Buttons::YesNo
                                          : MessageRequest::Buttons::Ok;
  return request;
}

OpenRequest open_request(const json& args) {
  OpenRequest request;
  request.title = args.value("title", std::string());
  request.multiple = args.value("multiple", false);
  request.directory = args.value("directory", false);
  if (const auto filters = args.find("filters"); filters != args.end() && filters->is_array()) {
    for (const json& f : *filters) {
      // Filters that are not objects, and extensions that are not strings, are skipped rather than
      // failing the whole call.
      if (!f.is_object()) continue;
      FileFilter filter;
      filter.name = f.value("name", std::string());
      if (const auto ext = f.find("extensions"); ext != f.end() && ext->is_array()) {
        for (const json& e : *ext) {
          if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
        }
      }
      request.filters.push_back(std::move(filter));
    }
  }
  return request;
}

// Tries the built-in operations first. Any service or operation not matched there falls through to
// services_, so a registered handler can add operations to a built-in service but not replace one
// listed here.
void App::handle_shell(AppWindow& window, std::string_view service, std::string_view operation, const json& args,
                       const PageReply& reply) {
  const json null_value;
  // Answers null for operations that have no result. In the returns below the comma runs the
  // operation before this answer.
  auto done = [&] { reply.resolve(json_text(null_value)); };
  try {
    if (service == "window") {
      if (operation == "close") {
        window.request_close();
        return done();
      }
      if (operation == "hide") return window.hide(), done();
      if (operation == "show") return window.show(), done();
      if (operation == "set_focus") return window.set_focus(), done();
      if (operation == "minimize") return window.minimize(), done();
      if (operation == "toggle_maximize" || operation == "internal_toggle_maximize") {
        return window.toggle_maximize(), done();
      }
      if (operation == "is_maximized") return reply.resolve(json_text(json(window.is_maximized())));
      if (operation == "start_dragging") return window.start_dragging(), done();
    } else if (service == "event") {
      if (operation == "listen") {
        const std::string event = args.value("event", std::string());
        if (event.empty()) return reply.reject("event.listen needs an event name");
        const std::uint64_t id = window.next_listener++;
        // The id returned here is what the page passes to unlisten. Listening twice to one event
        // gives two ids, yet emit still sends each event once.
        window.listeners[id] = event;
        return reply.resolve(json_text(json(id)));
      }
      if (operation == "unlisten") {
        // A missing or unknown id is no error: the answer is null either way, so the page may
        // unlisten twice.
        if (const auto id = args.find("id"); id != args.end() && id->is_number_unsigned()) {
          window.listeners.erase(id->get<std::uint64_t>());
        }
        return done();
      }
    } else if (service == "dialog") {
      if (operation == "message") {
        // The lambda's copy of the reply keeps the call open until the user answers the dialog.
        show_message(window.native(), message_request(args), [reply](bool answer) {
          reply.resolve(json_text(json(answer)));
        });
        return;
      }
      if (operation == "open") {
        const OpenRequest request = open_request(args);
        pick_files(window.native(), request,
                   [reply, multiple = request.multiple](std::optional<std::vector<std::string>> paths) {
                     // Cancelling and choosing nothing both give null. Otherwise the answer's
                     // shape follows the request: an array such as ["/a"] with multiple, the plain
                     // string "/a" without it.
                     if (!paths || paths->empty()) return reply.resolve("null");
                     if (multiple) return reply.resolve(json_text(json(*paths)));
                     reply.resolve(json_text(json(paths->front())));
                   });
        return;
      }
    } else if (service == "process") {
      if (operation == "exit") {
        const int code = args.value("code", 0);
        exit_process(code);
      }
      if (operation == "restart") {
        // What comes back is an Error, so reaching the next line means that the restart failed.
        const vezadivo::Error error = restart_process();
        return reply.reject(error.chain_text());
      }
    }
  } catch (const json::exception& e) {
    return reply.reject(fmt::format("{}.{}: bad arguments: {}", service, operation, e.what()));
  }
  // The handler receives the arguments as JSON text and its own copy of the reply, so it may
  // answer from another thread or later.
  if (const auto it = services_.find(service); it != services_.end()) {
    it->second(operation, json_text(args), reply);
    return;
  }
  reply.reject(fmt::format("{}.{} not available", service, operation));
}

}  // namespace
}  // namespace desktop_impl

vezadivo::Result<std::unique_ptr<DesktopApp>> DesktopApp::create(ApplicationContext context, ShellHooks hooks) {
  // Has to come before any widget is made. Unlike gtk_init it returns when there is no display, so
  // the caller can report the failure.
  if (!gtk_init_check(nullptr, nullptr)) return vezadivo::fail("cannot open display");
  auto app = std::make_unique<desktop_impl::App>(std::move(context), std::move(hooks));
  // If this fails, `app` is destroyed on return and takes the windows made so far with it.
  if (auto ok = app->init(); !ok) return vezadivo::fail(std::move(ok.error()));
  return std::unique_ptr<DesktopApp>(std::move(app));
}

}  // namespace orvalstream::platform
