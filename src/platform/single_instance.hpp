// One running program per user: a later start hands its arguments and working directory to the
// running one over a per-user Unix socket and then ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vezadivo_core/error.hpp"

namespace orvalstream::platform {

// The socket is reachable by every local process, so what it accepts is bounded.
inline constexpr std::size_t kMaxHandoverBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxHandoverArgs = 4096;

// What a second start hands over: its argument list (first element its program path) and its
// working directory.
struct Handover {
  std::vector<std::string> args;
  std::string cwd;

  bool operator==(const Handover&) const = default;
};

// The environment the socket's place is chosen from; unset variables are nullopt.
struct SocketEnvironment {
  std::optional<std::string> runtime_dir;  // XDG_RUNTIME_DIR
  std::optional<std::string> cache_home;   // XDG_CACHE_HOME
  std::optional<std::string> home;         // HOME

  static SocketEnvironment from_process();
};

// `<runtime dir>/<identifier>.sock` when the runtime dir is absolute, a directory, the user's own and
// closed to group and others; else `<cache>/<identifier>/<identifier>.sock` in a 0700 folder made
// here (refused when it exists with another owner or wider mode).
[[nodiscard]] vezadivo::Result<std::filesystem::path> single_instance_socket_path(std::string_view identifier,
                                                                                  const SocketEnvironment& env);

// The message body (without its 4-byte length prefix) and its strict decoding.
[[nodiscard]] std::string encode_handover(const Handover& handover);
[[nodiscard]] vezadivo::Result<Handover> decode_handover(std::span<const char> body);

class SingleInstance {
 public:
  // Runs on the server's own thread; the caller marshals to its UI thread.
  using Callback = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  struct Options {
    // How long one client may take to send its message.
    std::chrono::milliseconds read_timeout{2000};
  };

  // Empty when the running instance took the hand-over (the caller exits 0); else this process is
  // the primary and serves later starts until destroyed.
  struct Acquired {
    std::unique_ptr<SingleInstance> primary;
    [[nodiscard]] bool handed_over() const { return primary == nullptr; }
  };

  [[nodiscard]] static vezadivo::Result<Acquired> acquire(const std::filesystem::path& socket_path,
                                                          const Handover& this_start, Callback callback,
                                                          Options options);
  [[nodiscard]] static vezadivo::Result<Acquired> acquire(const std::filesystem::path& socket_path,
                                                          const Handover& this_start, Callback callback) {
    return acquire(socket_path, this_start, std::move(callback), Options{});
  }

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  // Stops the server thread and removes the socket file.
  ~SingleInstance();

  [[nodiscard]] const std::filesystem::path& socket_path() const { return path_; }

 private:
  SingleInstance(std::filesystem::path path, int listen_fd, int stop_fd, unsigned long inode, Callback callback,
                 Options options);
  void serve();
  void serve_client(int fd);

  std::filesystem::path path_;
  int listen_fd_;
  int stop_fd_;
  unsigned long inode_;
  Callback callback_;
  Options options_;
  std::jthread thread_;
};

}  // namespace orvalstream::platform
