// Peer connections through a real SOCKS5 server (Debian's dante) on loopback.
#include <gtest/gtest.h>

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
#include <string>

#include "loopback_programs.hpp"
#include "net_test_support.hpp"
#include "vezadivo/stream_connect.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

using test_programs::Dante;
using test_programs::kDanted;

// The four-byte buffer fixes the protocol: async_read completes only once exactly that many bytes
// have arrived, so a shorter ping would leave both sides waiting. The acceptor is held by
// reference and must outlive the coroutine.
asio::awaitable<void> echo_once(tcp::acceptor& acceptor) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  std::string buf(4, '\0');
  co_await asio::async_read(socket, asio::buffer(buf), asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(buf), asio::use_awaitable);
}

// A failure at any step comes back as the Result's error, so the caller can tell a refused
// connection from a wrong answer.
asio::awaitable<Result<std::string>> ping_through(tcp::endpoint target, SocksProxyConfig proxy) {
  auto halves = co_await connect_to_peer(target, std::move(proxy));
  if (!halves) co_return std::unexpected(std::move(halves.error()));
  auto& [reader, writer] = *halves;
  std::string ping = "ping";
  if (auto w = co_await writer.write_all(std::span<const char>(ping)); !w) co_return std::unexpected(w.error());
  std::string got;
  char buf[16];
  // One read may deliver only part of the echo, so reads are joined until four bytes are in. A
  // count of zero means the stream ended, and the short string then fails the caller's comparison.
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
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  fs::create_directories(dir);
  {
    // The inner scope destroys the server object before the folder it was given is removed.
    Dante dante(dir);
    ASSERT_TRUE(dante.ready()) << "dante did not start on port " << dante.port();
    asio::io_context io;
    // Port 0 lets the system choose a free port, which local_endpoint() reports below.
    tcp::acceptor echo(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // This only queues the echo side; it makes progress while run_bounded drives the same
    // io_context.
    asio::co_spawn(io, echo_once(echo), asio::detached);
    auto got = testing::run_bounded(
        io, ping_through(echo.local_endpoint(), SocksProxyConfig{"127.0.0.1", dante.port(), std::nullopt}));
    // The result has two layers: the outer one is empty on a timeout, the inner one holds either
    // the connection error or the echoed text.
    ASSERT_TRUE(got) << "timed out";
    ASSERT_TRUE(*got) << got->error().chain_text();
    EXPECT_EQ(**got, "ping");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vezadivo
