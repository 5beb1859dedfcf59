// The far end of a peer connection for tests: plain blocking loopback sockets driven step by step
// from the test's own thread, every wait bounded by a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vezadivo::testing {

using namespace std::chrono_literals;

namespace detail {

// Milliseconds left until `deadline`, for poll().
inline int millis_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

inline bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, millis_until(deadline)) > 0;
}

inline boost::asio::ip::tcp::endpoint endpoint_of(const sockaddr_storage& ss) {
  boost::asio::ip::tcp::endpoint ep;
  std::memcpy(ep.data(), &ss, ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  return ep;
}

}  // namespace detail

// One connected stream. Small writes go out at once (no Nagle), so parts sent apart arrive apart.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(int fd) : fd_(fd) {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ScriptedPeer(ScriptedPeer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ScriptedPeer& operator=(ScriptedPeer&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  ~ScriptedPeer() { close(); }

  // A blocking connect; the connection is complete once the other side's backlog holds it.
  static std::optional<ScriptedPeer> connect_to(const boost::asio::ip::tcp::endpoint& to) {
    const int fd = ::socket(to.protocol().family(), SOCK_STREAM, 0);
    if (fd < 0) return std::nullopt;
    if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return ScriptedPeer(fd);
  }

  // The same from the local address `from` (any 127.x.y.z works on loopback), so the other side
  // sees that address.
  static std::optional<ScriptedPeer> connect_to(const boost::asio::ip::tcp::endpoint& to,
                                                const boost::asio::ip::address& from) {
    const int fd = ::socket(to.protocol().family(), SOCK_STREAM, 0);
    if (fd < 0) return std::nullopt;
    const boost::asio::ip::tcp::endpoint local(from, 0);
    if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0 ||
        ::connect(fd, to.data(), static_cast<socklen_t>(to.size())) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return ScriptedPeer(fd);
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Each part on its own, `gap` apart, so the other side gets them in separate reads.
  bool send_in_parts(const std::vector<std::string>& parts, std::chrono::milliseconds gap = 50ms) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(gap);
      if (!send(parts[i])) return false;
    }
    return true;
  }

  // Up to `n` bytes; fewer when the other side closed or the time ran out first.
  std::string read_exactly(std::size_t n, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    while (out.size() < n && detail::wait_readable(fd_, deadline)) {
      char buf[65536];
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) {
        saw_close_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  // One length-prefixed message with its prefix; nullopt when it did not arrive whole in time.
  std::optional<std::string> read_message(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string prefix = read_exactly(4, timeout);
    if (prefix.size() < 4) return std::nullopt;
    const std::uint32_t len = (std::uint32_t{static_cast<std::uint8_t>(prefix[0])} << 24) |
                              (std::uint32_t{static_cast<std::uint8_t>(prefix[1])} << 16) |
                              (std::uint32_t{static_cast<std::uint8_t>(prefix[2])} << 8) |
                              std::uint32_t{static_cast<std::uint8_t>(prefix[3])};
    std::string body = read_exactly(len, std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           deadline - std::chrono::steady_clock::now())));
    if (body.size() < len) return std::nullopt;
    return prefix + body;
  }

  // Everything until the other side closes; nullopt when it had not closed in time.
  std::optional<std::string> read_until_closed(std::chrono::milliseconds timeout = 20s) {
    std::string out = read_exactly(std::string::npos, timeout);
    if (!saw_close_) return std::nullopt;
    return out;
  }

  // True when nothing at all arrived (and the stream stayed open) for `quiet`.
  bool stays_quiet_for(std::chrono::milliseconds quiet) {
    return !detail::wait_readable(fd_, std::chrono::steady_clock::now() + quiet);
  }

  [[nodiscard]] int fd() const { return fd_; }

  // Ends what this side sends (the other side reads the end of the stream) and keeps reading.
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

  // This end's address, as the other side sees it.
  [[nodiscard]] boost::asio::ip::tcp::endpoint local_endpoint() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return detail::endpoint_of(ss);
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool saw_close_ = false;
};

// A listening socket on a loopback address and an ephemeral port.
class PeerListener {
 public:
  // `listen` false keeps the port taken but refusing connections.
  explicit PeerListener(const char* address = "127.0.0.1", bool listen = true) {
    const auto ip = boost::asio::ip::make_address(address);
    boost::asio::ip::tcp::endpoint want(ip, 0);
    fd_ = ::socket(want.protocol().family(), SOCK_STREAM, 0);
    if (fd_ < 0 || ::bind(fd_, want.data(), static_cast<socklen_t>(want.size())) != 0 ||
        (listen && ::listen(fd_, 8) != 0)) {
      close();
      return;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    endpoint_ = detail::endpoint_of(ss);
  }
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;
  ~PeerListener() { close(); }

  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  [[nodiscard]] boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }

  std::optional<ScriptedPeer> accept(std::chrono::milliseconds timeout = 20s) {
    if (!detail::wait_readable(fd_, std::chrono::steady_clock::now() + timeout)) return std::nullopt;
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0) return std::nullopt;
    return ScriptedPeer(fd);
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  boost::asio::ip::tcp::endpoint endpoint_;
};

}  // namespace vezadivo::testing
