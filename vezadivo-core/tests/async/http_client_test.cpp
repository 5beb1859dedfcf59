// The HTTP client against a scripted loopback server: replies, refusals, limits, time-outs, and
// coroutines that stop waiting.
#include "vezadivo_core/http_client.hpp"

#include "http_test_server.hpp"
#include "loopback_programs.hpp"
#include "vezadivo_core/sync/notify.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace vezadivo::core::http_testing {
namespace {

std::shared_ptr<HttpClient> new_client(HttpClientOptions options = {}) {
  auto client = make_http_client(std::move(options));
  if (!client) throw std::runtime_error(client.error().chain_text());
  return *client;
}

class HttpClientTest : public ::testing::Test {
 protected:
  ScriptedHttpServer& server() { return loop_.server(); }
  Result<HttpResponse> fetch(HttpRequest request) { return loop_.fetch(*client_, std::move(request)); }

  LoopbackHttp loop_;
  std::shared_ptr<HttpClient> client_ = new_client();
};

TEST_F(HttpClientTest, a_get_returns_the_status_the_headers_and_the_body) {
  const auto got = fetch(get(server().url("/hello")));
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "hello");
  EXPECT_EQ(got->header("x-reply"), "hello");
  EXPECT_EQ(got->header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(got->header("X-Absent"), std::nullopt);
  EXPECT_EQ(got->final_url, server().url("/hello"));
  ASSERT_EQ(server().requests().size(), 1u);
  EXPECT_EQ(server().requests()[0].headers["user-agent"], "Orvalstream");
}

TEST_F(HttpClientTest, a_post_delivers_its_headers_and_body) {
  HttpRequest post = get(server().url("/echo"));
  post.method = "POST";
  post.headers = {{"SOAPAction", "\"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\""},
                  {"Content-Type", "text/xml"}};
  post.body = "<envelope/>";
  const auto got = fetch(post);
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(got->body, "<envelope/>");
  ASSERT_EQ(server().requests().size(), 1u);
  auto seen = server().requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.headers["soapaction"], post.headers[0].second);
  EXPECT_EQ(seen.headers["content-type"], "text/xml");
  EXPECT_EQ(seen.body, "<envelope/>");
}

TEST_F(HttpClientTest, any_status_is_a_response) {
  struct Case {
    std::string target;
    bool follow;
    long status;
  };
  const Case cases[] = {
      {"/status/404", true, 404},
      {"/status/500", true, 500},
      {"/redirect?to=/hello", false, 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpRequest request = get(server().url(c.target));
    request.follow_redirects = c.follow;
    const auto got = fetch(request);
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(got->status, c.status);
  }
}

TEST_F(HttpClientTest, a_redirect_is_followed_and_only_the_last_response_headers_are_kept) {
  const auto got = fetch(get(server().url("/redirect?to=" + server().url("/hello"))));
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "hello");
  EXPECT_EQ(got->header("X-Reply"), "hello");
  EXPECT_EQ(got->header("X-Hop"), std::nullopt);
  EXPECT_EQ(got->final_url, server().url("/hello"));
}

TEST_F(HttpClientTest, a_redirect_loop_ends_at_the_redirect_limit) {
  const auto got = fetch(get(server().url("/loop")));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().chain_text().find("redirects"), std::string::npos) << got.error().chain_text();
  EXPECT_EQ(server().requests_to("/loop"), static_cast<std::size_t>(kMaxRedirects) + 1);
}

TEST_F(HttpClientTest, a_redirect_to_another_scheme_is_refused) {
  for (const std::string target : {"ftp://127.0.0.1:21/file", "file:///etc/passwd"}) {
    SCOPED_TRACE(target);
    const auto got = fetch(get(server().url("/redirect?to=" + target)));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().chain_text().find("unsupported URL scheme"), std::string::npos) << got.error().chain_text();
  }
}

TEST_F(HttpClientTest, a_request_that_is_not_plain_http_or_https_is_refused_before_anything_is_sent) {
  struct Case {
    std::string name;
    std::function<void(HttpRequest&)> change;
    std::string error;
  };
  const auto url = [](std::string u) { return [u](HttpRequest& r) { r.url = u; }; };
  const Case cases[] = {
      {"ftp", url("ftp://user:secret@127.0.0.1/file"), "unsupported URL scheme \"ftp\""},
      {"file", url("file:///etc/passwd"), "unsupported URL scheme \"file\""},
      {"gopher", url("gopher://127.0.0.1:70/"), "unsupported URL scheme \"gopher\""},
      {"no scheme", url("127.0.0.1:8080/x"), "invalid URL"},
      {"empty", url(""), "invalid URL"},
      {"header injection",
       [](HttpRequest& r) { r.headers = {{"X-Note", "a\r\nX-Injected: 1"}}; },
       "invalid request header"},
      {"header name", [](HttpRequest& r) { r.headers = {{"Bad Name", "1"}}; }, "invalid request header"},
      {"method", [](HttpRequest& r) { r.method = "GET /x"; }, "invalid request method"},
      {"http when https only", [](HttpRequest& r) { r.https_only = true; }, "unsupported URL scheme \"http\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = get(server().url("/hello"));
    c.change(request);
    const auto got = fetch(request);
    ASSERT_FALSE(got);
    const std::string text = got.error().chain_text();
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(HttpClientTest, a_total_time_out_ends_a_request_that_gets_no_answer) {
  HttpRequest request = get(server().url("/never"));
  request.total_timeout = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  const auto got = fetch(request);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().chain_text().find("timed out"), std::string::npos) << got.error().chain_text();
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_TRUE(eventually([&] { return server().hung_up() == 1; }));
}

TEST_F(HttpClientTest, the_body_cap_holds_with_and_without_a_length) {
  // The over-long replies never end: only a client that stops at the cap finishes in time.
  struct Case {
    std::string target;
    bool fits;
  };
  const Case cases[] = {
      {"/body?len=1000&mode=sized", true},
      {"/body?len=1001&mode=announced", false},
      {"/body?len=1000&mode=chunked", true},
      {"/body?len=1001&mode=chunked-open", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpRequest request = get(server().url(c.target));
    request.max_body_bytes = 1000;
    const auto got = fetch(request);
    if (c.fits) {
      ASSERT_TRUE(got) << got.error().chain_text();
      EXPECT_EQ(got->body, std::string(1000, 'x'));
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().chain_text().find("response body larger than 1000 bytes"), std::string::npos)
          << got.error().chain_text();
    }
  }
}

TEST_F(HttpClientTest, a_body_that_breaks_off_is_told_from_a_request_that_got_no_answer) {
  struct Case {
    std::string url;
    bool body_failure;
    bool over_cap = false;
  };
  const test_programs::RefusingPort closed;
  const Case cases[] = {
      {server().url("/body?len=1000&mode=cut"), true},
      {server().url("/body?len=1001&mode=announced"), true, true},  // over the cap once the head is in
      {fmt::format("http://127.0.0.1:{}/", closed.port()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequest request = get(c.url);
    request.max_body_bytes = 1000;
    const auto got = fetch(request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().is<HttpBodyFailure>(), c.body_failure) << got.error().chain_text();
    if (c.body_failure) {
      EXPECT_EQ(got.error().payload<HttpBodyFailure>()->status, 200);
      EXPECT_EQ(got.error().payload<HttpBodyFailure>()->over_cap, c.over_cap);
    }
  }
}

// How a waiting coroutine ended: with a value, or with an exception.
struct Ended {
  std::atomic<bool> done{false};
  std::exception_ptr error;
  int winner = -1;
};

bool aborted(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

TEST_F(HttpClientTest, a_coroutine_that_stops_waiting_aborts_its_transfer_and_the_client_goes_on) {
  using namespace asio::experimental::awaitable_operators;
  enum class Stop { signal, lost_race };
  for (const Stop how : {Stop::signal, Stop::lost_race}) {
    SCOPED_TRACE(how == Stop::signal ? "cancellation signal" : "lost race");
    const int hung_up_before = server().hung_up();
    const std::size_t seen_before = server().requests_to("/never");
    auto strand = asio::make_strand(loop_.io());
    asio::cancellation_signal signal;
    Notify other_branch;
    auto ended = std::make_shared<Ended>();
    // Stopped by its signal, the coroutine waits on the request alone; in the race, the other branch wins.
    auto waiter = [](std::shared_ptr<HttpClient> client, std::string url, std::optional<Notify> other)
        -> asio::awaitable<int> {
      if (!other) {
        co_await client->request(get(url));
        co_return 0;
      }
      auto r = co_await (client->request(get(url)) || other->notified());
      co_return static_cast<int>(r.index());
    };
    auto on_end = [ended](std::exception_ptr e, int winner) {
      ended->error = e;
      ended->winner = winner;
      ended->done = true;
    };
    asio::co_spawn(strand,
                   waiter(client_, server().url("/never"),
                          how == Stop::lost_race ? std::optional<Notify>(other_branch) : std::nullopt),
                   asio::bind_cancellation_slot(signal.slot(), on_end));
    ASSERT_TRUE(eventually([&] { return server().requests_to("/never") == seen_before + 1; }));
    if (how == Stop::signal) {
      asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    } else {
      other_branch.notify_waiters();
    }
    ASSERT_TRUE(eventually([&] { return ended->done.load(); }));
    EXPECT_TRUE(eventually([&] { return server().hung_up() == hung_up_before + 1; }));
    if (how == Stop::signal) {
      EXPECT_TRUE(aborted(ended->error));
    } else {
      EXPECT_FALSE(ended->error);
      EXPECT_EQ(ended->winner, 1);
    }
    const auto after = fetch(get(server().url("/hello")));
    ASSERT_TRUE(after) << after.error().chain_text();
    EXPECT_EQ(after->body, "hello");
  }
}

TEST_F(HttpClientTest, a_client_that_goes_away_fails_the_requests_it_was_running) {
  auto future = loop_.start(*client_, get(server().url("/never")));
  ASSERT_TRUE(eventually([&] { return server().requests_to("/never") == 1; }));
  client_.reset();
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  const auto got = future.get();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().chain_text().find("closed"), std::string::npos) << got.error().chain_text();
  EXPECT_TRUE(eventually([&] { return server().hung_up() == 1; }));
}

TEST_F(HttpClientTest, the_proxy_carries_requests_unless_told_otherwise_and_no_error_shows_a_password) {
  const test_programs::RefusingPort nobody;
  auto proxy = make_http_proxy(fmt::format("socks5h://user:hunter2@127.0.0.1:{}", nobody.port()));
  ASSERT_TRUE(proxy) << proxy.error().chain_text();
  auto proxied = new_client({.proxy = *proxy});

  HttpRequest through = get(server().url("/hello"));
  const auto refused = loop_.fetch(*proxied, through);
  ASSERT_FALSE(refused);  // the proxy is down
  EXPECT_EQ(refused.error().chain_text().find("hunter2"), std::string::npos) << refused.error().chain_text();

  HttpRequest direct = through;
  direct.use_proxy = false;
  const auto got = loop_.fetch(*proxied, direct);
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(got->body, "hello");

  // The URL's own credentials stay out of errors too.
  const auto failed = fetch(get(fmt::format("http://bob:opensesame@127.0.0.1:{}/", nobody.port())));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text().find("opensesame"), std::string::npos) << failed.error().chain_text();
}

TEST(HttpProxy, is_read_with_a_scheme_a_host_and_a_port) {
  struct Case {
    std::string text;
    std::string url;  // empty: refused
  };
  const Case cases[] = {
      {"127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"proxy.example:8080/", "http://proxy.example:8080"},
      {"socks5://user:p%40ss@proxy.example:1080", "socks5://user:p%40ss@proxy.example:1080"},
      {"SOCKS5H://localhost:9050", "socks5h://localhost:9050"},
      {"https://u:s3cret@[::1]:8443", "https://u:s3cret@[::1]:8443"},
      {"http://proxy.example", ""},
      {"socks5://user:s3cret@proxy.example", ""},
      {"socks5://user:s3cret@:1080", ""},
      {"http://proxy.example:0", ""},
      {"http://u:s3cret@proxy.example:99999", ""},
      {"http://proxy.example:8080/path", ""},
      {"ftp://user:s3cret@proxy.example:21", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = make_http_proxy(c.text);
    if (!c.url.empty()) {
      ASSERT_TRUE(got) << got.error().chain_text();
      EXPECT_EQ(got->url, c.url);
    } else {
      ASSERT_FALSE(got) << got->url;
      const std::string text = got.error().chain_text();
      EXPECT_TRUE(text.starts_with("invalid proxy URL")) << text;
      EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace vezadivo::core::http_testing
