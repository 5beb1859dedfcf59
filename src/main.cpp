// The desktop program: one instance per user, its window and tray.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/app_context.hpp"
#include "platform/desktop_app.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/process_control.hpp"
#include "platform/single_instance.hpp"
#include "platform/tray.hpp"
#include "platform/updater_service.hpp"

namespace {

using namespace orvalstream::platform;

void show_main_window(DesktopApp& app) {
  if (Window* window = app.window(kMainWindow)) {
    window->show();
    window->set_focus();
  }
}

vezadivo::Result<void> setup_tray(DesktopApp& app) {
  TraySettings tray;
  tray.id = "main-tray";
  tray.icon_png = app.context().default_window_icon.png;
  tray.tooltip = "Orvalstream";
  tray.menu = {{"show", "Vis Orvalstream", true}, {"quit", "Avslutt", true}};
  tray.menu_on_left_click = false;
  tray.on_menu = [&app](std::string_view item) {
    if (item == "show") show_main_window(app);
    if (item == "quit") exit_process(0);
  };
  tray.on_icon = [&app](const TrayIconEvent& event) {
    if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left &&
        event.state == TrayIconEvent::ButtonState::Released) {
      show_main_window(app);
    }
  };
  return app.add_tray(std::move(tray));
}

// The running app as the single-instance thread sees it: set once the window exists.
struct AppSlot {
  std::mutex mutex;
  DesktopApp* app = nullptr;

  void show_later() {
    std::lock_guard lock(mutex);
    if (app) app->post([a = app] { show_main_window(*a); });
  }
  void set(DesktopApp* running) {
    std::lock_guard lock(mutex);
    app = running;
  }
};

Handover this_start(int argc, char** argv) {
  Handover handover;
  handover.args.assign(argv, argv + argc);
  std::error_code ec;
  handover.cwd = std::filesystem::current_path(ec).string();
  return handover;
}

}  // namespace

int main(int argc, char** argv) {
  remember_process_arguments(argc, argv);

  auto context = build_context_on_thread(std::make_shared<EmbeddedAssetTable>());
  if (!context) {
    std::fprintf(stderr, "orvalstream: %s\n", context.error().chain_text().c_str());
    return 101;
  }

  auto socket = single_instance_socket_path(context->config.identifier, SocketEnvironment::from_process());
  if (!socket) {
    std::fprintf(stderr, "orvalstream: %s\n", socket.error().chain_text().c_str());
    return 1;
  }
  // A later start only brings the window back; its arguments matter once the engine is here.
  auto slot = std::make_shared<AppSlot>();
  auto acquired = SingleInstance::acquire(
      *socket, this_start(argc, argv),
      [slot](const std::vector<std::string>&, const std::string&) { slot->show_later(); });
  if (!acquired) {
    std::fprintf(stderr, "orvalstream: %s\n", acquired.error().chain_text().c_str());
    return 1;
  }
  if (acquired->handed_over()) return 0;
  // Held so that exit_process can release the socket for the next start.
  auto server = std::make_shared<std::unique_ptr<SingleInstance>>(std::move(acquired->primary));
  add_before_exit_hook([server] { server->reset(); });

  ShellHooks hooks;
  hooks.window_event = [](Window& window, const WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::CloseRequested) return true;
    window.hide();  // closing leaves the program in the tray
    return false;
  };
  hooks.setup = [](DesktopApp& app) {
    UpdaterOptions updater;
    updater.program_path = remembered_program_path();
    register_updater_service(app, app.context().config.services.updater, app.context().package.version,
                             std::move(updater));
    return setup_tray(app);
  };
  hooks.dispatch = [](DesktopApp&, std::string_view, std::string, PageReply) { return false; };

  auto app = DesktopApp::create(std::move(*context), std::move(hooks));
  if (!app) {
    std::fprintf(stderr, "orvalstream: %s\n", app.error().chain_text().c_str());
    server->reset();
    return 1;
  }
  std::unique_ptr<DesktopApp> running = std::move(*app);
  slot->set(running.get());
  const int code = running->run();
  slot->set(nullptr);
  server->reset();
  return code;
}
