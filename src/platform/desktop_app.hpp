// The desktop shell: the GTK main loop, the window `main` with its WebKitGTK view fed from the
// embedded assets, the page bridge (commands and shell operations), window events to the page,
// and the hooks the program installs. Everything here runs on the GTK (main) thread unless a
// method says otherwise.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

#include "platform/app_context.hpp"
#include "platform/page_grant.hpp"
#include "vezadivo_core/error.hpp"

typedef struct _GtkWindow GtkWindow;

namespace orvalstream::platform {

class DesktopApp;
class Tray;
struct TraySettings;

// One answer to one page call. Exactly one answer reaches the page: the first resolve or reject
// wins, later ones are ignored, and a reply dropped unanswered rejects with "no answer". Callable
// from any thread; the answer is marshalled to the GTK thread.
class PageReply {
 public:
  struct State;
  explicit PageReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void resolve(std::string json) const;  // a JSON text
  void reject(std::string text) const;

 private:
  std::shared_ptr<State> state_;
};

class Window {
 public:
  virtual ~Window() = default;
  [[nodiscard]] virtual const std::string& label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  [[nodiscard]] virtual bool is_maximized() const = 0;
  [[nodiscard]] virtual bool is_visible() const = 0;
  // Moves the window with the pointer, as a press on the page's drag region asks.
  virtual void start_dragging() = 0;
  // A close request, as from the window manager: the window-event hook may refuse it.
  virtual void request_close() = 0;
  // The GTK window, for dialogs that need a parent.
  [[nodiscard]] virtual GtkWindow* native() const = 0;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Resized, Focused, Unfocused };
  Kind kind = Kind::CloseRequested;
};

struct ShellHooks {
  // Runs once when the loop is ready; an error ends the program (exit code 1, message on stderr).
  std::function<vezadivo::Result<void>(DesktopApp&)> setup;
  // Every window event; return false to refuse a close request.
  std::function<bool(Window&, const WindowEvent&)> window_event;
  // One of the program's own commands: the name and the JSON text of its arguments. Returns false
  // when it does not know the command (the page then gets "command {name} not found").
  std::function<bool(DesktopApp&, std::string_view command, std::string args_json, PageReply reply)> dispatch;
  // Optional: a navigation away from the embedded origin that the web view refused, with its URL.
  std::function<void(std::string_view url)> navigation_refused;
};

// A shell service the program adds beyond the built-in ones (the updater): the operation, the JSON
// text of its arguments, the reply. Called only for operations the grant allows.
using ServiceHandler = std::function<void(std::string_view operation, std::string args_json, PageReply reply)>;

class DesktopApp {
 public:
  virtual ~DesktopApp() = default;

  // Makes the window and the web view; call on the main thread after `gtk_init`-free construction:
  // the app initialises GTK itself. Fails without a display.
  [[nodiscard]] static vezadivo::Result<std::unique_ptr<DesktopApp>> create(ApplicationContext context,
                                                                           ShellHooks hooks);

  // Runs the event loop until `exit`; returns the exit code.
  virtual int run() = 0;
  // Ends the loop; `run` returns `code`. Any thread.
  virtual void exit(int code) = 0;
  // Runs `task` on the GTK thread. Any thread.
  virtual void post(std::function<void()> task) = 0;

  [[nodiscard]] virtual const ApplicationContext& context() const = 0;
  // The window with this label, or nullptr.
  [[nodiscard]] virtual Window* window(std::string_view label) = 0;

  // Builds a tray that lives as long as the app.
  [[nodiscard]] virtual vezadivo::Result<void> add_tray(TraySettings settings) = 0;
  virtual void register_service(std::string service, ServiceHandler handler) = 0;

  // State shared with the commands, looked up by type; set once, read from any thread.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    set_state(std::type_index(typeid(T)), std::move(state));
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(get_state(std::type_index(typeid(T))));
  }

 protected:
  virtual void set_state(std::type_index type, std::shared_ptr<void> state) = 0;
  [[nodiscard]] virtual std::shared_ptr<void> get_state(std::type_index type) const = 0;
};

}  // namespace orvalstream::platform
