// The node's start, its transaction ids and pending-request map, the query exchange and the main
// loop's UDP framing, against a KRPC node the test plays on loopback, on the manual clock.
#include "vezadivo_dht/dht.hpp"

#include <poll.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "poll.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/display_text.hpp"
#include "vezadivo_core/runtime.hpp"

namespace vezadivo::dht {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using test_support::poll_until;

// Repeats one byte through the whole id, so the different ids in a test are easy to tell apart in
// failure output.
core::HashId20 filled(std::uint8_t byte) {
  core::HashId20 id;
  id.bytes.fill(byte);
  return id;
}

// Port 0 asks the system for a free port when the address is bound.
SocketAddr loopback(std::uint16_t port) { return SocketAddr(asio::ip::make_address("127.0.0.1"), port); }

std::string encoded(const Message& message) {
  std::string out;
  // A non-fatal check, because gtest's fatal assertions cannot be used in a function that returns
  // a value. On failure the caller still gets whatever was written.
  EXPECT_TRUE(krpc_encode(out, message));
  return out;
}

struct Datagram {
  Message message;
  udp::endpoint from;
};

// A KRPC node played by the test thread on its own loopback socket.
class ScriptedNode {
 public:
  // The context is never run: the socket is used through blocking calls alone, on the test's own
  // thread.
  ScriptedNode() : socket_(io_, loopback(0)) {}

  [[nodiscard]] SocketAddr addr() const { return socket_.local_endpoint(); }

  std::optional<Datagram> receive(std::chrono::milliseconds patience = 20s) {
    pollfd pfd{socket_.native_handle(), POLLIN, 0};
    // A blocking receive has no time limit of its own, so poll() supplies one. The patience is
    // real time and does not depend on the manual clock.
    if (::poll(&pfd, 1, static_cast<int>(patience.count())) != 1) return std::nullopt;
    std::string bytes(2048, '\0');
    udp::endpoint from;
    // The receive completes before resize is called, so the string is cut to the datagram's actual
    // length and the decoder does not see the padding zeros.
    bytes.resize(socket_.receive_from(asio::buffer(bytes), from));
    auto message = krpc_decode(bytes);
    EXPECT_TRUE(message) << message.error().chain_text();
    if (!message) return std::nullopt;
    return Datagram{std::move(*message), from};
  }
  void send(std::string_view bytes, const SocketAddr& to) { socket_.send_to(asio::buffer(bytes), to); }
  void answer(const Datagram& query, MessageKind kind) {
    // Repeats the query's transaction id and goes to the endpoint it came from, which together let
    // the node find the waiting request.
    send(encoded(Message{std::move(kind), query.message.transaction_id, std::nullopt, std::nullopt}), query.from);
  }

 private:
  asio::io_context io_;
  udp::socket socket_;
};

class DhtNodeTest : public ::testing::Test {
 protected:
  // Installed before any timer exists.
  core::ManualClock clock_;
  std::shared_ptr<core::CapturingSink> sink_ = std::make_shared<core::CapturingSink>();
  core::Runtime runtime_{2, 2};
  core::CancellationToken token_;

  // Counts the nodes that did start, since those are the ones whose main loops TearDown has to
  // wait for.
  std::size_t started_ = 0;

  void SetUp() override { core::set_log_sink(sink_, core::Level::Trace); }
  void TearDown() override {
    // All nodes a test starts share this token, so one cancel reaches them all.
    token_.cancel();
    // The main loops unwind before the runtime goes, so nothing is left waiting in a channel.
    EXPECT_TRUE(poll_until([&] { return count("task cancelled") >= started_; }));
    core::set_log_sink(nullptr);
  }

  Result<DhtHandle> start(DhtStartOptions options) {
    // Overrides whatever token the options carried; a node started with another one would not stop
    // in TearDown.
    options.cancellation_token = token_;
    auto node =
        asio::co_spawn(runtime_.executor(), dht_start(runtime_.executor(), std::move(options)), asio::use_future).get();
    started_ += node.has_value();
    return node;
  }

  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    // Compares the whole text, unlike logged() below, which waits and matches a prefix at a given
    // level.
    for (const auto& e : sink_->events()) n += e.message == message;
    return n;
  }

  std::future<Result<QueryReply>> ask(const DhtHandle& node, OutgoingQuery query, SocketAddr to) {
    // The request gets its own strand, because the runtime has several threads that could
    // otherwise run its steps side by side. The future lets the test play the remote side
    // meanwhile.
    return asio::co_spawn(asio::make_strand(runtime_.executor()), dht_request(node, std::move(query), std::move(to)),
                          asio::use_future);
  }

  bool logged(std::string_view prefix, core::Level level) const {
    // Log lines come from other threads, so this polls and reports false when the line has not
    // appeared by the end of the wait.
    return poll_until([&] {
      for (const auto& e : sink_->events()) {
        if (e.level == level && std::string_view(e.message).starts_with(prefix)) return true;
      }
      return false;
    });
  }
};

// ---- the rate limit from the environment ----

TEST(DhtQueriesPerSecond, parses_the_variable_into_a_limiter_or_refuses_it) {
  struct Case {
    const char* value;
    std::uint64_t capacity;  // 0: refused
    std::uint64_t per_period;
    const char* error;
  };
  // The refill is a tenth of the rate per 100 ms, so 40 gives 4 tokens a period. An unset variable
  // means 250, while an empty one is an error. 18446744073709551616 is 2^64, one more than 64 bits
  // hold. 9 parses, but a tenth of it is 0 in whole numbers, which the limiter refuses.
  const Case cases[] = {
      {"+40", 40, 4, nullptr},
      {"1000", 1000, 100, nullptr},
      {nullptr, 250, 25, nullptr},
      {"", 0, 0, "couldn't parse DHT_QUERIES_PER_SECOND"},
      {" 40", 0, 0, "couldn't parse DHT_QUERIES_PER_SECOND"},
      {"-40", 0, 0, "couldn't parse DHT_QUERIES_PER_SECOND"},
      {"18446744073709551616", 0, 0, "couldn't parse DHT_QUERIES_PER_SECOND"},
      {"9", 0, 0, "refill amount cannot be zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    auto rate = queries_per_second_from(c.value);
    // Passes a parse error on as the limiter's own, so one check covers a refusal at either stage.
    auto limiter = rate ? make_query_rate_limiter(*rate) : Result<std::shared_ptr<core::TokenBucket>>(
                                                              std::unexpected(rate.error()));
    if (c.error) {
      ASSERT_FALSE(limiter);
      EXPECT_EQ(limiter.error().chain_text(), c.error);
      continue;
    }
    ASSERT_TRUE(limiter) << limiter.error().chain_text();
    EXPECT_EQ((*limiter)->capacity(), c.capacity);
    EXPECT_EQ((*limiter)->refill(), c.per_period);
    EXPECT_EQ((*limiter)->period(), core::Duration(100ms));
    EXPECT_EQ((*limiter)->available(), c.per_period) << "a tenth at start";
  }
}

// ---- state without a socket ----

std::pair<DhtHandle, core::Receiver<OutgoingDatagram>> bare_state(const core::HashId20& id = filled(0x11)) {
  // No main loop reads the queue here. Callers must hold on to the returned receiver, because
  // dropping it closes the channel and requests then fail.
  auto limiter = make_query_rate_limiter(250);
  EXPECT_TRUE(limiter);
  return dht_state_new(id, loopback(6881), routing_table_new(id), peer_store_new(id), *limiter,
                       core::CancellationToken());
}

TEST(DhtMakeRequest, transaction_ids_count_from_zero_big_endian_and_wrap) {
  auto [node, outgoing] = bare_state();
  const auto [t0, m0] = dht_make_request(*node, outgoing_query::Ping{});
  const auto [t1, m1] = dht_make_request(*node, outgoing_query::Ping{});
  EXPECT_EQ(t0, 0);
  // The length is given explicitly because a string_view made from the literal alone would stop at
  // the first zero byte.
  EXPECT_EQ(m0.transaction_id.view(), std::string_view("\x00\x00", 2));
  EXPECT_EQ(t1, 1);
  EXPECT_EQ(m1.transaction_id.view(), std::string_view("\x00\x01", 2));
  // Two ids are used already and this loop takes the other 65534, from 2 to 65535, so the
  // following request is the one that wraps back to 0.
  for (int i = 2; i < 65536; ++i) (void)dht_make_request(*node, outgoing_query::Ping{});
  const auto [again, message] = dht_make_request(*node, outgoing_query::Ping{});
  EXPECT_EQ(again, 0);
  EXPECT_EQ(message.transaction_id.view(), std::string_view("\x00\x00", 2));
}

TEST(DhtMakeRequest, every_query_carries_the_own_id_and_nothing_else_of_ours) {
  const core::HashId20 own = filled(0x11);
  const core::HashId20 hash = filled(0x33);
  const ByteString token("tok");
  const std::pair<OutgoingQuery, MessageKind> cases[] = {
      {outgoing_query::GetPeers{hash}, GetPeersRequest{own, hash}},
      {outgoing_query::FindNode{hash}, FindNodeRequest{own, hash}},
      {outgoing_query::Announce{hash, 6881, token}, AnnouncePeer{own, 0, hash, 6881, token}},
      {outgoing_query::Ping{}, PingRequest{own}},
  };
  auto [node, outgoing] = bare_state(own);
  // The expected kinds hold the own id where the caller's query has none, which shows that
  // dht_make_request fills it in.
  for (const auto& [query, kind] : cases) {
    SCOPED_TRACE(debug_text(kind));
    const auto [tid, message] = dht_make_request(*node, query);
    EXPECT_EQ(message.kind, kind);
    EXPECT_FALSE(message.version);
    EXPECT_FALSE(message.ip);
  }
}

TEST(DhtOutstanding, an_entry_lives_as_long_as_its_request_and_a_replaced_one_is_closed) {
  auto [node, outgoing] = bare_state();
  const OutstandingKey key{7, loopback(6881)};
  EXPECT_EQ(dht_counters(*node).pending_queries, 0u);
  EXPECT_EQ(dht_counters(*node).node_count, 0u);
  EXPECT_EQ(dht_counters(*node).node_id, filled(0x11));
  {
    // The returned object owns the map entry: leaving this block destroys it, and the entry goes
    // with it.
    auto abandoned = register_outstanding_request(node, key);
    EXPECT_EQ(dht_counters(*node).pending_queries, 1u);
  }
  EXPECT_EQ(dht_counters(*node).pending_queries, 0u) << "an abandoned request takes its entry along";

  // Held by pointer so that the older request can be destroyed while the newer one under the same
  // key lives on.
  auto first = std::make_unique<OutstandingRequest>(register_outstanding_request(node, key));
  auto second = register_outstanding_request(node, key);
  // Registering the key again drops the first request's sending end, so its waiter learns that no
  // reply can come.
  EXPECT_EQ(first->reply().try_receive().error(), core::ReceiveError::Closed);
  first.reset();
  // Destroying a request must check that the entry under its key is still its own. Removing by key
  // alone would take away the second request's entry.
  EXPECT_EQ(dht_counters(*node).pending_queries, 1u) << "the older request leaves the newer entry alone";

  fail_outstanding_request(*node, 7, loopback(6882), Error("elsewhere"));
  EXPECT_EQ(dht_counters(*node).pending_queries, 1u) << "the address is part of the key";
  fail_outstanding_request(*node, 7, loopback(6881), Error("send failed"));
  auto outcome = second.reply().try_receive();
  // There are two layers here: the channel delivered something, and what it delivered is an error.
  // A closed channel would already fail this first check.
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().chain_text(), "send failed");
  EXPECT_EQ(dht_counters(*node).pending_queries, 0u);
  fail_outstanding_request(*node, 7, loopback(6881), Error("nobody waits"));  // dropped quietly
}

// The test plays the main loop: it takes the queued query off the outgoing queue itself.
class DhtRequestTest : public DhtNodeTest {
 public:
  // Public because the case table's lambdas reach into the fixture from outside its member
  // functions.
  DhtHandle node_;
  std::optional<core::Receiver<OutgoingDatagram>> outgoing_;
  void SetUp() override {
    DhtNodeTest::SetUp();
    fresh();
  }
  void fresh() {
    // A new state brings an empty pending map and ids from 0 again, so one case cannot affect the
    // next.
    auto [node, outgoing] = bare_state();
    node_ = std::move(node);
    outgoing_.emplace(std::move(outgoing));
  }
  // The query is on the queue and its 60-second wait has begun.
  std::optional<OutgoingDatagram> queued() {
    std::optional<OutgoingDatagram> item;
    const bool taken = poll_until([&] {
      // A successful try_receive removes the datagram, so it is moved into `item`, which outlives
      // the polling.
      auto got = outgoing_->try_receive();
      if (got) item.emplace(std::move(*got));
      return item.has_value();
    });
    // The request arms its timer after queueing the datagram. Without this wait a test could
    // advance the clock first, and the 60 seconds would then be counted from the later time.
    if (!taken || !clock_.wait_parked(1)) return std::nullopt;
    return item;
  }
};

TEST_F(DhtRequestTest, no_answer_fails_after_sixty_seconds_and_leaves_no_entry) {
  auto answer = ask(node_, outgoing_query::Ping{}, loopback(6881));
  auto item = queued();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->transaction_id, 0);
  EXPECT_EQ(dht_counters(*node_).pending_queries, 1u);
  clock_.advance(59s);
  // At 59 s the timer is still parked and the future still open. The one second that follows
  // completes the 60.
  ASSERT_TRUE(clock_.wait_parked(1));
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  clock_.advance(1s);
  auto result = answer.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain_text(), "timeout (60s)");
  EXPECT_EQ(dht_counters(*node_).pending_queries, 0u);
}

TEST_F(DhtRequestTest, local_failures_end_the_request_without_a_wait_and_leave_no_entry) {
  struct Case {
    const char* name;
    std::function<void(DhtRequestTest&)> before;  // before the request
    std::function<void(DhtRequestTest&, const OutgoingDatagram&)> after;  // once it waits
    const char* error;
    const char* warning;
  };
  // The three cases break the request at different points: its queue has no reader, its reply
  // channel is closed without a message, or an error is delivered through that channel. Closing
  // without a message is the one that logs a warning.
  const Case cases[] = {
      {"the main loop has ended", [](DhtRequestTest& t) { t.outgoing_.reset(); }, nullptr, "channel closed", nullptr},
      {"the waiter's slot is dropped", nullptr,
       [](DhtRequestTest& t, const OutgoingDatagram& item) {
         (void)take_outstanding_request(*t.node_, OutstandingKey{*item.transaction_id, item.addr});
       },
       "channel closed", "recv error, did not expect this: RecvError"},
      {"the datagram could not be sent", nullptr,
       [](DhtRequestTest& t, const OutgoingDatagram& item) {
         fail_outstanding_request(*t.node_, *item.transaction_id, item.addr, Error("Network is unreachable"));
       },
       "Network is unreachable", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.before) c.before(*this);
    auto answer = ask(node_, outgoing_query::FindNode{filled(0x44)}, loopback(6881));
    if (c.after) {
      auto item = queued();
      ASSERT_TRUE(item);
      c.after(*this, *item);
    }
    // The clock is not moved in this test, so this returns only if the request ends without
    // waiting for its time-out.
    auto result = answer.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain_text(), c.error);
    EXPECT_EQ(dht_counters(*node_).pending_queries, 0u);
    if (c.warning) {
      EXPECT_TRUE(logged(c.warning, core::Level::Warn));
    }
  }
}

// ---- the running node ----

TEST_F(DhtNodeTest, with_no_options_it_binds_every_ipv4_address_and_makes_its_own_id) {
  DhtStartOptions options;
  options.routers.emplace();  // no public router is ever asked; the bootstrap fails at once
  auto node = start(std::move(options));
  ASSERT_TRUE(node) << node.error().chain_text();
  const DhtHandle& n = *node;
  EXPECT_EQ(n->listen_addr.address(), asio::ip::make_address("0.0.0.0"));
  EXPECT_NE(n->listen_addr.port(), 0);
  // Compares the first eight bytes alone; the length is needed because the id is not a
  // zero-terminated string.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(n->id.bytes.data()), 8), "-Tv5310-");
  EXPECT_TRUE(logged(fmt::format("DHT listening on 0.0.0.0:{}", n->listen_addr.port()), core::Level::Info));
  EXPECT_TRUE(logged(fmt::format("starting up DHT with peer id {}", core::hash_id_hex(n->id)), core::Level::Info));
  {
    std::shared_lock lock(n->routing_table_lock);
    EXPECT_EQ(n->routing_table.buckets.max_size, 512u);
    EXPECT_EQ(n->routing_table.id, n->id);
  }
  const DhtCounters counters = dht_counters(*n);
  EXPECT_EQ(counters.pending_queries, 0u);
  EXPECT_EQ(counters.node_count, 0u);
  EXPECT_EQ(counters.node_id, n->id);

  // The failed bootstrap is only logged: the node goes on answering.
  EXPECT_TRUE(logged("bootstrap failed, retrying in 300s: bootstrapping failed", core::Level::Warn));
  ScriptedNode remote;
  // The transaction id is an arbitrary choice of the asking side. The node must send it back
  // unchanged, together with its own id.
  remote.send(encoded(Message{PingRequest{filled(0x22)}, ByteString("pp"), std::nullopt, std::nullopt}),
              loopback(n->listen_addr.port()));
  auto pong = remote.receive();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->message.transaction_id, ByteString("pp"));
  ASSERT_TRUE(std::holds_alternative<Response>(pong->message.kind));
  EXPECT_EQ(std::get<Response>(pong->message.kind).id, n->id);
  for (const auto& e : sink_->events()) EXPECT_NE(e.level, core::Level::Error) << e.message;
}

TEST_F(DhtNodeTest, a_start_that_cannot_bind_or_build_its_limiter_fails_with_the_reason) {
  asio::io_context io;
  // Stays open for the whole test and so keeps the port occupied for the first case.
  udp::socket taken(io, loopback(0));
  const SocketAddr busy = taken.local_endpoint();
  const char* saved = std::getenv("DHT_QUERIES_PER_SECOND");
  // Copied into a string, because the pointer from getenv may no longer be valid once the variable
  // is changed.
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> rate;
    const char* env;  // nullptr: unset
    std::string error;
  };
  // The first and third cases pass a rate directly with the variable unset. The second passes
  // none, so the rate has to come from the variable, where "ten" does not parse.
  const Case cases[] = {
      {"address in use", 250, nullptr,
       fmt::format("error binding socket, address {}: Address already in use", core::endpoint_text(busy))},
      {"unparsable variable", std::nullopt, "ten", "couldn't parse DHT_QUERIES_PER_SECOND"},
      {"rate below ten", 9, nullptr, "refill amount cannot be zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) {
      ::setenv("DHT_QUERIES_PER_SECOND", c.env, 1);
    } else {
      ::unsetenv("DHT_QUERIES_PER_SECOND");
    }
    DhtStartOptions options;
    // Comparing through a string_view compares the text; == on two C strings would compare their
    // addresses.
    options.listen_addr = c.name == std::string_view("address in use") ? busy : loopback(0);
    options.routers.emplace();
    options.queries_per_second = c.rate;
    auto node = start(std::move(options));
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().chain_text(), c.error);
  }
  // The environment belongs to the whole process, so the earlier value is put back, or the
  // variable removed if there was none.
  if (restore) {
    ::setenv("DHT_QUERIES_PER_SECOND", restore->c_str(), 1);
  } else {
    ::unsetenv("DHT_QUERIES_PER_SECOND");
  }
}

// A node on loopback with no routers, and a scripted node to ask.
class DhtExchangeTest : public DhtNodeTest {
 protected:
  DhtHandle node_;
  ScriptedNode remote_;

  void SetUp() override {
    DhtNodeTest::SetUp();
    DhtStartOptions options;
    options.listen_addr = loopback(0);
    // A fixed id lets the tests write out the exact queries they expect from the node.
    options.node_id = filled(0x11);
    options.routers.emplace();
    // An explicit rate keeps the fixture independent of DHT_QUERIES_PER_SECOND.
    options.queries_per_second = 250;
    auto node = start(std::move(options));
    ASSERT_TRUE(node) << node.error().chain_text();
    node_ = *node;
  }

  // Asks the scripted node and takes its query off the wire.
  std::pair<std::future<Result<QueryReply>>, Datagram> asked(OutgoingQuery query) {
    // The request runs on the runtime while this thread takes the query off the socket. It is
    // still unanswered on return, and the datagram holds the sender address and transaction id an
    // answer needs.
    auto answer = ask(node_, std::move(query), remote_.addr());
    auto datagram = remote_.receive();
    EXPECT_TRUE(datagram);
    // If nothing arrived, an empty datagram stands in so that the function can still return; the
    // check above has already failed the test.
    return {std::move(answer), datagram ? std::move(*datagram) : Datagram{}};
  }
};

TEST_F(DhtExchangeTest, an_answer_comes_back_to_its_query_be_it_a_response_or_a_krpc_error) {
  Response response;
  response.id = filled(0x22);
  response.token = ByteString("tok");
  response.nodes.emplace();
  const std::pair<const char*, QueryReply> cases[] = {
      {"response", response},
      {"error reply", ErrorDescription{201, ByteString("A Generic Error Ocurred")}},
  };
  // With no routers the node has sent nothing before, so the first case must see bytes 00 00 and
  // the second 00 01.
  std::uint16_t tid = 0;
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    auto [answer, query] = asked(outgoing_query::GetPeers{filled(0x33)});
    EXPECT_EQ(query.message.kind, (MessageKind{GetPeersRequest{filled(0x11), filled(0x33)}}));
    const char tid_bytes[] = {static_cast<char>(tid >> 8), static_cast<char>(tid & 0xff)};
    EXPECT_EQ(query.message.transaction_id.view(), std::string_view(tid_bytes, 2));
    ++tid;
    // QueryReply and MessageKind are different variants, so the visitor repacks the value held in
    // one as the other.
    remote_.answer(query, std::visit([](const auto& r) { return MessageKind(r); }, reply));
    auto result = answer.get();
    // A KRPC error reply is still a successful exchange: it arrives as a value in the result,
    // whereas time-outs and send errors make the result itself fail.
    ASSERT_TRUE(result) << result.error().chain_text();
    EXPECT_EQ(*result, reply);
    EXPECT_EQ(dht_counters(*node_).pending_queries, 0u);
  }
}

TEST_F(DhtExchangeTest, a_datagram_that_does_not_decode_is_skipped_and_the_next_one_read) {
  auto [answer, query] = asked(outgoing_query::Ping{});
  // Both datagrams come from the same socket, the unreadable one first. The query can be answered
  // only if the read loop goes on after the decoding error.
  remote_.send("not bencode", query.from);
  remote_.answer(query, Response{.values = std::nullopt, .id = filled(0x22), .nodes = std::nullopt, .token = std::nullopt});
  auto result = answer.get();
  ASSERT_TRUE(result) << result.error().chain_text();
  EXPECT_TRUE(logged(fmt::format("{}: error deserializing incoming message: ", core::endpoint_text(remote_.addr())),
                     core::Level::Debug));
}

TEST_F(DhtExchangeTest, a_reply_from_another_port_finds_no_entry_and_the_query_times_out) {
  auto [answer, query] = asked(outgoing_query::Ping{});
  // Has the right transaction id but another port, so the sender's address is the one thing that
  // differs from a proper answer.
  ScriptedNode impostor;
  impostor.send(encoded(Message{Response{.values = std::nullopt, .id = filled(0x22), .nodes = std::nullopt,
                                         .token = std::nullopt},
                                query.message.transaction_id, std::nullopt, std::nullopt}),
                query.from);
  // Waiting for this line ensures that the node has dealt with the stray reply; checked earlier,
  // the entry would be there whether or not the reply matched.
  ASSERT_TRUE(logged(fmt::format("error in on_response, addr={}: ", core::endpoint_text(impostor.addr())),
                     core::Level::Debug));
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(dht_counters(*node_).pending_queries, 1u);
  // The query arms its 60-second wait just after queueing it; should this thread have got here
  // first, the next minute catches it.
  for (int minute = 0; minute < 5 && answer.wait_for(0s) != std::future_status::ready; ++minute) {
    clock_.advance(60s);
    (void)poll_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 2s);
  }
  auto result = answer.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain_text(), "timeout (60s)");
  EXPECT_EQ(dht_counters(*node_).pending_queries, 0u);
}

TEST_F(DhtExchangeTest, a_query_whose_send_fails_fails_at_once_with_the_send_error) {
  // An IPv6 destination on the node's IPv4 socket: refused locally, nothing leaves the machine.
  const SocketAddr unreachable(asio::ip::make_address("::1"), 6881);
  // Returns although the clock stands still, so the failure cannot come from the time-out. The
  // text is not fixed because it comes from the operating system.
  auto result = ask(node_, outgoing_query::Ping{}, unreachable).get();
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().chain_text().empty());
  EXPECT_NE(result.error().chain_text(), "timeout (60s)");
  EXPECT_EQ(dht_counters(*node_).pending_queries, 0u);
  EXPECT_TRUE(logged(fmt::format("error sending to [::1]:6881: {}", result.error().chain_text()), core::Level::Debug));

  // The writer goes on with the next item.
  auto [answer, query] = asked(outgoing_query::Ping{});
  // A complete exchange over the same node shows that the failed send did not end its writer.
  remote_.answer(query, Response{.values = std::nullopt, .id = filled(0x22), .nodes = std::nullopt, .token = std::nullopt});
  EXPECT_TRUE(answer.get());
}

}  // namespace
}  // namespace vezadivo::dht
