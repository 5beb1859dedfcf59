// Peer connections through a real SOCKS5 server (Debian's dante) on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "net_test_support.hpp"
#include "vezadivo/stream_connect.hpp"

extern char** environ;

namespace vezadivo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

constexpr const char* kDanted = "/usr/sbin/danted";

bool accepts_connections(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// One dante server on 127.0.0.1, without authentication, ended by its pid.
class Dante {
 public:
  explicit Dante(const fs::path& dir) : port_(testing::free_loopback_port()) {
    const fs::path conf = dir / "danted.conf";
    std::ofstream(conf) << "logoutput: " << (dir / "danted.log").string() << "\n"
                        << "internal: 127.0.0.1 port = " << port_ << "\n"
                        << "external: 127.0.0.1\n"
                        << "clientmethod: none\nsocksmethod: none\n"
                        << "user.privileged: root\nuser.unprivileged: nobody\n"
                        << "client pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n"
                        << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n";
    const std::string conf_text = conf.string();
    const std::string pid_text = (dir / "danted.pid").string();
    char* argv[] = {const_cast<char*>(kDanted), const_cast<char*>("-f"), const_cast<char*>(conf_text.c_str()),
                    const_cast<char*>("-p"), const_cast<char*>(pid_text.c_str()), nullptr};
    if (posix_spawn(&pid_, kDanted, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Dante() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Dante(const Dante&) = delete;
  Dante& operator=(const Dante&) = delete;

  // Polls until the daemon listens; the deadline only bounds a daemon that never does.
  [[nodiscard]] bool ready() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (accepts_connections(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

asio::awaitable<void> echo_once(tcp::acceptor& acceptor) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  std::string buf(4, '\0');
  co_await asio::async_read(socket, asio::buffer(buf), asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(buf), asio::use_awaitable);
}

asio::awaitable<Result<std::string>> ping_through(tcp::endpoint target, SocksProxyConfig proxy) {
  auto halves = co_await connect_to_peer(target, std::move(proxy));
  if (!halves) co_return std::unexpected(std::move(halves.error()));
  auto& [reader, writer] = *halves;
  std::string ping = "ping";
  if (auto w = co_await writer.write_all(std::span<const char>(ping)); !w) co_return std::unexpected(w.error());
  std::string got;
  char buf[16];
  while (got.size() < 4) {
    auto n = co_await reader.read_some(std::span<char>(buf));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    got.append(buf, *n);
  }
  co_return got;
}

TEST(SocksInterop, a_peer_connection_goes_through_dante) {
  if (!fs::exists(kDanted)) GTEST_SKIP() << "dante-server is not installed";
  const fs::path dir = fs::temp_directory_path() / ("orvalstream-dante-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    Dante dante(dir);
    ASSERT_TRUE(dante.ready()) << "dante did not start on port " << dante.port();
    asio::io_context io;
    tcp::acceptor echo(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(io, echo_once(echo), asio::detached);
    auto got = testing::run_bounded(
        io, ping_through(echo.local_endpoint(), SocksProxyConfig{"127.0.0.1", dante.port(), std::nullopt}));
    ASSERT_TRUE(got) << "timed out";
    ASSERT_TRUE(*got) << got->error().chain_text();
    EXPECT_EQ(**got, "ping");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vezadivo
