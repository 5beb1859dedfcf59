// Third-party peers for the interop tests (Python libtorrent scripts, transmission-cli): a child
// process whose stdout we read line by line or send to a file, ended by its pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/log.hpp"

extern char** environ;

namespace vezadivo::lt_test {

inline constexpr const char* kPython = "/usr/bin/python3";

// transmission-cli's settings.json for a loopback peer on `port`: no DHT, LPD, PEX, UPnP, uTP or
// encryption, and no seeding limits.
inline std::string transmission_settings_json(std::uint16_t port) {
  return fmt::format(R"({{"dht-enabled":false,"lpd-enabled":false,"pex-enabled":false,)"
                     R"("port-forwarding-enabled":false,"utp-enabled":false,"peer-port":{},)"
                     R"("peer-port-random-on-start":false,"bind-address-ipv4":"127.0.0.1",)"
                     R"("bind-address-ipv6":"::1","rpc-enabled":false,"encryption":0,)"
                     R"("ratio-limit-enabled":false,"idle-seeding-limit-enabled":false}})",
                     port);
}

// One of our captured events as a line for a failure report: level, target, spans, message, fields.
inline std::string captured_event_line(const core::CapturedEvent& e) {
  std::string text = fmt::format("{} {}", core::level_name(e.level), e.target);
  for (auto span = e.spans.rbegin(); span != e.spans.rend(); ++span) text += ":" + *span;
  text += ": " + e.message;
  for (const auto& field : e.fields) text += fmt::format(" {}={}", field.name, field.value);
  return text;
}

// Lines of libtorrent's log about socket calls and buffers say nothing about the protocol.
inline bool is_lt_socket_noise(std::string_view line) {
  for (const char* noise : {"ASYNC_READ", "ON_RECEIVE_DATA", "<<< READ [", "AVAILABLE [", "SYNC_READ", "ASYNC_WRITE",
                            "ON_SEND_DATA", "*** WROTE", "CORKED_WRITE", "SEND_BUFFER_WATERMARK", "UPDATE LIST"}) {
    if (line.find(noise) != std::string_view::npos) return true;
  }
  return false;
}

// The helper scripts live in the engine's tests/ folder. ctest runs each package's tests from the
// package's source folder, and __FILE__ may be relative (ccache's base dir), so both are tried.
inline std::filesystem::path script_path(std::string_view name) {
  const std::filesystem::path root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  for (const auto& candidate : {root / "vezadivo" / "tests" / name, std::filesystem::path("tests") / name,
                                std::filesystem::path("..") / "vezadivo" / "tests" / name}) {
    if (std::filesystem::exists(candidate)) return candidate;
  }
  return std::filesystem::path("tests") / name;
}

// A whole file's bytes (empty when it cannot be read): downloaded files against the seeder's.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The blank-separated words of a script's line after its `head`; none when the line has another head.
inline std::vector<std::string> words_after(const std::string& line, std::string_view head) {
  std::vector<std::string> words;
  if (!line.starts_with(head)) return words;
  std::istringstream in(line.substr(head.size()));
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

inline bool python_has_libtorrent() {
  if (access(kPython, X_OK) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(kPython), const_cast<char*>("-c"), const_cast<char*>("import libtorrent"),
                  nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, kPython, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The line a peer script prints once it is up: "PORT INFO_HASH_HEX TORRENT_PATH".
struct ReadyLine {
  std::uint16_t port = 0;
  core::HashId20 info_hash{};
  std::filesystem::path torrent_path;
};

inline std::optional<ReadyLine> parse_ready_line(const std::string& line) {
  std::istringstream fields(line);
  ReadyLine ready;
  std::string hex;
  std::string path;
  fields >> ready.port >> hex;
  std::getline(fields >> std::ws, path);
  auto hash = core::hash_id20_from_str(hex);
  if (!fields.eof() || !hash || ready.port == 0 || path.empty()) return std::nullopt;
  ready.info_hash = *hash;
  ready.torrent_path = path;
  return ready;
}

// One child with its stdout piped to us (stderr stays ours), or with both written to a file.
// Stopped with SIGTERM and reaped when stop() is called or it goes out of scope, whatever the test
// did meanwhile.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is the program's path. With `output`, its stdout and stderr go there instead (read_line
  // then has nothing). False when it cannot be started.
  bool start(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& output = {}) {
    stop();
    int fds[2] = {-1, -1};
    if (!output) {
      if (pipe2(fds, O_CLOEXEC) != 0) return false;
      out_fd_ = fds[0];
    }
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
      posix_spawn_file_actions_addopen(&actions, 1, output->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
      posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    }
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (fds[1] >= 0) close(fds[1]);
    if (spawned != 0) pid_ = -1;
    return pid_ > 0;
  }

  // Whether it has ended by itself (it is reaped then); for a child whose output goes to a file.
  bool ended() {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  // One line of its stdout; nullopt when it stays silent past `limit` (a partial line is kept for
  // the next call) or has closed its stdout (then exited() is true).
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_fd_ < 0 || eof_) return std::nullopt;
      pollfd p{out_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[256];
      const ssize_t got = read(out_fd_, buffer, sizeof buffer);
      if (got <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  [[nodiscard]] bool exited() const { return eof_; }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
    pending_.clear();
    eof_ = false;
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

}  // namespace vezadivo::lt_test
