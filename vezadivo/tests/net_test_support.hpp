// Loopback helpers for the transport tests: running a coroutine to its end, a connected socket pair.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <exception>
#include <initializer_list>
#include <string>
#include <memory>
#include <optional>
#include <utility>

#include "loopback_programs.hpp"

namespace vezadivo::testing {

// Wire bytes written as numbers.
inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// co_spawn hands a default-made value with an exception, which a Result of a pair of halves has not.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

// Runs `op` on `io` for at most 20 s (a loaded machine is slow); an empty optional means it did not finish.
template <class T>
std::optional<T> run_bounded(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  // Stops the loop at once, so helpers still waiting (a test server) do not hold it up.
  auto done = [&out, &io](std::exception_ptr e, std::optional<T> value) {
    io.stop();
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  };
  boost::asio::co_spawn(io, as_optional(std::move(op)), std::move(done));
  io.run_for(std::chrono::seconds(20));
  return out;
}

// A socket connected to `server`, accepted on 127.0.0.1.
inline std::shared_ptr<boost::asio::ip::tcp::socket> connected_pair(boost::asio::io_context& io,
                                                                    boost::asio::ip::tcp::socket& server) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto client = std::make_shared<tcp::socket>(io);
  client->connect(acceptor.local_endpoint());
  acceptor.accept(server);
  return client;
}

using test_programs::free_loopback_port;

}  // namespace vezadivo::testing
