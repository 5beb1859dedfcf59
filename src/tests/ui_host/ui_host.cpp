// Test host for the browser tests of the web interface: serves the embedded page on 127.0.0.1 and answers
// its calls with the real command dispatcher over a real session. The shell's own operations (window,
// dialogs, updater, restart) are simulated and recorded so that a test can script and read them.
//
//   orvalstream-ui-host HOME      prints "READY <port>"; ends when its standard input closes
//
//   GET  /...                     the embedded files; the start page also loads /__shim.js
//   POST /__invoke                {command, args} -> {ok, value | error}
//   POST /__shell                 {service, operation, args} -> {ok, value | error}
//   POST /__test/dialog-answers   [answer, ...] queued for dialog.message / dialog.open, in order
//   POST /__test/updater          the value updater.check answers from now on
//   POST /__test/window           {maximized}: the window changed by other means than the page
//   POST /__test/opener           an error text the opener fails with from now on, or null to succeed
//   POST /__test/torrent          {name, size | files: [{path: [...], size}], present, add_over_present_data}
//                                 -> {path, info_hash[, added]}
//   GET  /__test/log              what the page asked of the shell, and the commands it sent
#include <signal.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/embedded_assets.hpp"
#include "shell/commands.hpp"
#include "shell/download_folder.hpp"
#include "shell/shell_state.hpp"
#include "vezadivo/session.hpp"
#include "vezadivo/session/add.hpp"
#include "vezadivo/session/add_source.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using nlohmann::json;

constexpr auto kCommandPatience = std::chrono::seconds(30);

// window.orvalstream as the real bridge defines it, carried over fetch; __uiHostEmit lets a test send
// the window events (drag and drop, resize) that only the real window produces.
constexpr const char* kShim = R"js((() => {
  const listeners = new Map();
  const call = async (url, body) => {
    const response = await fetch(url, {method: 'POST', headers: {'content-type': 'application/json'},
                                       body: JSON.stringify(body)});
    const answer = await response.json();
    if (answer.ok) return answer.value;
    throw answer.error;
  };
  const invoke = (command, args) =>
    call('/__invoke', {command: String(command), args: args === undefined ? {} : args});
  const shell = (service, operation, args) =>
    call('/__shell', {service: String(service), operation: String(operation), args: args === undefined ? {} : args});
  const listen = async (event, handler) => {
    const id = await shell('event', 'listen', {event: String(event)});
    listeners.set(id, {event: String(event), handler});
    return async () => {
      if (listeners.delete(id)) await shell('event', 'unlisten', {event: String(event), id});
    };
  };
  window.__uiHostEmit = (event, payload) => {
    for (const listener of [...listeners.values()]) {
      if (listener.event === event) listener.handler({event, payload});
    }
  };
  window.__uiHostListening = (event) => [...listeners.values()].some((l) => l.event === event);
  Object.defineProperty(window, 'orvalstream', {
    value: Object.freeze({invoke, shell, listen}), writable: false, configurable: false,
  });
})();
)js";

// --- a small bencode writer for the test torrents -------------------------------------------------

std::string bstr(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }

constexpr std::size_t kPieceLength = 16384;

std::string payload(std::size_t size, std::size_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((seed * 131 + i * 7) & 0xff);
  return bytes;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A torrent of made-up content; its data is written into `downloads` when `present`.
json make_torrent(const json& request, const fs::path& downloads, const fs::path& torrents) {
  const std::string name = request.at("name").get<std::string>();
  const bool present = request.value("present", false);
  std::vector<std::pair<std::vector<std::string>, std::string>> files;
  if (request.contains("files")) {
    std::size_t seed = 1;
    for (const auto& file : request.at("files")) {
      std::vector<std::string> path = file.at("path").get<std::vector<std::string>>();
      files.emplace_back(std::move(path), payload(file.at("size").get<std::size_t>(), seed++));
    }
  }
  std::string content;
  std::string info = "d";
  if (files.empty()) {
    content = payload(request.value("size", std::size_t{1000}), 0);
    info += "6:lengthi" + std::to_string(content.size()) + "e";
    if (present) write_file(downloads / name, content);
  } else {
    info += "5:filesl";
    for (const auto& [path, bytes] : files) {
      info += "d6:lengthi" + std::to_string(bytes.size()) + "e4:pathl";
      fs::path on_disk = downloads / name;
      for (const auto& part : path) {
        info += bstr(part);
        on_disk /= part;
      }
      info += "ee";
      content += bytes;
      if (present) write_file(on_disk, bytes);
    }
    info += "e";
  }
  std::string pieces;
  for (std::size_t at = 0; at < content.size(); at += kPieceLength) {
    const auto digest = vezadivo::sha1::sha1_of(std::string_view(content).substr(at, kPieceLength));
    pieces.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  info += "4:name" + bstr(name) + "12:piece lengthi" + std::to_string(kPieceLength) + "e6:pieces" + bstr(pieces) + "e";
  const fs::path file = torrents / (name + ".torrent");
  write_file(file, "d4:info" + info + "e");
  vezadivo::core::HashId20 hash{};
  hash.bytes = vezadivo::sha1::sha1_of(info);
  return json{{"path", file.string()}, {"info_hash", vezadivo::core::hash_id_hex(hash)}};
}

// --- the simulated shell ---------------------------------------------------------------------------

class FakeShell {
 public:
  json log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void queue_answers(const json& answers) {
    std::lock_guard lock(mutex_);
    for (const auto& answer : answers) answers_.push_back(answer);
  }
  void set_update(json update) {
    std::lock_guard lock(mutex_);
    update_ = std::move(update);
  }
  void set_maximized(bool maximized) {
    std::lock_guard lock(mutex_);
    maximized_ = maximized;
  }
  void record_invoke(const json& call) {
    std::lock_guard lock(mutex_);
    log_["invoke"].push_back(call);
  }
  void record_opened(std::string_view path) {
    std::lock_guard lock(mutex_);
    log_["opened"].push_back(path);
  }
  void set_opener_error(json error) {
    std::lock_guard lock(mutex_);
    opener_error_ = std::move(error);
  }
  std::optional<std::string> opener_error() {
    std::lock_guard lock(mutex_);
    if (!opener_error_.is_string()) return std::nullopt;
    return opener_error_.get<std::string>();
  }

  // The value, or the error text.
  std::pair<bool, json> call(const std::string& service, const std::string& operation, const json& args) {
    std::lock_guard lock(mutex_);
    log_["shell"].push_back(json{{"service", service}, {"operation", operation}, {"args", args}});
    if (service == "window") {
      if (operation == "is_maximized") return {true, maximized_};
      // The double click on the drag region toggles as the button does.
      if (operation == "toggle_maximize" || operation == "internal_toggle_maximize") maximized_ = !maximized_;
      for (const char* op : {"minimize", "toggle_maximize", "internal_toggle_maximize", "close", "start_dragging"}) {
        if (operation == op) return {true, nullptr};
      }
    } else if (service == "event") {
      if (operation == "listen") return {true, next_listener_++};
      if (operation == "unlisten") return {true, nullptr};
    } else if (service == "dialog") {
      if (operation == "message" || operation == "open") {
        // Unscripted: the user cancels.
        json answer = operation == "message" ? json(false) : json(nullptr);
        if (!answers_.empty()) {
          answer = answers_.front();
          answers_.pop_front();
        }
        return {true, answer};
      }
    } else if (service == "updater") {
      if (operation == "check") return {true, update_};
      if (operation == "download_and_install") return {true, nullptr};
    } else if (service == "process") {
      if (operation == "restart") return {true, nullptr};
    }
    return {false, service + "." + operation + " not available"};
  }

 private:
  std::mutex mutex_;
  json log_ = json{{"shell", json::array()}, {"invoke", json::array()}, {"opened", json::array()}};
  std::deque<json> answers_;
  json update_ = nullptr;
  json opener_error_ = nullptr;
  bool maximized_ = false;
  std::uint64_t next_listener_ = 1;
};

// --- HTTP ------------------------------------------------------------------------------------------

struct Host {
  orvalstream::platform::EmbeddedAssetTable assets;
  orvalstream::shell::CommandEnvironment env;
  FakeShell shell;
  fs::path downloads;
  fs::path torrents;
};

// Optional only so that a future can hold it.
asio::awaitable<std::optional<vezadivo::Result<vezadivo::AddOutcome>>> add_allowing_overwrite(
    std::shared_ptr<vezadivo::TorrentSession> session, std::shared_ptr<const std::string> bytes) {
  vezadivo::AddTorrentSettings settings;
  settings.allow_overwrite = true;
  co_return co_await vezadivo::add_torrent(std::move(session), vezadivo::TorrentSource::metainfo(std::move(bytes)),
                                           std::move(settings));
}

// The page's add refuses a torrent whose files already exist; a torrent that the engine restores may use
// them. This adds one the way a restore does, for the tests that need a torrent over data at hand.
json add_over_present_data(Host& host, const json& made) {
  auto state = host.env.state();
  if (!state) return "no session";
  std::ifstream in(made.at("path").get<std::string>(), std::ios::binary);
  auto bytes = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  auto future = asio::co_spawn(host.env.runtime->executor(), add_allowing_overwrite(state->session, bytes),
                               asio::use_future);
  if (future.wait_for(kCommandPatience) != std::future_status::ready) return "the add never answered";
  auto outcome = future.get();
  if (!*outcome) return (*outcome).error().message();
  return "ok";
}

std::string envelope(bool ok, const std::string& value_json_or_error) {
  if (ok) return R"({"ok":true,"value":)" + value_json_or_error + "}";
  return json{{"ok", false}, {"error", value_json_or_error}}.dump();
}

std::string invoke(Host& host, const json& call) {
  const std::string name = call.at("command").get<std::string>();
  const std::string args = call.value("args", json::object()).dump();
  auto answer = std::make_shared<std::promise<vezadivo::Result<std::string>>>();
  auto future = answer->get_future();
  const bool known = orvalstream::shell::dispatch_command(
      host.env, name, args, [answer](vezadivo::Result<std::string> reply) { answer->set_value(std::move(reply)); });
  if (!known) return envelope(false, "command " + name + " not found");
  if (future.wait_for(kCommandPatience) != std::future_status::ready) {
    return envelope(false, "ui-host: " + name + " never answered");
  }
  auto reply = future.get();
  return reply ? envelope(true, *reply) : envelope(false, reply.error().message());
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response answer(Host& host, const Request& request) {
  Response response{http::status::ok, request.version()};
  response.keep_alive(request.keep_alive());
  response.set(http::field::cache_control, "no-store");
  const std::string target(request.target());
  const std::string path = target.substr(0, target.find('?'));
  auto json_reply = [&](std::string body) {
    response.set(http::field::content_type, "application/json");
    response.body() = std::move(body);
  };
  try {
    if (request.method() == http::verb::post) {
      const json body = request.body().empty() ? json::object() : json::parse(request.body());
      if (path == "/__invoke") {
        host.shell.record_invoke(body);
        json_reply(invoke(host, body));
      } else if (path == "/__shell") {
        auto [ok, value] = host.shell.call(body.at("service").get<std::string>(),
                                           body.at("operation").get<std::string>(), body.value("args", json::object()));
        json_reply(ok ? envelope(true, value.dump()) : envelope(false, value.get<std::string>()));
      } else if (path == "/__test/dialog-answers") {
        host.shell.queue_answers(body);
        json_reply("null");
      } else if (path == "/__test/updater") {
        host.shell.set_update(body);
        json_reply("null");
      } else if (path == "/__test/window") {
        host.shell.set_maximized(body.at("maximized").get<bool>());
        json_reply("null");
      } else if (path == "/__test/opener") {
        host.shell.set_opener_error(body);
        json_reply("null");
      } else if (path == "/__test/torrent") {
        json made = make_torrent(body, host.downloads, host.torrents);
        if (body.value("add_over_present_data", false)) made["added"] = add_over_present_data(host, made);
        json_reply(made.dump());
      } else {
        response.result(http::status::not_found);
      }
    } else if (path == "/__test/log") {
      json_reply(host.shell.log().dump());
    } else if (path == "/__shim.js") {
      response.set(http::field::content_type, "text/javascript");
      response.body() = kShim;
    } else {
      auto asset = host.assets.resolve(path);
      // The program's own policy; the shim above is a file of the same origin, so it holds.
      response.set("Content-Security-Policy", orvalstream::platform::kContentSecurityPolicy);
      response.set("X-Content-Type-Options", "nosniff");
      if (!asset) {
        response.result(http::status::not_found);
        response.set(http::field::content_type, "text/plain");
        response.body() = "not found";
      } else {
        std::string bytes(asset->bytes.begin(), asset->bytes.end());
        if (asset->mime_type.starts_with("text/html")) {
          // Before any script of the page, so the bridge exists when the page starts.
          const auto head = bytes.find("<head>");
          const auto at = head == std::string::npos ? 0 : head + 6;
          bytes.insert(at, R"(<script src="/__shim.js"></script>)");
        }
        response.set(http::field::content_type, asset->mime_type);
        response.body() = std::move(bytes);
      }
    }
  } catch (const std::exception& e) {
    response.result(http::status::bad_request);
    response.set(http::field::content_type, "text/plain");
    response.body() = e.what();
  }
  response.prepare_payload();
  return response;
}

void serve_connection(Host& host, tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    Request request;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    Response response = answer(host, request);
    http::write(socket, response, ec);
    if (ec || !response.keep_alive()) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s HOME\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The session, its store and the download folder live under the given home only.
  const fs::path home = fs::absolute(argv[1]);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::unsetenv("XDG_DOWNLOAD_DIR");

  auto host = std::make_shared<Host>();
  host->downloads = orvalstream::shell::resolve_download_folder();
  host->torrents = home / "torrents";
  vezadivo::core::Runtime runtime{2, 2};

  // As the program's start-up sets it, less DHT and the listener.
  vezadivo::SessionSettings settings;
  settings.fastresume = true;
  settings.persistence = vezadivo::PersistenceSetting{};
  settings.dht_disabled = true;
  auto started = asio::co_spawn(
      runtime.executor(),
      vezadivo::new_session_boxed(vezadivo::SessionRuntime::of(runtime), host->downloads, std::move(settings)),
      asio::use_future);
  auto session = started.get();
  if (!session) {
    std::fprintf(stderr, "ui-host: session failed: %s\n", session.error().chain_text().c_str());
    return 1;
  }
  auto state = std::make_shared<orvalstream::shell::ShellState>(*session);
  host->env.runtime = &runtime;
  host->env.state = [state] { return state; };
  host->env.open_path = [host_ptr = host.get()](std::string_view path) -> vezadivo::Result<void> {
    host_ptr->shell.record_opened(path);
    if (auto error = host_ptr->shell.opener_error()) return vezadivo::fail(*error);
    return {};
  };

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("READY %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);

  // The test's end closes the pipe: the host never outlives it.
  std::thread([] {
    char c;
    while (std::cin.get(c)) {
    }
    std::_Exit(0);
  }).detach();

  for (;;) {
    tcp::socket socket(io);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread([host, s = std::move(socket)]() mutable { serve_connection(*host, std::move(s)); }).detach();
  }
}
