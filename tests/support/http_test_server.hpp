// The HTTP client's loopback fixture: a scripted HTTP/1.1 server on 127.0.0.1 (one request per
// connection, replies chosen by path), and an io_context running on a thread of its own.
//
//   /hello                       200 with a text body and two headers
//   /echo                        200, the request's body back
//   /status/N                    status N
//   /redirect?to=URL             302 to URL
//   /loop                        302 to itself
//   /never                       no reply; counts the client hanging up
//   /body?len=N&mode=M           N bytes: sized (with Content-Length), announced (Content-Length, then
//                                nothing), cut (Content-Length, half the bytes, then the connection
//                                closes), chunked (no length), chunked-open (no length, never ends)
//   any path given to put_file   200 with that file's bytes (put_reply: any status)
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "poll.hpp"

#include "vezadivo_core/http_client.hpp"

namespace vezadivo::core::http_testing {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kPatience = std::chrono::seconds(5);

// Polls a condition that another thread makes true; false when the patience runs out first.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds patience = kPatience) {
  return ::vezadivo::test_support::poll_until(condition, patience);
}

struct SeenRequest {
  std::string method;
  std::string path;  // without the query
  std::string query;  // as sent, without the "?"
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<std::string> header_names;  // the same names in the order sent
  std::string body;
};

class ScriptedHttpServer {
 public:
  explicit ScriptedHttpServer(asio::io_context& io)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  [[nodiscard]] std::string url(std::string_view target) const {
    return fmt::format("http://127.0.0.1:{}{}", port(), target);
  }

  [[nodiscard]] std::vector<SeenRequest> requests() const {
    const std::lock_guard lock(mutex_);
    return seen_;
  }
  [[nodiscard]] std::size_t requests_to(std::string_view path) const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count(seen_, path, &SeenRequest::path));
  }
  // Serves the bytes at the path from now on, ahead of the scripted paths.
  void put_file(std::string path, std::string body) { put_reply(std::move(path), 200, std::move(body)); }
  void put_reply(std::string path, int status, std::string body) {
    const std::lock_guard lock(mutex_);
    files_[std::move(path)] = {status, std::move(body)};
  }

  // Connections the client closed while the server held its reply back.
  [[nodiscard]] int hung_up() const { return hung_up_.load(); }

 private:
  static constexpr std::size_t kMaxRequest = 1 << 20;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  static std::map<std::string, std::string> query_of(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
      const auto amp = query.find('&');
      const auto pair = query.substr(0, amp);
      const auto eq = pair.find('=');
      out[std::string(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return out;
  }

  static std::size_t number(const std::string& text) {
    std::size_t n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
  }

  static std::string reply(int status, std::vector<std::string> headers, std::string_view body) {
    std::string out = fmt::format("HTTP/1.1 {} Scripted\r\nConnection: close\r\nContent-Length: {}\r\n", status, body.size());
    for (const auto& h : headers) out += h + "\r\n";
    out += "\r\n";
    out += body;
    return out;
  }

  static std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

  // Reads until the client closes the connection.
  static asio::awaitable<void> drain(tcp::socket& socket) {
    char sink[256];
    boost::system::error_code ec;
    while (!ec) {
      co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  // Holds the rest of the reply back until the client hangs up.
  asio::awaitable<void> hold(tcp::socket& socket) {
    co_await drain(socket);
    ++hung_up_;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    try {
      asio::streambuf in(kMaxRequest);
      const std::size_t head_size = co_await asio::async_read_until(socket, in, "\r\n\r\n", asio::use_awaitable);
      std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(head_size));
      in.consume(head_size);
      SeenRequest req;
      std::string_view rest(head);
      auto line_end = rest.find("\r\n");
      std::string_view request_line = rest.substr(0, line_end);
      rest.remove_prefix(line_end + 2);
      const auto sp1 = request_line.find(' ');
      const auto sp2 = request_line.rfind(' ');
      req.method = std::string(request_line.substr(0, sp1));
      const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      const auto qmark = target.find('?');
      req.path = std::string(target.substr(0, qmark));
      req.query = std::string(qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1));
      const auto query = query_of(req.query);
      while ((line_end = rest.find("\r\n")) != 0 && line_end != std::string_view::npos) {
        const std::string_view line = rest.substr(0, line_end);
        rest.remove_prefix(line_end + 2);
        const auto colon = line.find(':');
        std::string name(line.substr(0, colon));
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        req.header_names.push_back(name);
        req.headers[name] = std::string(value);
      }
      if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
        const std::size_t length = std::min(number(it->second), kMaxRequest);
        if (in.size() < length) {
          co_await asio::async_read(socket, in, asio::transfer_exactly(length - in.size()), asio::use_awaitable);
        }
        req.body.assign(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(length));
      }
      {
        const std::lock_guard lock(mutex_);
        seen_.push_back(req);
      }

      // The reply is built before any co_await: g++ 12 cannot keep an initializer list in a coroutine frame.
      std::string out;
      bool then_hold = false;
      const std::string& path = req.path;
      std::optional<std::pair<int, std::string>> file;
      {
        const std::lock_guard lock(mutex_);
        if (const auto it = files_.find(path); it != files_.end()) file = it->second;
      }
      if (file) {
        out = reply(file->first, {}, file->second);
      } else if (path == "/hello") {
        out = reply(200, {"Content-Type: text/plain", "X-Reply: hello"}, "hello");
      } else if (path == "/echo") {
        out = reply(200, {}, req.body);
      } else if (path.starts_with("/status/")) {
        const int status = static_cast<int>(number(path.substr(8)));
        out = reply(status, {}, fmt::format("status {}", status));
      } else if (path == "/redirect") {
        out = reply(302, {"Location: " + query.at("to"), "X-Hop: 1"}, "moved");
      } else if (path == "/loop") {
        out = reply(302, {"Location: /loop"}, "");
      } else if (path == "/never") {
        then_hold = true;
      } else if (path == "/body") {
        const std::size_t length = number(query.at("len"));
        const std::string& mode = query.at("mode");
        const std::string body(length, 'x');
        if (mode == "sized") {
          out = reply(200, {}, body);
        } else if (mode == "cut") {
          out = fmt::format("HTTP/1.1 200 Scripted\r\nContent-Length: {}\r\n\r\n{}", length,
                            body.substr(0, length / 2));
        } else if (mode == "announced") {
          out = fmt::format("HTTP/1.1 200 Scripted\r\nContent-Length: {}\r\n\r\n", length);
          then_hold = true;
        } else {
          out = "HTTP/1.1 200 Scripted\r\nTransfer-Encoding: chunked\r\n\r\n";
          for (std::size_t at = 0; at < length; at += 4096) out += chunk(std::string_view(body).substr(at, 4096));
          if (mode == "chunked") {
            out += "0\r\n\r\n";
          } else {
            then_hold = true;
          }
        }
      } else {
        out = reply(404, {}, "no such path");
      }
      if (!out.empty()) co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
      if (then_hold) co_await hold(socket);
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_await drain(socket);  // until the client has read everything and closed
    } catch (const std::exception&) {
      // The client went away mid-request: nothing to answer.
    }
  }

  tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  std::map<std::string, std::pair<int, std::string>> files_;
  std::atomic<int> hung_up_{0};
};

// An io_context run on a thread of its own for the length of a test, with the scripted server on it.
class LoopbackHttp {
 public:
  LoopbackHttp() : runner_([this] { io_.run(); }) {}
  ~LoopbackHttp() {
    guard_.reset();
    io_.stop();
    runner_.join();
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  [[nodiscard]] asio::io_context& io() { return io_; }
  [[nodiscard]] ScriptedHttpServer& server() { return server_; }

  // Starts the request on a strand of its own, as the engine's tasks run.
  std::future<Result<HttpResponse>> start(HttpClient& client, HttpRequest request) {
    return asio::co_spawn(asio::make_strand(io_), client.request(std::move(request)), asio::use_future);
  }

  // The request's outcome, or an error saying it did not finish within the patience.
  Result<HttpResponse> fetch(HttpClient& client, HttpRequest request) {
    auto future = start(client, std::move(request));
    if (future.wait_for(kPatience) != std::future_status::ready) return fail("test: no outcome in time");
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  ScriptedHttpServer server_{io_};
  std::thread runner_;
};

inline HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

}  // namespace vezadivo::core::http_testing
