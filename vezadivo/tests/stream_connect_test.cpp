#include "vezadivo/stream_connect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net_test_support.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/spawn_utils.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::connected_pair;
using testing::run_bounded;
using testing::bytes;

// ---- proxy URL ----

TEST(ParseSocksProxyUrl, reads_host_port_and_credentials_only_when_a_password_is_given) {
  using Creds = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string url;
    SocksProxyConfig expected;
  };
  const Case cases[] = {
      {"socks5://127.0.0.1:1080", {"127.0.0.1", 1080, std::nullopt}},
      {"socks5://user:pass@proxy.example:9050", {"proxy.example", 9050, Creds{{"user", "pass"}}}},
      {"socks5://:pass@h:1", {"h", 1, Creds{{"", "pass"}}}},
      {"socks5://user@h:1", {"h", 1, std::nullopt}},
      {"socks5://[::1]:1080", {"[::1]", 1080, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parse_socks_proxy_url(c.url);
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(ParseSocksProxyUrl, refuses_with_the_reason_and_never_the_url) {
  struct Case {
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"not a url", "invalid proxy URL"},
      {"socks5://h:70000", "invalid proxy URL"},
      {"http://h:1", "proxy URL should have socks5 scheme"},
      {"socks5:h", "missing host"},
      {"socks5://h", "missing port"},
      {"socks5://h:", "missing port"},
      {"socks5://127.0.0.1.example.org:1080", "invalid host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parse_socks_proxy_url(c.url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    // An unparsable URL keeps the parser's reason as the cause.
    EXPECT_EQ(got.error().chain().size(), c.message == "invalid proxy URL" ? 2u : 1u);
    EXPECT_EQ(got.error().chain_text().find(c.url), std::string::npos);
  }
}

TEST(RedactProxyUrl, cuts_the_password_out) {
  const std::pair<std::string, std::string> cases[] = {
      {"socks5://user:secret@h:1080", "socks5://user@h:1080"},
      {"socks5://:secret@h:1", "socks5://@h:1"},
      {"socks5://user@h:1", "socks5://user@h:1"},
      {"socks5://h:1/a:b@c", "socks5://h:1/a:b@c"},
      {"us er:secret@h:1", "us er@h:1"},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(redact_proxy_url(url), expected);
  }
}

// ---- deadline ----

TEST(WithIoTimeout, names_the_duration_in_compact_form) {
  const std::pair<core::Duration, std::string> cases[] = {
      {10s, "timeout at 10s"},         {1500ms, "timeout at 1.5s"},       {250ms, "timeout at 250ms"},
      {10us, "timeout at 10\u00b5s"}, {10ns, "timeout at 10ns"},         {1s + 1us, "timeout at 1.000001s"},
  };
  for (const auto& [d, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(io_timeout_error(d).chain_text(), text);
  }
}

asio::awaitable<Result<int>> ready_now() { co_return 5; }

TEST(WithIoTimeout, never_times_out_a_step_that_is_ready_and_has_no_deadline_past_the_clock_range) {
  for (core::Duration d : {core::Duration::zero(), core::Duration::max()}) {
    asio::io_context io;
    auto got = run_bounded(io, with_io_timeout(d, ready_now()));
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, 5);
  }
}

// Runs the loop's handlers on this thread until `done` holds; the limit only bounds a failing test.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    io.restart();
    io.run_for(1ms);
  }
  return done();
}

asio::awaitable<Result<std::size_t>> read_silent(PeerReader& reader, std::string& into) {
  co_return co_await with_io_timeout(10s, reader.read_some(into));
}

TEST(WithIoTimeout, ends_a_silent_read_when_the_clock_passes_the_deadline) {
  core::ManualClock clock;
  asio::io_context io;
  tcp::socket server(io);
  PeerReader reader(connected_pair(io, server));
  std::string into(8, '\0');
  std::optional<Result<std::size_t>> got;
  auto done = [&](std::exception_ptr, Result<std::size_t> r) { got.emplace(std::move(r)); };
  asio::co_spawn(io, read_silent(reader, into), std::move(done));
  ASSERT_TRUE(run_until(io, [&] { return clock.parked() == 1; })) << "the read has no deadline";
  EXPECT_FALSE(got);
  clock.advance(10s);
  ASSERT_TRUE(run_until(io, [&] { return got.has_value(); }));
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().chain_text(), "timeout at 10s");
}

// Reads one byte at a time through the deadline; each read's verdict goes into `verdicts`.
asio::awaitable<void> read_bytes_through(IoDeadline& deadline, PeerReader& reader,
                                         std::vector<std::string>& verdicts) {
  std::string into(1, '\0');
  for (;;) {
    auto read = co_await deadline.read_some(reader, into);
    verdicts.push_back(read ? fmt::format("read {}", *read) : read.error().chain_text());
    if (!read || *read == 0) co_return;
  }
}

TEST(IoDeadline, bounds_each_read_of_a_busy_run_not_the_run_and_ends_a_silent_read) {
  core::ManualClock clock;
  asio::io_context io;
  tcp::socket server(io);
  PeerReader reader(connected_pair(io, server));
  IoDeadline deadline(1s);
  std::vector<std::string> verdicts;
  asio::co_spawn(io, read_bytes_through(deadline, reader, verdicts), asio::detached);
  // The next read has begun and the deadline's timer is set for it.
  auto reading = [&](std::size_t done) {
    return run_until(io, [&] { return verdicts.size() == done && clock.parked() == 1; });
  };
  // Each byte comes 600 ms after the one before: together they outlast the limit, no read does.
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(reading(i)) << fmt::format("{} reads, {} parked", verdicts.size(), clock.parked());
    clock.advance(600ms);
    asio::write(server, asio::buffer(std::string("x")));
  }
  ASSERT_TRUE(reading(4)) << fmt::format("{} reads, {} parked", verdicts.size(), clock.parked());
  EXPECT_EQ(verdicts, std::vector<std::string>(4, "read 1"));
  clock.advance(999ms);
  EXPECT_EQ(clock.parked(), 1u) << "not yet at the limit";
  clock.advance(1ms);
  ASSERT_TRUE(run_until(io, [&] { return verdicts.size() == 5; }));
  EXPECT_EQ(verdicts.back(), "timeout at 1s");
}

// ---- connecting ----

// A SOCKS5 proxy that, once it has accepted the CONNECT, plays the peer itself.
struct SocksScript {
  std::uint8_t method = 0;
  std::uint8_t auth_status = 0;
  std::uint8_t reply = 0;
  bool silent = false;
};
struct SocksSeen {
  std::string greeting;
  std::string auth;
  std::string request;
  std::string from_client;
};

asio::awaitable<std::string> read_n(tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  co_await asio::async_read(s, asio::buffer(out), asio::use_awaitable);
  co_return out;
}

asio::awaitable<void> play_peer(tcp::socket& s, SocksSeen& seen) {
  seen.from_client = co_await read_n(s, 4);
  const std::string hello = "hello";
  co_await asio::async_write(s, asio::buffer(hello), asio::use_awaitable);
  co_await read_n(s, 1);  // holds the stream open until the client is done
}

asio::awaitable<void> socks_server(tcp::acceptor& acceptor, SocksScript script, SocksSeen& seen) {
  tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
  if (script.silent) {
    co_await read_n(s, 1000);
    co_return;
  }
  seen.greeting = co_await read_n(s, 2);
  seen.greeting += co_await read_n(s, static_cast<std::uint8_t>(seen.greeting[1]));
  // Replies are named first: g++ 12 rejects a braced list inside a co_await expression.
  const std::string choice = bytes({5, script.method});
  co_await asio::async_write(s, asio::buffer(choice), asio::use_awaitable);
  if (script.method == 0xff) co_return;
  if (script.method == 2) {
    seen.auth = co_await read_n(s, 2);
    seen.auth += co_await read_n(s, static_cast<std::uint8_t>(seen.auth[1]));
    const std::string plen = co_await read_n(s, 1);
    seen.auth += plen + co_await read_n(s, static_cast<std::uint8_t>(plen[0]));
    const std::string status = bytes({1, script.auth_status});
    co_await asio::async_write(s, asio::buffer(status), asio::use_awaitable);
    if (script.auth_status != 0) co_return;
  }
  seen.request = co_await read_n(s, 4);
  seen.request += co_await read_n(s, (seen.request[3] == 1 ? 4 : 16) + 2);
  const std::string reply = bytes({5, script.reply, 0, 1, 0, 0, 0, 0, 0, 0});
  co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
  if (script.reply != 0) co_return;
  co_await play_peer(s, seen);
}

asio::awaitable<void> direct_peer(tcp::acceptor& acceptor, SocksSeen& seen) {
  tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
  co_await play_peer(s, seen);
}

// Connects, sends "ping" through the writer and gives what the reader received.
asio::awaitable<Result<std::string>> talk(tcp::endpoint peer, std::optional<SocksProxyConfig> proxy) {
  auto halves = co_await connect_to_peer(peer, std::move(proxy));
  if (!halves) co_return fail(std::move(halves.error()));
  auto& [reader, writer] = *halves;
  const std::string ping = "ping";
  if (auto w = co_await writer.write_all(ping); !w) co_return fail(std::move(w.error()));
  std::string got(5, '\0');
  std::size_t n = 0;
  while (n < got.size()) {
    auto r = co_await reader.read_some(std::span<char>(got).subspan(n));
    if (!r) co_return fail(std::move(r.error()));
    if (*r == 0) break;
    n += *r;
  }
  got.resize(n);
  co_return got;
}

const auto kLoopback = asio::ip::make_address("127.0.0.1");

TEST(ConnectToPeer, opens_a_direct_stream_whose_halves_carry_both_ways) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(kLoopback, 0));
  SocksSeen seen;
  asio::co_spawn(io, direct_peer(acceptor, seen), asio::detached);
  auto got = run_bounded(io, talk(acceptor.local_endpoint(), std::nullopt));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().chain_text();
  EXPECT_EQ(**got, "hello");
  EXPECT_EQ(seen.from_client, "ping");
}

TEST(ConnectToPeer, reports_a_refused_direct_connect) {
  asio::io_context io;
  const test_programs::RefusingPort closed;
  auto got = run_bounded(io, talk(tcp::endpoint(kLoopback, closed.port()), std::nullopt));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message(), "error connecting");
  EXPECT_EQ(got->error().chain().size(), 2u);
}

TEST(ConnectToPeer, goes_through_a_socks5_proxy_as_configured) {
  const std::string v4_target = bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1a, 0xe1});
  std::string v6_target = bytes({5, 1, 0, 4});
  v6_target += std::string(15, '\0') + bytes({1, 0x1a, 0xe1});
  struct Case {
    std::string name;
    std::string userinfo;  // as written in the proxy URL
    SocksScript script;
    std::string target;
    std::string greeting;
    std::string auth;
  };
  const Case cases[] = {
      {"without credentials", "", {}, "127.0.0.1", bytes({5, 1, 0}), ""},
      {"with username and password", "user:pass@", {.method = 2}, "::1", bytes({5, 2, 0, 2}),
       bytes({1, 4}) + "user" + bytes({4}) + "pass"},
      {"username without password", "user@", {}, "127.0.0.1", bytes({5, 1, 0}), ""},
      {"credentials offered, proxy picks none", "user:pass@", {}, "127.0.0.1", bytes({5, 2, 0, 2}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(kLoopback, 0));
    auto proxy = parse_socks_proxy_url(
        fmt::format("socks5://{}127.0.0.1:{}", c.userinfo, acceptor.local_endpoint().port()));
    ASSERT_TRUE(proxy);
    SocksSeen seen;
    asio::co_spawn(io, socks_server(acceptor, c.script, seen), asio::detached);
    auto got = run_bounded(io, talk(tcp::endpoint(asio::ip::make_address(c.target), 6881), *proxy));
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().chain_text();
    EXPECT_EQ(**got, "hello");
    EXPECT_EQ(seen.from_client, "ping");
    EXPECT_EQ(seen.greeting, c.greeting);
    EXPECT_EQ(seen.auth, c.auth);
    EXPECT_EQ(seen.request, c.target == "::1" ? v6_target : v4_target);
  }
}

TEST(ConnectToPeer, reports_a_proxy_that_refuses) {
  struct Case {
    SocksScript script;
    std::string error;
  };
  const Case cases[] = {
      {{.method = 2, .auth_status = 1}, "error connecting to proxy: password authentication failed"},
      {{.method = 0xff}, "error connecting to proxy: no acceptable auth methods"},
      {{.reply = 5}, "error connecting to proxy: connection refused"},
      {{.reply = 2}, "error connecting to proxy: connection not allowed by ruleset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(kLoopback, 0));
    SocksProxyConfig proxy{"127.0.0.1", acceptor.local_endpoint().port(),
                           std::pair<std::string, std::string>{"user", "pass"}};
    SocksSeen seen;
    asio::co_spawn(io, socks_server(acceptor, c.script, seen), asio::detached);
    auto got = run_bounded(io, talk(tcp::endpoint(kLoopback, 6881), proxy));
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().chain_text(), c.error);
  }
}

TEST(ConnectToPeer, reports_an_unreachable_proxy) {
  asio::io_context io;
  const test_programs::RefusingPort closed;
  auto got = run_bounded(io, talk(tcp::endpoint(kLoopback, 6881), SocksProxyConfig{"127.0.0.1", closed.port(), {}}));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message(), "error connecting to proxy");
}

asio::awaitable<Result<std::pair<PeerReader, PeerWriter>>> connect_within(core::Duration d, tcp::endpoint peer,
                                                                          SocksProxyConfig proxy) {
  co_return co_await with_io_timeout(d, connect_to_peer(peer, std::move(proxy)));
}

TEST(ConnectToPeer, is_ended_by_the_connect_timeout_when_the_proxy_stays_silent) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(kLoopback, 0));
  SocksSeen seen;
  asio::co_spawn(io, socks_server(acceptor, {.silent = true}, seen), asio::detached);
  auto got = run_bounded(
      io, connect_within(100ms, tcp::endpoint(kLoopback, 6881), {"127.0.0.1", acceptor.local_endpoint().port(), {}}));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().chain_text(), "timeout at 100ms");
}

// ---- a stopped task ----

// A task stopped by its token while it waits on its stream ends there: it reports no timeout, no
// read, write or connect error, and runs nothing of its own after the wait.
TEST(StoppedTask, runs_nothing_of_its_own_after_a_wait_on_its_stream) {
  // Deadlines below are 10 s on the real clock: none passes within the test.
  auto sink = std::make_shared<core::CapturingSink>();
  core::set_log_sink(sink, core::Level::Trace);
  asio::io_context io;
  // A listener whose accept queue is full: the kernel drops further handshakes, so a connect waits.
  tcp::acceptor full(io, tcp::endpoint(kLoopback, 0));
  full.listen(0);
  tcp::socket queued(io);
  queued.connect(full.local_endpoint());
  // A proxy that takes the greeting and then answers nothing.
  tcp::acceptor proxy(io, tcp::endpoint(kLoopback, 0));
  bool greeted = false;
  auto take_greeting = [](tcp::acceptor& acceptor, bool& greeted) -> asio::awaitable<void> {
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    co_await read_n(s, 3);
    greeted = true;
    co_await read_n(s, 1);
  };
  asio::co_spawn(io, take_greeting(proxy, greeted), asio::detached);
  const SocksProxyConfig silent_proxy{"127.0.0.1", proxy.local_endpoint().port(), {}};

  std::vector<std::unique_ptr<tcp::socket>> peers;  // the other ends, which never send nor read
  auto stream = [&] {
    peers.push_back(std::make_unique<tcp::socket>(io));
    return connected_pair(io, *peers.back());
  };
  std::string into(16, '\0');
  // More than the kernel buffers with both ends' buffers made small: the write waits.
  const std::string flood(8 << 20, 'x');
  auto small_buffers = [&](std::shared_ptr<tcp::socket> socket) {
    socket->set_option(asio::socket_base::send_buffer_size(4096));
    peers.back()->set_option(asio::socket_base::receive_buffer_size(4096));
    return socket;
  };
  auto connected = [](auto connecting) -> asio::awaitable<Result<void>> {
    auto halves = co_await std::move(connecting);
    if (!halves) co_return fail(std::move(halves.error()));
    co_return Result<void>{};
  };
  struct Case {
    const char* name;
    std::function<asio::awaitable<Result<void>>()> wait;
    std::function<bool()> parked_further = nullptr;  // the wait lies past steps of its own
  };
  const Case cases[] = {
      {"read",
       [&] {
         return [](PeerReader reader, std::span<char> into) -> asio::awaitable<Result<void>> {
           auto n = co_await reader.read_some(into);
           if (!n) co_return fail(std::move(n.error()));
           co_return Result<void>{};
         }(PeerReader(stream()), into);
       }},
      {"read under the stream's deadline",
       [&] {
         return [](PeerReader reader, std::span<char> into) -> asio::awaitable<Result<void>> {
           IoDeadline deadline(10s);
           auto n = co_await deadline.read_some(reader, into);
           if (!n) co_return fail(std::move(n.error()));
           co_return Result<void>{};
         }(PeerReader(stream()), into);
       }},
      {"read under a deadline of its own",
       [&] {
         return [](PeerReader reader, std::span<char> into) -> asio::awaitable<Result<void>> {
           auto n = co_await with_io_timeout(10s, reader.read_some(into));
           if (!n) co_return fail(std::move(n.error()));
           co_return Result<void>{};
         }(PeerReader(stream()), into);
       }},
      {"write",
       [&] {
         return [](PeerWriter writer, std::span<const char> bytes) -> asio::awaitable<Result<void>> {
           co_return co_await writer.write_all(bytes);
         }(PeerWriter(small_buffers(stream())), flood);
       }},
      {"connect", [&] { return connected(connect_to_peer(full.local_endpoint(), std::nullopt)); }},
      {"connect under the connect deadline",
       [&] { return connected(with_io_timeout(10s, connect_to_peer(full.local_endpoint(), std::nullopt))); }},
      {"proxy handshake", [&] { return connected(connect_to_peer(tcp::endpoint(kLoopback, 6881), silent_proxy)); },
       [&] { return greeted; }},
  };
  auto body = [](asio::awaitable<Result<void>> wait) -> asio::awaitable<Result<void>> {
    core::log_event(core::Span(), core::Level::Info, "test", "parked");
    auto result = co_await std::move(wait);
    core::log_event(core::Span(), core::Level::Info, "test",
                    "ran on after the wait: " + (result ? std::string("ok") : result.error().chain_text()));
    co_return result;
  };
  auto first_logged = [&](std::string_view prefix) -> std::optional<std::string> {
    for (const auto& e : sink->events()) {
      if (e.message.starts_with(prefix)) return e.message;
    }
    return std::nullopt;
  };
  auto logged = [&](std::string_view prefix) { return first_logged(prefix).has_value(); };
  auto run_until = [&](const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < give_up) io.run_one_for(5ms);
    return done();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<core::CapturingSink>();
    core::set_log_sink(sink, core::Level::Trace);
    core::CancellationToken token;
    auto handle = core::spawn_traced_task(io.get_executor(), core::Span(), token, body(c.wait()));
    // The body logs "parked" and suspends in the wait within one run of its strand; a wait past
    // steps of its own is reached once those are seen done and nothing is left to run.
    ASSERT_TRUE(run_until([&] { return logged("parked") && (!c.parked_further || c.parked_further()); }));
    for (;;) {
      if (io.poll() == 0) break;
    }
    token.cancel();
    bool ended = false;
    asio::co_spawn(io, handle.wait(), [&](std::exception_ptr) { ended = true; });
    ASSERT_TRUE(run_until([&] { return ended; }));
    EXPECT_TRUE(logged("task cancelled"));
    EXPECT_EQ(first_logged("ran on after the wait"), std::nullopt);
    EXPECT_EQ(first_logged("finished with error"), std::nullopt);
  }
  core::set_log_sink(nullptr);
}

}  // namespace
}  // namespace vezadivo
