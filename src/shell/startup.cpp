/*
 * Starts the program and ties the window, the tray, the engine session and later starts together.
 * The launch arguments are sorted into sources first; then one process becomes the primary
 * instance, and the app's setup hook starts the session as a task on the engine's runtime.
 * ShellHost is the meeting point between threads: its mutex guards the phase, the published state
 * and the sources that wait for it. Sources from a second start go through it, while those of this
 * start are handed directly to the session task. After the app has run, the process is ended
 * without unwinding, so objects used by running tasks stay valid.
 */
#include "shell/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/app_context.hpp"
#include "platform/desktop_app.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/opener.hpp"
#include "platform/page_grant.hpp"
#include "platform/process_control.hpp"
#include "platform/single_instance.hpp"
#include "platform/tray.hpp"
#include "platform/updater_service.hpp"
#include "shell/commands.hpp"
#include "shell/download_folder.hpp"
#include "shell/metainfo_file.hpp"
#include "shell/shell_state.hpp"
#include "vezadivo/session.hpp"
#include "vezadivo/session/add.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_core/spawn_utils.hpp"

namespace orvalstream::shell {

namespace {

namespace fs = std::filesystem;
namespace core = vezadivo::core;
using platform::DesktopApp;

// One whole line per write, so lines of concurrent adds never interleave.
void startup_error_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

bool has_torrent_extension(const fs::path& path) {
  // path::extension() gives "" for ".torrent" and for "..", as the rule wants.
  return path.extension() == ".torrent";
}

}  // namespace

std::optional<LaunchSource> classify_launch_argument(std::string_view argument, const fs::path& base) {
  // Tested first, since a magnet link is no path and must skip the extension and existence checks
  // below.
  if (argument.starts_with("magnet:")) return LaunchSource{LaunchSource::Magnet{std::string(argument)}};
  // Anything that looks like an option is ignored, even when it ends in ".torrent".
  if (argument.starts_with("-")) return std::nullopt;
  if (argument.empty()) return std::nullopt;
  fs::path path(argument);
  if (!has_torrent_extension(path)) return std::nullopt;
  // A second start's "a.torrent" from /tmp becomes "/tmp/a.torrent". With an empty base the path
  // stays relative to this process's own current folder.
  if (path.is_relative() && !base.empty()) path = base / path;
  std::error_code ec;
  (void)fs::status(path, ec);  // follows links; fails for a missing or unreachable path
  // Only existence is settled here; a folder named "x.torrent" passes and is refused later, when
  // it is read.
  if (ec) return std::nullopt;
  return LaunchSource{LaunchSource::TorrentFile{std::move(path)}};
}

std::vector<LaunchSource> collect_startup_sources(std::span<const std::string> args) {
  return collect_instance_sources(args, {});
}

std::vector<LaunchSource> collect_instance_sources(std::span<const std::string> args, const fs::path& cwd) {
  std::vector<LaunchSource> sources;
  // Index 0 is the program itself. Arguments that are no source are skipped, and the rest keep
  // their order, duplicates included.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (auto source = classify_launch_argument(args[i], cwd)) sources.push_back(std::move(*source));
  }
  return sources;
}

// g++ 12 reports asio's frame allocation and release as mismatched in this coroutine (a known false
// positive of its coroutine lowering); the pair is asio's aligned_new/aligned_delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Takes its arguments by value because the coroutine may be suspended after the caller's own
// objects are gone. Failures reported by the read or the add go to stderr and end here, so a
// caller with several sources carries on with the next.
boost::asio::awaitable<void> add_from_source(std::shared_ptr<vezadivo::TorrentSession> session,
                                             LaunchSource source) {
  std::optional<vezadivo::TorrentSource> torrent;
  if (auto* magnet = std::get_if<LaunchSource::Magnet>(&source.value)) {
    torrent = vezadivo::TorrentSource::link(magnet->link);
  } else {
    const fs::path path = std::get<LaunchSource::TorrentFile>(source.value).path;
    // The file is read on the blocking pool, so a slow disk does not hold the engine's executor.
    auto read = co_await read_metainfo_file_on(session->runtime().blocking, path);
    if (!read) {
      startup_error_line("Failed to read " + path.string() + ": " + read.error().message());
      co_return;
    }
    torrent = vezadivo::TorrentSource::metainfo(std::make_shared<const std::string>(std::move(*read)));
  }
  // The session is given away here, so any use of it has to come before this line.
  auto outcome = co_await vezadivo::add_torrent(std::move(session), std::move(*torrent), std::nullopt);
  if (!outcome) startup_error_line("Failed to add torrent: " + outcome.error().message());
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

boost::asio::awaitable<void> add_queued_sources(std::vector<LaunchSource> sources,
                                                std::shared_ptr<vezadivo::TorrentSession> session) {
  // One at a time: each add has finished before the next begins, and so a slow source delays those
  // after it. The session is copied for each round, but every source is moved out.
  for (auto& source : sources) co_await add_from_source(session, std::move(source));
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    const auto comma = text.find(',');
    // Without a comma `find` gives npos, and substr then takes the whole rest as the last item.
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // Blank items are dropped, so " a, ,b " gives "a" and "b".
    if (!item.empty()) items.emplace_back(item);
  }
  return items;
}

namespace {

// Set for tests and private deployments: ORVALSTREAM_DHT_ROUTERS, ORVALSTREAM_UPDATE_ENDPOINT.
struct Overrides {
  // Absent means that the variable is not set and the usual routers stay. A variable that is set
  // but has no items gives an empty list, which does replace them.
  std::optional<std::vector<std::string>> dht_routers;
  std::optional<std::vector<std::string>> update_endpoints;

  static Overrides from_environment() {
    Overrides overrides;
    if (const char* routers = std::getenv("ORVALSTREAM_DHT_ROUTERS")) overrides.dht_routers = split_list(routers);
    if (const char* endpoint = std::getenv("ORVALSTREAM_UPDATE_ENDPOINT")) {
      overrides.update_endpoints = split_list(endpoint);
    }
    return overrides;
  }
};

// Gives a body that returns nothing the Result type of a startup task, so that it can be spawned
// in the same way as start_session.
boost::asio::awaitable<vezadivo::Result<void>> run_startup_task(boost::asio::awaitable<void> body) {
  co_await std::move(body);
  co_return vezadivo::Result<void>{};
}

// What the shell keeps for the life of the process: the engine's runtime, the state once published,
// and the sources of second starts that arrive before it.
class ShellHost {
 public:
  explicit ShellHost(std::optional<std::vector<std::string>> dht_routers) : dht_routers_(std::move(dht_routers)) {}

  core::Runtime& runtime() { return runtime_; }

  // Null until publish has run, and for good after session_failed. The caller gets its own share
  // of the state.
  [[nodiscard]] std::shared_ptr<ShellState> state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

  void spawn(boost::asio::awaitable<void> body) {
    (void)core::spawn_traced_task(runtime_.executor(), core::Span{}, std::nullopt, run_startup_task(std::move(body)));
  }

  // Sources of a second start: added at once when the state exists, kept until it does, dropped when
  // the session could not start.
  void hand_over(std::vector<LaunchSource> sources) {
    if (sources.empty()) return;
    // Copied out under the lock and used after it, so that the mutex is not held while a task is
    // spawned.
    std::shared_ptr<vezadivo::TorrentSession> session;
    {
      std::lock_guard lock(mutex_);
      if (phase_ == Phase::Failed) return;
      if (phase_ == Phase::Starting) {
        for (auto& source : sources) queued_.push_back(std::move(source));
        return;
      }
      // state_ can't be null here: publish sets it and the phase under this same mutex.
      session = state_->session;
    }
    spawn(add_queued_sources(std::move(sources), std::move(session)));
  }

  // Publishes the state; gives the second starts' sources that waited for it.
  std::vector<LaunchSource> publish(DesktopApp& app, std::shared_ptr<ShellState> state) {
    app.manage<ShellState>(state);
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
    phase_ = Phase::Published;
    // The queue is emptied in the same locked section that changes the phase. A source handed over
    // at that moment is either in this list or finds the state published and is spawned by
    // hand_over, so none is lost or added twice.
    return std::exchange(queued_, {});
  }

  void session_failed() {
    std::lock_guard lock(mutex_);
    phase_ = Phase::Failed;
    // Nothing will take these sources any more, and the phase makes later ones be dropped on
    // arrival.
    queued_.clear();
  }

  [[nodiscard]] vezadivo::SessionSettings session_settings() const {
    vezadivo::SessionSettings settings;
    settings.fastresume = true;
    settings.persistence = vezadivo::PersistenceSetting{};  // the JSON store in the engine's own folder
    if (dht_routers_) settings.dht_routers = *dht_routers_;
    return settings;
  }

 private:
  enum class Phase { Starting, Published, Failed };

  core::Runtime runtime_;
  const std::optional<std::vector<std::string>> dht_routers_;
  mutable std::mutex mutex_;
  Phase phase_ = Phase::Starting;
  std::shared_ptr<ShellState> state_;
  std::vector<LaunchSource> queued_;
};

// Runs as a task and holds plain pointers, so both the host and the app must outlive it.
boost::asio::awaitable<vezadivo::Result<void>> start_session(ShellHost* host, DesktopApp* app,
                                                             std::vector<LaunchSource> pending) {
  fs::path folder = resolve_download_folder();
  auto session = co_await vezadivo::new_session_boxed(vezadivo::SessionRuntime::of(host->runtime()),
                                                      std::move(folder), host->session_settings());
  if (!session) {
    startup_error_line("Failed to start libtovik session: " + session.error().message());
    host->session_failed();
    // The task itself ends without error: the failure has been printed, and the host now gives a
    // null state for good.
    co_return vezadivo::Result<void>{};
  }
  // Published before any add, so that the commands never wait on a magnet link's metadata.
  auto waiting = host->publish(*app, std::make_shared<ShellState>(*session));
  // A task of its own, so sources of second starts don't wait behind this start's list.
  if (!waiting.empty()) host->spawn(add_queued_sources(std::move(waiting), *session));
  co_await add_queued_sources(std::move(pending), std::move(*session));
  co_return vezadivo::Result<void>{};
}

void show_main_window(DesktopApp& app) {
  if (platform::Window* window = app.window(platform::kMainWindow)) {
    window->show();
    window->set_focus();
  }
}

void handle_tray_menu_event(DesktopApp& app, std::string_view item) {
  if (item == "show") show_main_window(app);
  // The engine is not stopped: what it wrote so far stays.
  if (item == "quit") platform::exit_process(0);
}

void handle_tray_icon_event(DesktopApp& app, const platform::TrayIconEvent& event) {
  using Event = platform::TrayIconEvent;
  // Acting on the release alone makes one click count once, as press and release are told apart by
  // the event's state.
  if (event.kind == Event::Kind::Click && event.button == Event::Button::Left &&
      event.state == Event::ButtonState::Released) {
    show_main_window(app);
  }
}

bool handle_window_event(platform::Window& window, const platform::WindowEvent& event) {
  // True lets other events take their course; false answers the close request, after the window
  // has been hidden.
  if (event.kind != platform::WindowEvent::Kind::CloseRequested) return true;
  window.hide();  // closing leaves the program in the tray
  return false;
}

vezadivo::Result<void> setup_shell(DesktopApp& app, ShellHost& host, std::vector<LaunchSource> pending) {
  platform::UpdaterOptions updater;
  updater.program_path = platform::remembered_program_path();
  platform::register_updater_service(app, app.context().config.services.updater, app.context().package.version,
                                     std::move(updater));

  platform::TraySettings tray;
  tray.id = "main-tray";
  tray.icon_png = app.context().default_window_icon.png;
  tray.tooltip = "Orvalstream";
  // The ids "show" and "quit" are the strings that handle_tray_menu_event compares with, so they
  // must change together. The texts beside them are free.
  tray.menu = {{"show", "Vis Orvalstream", true}, {"quit", "Avslutt", true}};
  tray.menu_on_left_click = false;
  // Both tray handlers hold the app by reference, so it has to live as long as the tray can call
  // them.
  tray.on_menu = [&app](std::string_view item) { handle_tray_menu_event(app, item); };
  tray.on_icon = [&app](const platform::TrayIconEvent& event) { handle_tray_icon_event(app, event); };
  // A tray that can't be made ends setup here, before the session task is started.
  if (auto made = app.add_tray(std::move(tray)); !made) return made;

  (void)core::spawn_traced_task(host.runtime().executor(), core::Span{}, std::nullopt,
                                start_session(&host, &app, std::move(pending)));
  return {};
}

// GTK thread.
void on_second_instance(ShellHost& host, DesktopApp& app, const std::vector<std::string>& args,
                        const std::string& cwd) {
  // The window comes forward even when the second start brought no sources.
  show_main_window(app);
  host.hand_over(collect_instance_sources(args, cwd));
}

// The running app as the single-instance thread sees it: set once the app exists.
struct AppSlot {
  std::mutex mutex;
  DesktopApp* app = nullptr;

  void set(DesktopApp* running) {
    std::lock_guard lock(mutex);
    app = running;
  }
};

platform::Handover this_start(int argc, char** argv) {
  platform::Handover handover;
  handover.args.assign(argv, argv + argc);
  std::error_code ec;
  // If the current folder can't be read this is empty, and the receiver then leaves relative paths
  // as they are.
  handover.cwd = fs::current_path(ec).string();
  return handover;
}

void reply_to_page(const platform::PageReply& reply, vezadivo::Result<std::string> answer) {
  if (answer) {
    reply.resolve(std::move(*answer));
  } else {
    reply.reject(answer.error().message());
  }
}

}  // namespace

// The order matters. The context comes first because the socket path is made from its identifier;
// the host and slot must exist before the instance server can call back; and the app is created
// only once this process is known to be the primary one. Returns 101 when the context can't be
// built, 1 for other failures and 0 after a handover. A primary start that gets as far as running
// doesn't return but ends the process with the app's code.
int start_shell(int argc, char** argv) {
  platform::remember_process_arguments(argc, argv);
  const std::vector<std::string> args(argv, argv + argc);
  std::vector<LaunchSource> pending = collect_startup_sources(args);
  const Overrides overrides = Overrides::from_environment();

  auto context = platform::build_context_on_thread(std::make_shared<platform::EmbeddedAssetTable>());
  if (!context) {
    std::fprintf(stderr, "orvalstream: the generated application context failed during its creation: %s\n",
                 context.error().chain_text().c_str());
    return 101;
  }
  // Done before the context is moved into the app, whose setup reads the endpoints from it.
  if (overrides.update_endpoints) context->config.services.updater.endpoints = *overrides.update_endpoints;

  auto socket = platform::single_instance_socket_path(context->config.identifier,
                                                      platform::SocketEnvironment::from_process());
  if (!socket) {
    std::fprintf(stderr, "orvalstream: %s\n", socket.error().chain_text().c_str());
    return 1;
  }
  // Made before the server listens: a second start may hand over before the app exists.
  auto host = std::make_shared<ShellHost>(overrides.dht_routers);
  auto slot = std::make_shared<AppSlot>();
  auto acquired = platform::SingleInstance::acquire(
      *socket, this_start(argc, argv),
      [host, slot](const std::vector<std::string>& second_args, const std::string& cwd) {
        // Held through both branches, so the app can't appear between the null test and the
        // handover.
        std::lock_guard lock(slot->mutex);
        if (slot->app == nullptr) {
          // There is no window to show yet, so the sources go straight to the host, which keeps
          // them until the session is up.
          host->hand_over(collect_instance_sources(second_args, cwd));
          return;
        }
        // Posted because this callback runs on the instance server's thread, while window calls
        // belong to the GTK thread. The arguments are copied, as the references may end with the
        // callback.
        slot->app->post([host, app = slot->app, second_args, cwd] { on_second_instance(*host, *app, second_args, cwd); });
      });
  if (!acquired) {
    std::fprintf(stderr, "orvalstream: %s\n", acquired.error().chain_text().c_str());
    return 1;
  }
  // Another process is already running and has received this start's arguments.
  if (acquired->handed_over()) return 0;
  // Held so that exit_process can release the socket for the next start.
  auto server = std::make_shared<std::unique_ptr<platform::SingleInstance>>(std::move(acquired->primary));
  // The hook and this function share one holder, so either of them can release the server.
  platform::add_before_exit_hook([server] { server->reset(); });

  CommandEnvironment env;
  // A plain pointer into the host; the `state` function below owns a share of that host, and each
  // copy of `env` keeps it alive as well.
  env.runtime = &host->runtime();
  env.state = [host] { return host->state(); };
  env.open_path = [](std::string_view path) { return platform::open_path(path); };

  platform::ShellHooks hooks;
  hooks.window_event = handle_window_event;
  // The sources are moved into the hook and out again when it runs, which is why it is mutable and
  // meant for a single call.
  hooks.setup = [host, pending = std::move(pending)](DesktopApp& app) mutable {
    return setup_shell(app, *host, std::move(pending));
  };
  hooks.dispatch = [env](DesktopApp&, std::string_view name, std::string args_json, platform::PageReply reply) {
    // The dispatcher's reply may come later and from any thread, so the page's reply is captured
    // by value.
    return dispatch_command(env, name, args_json, [reply](vezadivo::Result<std::string> answer) {
      reply_to_page(reply, std::move(answer));
    });
  };

  auto app = DesktopApp::create(std::move(*context), std::move(hooks));
  if (!app) {
    std::fprintf(stderr, "orvalstream: %s\n", app.error().chain_text().c_str());
    // This path returns and does not go through exit_process, so the socket is released by hand.
    server->reset();
    return 1;
  }
  std::unique_ptr<DesktopApp> running = std::move(*app);
  // From here on second starts are posted to the app instead of going directly to the host.
  slot->set(running.get());
  const int code = running->run();
  // No unwinding: the engine's threads still run, and it is not stopped.
  platform::exit_process(code);
}

int shell_entry(int argc, char** argv) { return start_shell(argc, argv); }

}  // namespace orvalstream::shell
