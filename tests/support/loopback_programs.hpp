// Third-party programs that tests run on loopback: a free port to give them, a child process ended by
// its pid, Debian's SOCKS5 server (dante) and its BitTorrent tracker (opentracker) set up for 127.0.0.1.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "poll.hpp"

extern char** environ;

namespace vezadivo::test_programs {

// A loopback port free at the time of asking, for a program that must be told its port.
inline std::uint16_t free_loopback_port() {
  boost::asio::io_context io;
  const boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// A loopback port that refuses connections for as long as this lives: bound but not listening, so
// no test running beside it can take the port and answer in its place.
class RefusingPort {
 public:
  RefusingPort() : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  }
  [[nodiscard]] std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

// The same, free for UDP too, for a program that serves both on one port.
inline std::uint16_t free_loopback_port_tcp_and_udp() {
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    port = free_loopback_port();
    boost::asio::io_context io;
    boost::asio::ip::udp::socket probe(io);
    boost::system::error_code ec;
    probe.open(boost::asio::ip::udp::v4(), ec);
    if (!ec) probe.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) break;
  }
  return port;
}

inline bool accepts_connections(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// True once a UDP tracker on the port answers a connect request (it may bind UDP after TCP). Plain
// POSIX calls: a blocking asio receive would wait for ever on a tracker that never answers.
inline bool answers_udp_tracker_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in tracker{};
  tracker.sin_family = AF_INET;
  tracker.sin_port = htons(port);
  tracker.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Protocol id 0x41727101980, action 0 (connect), transaction id 0x5eed.
  const unsigned char request[16] = {0x00, 0x00, 0x04, 0x17, 0x27, 0x10, 0x19, 0x80,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5e, 0xed};
  unsigned char reply[64];
  ssize_t n = -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&tracker), sizeof tracker) == 0 &&
      ::send(fd, request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 200) == 1) n = ::recv(fd, reply, sizeof reply, 0);
  }
  ::close(fd);
  // The reply starts with action 0 and our transaction id.
  const unsigned char expected[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5e, 0xed};
  return n >= 16 && std::memcmp(reply, expected, sizeof expected) == 0;
}

// A program started with its output discarded, ended by its pid (SIGTERM) when the object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void send(int signal) const {
    if (pid_ > 0) kill(pid_, signal);
  }

  // The exit status of a program that ends by itself.
  int wait() {
    int status = -1;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Polls until the program listens on the port; the deadline only bounds one that never does.
  [[nodiscard]] bool listening(std::uint16_t port) const {
    return pid_ > 0 && ::vezadivo::test_support::poll_until([port] { return accepts_connections(port); });
  }

 private:
  pid_t pid_ = -1;
};

inline constexpr const char* kDanted = "/usr/sbin/danted";

// One dante server on 127.0.0.1 without authentication, its files in `dir`.
class Dante {
 public:
  explicit Dante(const std::filesystem::path& dir) : port_(free_loopback_port()), child_(start(dir, port_)) {}

  // Waits until it listens.
  [[nodiscard]] bool ready() const { return child_.listening(port_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  static std::vector<std::string> start(const std::filesystem::path& dir, std::uint16_t port) {
    const std::filesystem::path conf = dir / "danted.conf";
    std::ofstream(conf) << "logoutput: " << (dir / "danted.log").string() << "\n"
                        << "internal: 127.0.0.1 port = " << port << "\n"
                        << "external: 127.0.0.1\n"
                        << "clientmethod: none\nsocksmethod: none\n"
                        << "user.privileged: root\nuser.unprivileged: nobody\n"
                        << "client pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n"
                        << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n";
    return {kDanted, "-f", conf.string(), "-p", (dir / "danted.pid").string()};
  }

  std::uint16_t port_;
  Child child_;
};

inline constexpr const char* kOpentracker = "/usr/bin/opentracker";

// One opentracker on 127.0.0.1 (HTTP and UDP on one port) that tracks only the info hashes on its
// whitelist, a file in `dir`.
class Opentracker {
 public:
  Opentracker(const std::filesystem::path& dir, std::set<std::string> info_hashes_hex)
      : dir_(dir),
        hashes_(std::move(info_hashes_hex)),
        port_(free_loopback_port_tcp_and_udp()),
        child_(start(dir_, hashes_, port_)) {}

  // Waits until it listens.
  [[nodiscard]] bool ready() const {
    return child_.listening(port_) &&
           ::vezadivo::test_support::poll_until([port = port_] { return answers_udp_tracker_connect(port); });
  }
  [[nodiscard]] std::string udp_announce_url() const {
    return "udp://127.0.0.1:" + std::to_string(port_) + "/announce";
  }
  [[nodiscard]] std::string announce_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/announce";
  }

  // Rewrites the whitelist and has it reread (SIGHUP). Takes effect shortly after, not on return.
  void allow(const std::string& info_hash_hex) {
    hashes_.insert(info_hash_hex);
    write_whitelist(dir_, hashes_);
    child_.send(SIGHUP);
  }

 private:
  static void write_whitelist(const std::filesystem::path& dir, const std::set<std::string>& hashes) {
    namespace fs = std::filesystem;
    // As root it reads the file as nobody; a rename so that a reload never sees half of it.
    const fs::path next = dir / "whitelist.next";
    {
      std::ofstream out(next);
      for (const auto& hash : hashes) out << hash << "\n";
    }
    fs::permissions(next, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    fs::rename(next, dir / "whitelist.txt");
  }

  static std::vector<std::string> start(const std::filesystem::path& dir, const std::set<std::string>& hashes,
                                        std::uint16_t port) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    write_whitelist(dir, hashes);
    const std::string p = std::to_string(port);
    // The list named relative to -d: as root it chroots into -d, otherwise it changes into it, and
    // this one form finds the file in both cases. -i must come before -p and -P.
    return {kOpentracker, "-i", "127.0.0.1", "-p", p, "-P", p, "-d", dir.string(), "-w", "whitelist.txt"};
  }

  std::filesystem::path dir_;
  std::set<std::string> hashes_;
  std::uint16_t port_;
  Child child_;
};

}  // namespace vezadivo::test_programs
