// Peer connections against a scripted peer on loopback: handshakes, the extended handshake, the
// callbacks into the owner, the writer's commands, keep-alives and time limits.
#include "vezadivo/peer_connection.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net_test_support.hpp"
#include "scripted_peer.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_peer_protocol/extended/extension_message.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
namespace pp = peer_protocol;
namespace ext = peer_protocol::extended;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::PeerListener;
using testing::bytes;
using testing::ScriptedPeer;

// Exactly 20 characters are copied whatever the length of the argument, so callers must pass at
// least 20. The four ids below are each 20 characters long; a shorter literal would make the copy
// read past its end.
core::HashId20 id_of(std::string_view twenty) {
  core::HashId20 id;
  std::copy_n(twenty.begin(), 20, id.bytes.begin());
  return id;
}

const core::HashId20 kInfoHash = id_of("info-hash-of-torrent");
const core::HashId20 kOtherInfoHash = id_of("another-torrent-hash");
const core::HashId20 kOurId = id_of("-Tv8110-ourselves123");
const core::HashId20 kPeerId = id_of("-XX0001-somebodyelse");
constexpr std::string_view kNo = "handler says no";

// Wire comparisons go through this, so that a failed check prints readable digits instead of raw
// bytes. The loop variable is unsigned because a negative char would be formatted with a minus
// sign: the byte 0xff has to come out as "ff".
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// A peer message is a four-byte big-endian length followed by that many bytes. Unchoke has length
// 1 and consists of its id, 1, alone.
const std::string kUnchoke = bytes({0, 0, 0, 1, 1});
// Length zero with no id behind it: the four prefix bytes are the whole message.
const std::string kKeepAlive = bytes({0, 0, 0, 0});

// Gives the 68 bytes of a handshake. With `extensions` false the reserved byte that carries the
// extension bit is cleared, and the connection then neither sends nor expects an extended
// handshake. Tests that want Unchoke or the bitfield as the first message pass false.
std::string handshake_bytes(const core::HashId20& info_hash, const core::HashId20& peer_id, bool extensions = true) {
  pp::Handshake h = pp::handshake_new(info_hash, peer_id);
  if (!extensions) h.reserved[pp::kExtensionProtocolByte] = 0;
  std::string out;
  pp::handshake_serialize(h, out);
  return out;
}

// The ids are those the receiving peer has given to ut_metadata and ut_pex; messages of other
// kinds do without them. The buffer is cut to the length the serializer returned, so that
// comparisons cover the message and nothing behind it. A serialization failure is recorded as a
// test failure and gives an empty string.
std::string wire(const pp::PeerMessage& message, const ext::PeerExtensionIds& ids = {}) {
  std::string out;
  auto n = pp::peer_message_serialize(message, out, ids);
  EXPECT_TRUE(n) << n.error().chain_text();
  out.resize(n ? *n : 0);
  return out;
}

// An extension passed as nullopt is left out of the map altogether, which is how a test plays a
// peer that does not support it. The client name ends up in the text RecordingHandler notes, so
// two handshakes in one test can be told apart by it.
ext::ExtendedHandshake peer_extended_handshake(std::string_view client, std::optional<std::uint8_t> ut_metadata,
                                               std::optional<std::uint8_t> ut_pex) {
  ext::ExtendedHandshake h;
  if (ut_metadata) h.m.emplace(ext::ByteString("ut_metadata"), *ut_metadata);
  if (ut_pex) h.m.emplace(ext::ByteString("ut_pex"), *ut_pex);
  h.v = ext::ByteString(client);
  return h;
}

// No extension ids are passed here, since the extended handshake travels under the fixed extended
// id 0 and is itself the message that announces the others.
std::string extended_handshake_bytes(const ext::ExtendedHandshake& h) {
  return wire(pp::PeerMessage{pp::Extended{ext::ExtensionMessage{h}}});
}

// Expects a message with its length prefix still on: bytes 0 to 3 are the length, byte 4 is
// message id 20 (extended) and byte 5 is extended id 0 (handshake). The size is tested first,
// because at() throws on a shorter message such as a keep-alive.
bool is_extended_handshake(const std::optional<std::string>& raw) {
  return raw && raw->size() >= 6 && raw->at(4) == 20 && raw->at(5) == 0;
}

// Stands for the first nine pieces being present: eight bits from 0xff and the top bit of 0x80.
// The handler hands out the same bytes the tests later compare against.
std::string bitfield_bytes() {
  return wire(pp::PeerMessage{pp::Bitfield{ext::ByteString::owned(bytes({0xff, 0x80}))}});
}

// What a test's handler uploads for a chunk.
std::string chunk_pattern(std::size_t size) {
  // The values start 7, 38, 69 and repeat after 256 bytes, so a shift by a few bytes changes the
  // content. The pattern depends on the position alone: two chunks of equal size have equal data,
  // and it is the piece header that tells them apart on the wire.
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + 7) & 0xff);
  return out;
}

PeerWriterCommand message_command(pp::PeerMessage message) {
  return PeerWriterCommand{PeerWriterCommand::Message{std::move(message)}};
}

// Records every call in order and answers as configured (set before the connection starts).
class RecordingHandler : public PeerEventHandler {
 public:
  // Returned as it stands by has_bitfield_to_send. While it is false the connection has no reason
  // to call build_bitfield_message, so a test that wants that callback must set it.
  bool send_bitfield = false;
  // Decides for each broadcast piece index whether a Have goes out. It runs on the engine's
  // thread, so a replacement must not touch the test's own variables without locking.
  std::function<bool(std::uint32_t)> announce = [](std::uint32_t) { return true; };
  // Left unset, the metadata size in our extended handshake stays as the connection prepared it.
  std::optional<std::uint32_t> add_metadata_size;
  // Compared with the bare callback name, without arguments, so every call of that callback fails.
  std::string fail_in;  // the callback that answers with kNo
  // Compared with the full recorded text including the chunk and byte count, so one chunk out of
  // several can be made to fail while the others are served.
  std::string fail_read;  // the one read_chunk_for_upload call that answers with kNo

  void on_connect(core::Duration connect_time) override {
    connect_time_ = connect_time;
    record("on_connect");
  }
  Result<void> on_peer_handshake(const pp::Handshake&) override { return answer("on_peer_handshake"); }
  // Runs before our extended handshake is serialized, so whatever is set here appears on the wire.
  void fill_extended_handshake(ext::ExtendedHandshake& handshake) override {
    if (add_metadata_size) handshake.metadata_size = add_metadata_size;
    record("fill_extended_handshake");
  }
  bool has_bitfield_to_send() override {
    record("has_bitfield_to_send");
    return send_bitfield;
  }
  // A configured failure returns before `out` is touched. Otherwise the whole buffer is the
  // message and its size is the returned length.
  Result<std::size_t> build_bitfield_message(std::string& out) override {
    if (auto r = answer("build_bitfield_message"); !r) return std::unexpected(r.error());
    out = bitfield_bytes();
    return out.size();
  }
  bool should_announce_have(std::uint32_t piece) override {
    record(fmt::format("should_announce_have({})", piece));
    return announce(piece);
  }
  // The call text is built and compared with fail_read before answer() takes it over, as the
  // string is moved from afterwards. Both kinds of failure happen after the call was recorded, so
  // a test can see the attempted read even though no data came of it.
  Result<void> read_chunk_for_upload(const core::ChunkInfo& chunk, std::span<std::uint8_t> out) override {
    std::string call = fmt::format("read_chunk_for_upload({}, {} bytes)", chunk.debug_text(), out.size());
    const bool fails_here = call == fail_read;
    if (auto r = answer(std::move(call), "read_chunk_for_upload"); !r) return r;
    if (fails_here) return fail(std::string(kNo));
    {
      // Reached by successful reads alone. The lock is needed because this may run on a pool
      // thread, while the test reads the id from its own thread.
      std::lock_guard lock(mutex_);
      upload_thread_ = std::this_thread::get_id();
    }
    // Fills as many bytes as the connection asked for, so the expected upload can be computed from
    // the chunk's size.
    const std::string pattern = chunk_pattern(out.size());
    std::copy(pattern.begin(), pattern.end(), out.begin());
    return {};
  }
  void on_bytes_uploaded(std::uint32_t bytes) override { record(fmt::format("on_bytes_uploaded({})", bytes)); }
  // The recorded text carries the peer's client name, or "-" if it sent none. Since that text
  // differs from the callback's name, the bare name is passed along for the comparison with
  // fail_in.
  Result<void> on_extended_handshake(const ext::ExtendedHandshake& handshake) override {
    return answer(fmt::format("on_extended_handshake({})", handshake.v ? handshake.v->view() : "-"),
                  "on_extended_handshake");
  }
  // A coroutine because the interface demands one, but it never suspends: the call is recorded and
  // answered before control returns to the reader.
  asio::awaitable<Result<void>> on_received_message(const pp::PeerMessage& message) override {
    co_return answer(fmt::format("on_received_message({})", pp::to_debug_string(message)), "on_received_message");
  }

  // Returns a copy, since the engine's thread may append to the list while the test goes through
  // it. A test that compares several positions should take one copy and use it for all of them.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Looks at the calls made so far and does not wait. An expectation that something was not called
  // therefore means something only after a later event has been awaited, such as the connection's
  // end.
  bool called(std::string_view call) const {
    const auto all = calls();
    return std::find(all.begin(), all.end(), call) != all.end();
  }
  // Waits in real time until `call` was made.
  bool wait_for(std::string_view call, std::chrono::milliseconds timeout = 20s) const {
    // The predicate is evaluated before the first sleep, so a call made before the wait began
    // counts as well. The text must match in full, arguments included; after the timeout the
    // result is false.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
  }
  std::optional<core::Duration> connect_time() const {
    std::lock_guard lock(mutex_);
    return connect_time_;
  }
  std::thread::id upload_thread() const {
    std::lock_guard lock(mutex_);
    return upload_thread_;
  }

 private:
  // The lock is released before notifying, so that a woken waiter can take the mutex at once.
  void record(std::string call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
  }
  // Records the call and answers it with kNo if it is the one fail_in names. Callbacks whose text
  // has arguments pass their bare name separately; for the others the text is the name. The
  // comparison comes first because record() takes the string away.
  Result<void> answer(std::string call, std::string_view name = {}) {
    const bool fails = fail_in == (name.empty() ? std::string_view(call) : name);
    record(std::move(call));
    if (fails) return fail(std::string(kNo));
    return {};
  }

  // Guards the members below. It and the condition variable are mutable so that the const getters
  // can lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::optional<core::Duration> connect_time_;
  std::thread::id upload_thread_;
};

// Position of `call` in `calls`, or npos.
std::size_t position(const std::vector<std::string>& calls, std::string_view call) {
  // Finds the first occurrence. As npos is the largest value, an EXPECT_LT on two positions fails
  // if the left call is missing but holds if the right one is; tests therefore wait for the
  // right-hand call, or check it separately.
  auto it = std::find(calls.begin(), calls.end(), call);
  return it == calls.end() ? std::string::npos : static_cast<std::size_t>(it - calls.begin());
}

// One io_context on a thread of its own, running the connection under test.
class Engine {
 public:
  Engine() = default;
  // The thread and the completion handler both keep `this`, so an Engine must stay where it was
  // made.
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // A std::thread that is destroyed while joinable ends the program, so the loop is stopped and
  // joined here even when a test returned early from a failed ASSERT.
  ~Engine() { stop(); }

  asio::io_context& io() { return io_; }
  std::thread::id thread_id() const { return thread_.get_id(); }

  // To be called once per Engine, since assigning to a thread that is still joinable terminates
  // the program. The operation is spawned before the thread starts: run() returns as soon as there
  // is no work, so an empty loop would end before the connection was on it.
  void start(asio::awaitable<Result<void>> op) {
    // Runs on the engine's thread when the operation ends. It stores the outcome under the lock
    // and then wakes a test waiting in result().
    auto done = [this](std::exception_ptr e, Result<void> r) {
      {
        std::lock_guard lock(mutex_);
        // With an exception, co_spawn passes a default-made Result, which would read as success.
        // The exception is therefore looked at first and turned into an error whose prefix sets it
        // apart from errors the connection returned itself.
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            result_ = fail(std::string("test: exception: ") + ex.what());
          }
        } else {
          result_ = std::move(r);
        }
      }
      changed_.notify_all();
    };
    asio::co_spawn(io_, std::move(op), std::move(done));
    started_ = true;
    thread_ = std::thread([this] {
      try {
        // Returns when the connection and everything else on the loop is finished, or after
        // stop(). An exception must not get out of the thread function, as that would end the
        // whole test program.
        io_.run();
      } catch (...) {
      }
    });
  }

  // True once the loop has run every handler queued before this call (the loop has one thread).
  bool settle(std::chrono::milliseconds timeout = 20s) {
    // The promise is shared with the posted handler because the handler may still be queued when
    // the wait times out and this function has returned. If the loop has already ended, nobody
    // runs the handler and the answer is false after the full timeout.
    auto ran = std::make_shared<std::promise<void>>();
    asio::post(io_, [ran] { ran->set_value(); });
    return ran->get_future().wait_for(timeout) == std::future_status::ready;
  }

  // The connection's result once it has ended; nullopt while it runs.
  std::optional<Result<void>> result(std::chrono::milliseconds timeout = 20s) {
    // With 0ms this is a plain look at the present state, used to show that a connection is still
    // alive. If nothing was ever started it returns at once instead of waiting for a result that
    // cannot come. The result is copied, so it can be asked for again.
    std::unique_lock lock(mutex_);
    if (started_) changed_.wait_for(lock, timeout, [&] { return result_.has_value(); });
    return result_;
  }

  // Handlers that have not run by now are dropped. Calling it again, or without a start, is
  // harmless because a thread that is not joinable is skipped; Rig::finish and the destructor both
  // rely on this.
  void stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Declared first and so destroyed last among the members. Coroutines still suspended on the loop
  // are destroyed along with it, by which time the destructor has joined the thread.
  asio::io_context io_;
  std::thread thread_;
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Result<void>> result_;
};

// The listener's part for an incoming peer: read its handshake, then hand the stream over.
asio::awaitable<Result<void>> accept_incoming(WireConnection connection, std::shared_ptr<tcp::socket> stream,
                                              PeerCommandReceiver commands, HaveReceiver haves) {
  // One read may bring more than the 68 handshake bytes. What is left over stays in this buffer,
  // which is passed on to the connection below; with a fresh buffer there, messages sent right
  // behind the handshake would be lost.
  MessageReadBuffer buffer;
  PeerReader reader(stream);
  auto handshake = co_await read_handshake(buffer, reader, connection.timeouts.read_write_or_default());
  // The added context tells a failure in this helper apart from an error of the connection proper.
  if (!handshake) co_return fail(std::move(handshake.error()).context("test listener"));
  co_return co_await run_incoming_connection(std::move(connection), std::move(stream), *handshake, std::move(buffer),
                                             std::move(commands), std::move(haves));
}

// Everything one connection under test needs: handler, channels, log capture, a listening peer.
// Declare it first in a test, so peers made later are closed before it winds down.
struct Rig {
  // The command and have channels exist from here on, so a test can queue commands or broadcast
  // indices before the connection is started.
  explicit Rig(const char* peer_address = "127.0.0.1") : listener(peer_address) {
    // The sink is set for the whole process, so there should be one Rig at a time. Tests with
    // several cases make theirs inside the loop, which also gives each case an empty log.
    core::set_log_sink(sink, core::Level::Trace);
    auto [tx, rx] = core::unbounded_channel<PeerWriterCommand>();
    commands.emplace(std::move(tx));
    command_rx.emplace(std::move(rx));
    // The capacity matters: the test about falling behind sends 200 indices and counts on the
    // oldest 72 being dropped.
    auto [btx, brx] = core::broadcast<std::uint32_t>(128);
    haves.emplace(std::move(btx));
    have_rx.emplace(std::move(brx));
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() {
    // The connection is ended while the sink is still installed, so the lines it logs on its way
    // out are captured too.
    finish();
    core::set_log_sink(nullptr);
  }

  // Before start: timers must not exist yet when the manual clock takes over.
  core::ManualClock& use_manual_clock() {
    // The clock is owned by the Rig and declared before the engine, so it outlives the loop whose
    // timers depend on it.
    clock = std::make_unique<core::ManualClock>();
    return *clock;
  }

  // Takes timeouts and settings as they are when one of the start functions runs, so a test has to
  // change them before that.
  WireConnection connection(tcp::endpoint addr) {
    return WireConnection{timeouts, addr, handler, settings, kInfoHash, kOurId, core::Span()};
  }

  void start_outgoing() { start_outgoing_to(listener.endpoint()); }
  void start_outgoing_to(tcp::endpoint addr) {
    // The receivers are moved into the connection, so a Rig can start one connection and no more.
    // The senders stay behind for the test to use.
    engine.start(run_outgoing_connection(connection(addr), std::move(*command_rx), std::move(*have_rx)));
  }

  // A peer connected to us; the connection waits for its handshake.
  std::optional<ScriptedPeer> start_incoming() {
    // Port 0 lets the system pick a free one. The acceptor lives for this function alone, as a
    // single peer is expected.
    tcp::acceptor acceptor(engine.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Connecting before accept() is called works on one thread: the system completes the
    // connection into the listen queue, and accept() takes it from there.
    auto peer = ScriptedPeer::connect_to(acceptor.local_endpoint());
    EXPECT_TRUE(peer) << "could not connect to the test listener";
    if (!peer) return std::nullopt;
    auto stream = std::make_shared<tcp::socket>(engine.io());
    acceptor.accept(*stream);
    // Read into a variable of its own because `stream` is moved in the next statement, and the
    // order in which function arguments are evaluated is not fixed.
    const tcp::endpoint from = stream->remote_endpoint();
    engine.start(accept_incoming(connection(from), std::move(stream), std::move(*command_rx), std::move(*have_rx)));
    return peer;
  }

  // Accepts our outgoing connection and checks the handshake we send first.
  std::optional<ScriptedPeer> accept_ours() {
    // On return the connection has sent its handshake and waits for the peer's, so the test
    // decides what comes next. The 68 bytes are one length byte, 19 of protocol text, 8 reserved,
    // 20 of info hash and 20 of peer id.
    auto peer = listener.accept();
    EXPECT_TRUE(peer) << "the connection did not come";
    if (!peer) return std::nullopt;
    EXPECT_EQ(hex(peer->read_exactly(68)), hex(handshake_bytes(kInfoHash, kOurId)));
    return peer;
  }
  // The reply goes out in one send, so anything a test appends to the handshake can reach the
  // connection in the same read.
  std::optional<ScriptedPeer> accept_and_answer(const std::string& reply) {
    auto peer = accept_ours();
    if (peer) {
      EXPECT_TRUE(peer->send(reply));
    }
    return peer;
  }

  // This connection's log lines.
  std::vector<core::CapturedEvent> events() const {
    // The sink collects lines of every target; those from other parts are left out so that
    // positions and searches concern the connection alone.
    std::vector<core::CapturedEvent> out;
    for (auto& e : sink->events()) {
      if (e.target == kPeerConnectionTarget) out.push_back(e);
    }
    return out;
  }
  // Index of the first exact match among this connection's lines, or npos. As with position(),
  // npos compares greater than any real index.
  std::size_t log_position(core::Level level, std::string_view message) const {
    const auto all = events();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].level == level && all[i].message == message) return i;
    }
    return std::string::npos;
  }
  std::optional<core::CapturedEvent> find_log(std::function<bool(const core::CapturedEvent&)> matches) const {
    for (auto& e : events()) {
      if (matches(e)) return e;
    }
    return std::nullopt;
  }
  // Waits on the sink, which also looks at lines already captured. Tests use it to learn that the
  // connection has reached a state that shows nowhere else, such as having noticed a closed
  // channel.
  bool wait_logged(core::Level level, std::string_view message, std::chrono::milliseconds timeout = 20s) const {
    return sink->wait_until(
        [&](const std::vector<core::CapturedEvent>& all) {
          return std::any_of(all.begin(), all.end(), [&](const core::CapturedEvent& e) {
            return e.target == kPeerConnectionTarget && e.level == level && e.message == message;
          });
        },
        timeout);
  }

  // Ends a connection still running: no more commands, no listener for a connect in flight.
  void finish() {
    // The order gives the connection a chance to end by itself. Without its command senders the
    // writer finishes, and the halves not yet handed to a connection are dropped as well. Then up
    // to 3 s are allowed for the result before the loop is stopped by force, so a hanging
    // connection cannot hang the test run.
    listener.close();
    commands.reset();
    haves.reset();
    command_rx.reset();
    have_rx.reset();
    (void)engine.result(3s);
    engine.stop();
  }

  std::shared_ptr<core::CapturingSink> sink = std::make_shared<core::CapturingSink>();
  std::unique_ptr<core::ManualClock> clock;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  // The second value is the read and write limit, the third the keep-alive interval, which is left
  // unset here. Tests that depend on a limit set their own before starting.
  PeerTimeouts timeouts{2s, 3s, std::nullopt};
  PeerConnectionSettings settings;
  PeerListener listener;
  std::optional<core::UnboundedSender<PeerWriterCommand>> commands;
  std::optional<PeerCommandReceiver> command_rx;
  std::optional<core::BroadcastSender<std::uint32_t>> haves;
  std::optional<HaveReceiver> have_rx;
  // Last on purpose: members are destroyed in reverse order, so the loop and any coroutine still
  // on it go before the handler, the clock and the channels they use.
  Engine engine;
};

// Puts the three possible states into one string, so that a comparison with an expected text also
// prints what happened instead. The chain is written from the outermost context inwards, as in
// "error reading handshake: timeout at 400ms".
std::string result_text(const std::optional<Result<void>>& r) {
  if (!r) return "<still running>";
  if (*r) return "<success>";
  return r->error().chain_text();
}

// ---- handshakes ----

TEST(OutgoingConnection, decodes_the_messages_that_came_in_the_handshakes_segment) {
  Rig rig;
  rig.start_outgoing();
  const std::string have = wire(pp::PeerMessage{pp::Have{7}});
  const std::string interested = wire(pp::PeerMessage{pp::Interested{}});
  // Handshake and two messages leave in one send. If the bytes behind the 68th were dropped, or
  // left until the next read, the handler would not hear of them, since the peer sends nothing
  // more.
  auto peer = rig.accept_and_answer(handshake_bytes(kInfoHash, kPeerId, false) + have + interested);
  ASSERT_TRUE(peer);
  // Interested is the last message, so once it is recorded the Have must be too and both positions
  // are real.
  ASSERT_TRUE(rig.handler->wait_for("on_received_message(Interested)"));
  const auto calls = rig.handler->calls();
  EXPECT_LT(position(calls, "on_received_message(Have(7))"), position(calls, "on_received_message(Interested)"));
  EXPECT_FALSE(rig.engine.result(0ms));
}

TEST(OutgoingConnection, reads_a_handshake_split_over_several_segments) {
  struct Case {
    const char* name;
    // Offsets into the handshake plus the nine-byte Have, 77 bytes in all. Cuts at 10 and 45 give
    // parts of 10, 35 and 32 bytes; a cut at 67 puts the last handshake byte into the same part as
    // the Have.
    std::vector<std::size_t> cuts;
  };
  const Case cases[] = {
      {"one byte first", {1}},
      {"protocol string first", {20}},
      {"all but the last byte first", {67}},
      {"three parts", {10, 45}},
  };
  const std::string have = wire(pp::PeerMessage{pp::Have{3}});
  const std::string all = handshake_bytes(kInfoHash, kPeerId, false) + have;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.start_outgoing();
    auto peer = rig.accept_ours();
    ASSERT_TRUE(peer);
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t cut : c.cuts) {
      parts.push_back(all.substr(from, cut - from));
      from = cut;
    }
    parts.push_back(all.substr(from));
    ASSERT_TRUE(peer->send_in_parts(parts));
    EXPECT_TRUE(rig.handler->wait_for("on_received_message(Have(3))")) << result_text(rig.engine.result(0ms));
    EXPECT_TRUE(rig.handler->called("on_peer_handshake"));
  }
}

TEST(OutgoingConnection, refuses_a_handshake_that_does_not_decode) {
  struct Case {
    const char* name;
    std::string sent;
    bool stay_open;      // the peer keeps the stream open after sending
    std::string second;  // the cause under "error reading handshake"
    bool prefix_only;    // `second` is only the start of the cause
  };
  std::string wrong_text = handshake_bytes(kInfoHash, kPeerId);
  // Byte 0 is the length, so the 19 characters of the protocol text are bytes 1 to 19 and this
  // changes the last of them.
  wrong_text[19] = 'X';
  std::string wrong_length = handshake_bytes(kInfoHash, kPeerId);
  // The text itself stays intact: a wrong length byte alone has to be enough for a refusal.
  wrong_length[0] = 18;
  // The protocol string alone is enough to tell: no waiting for the other 48 bytes.
  const std::string wrong_text_alone = wrong_text.substr(0, 20);
  const Case cases[] = {
      {"wrong protocol text", wrong_text, true, "error deserializing handshake: ", true},
      {"wrong protocol text, rest not sent", wrong_text_alone, true, "error deserializing handshake: ", true},
      {"wrong protocol length", wrong_length, true, "error deserializing handshake: ", true},
      {"closed without a byte", "", false, "peer disconnected while reading handshake", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Longer than the 2 s the test waits for a result below. A connection that kept waiting for
    // more bytes would still be running then, so the case shows that the refusal comes from
    // decoding and not from the time limit.
    rig.timeouts.read_write = 5s;
    rig.start_outgoing();
    auto peer = rig.accept_ours();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->send(c.sent));
    if (!c.stay_open) peer->close();
    auto result = rig.engine.result(2s);
    if (!result || *result) {
      // Records the failure and goes on, so that the remaining cases still run; the code below
      // needs an error to look into.
      ADD_FAILURE() << "expected a decode error at once, got " << result_text(result);
      continue;
    }
    const auto& chain = result->error().chain();
    // Has to stop the test on a mismatch, because both entries are indexed afterwards: the context
    // first, then its cause.
    ASSERT_EQ(chain.size(), 2u) << result->error().chain_text();
    EXPECT_EQ(chain[0], "error reading handshake");
    if (c.prefix_only) {
      EXPECT_TRUE(chain[1].starts_with(c.second)) << chain[1];
      // Then the decode error and the first bytes received, as numbers.
      EXPECT_NE(chain[1].find(" hadshake data [" + std::to_string(static_cast<unsigned char>(c.sent[0])) + ", 66, 105"),
                std::string::npos)
          << chain[1];
    } else {
      EXPECT_EQ(chain[1], c.second);
    }
    EXPECT_FALSE(rig.handler->called("on_peer_handshake"));
  }
}

TEST(OutgoingConnection, fails_when_the_peer_closes_in_the_middle_of_its_handshake) {
  Rig rig;
  rig.start_outgoing();
  auto peer = rig.accept_ours();
  ASSERT_TRUE(peer);
  // Enough for the protocol text and the reserved bytes but two bytes into the info hash, so what
  // has arrived is valid yet incomplete. The test fixes the outer message and leaves the cause
  // open.
  ASSERT_TRUE(peer->send(handshake_bytes(kInfoHash, kPeerId).substr(0, 30)));
  peer->close();
  auto result = rig.engine.result(2s);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "error reading handshake") << result->error().chain_text();
}

TEST(OutgoingConnection, gives_the_whole_handshake_one_read_write_limit) {
  struct Case {
    const char* name;
    std::size_t part_size;  // 0: the peer sends nothing
  };
  // Parts 150 ms apart take about a second for 68 bytes: each read is well within 400 ms, the whole is not.
  const Case cases[] = {{"silent peer", 0}, {"peer dribbling 10 bytes at a time", 10}};
  const std::string handshake = handshake_bytes(kInfoHash, kPeerId);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.timeouts.read_write = 400ms;
    rig.start_outgoing();
    auto peer = rig.accept_ours();
    ASSERT_TRUE(peer);
    // Ten bytes at a time make seven parts, the last of 8 bytes. At 400 ms the parts sent at 0,
    // 150 and 300 ms have arrived, 30 bytes in all. The result of sending is not checked because
    // the connection gives up while parts are still to come.
    if (c.part_size > 0) {
      std::vector<std::string> parts;
      for (std::size_t at = 0; at < handshake.size(); at += c.part_size)
        parts.push_back(handshake.substr(at, c.part_size));
      peer->send_in_parts(parts, 150ms);
    }
    auto result = rig.engine.result(2s);
    ASSERT_TRUE(result);
    // The text names the configured limit in both cases, not what was left of it when the last
    // read began.
    EXPECT_EQ(result_text(result), "error reading handshake: timeout at 400ms");
    EXPECT_FALSE(rig.handler->called("on_peer_handshake"));
  }
}

TEST(OutgoingConnection, refuses_another_torrent_and_ourselves_after_logging_connected) {
  struct Case {
    const char* name;
    core::HashId20 info_hash;
    core::HashId20 peer_id;
    std::string error;
  };
  // For another torrent an outgoing connection has a different error text from an incoming one,
  // which says "wrong info hash"; each direction's test has its own wording.
  const Case cases[] = {
      {"other torrent", kOtherInfoHash, kPeerId, "info hash does not match"},
      {"our own id", kInfoHash, kOurId, "looks like we are connecting to ourselves"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.start_outgoing();
    auto peer = rig.accept_and_answer(handshake_bytes(c.info_hash, c.peer_id));
    ASSERT_TRUE(peer);
    auto result = rig.engine.result();
    EXPECT_EQ(result_text(result), c.error);
    // The line is logged before the two checks, so the log shows who answered even when that peer
    // is then refused.
    const auto connected = rig.find_log(
        [](const core::CapturedEvent& e) { return e.level == core::Level::Trace && e.message == "connected"; });
    ASSERT_TRUE(connected);
    std::vector<std::string> names;
    for (const auto& f : connected->fields) names.push_back(f.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "peer_id"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "decoded_id"), names.end());
    // The handler hears that a connection was made, but the refusal comes before
    // on_peer_handshake.
    EXPECT_EQ(rig.handler->calls(), std::vector<std::string>{"on_connect"});
  }
}

TEST(OutgoingConnection, reports_a_refused_connect) {
  Rig rig;
  // An address without a listener behind it, so the connect is refused right away and does not run
  // into a time limit.
  PeerListener closed_port("127.0.0.1", /*listen=*/false);
  ASSERT_TRUE(closed_port.ok());
  rig.start_outgoing_to(closed_port.endpoint());
  auto result = rig.engine.result();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "error connecting") << result->error().chain_text();
  EXPECT_EQ(result->error().root_message(), "Connection refused") << result->error().chain_text();
  // on_connect belongs to a successful connect, so a refused one leaves the handler without a
  // single call.
  EXPECT_TRUE(rig.handler->calls().empty());
}

// ---- what we send first ----

TEST(OutgoingConnection, opens_with_extended_handshake_only_when_announced_then_bitfield_and_unchoke) {
  struct Case {
    bool peer_extensions;
    bool bitfield;
  };
  // All four combinations, as each of the two optional messages must be left out independently.
  // With both present the peer sees the extended handshake, the bitfield, then Unchoke; with
  // neither, Unchoke comes first.
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(fmt::format("peer extensions {}, bitfield {}", c.peer_extensions, c.bitfield));
    Rig rig;
    rig.handler->send_bitfield = c.bitfield;
    rig.start_outgoing();
    auto peer = rig.accept_and_answer(handshake_bytes(kInfoHash, kPeerId, c.peer_extensions));
    ASSERT_TRUE(peer);
    if (c.peer_extensions) {
      EXPECT_TRUE(is_extended_handshake(peer->read_message()));
    }
    if (c.bitfield) {
      // value_or turns a closed or silent stream into an empty string, which fails the comparison
      // with a readable message.
      EXPECT_EQ(hex(peer->read_message().value_or("")), hex(bitfield_bytes()));
    }
    EXPECT_EQ(hex(peer->read_message().value_or("")), hex(kUnchoke));
    // Nothing may follow Unchoke by itself; the writer now waits for commands.
    EXPECT_TRUE(peer->stays_quiet_for(50ms));
    EXPECT_EQ(rig.handler->called("fill_extended_handshake"), c.peer_extensions);
    EXPECT_EQ(rig.handler->called("build_bitfield_message"), c.bitfield);
  }
}

TEST(OutgoingConnection, calls_the_handler_in_order) {
  Rig rig;
  rig.handler->send_bitfield = true;
  rig.start_outgoing();
  // The extended handshake and the Have come with the reply, so the reader has work at once while
  // the writer is still sending its opening messages.
  auto peer = rig.accept_and_answer(handshake_bytes(kInfoHash, kPeerId) +
                                    extended_handshake_bytes(peer_extended_handshake("peer", 2, 5)) +
                                    wire(pp::PeerMessage{pp::Have{1}}));
  ASSERT_TRUE(peer);
  ASSERT_TRUE(rig.handler->wait_for("on_received_message(Have(1))"));
  // The reader and the writer run side by side, so the last expected call of each has to be
  // awaited before the list is compared.
  ASSERT_TRUE(rig.handler->wait_for("build_bitfield_message"));
  const auto calls = rig.handler->calls();
  // Three calls before the halves start, two from the writer and two from the reader.
  ASSERT_GE(calls.size(), 7u);
  // These happen one after another before reading and writing run in parallel, so their exact
  // places can be checked.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            (std::vector<std::string>{"on_connect", "on_peer_handshake", "fill_extended_handshake"}));
  // The two halves interleave; each keeps its own order.
  EXPECT_LT(position(calls, "has_bitfield_to_send"), position(calls, "build_bitfield_message"));
  EXPECT_LT(position(calls, "on_extended_handshake(peer)"), position(calls, "on_received_message(Have(1))"));
  ASSERT_TRUE(rig.handler->connect_time());
  EXPECT_GE(*rig.handler->connect_time(), core::Duration::zero());
  EXPECT_LT(*rig.handler->connect_time(), 2s);
}

TEST(OutgoingConnection, sends_our_extended_handshake_with_ids_client_and_the_peers_address) {
  // Once for each address family, because yourip is 4 bytes long for one and 16 for the other.
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    Rig rig(address);
    ASSERT_TRUE(rig.listener.ok());
    rig.handler->add_metadata_size = 12345;
    rig.start_outgoing();
    auto peer = rig.accept_and_answer(handshake_bytes(kInfoHash, kPeerId));
    ASSERT_TRUE(peer);
    const auto raw = peer->read_message();
    ASSERT_TRUE(is_extended_handshake(raw));
    // Drops the four length bytes and message id 20. The decoder starts at the extended id, 0 for
    // the handshake.
    auto decoded = ext::extension_message_deserialize(std::string_view(*raw).substr(5));
    ASSERT_TRUE(decoded) << decoded.error().chain_text();
    const auto* got = std::get_if<ext::ExtendedHandshake>(&decoded->value);
    ASSERT_TRUE(got);

    const auto ip = asio::ip::make_address(address);
    // Starts from the ids we assign to extensions and adds what the connection and the handler
    // fill in. Comparing the whole struct also catches a field that was sent unasked.
    ext::ExtendedHandshake want = ext::local_extension_ids();
    want.v = ext::ByteString("tovik 8.1.1");
    want.yourip = ip;
    want.metadata_size = 12345;
    EXPECT_TRUE(*got == want) << ext::to_debug_string(*got);
    // The address goes out in its own family's length.
    std::string ip_bytes;
    if (ip.is_v4()) {
      const auto b = ip.to_v4().to_bytes();
      ip_bytes.assign(b.begin(), b.end());
    } else {
      const auto b = ip.to_v6().to_bytes();
      ip_bytes.assign(b.begin(), b.end());
    }
    EXPECT_NE(raw->find(fmt::format("6:yourip{}:", ip_bytes.size()) + ip_bytes), std::string::npos) << hex(*raw);

    // The metadata size was added by the handler, so finding it in this line shows that the logged
    // handshake is the finished one.
    const auto logged = rig.find_log([](const core::CapturedEvent& e) {
      return e.level == core::Level::Trace && e.message.starts_with("sending extended handshake: ");
    });
    ASSERT_TRUE(logged);
    EXPECT_NE(logged->message.find("12345"), std::string::npos) << logged->message;
  }
}

// ---- the reader ----

TEST(OutgoingConnection, keeps_the_latest_extended_handshake_for_what_it_sends) {
  Rig rig;
  rig.start_outgoing();
  auto first = peer_extended_handshake("first", 2, 5);
  // Leaves out ut_metadata and moves ut_pex from 5 to 9, so replacing the first handshake gives a
  // different outcome from merging the two.
  auto second = peer_extended_handshake("second", std::nullopt, 9);
  auto peer = rig.accept_and_answer(handshake_bytes(kInfoHash, kPeerId) + extended_handshake_bytes(first) +
                                    extended_handshake_bytes(second));
  ASSERT_TRUE(peer);
  // Commands may be sent only once the second handshake is in effect; otherwise the writer could
  // still use the ids of the first.
  ASSERT_TRUE(rig.handler->wait_for("on_extended_handshake(second)"));
  EXPECT_LT(position(rig.handler->calls(), "on_extended_handshake(first)"),
            position(rig.handler->calls(), "on_extended_handshake(second)"));
  EXPECT_TRUE(is_extended_handshake(peer->read_message()));
  EXPECT_EQ(hex(peer->read_message().value_or("")), hex(kUnchoke));

  // The second handshake replaced the first: ut_pex goes out under id 9 ...
  ext::UtPex pex;
  pex.added = ext::ByteString::owned(bytes({10, 0, 0, 1, 0x1a, 0xe1}));
  const pp::PeerMessage pex_message{pp::Extended{ext::ExtensionMessage{pex}}};
  EXPECT_TRUE(rig.commands->send(message_command(pex_message)));
  // The expected bytes are made with id 9 for ut_pex and none for ut_metadata, so a message sent
  // under the old id 5 differs.
  EXPECT_EQ(hex(peer->read_message().value_or("")), hex(wire(pex_message, ext::PeerExtensionIds{std::nullopt, 9})));

  // ... and ut_metadata, which only the first named, cannot be sent: that ends the connection.
  const pp::PeerMessage metadata_request{
      pp::Extended{ext::ExtensionMessage{ext::UtMetadata{ext::UtMetadata::Request{0}}}}};
  std::string scratch;
  // The expected error text comes from the serializer itself, given the same ids, so the test does
  // not fix its wording. It shows as well that the connection adds no context to it.
  const auto refused = pp::peer_message_serialize(metadata_request, scratch, ext::peer_extension_ids(second));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(rig.commands->send(message_command(metadata_request)));
  EXPECT_EQ(result_text(rig.engine.result()), refused.error().chain_text());
  // An empty string means the stream was closed without another byte: the message that could not
  // be serialized left no partial bytes on the wire.
  EXPECT_EQ(peer->read_until_closed(), "");
}

// ---- the writer ----

TEST(OutgoingConnection, uploads_a_short_chunk_as_one_piece_message_on_the_chosen_thread) {
  for (const bool blocking_sections : {false, true}) {
    SCOPED_TRACE(blocking_sections ? "read on the blocking pool" : "read on the connection's task");
    // Declared before the Rig and so destroyed after it, which keeps the pool alive for as long as
    // the connection may use its executor.
    asio::thread_pool pool(1);
    Rig rig;
    if (blocking_sections) rig.settings.blocking = BlockingSectionPolicy{true, pool.get_executor()};
    rig.start_outgoing();
    auto peer = rig.accept_and_answer(handshake_bytes(kInfoHash, kPeerId, false));
    ASSERT_TRUE(peer);
    ASSERT_EQ(hex(peer->read_message().value_or("")), hex(kUnchoke));
    const core::ChunkInfo chunk{1, 1, 3, 7232, 16384};
    EXPECT_TRUE(rig.commands->send(PeerWriterCommand{PeerWriterCommand::ReadChunkRequest{chunk}}));
    const auto piece = peer->read_message();
    ASSERT_TRUE(piece);
    // Four length bytes, the id, and four bytes each for piece index and offset make 13; the
    // chunk's data follows.
    ASSERT_EQ(piece->size(), 13u + 7232u);
    // The length 0x1c49 is 7241, the 9 bytes of id and two numbers plus 7232 of data. Then come id
    // 7, piece 1 and offset 0x4000, which is 16384.
    EXPECT_EQ(hex(piece->substr(0, 13)), hex(bytes({0, 0, 0x1c, 0x49, 7, 0, 0, 0, 1, 0, 0, 0x40, 0})));
    EXPECT_TRUE(piece->substr(13) == chunk_pattern(7232));
    // The peer can have all the bytes before the connection reports the upload, so this call has
    // to be awaited.
    ASSERT_TRUE(rig.handler->wait_for("on_bytes_uploaded(7232)"));
    const auto calls = rig.handler->calls();
    EXPECT_LT(position(calls, "read_chunk_for_upload(" + chunk.debug_text() + ", 7232 bytes)"),
              position(calls, "on_bytes_uploaded(7232)"));
    // The engine has one thread, so an equal id means the read ran on the loop and a different one
    // that it ran on the pool.
    EXPECT_EQ(rig.handler->upload_thread() == rig.engine.thread_id(), !blocking_sections);
  }
}

// The Piece message the test's handler makes of a chunk.
std::string piece_wire(const core::ChunkInfo& chunk) {
  // The header is zero-filled to its full length and then written in place, after which the data
  // is appended. The result includes the length prefix and can be compared with received bytes
  // directly.
  std::string header(pp::kPieceHeaderLength, '\0');
  pp::write_piece_header(chunk, std::span<char>(header));
  return header + chunk_pattern(chunk.size);
}

// Each chunk is the start of its own piece, so the recorded text differs from piece to piece and
// fail_read can pick out a single one.
PeerWriterCommand chunk_command(std::uint32_t piece, std::uint32_t size) {
  return PeerWriterCommand{PeerWriterCommand::ReadChunkRequest{core::ChunkInfo{piece, 0, piece, size, 0}}};
}

TEST(OutgoingConnection, sends_queued_chunks_and_messages_in_order_and_counts_only_the_chunks_sent) {
  struct Case {
    const char* name;
    std::vector<PeerWriterCommand> queued;  // then a Disconnect
    // Counts all queued commands, messages included: index 2 in `mixed` is the 7232-byte chunk of
    // piece 1, behind the first chunk and Have(7).
    std::optional<std::size_t> failing;     // the chunk command whose read fails
  };
  // 40 chunks of 16384 bytes are 655360 bytes of data, with one Have behind the chunk of piece 20
  // to show that a message keeps its place among them.
  std::vector<PeerWriterCommand> many;  // more than one write takes
  for (std::uint32_t piece = 0; piece < 40; ++piece) {
    many.push_back(chunk_command(piece, 16384));
    if (piece == 20) many.push_back(message_command(pp::PeerMessage{pp::Have{20}}));
  }
  const std::vector<PeerWriterCommand> mixed = {
      chunk_command(0, 16384), message_command(pp::PeerMessage{pp::Have{7}}), chunk_command(1, 7232),
      message_command(pp::PeerMessage{pp::KeepAlive{}}), chunk_command(2, 1000)};
  const Case cases[] = {
      {"mixed", mixed, std::nullopt},
      {"a read fails midway", mixed, 2},
      {"many", many, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::string expected = kUnchoke;
    std::vector<std::string> reads;
    std::vector<std::string> uploads;
    std::string result = "<success>";
    // Queues the commands and works out the expected outcome. In the failing case the bytes are
    // Unchoke, chunk 0 and Have(7). Two reads are expected, the second being the failing one, and
    // a single upload of 16384 bytes; the commands behind it add nothing.
    for (std::size_t i = 0; i < c.queued.size(); ++i) {
      EXPECT_TRUE(rig.commands->send(c.queued[i]));
      const auto* message = std::get_if<PeerWriterCommand::Message>(&c.queued[i].value);
      if (message != nullptr) {
        if (!c.failing || i < *c.failing) expected += wire(message->message);
        continue;
      }
      const core::ChunkInfo chunk = std::get<PeerWriterCommand::ReadChunkRequest>(c.queued[i].value).chunk;
      const std::string read = fmt::format("read_chunk_for_upload({}, {} bytes)", chunk.debug_text(), chunk.size);
      if (c.failing && i > *c.failing) continue;
      reads.push_back(read);
      if (c.failing && i == *c.failing) {
        rig.handler->fail_read = read;
        result = fmt::format("error reading chunk {}: {}", chunk.debug_text(), kNo);
        continue;
      }
      expected += piece_wire(chunk);
      uploads.push_back(fmt::format("on_bytes_uploaded({})", chunk.size));
    }
    // Gives the writer its end, so the peer's stream closes and everything received can be
    // compared. After a failed read it is never reached.
    EXPECT_TRUE(rig.commands->send(PeerWriterCommand{PeerWriterCommand::Disconnect{Result<void>{}}}));
    // Started only now, so the whole queue is waiting when the writer first looks and it has the
    // chance to put several commands into one write.
    rig.start_outgoing();
    auto peer = rig.accept_and_answer(handshake_bytes(kInfoHash, kPeerId, false));
    ASSERT_TRUE(peer);
    EXPECT_EQ(result_text(rig.engine.result()), result);
    const std::string received = peer->read_until_closed().value_or("<open>");
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);

    // Each chunk is counted once it is sent, so after its read; nothing behind a failed read is read.
    std::vector<std::string> made_reads;
    std::vector<std::string> made_uploads;
    for (const std::string& call : rig.handler->calls()) {
      if (call.starts_with("read_chunk_for_upload(")) made_reads.push_back(call);
      if (!call.starts_with("on_bytes_uploaded(")) continue;
      made_uploads.push_back(call);
      // Checked at each upload in turn: at no point may more chunks be counted as sent than have
      // been read.
      EXPECT_GE(made_reads.size(), made_uploads.size());
    }
    EXPECT_EQ(made_reads, reads);
    EXPECT_EQ(made_uploads, uploads);
  }
}

TEST(OutgoingConnection, ends_with_the_handlers_error_in_its_context) {
  struct Case {
    const char* fail_in;
    std::string peer_sends;  // after its handshake
    std::optional<PeerWriterCommand> command;
    std::string error;
  };
  const core::ChunkInfo chunk{1, 1, 3, 7232, 16384};
  // Errors from on_received_message and read_chunk_for_upload gain a context, while the other
  // three pass through unchanged. The texts are compared in full, so a context added or dropped is
  // noticed.
  const Case cases[] = {
      {"on_peer_handshake", "", std::nullopt, "handler says no"},
      {"build_bitfield_message", "", std::nullopt, "handler says no"},
      {"on_extended_handshake", extended_handshake_bytes(peer_extended_handshake("peer", 2, 5)), std::nullopt,
       "handler says no"},
      {"on_received_message", wire(pp::PeerMessage{pp::Interested{}}), std::nullopt,
       "error in handler.on_received_message(): handler says no"},
      {"read_chunk_for_upload", "", PeerWriterCommand{PeerWriterCommand::ReadChunkRequest{chunk}},
       "error reading chunk ChunkInfo { piece_index: 1, chunk_index: 1, absolute_index: 3, size: 7232, offset: "
       "16384 }: handler says no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_in);
    Rig rig;
    rig.handler->fail_in = c.fail_in;
    // Without this the build_bitfield_message case would not reach its callback. In the other
    // cases it merely adds the bitfield to the opening.
    rig.handler->send_bitfield = true;
    if (c.command) {
      EXPECT_TRUE(rig.commands->send(*c.command));
    }
    rig.start_outgoing();
    auto peer = rig.accept_and_answer(handshake_bytes(kInfoHash, kPeerId) + c.peer_sends);
    ASSERT_TRUE(peer);
    EXPECT_EQ(result_text(rig.engine.result()), c.error);
    EXPECT_FALSE(rig.handler->called("on_bytes_uploaded(7232)"));
    // The one failure that comes before the two halves start, so the complete list of calls is
    // known here.
    if (std::string_view(c.fail_in) == "on_peer_handshake") {
      EXPECT_EQ(rig.handler->calls(), (std::vector<std::string>{"on_connect", "on_peer_handshake"}));
    }
  }
}

TEST(OutgoingConnection, disconnect_command_ends_with_its_result_after_the_opening_messages) {
  struct Case {
    Result<void> carried;
    std::string result;
    std::string logged;  // start of the "about to send" line
  };
  const Case cases[] = {
      {Result<void>{}, "<success>", "about to send: Disconnect(Ok(()))"},
      {fail("peer banned"), "peer banned", "about to send: Disconnect(Err("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    Rig rig;
    rig.handler->send_bitfield = true;
    // Queued before anything else happens.
    EXPECT_TRUE(rig.commands->send(PeerWriterCommand{PeerWriterCommand::Disconnect{c.carried}}));
    rig.start_outgoing();
    auto peer = rig.accept_and_answer(handshake_bytes(kInfoHash, kPeerId, false));
    ASSERT_TRUE(peer);
    EXPECT_EQ(result_text(rig.engine.result()), c.result);
    // Although the Disconnect was queued first, the opening messages are still sent and the stream
    // is closed behind them.
    EXPECT_EQ(hex(peer->read_until_closed().value_or("<open>")), hex(bitfield_bytes() + kUnchoke));

    const auto events = rig.events();
    std::size_t about = std::string::npos;
    // Searched by its beginning, as the text of the carried error follows inside the parentheses.
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].level == core::Level::Trace && events[i].message.starts_with(c.logged)) about = i;
    }
    ASSERT_NE(about, std::string::npos);
    if (!c.carried) {
      EXPECT_NE(events[about].message.find("peer banned"), std::string::npos) << events[about].message;
    }
    const std::size_t closing = rig.log_position(core::Level::Trace, "disconnect requested, closing writer");
    const std::size_t done = rig.log_position(core::Level::Trace, "writer is done, exiting");
    EXPECT_LT(about, closing);
    EXPECT_LT(closing, done);
    // A missing last line would give npos and satisfy both comparisons above, so its presence is
    // checked on its own.
    EXPECT_NE(done, std::string::npos);
  }
}

TEST(OutgoingConnection, ends_when_every_command_sender_is_gone) {
  Rig rig;
  rig.start_outgoing();
  auto peer = rig.accept_and_answer(handshake_bytes(kInfoHash, kPeerId, false));
  ASSERT_TRUE(peer);
  ASSERT_EQ(hex(peer->read_message().value_or("")), hex(kUnchoke));
  // This was the one sender, so the writer's queue is closed. Unlike a Disconnect that carries
  // success, this ends the connection with an error.
  rig.commands.reset();
  EXPECT_EQ(result_text(rig.engine.result()), "closing writer, channel closed");
  const auto done = rig.find_log([](const core::CapturedEvent& e) {
    return e.level == core::Level::Trace && e.message == "writer is done, exiting";
  });
  ASSERT_TRUE(done);
  // The line says how the writer ended in a single field, so the reason can be read from the log
  // without the connection's result.
  ASSERT_EQ(done->fields.size(), 1u);
  EXPECT_EQ(done->fields[0].name, "result");
  EXPECT_NE(done->fields[0].value.find("closing writer, channel closed"), std::string::npos) << done->fields[0].value;
}

TEST(OutgoingConnection, passes_on_only_the_haves_the_handler_wants_announced) {
  Rig rig;
  rig.handler->announce = [](std::uint32_t piece) { return piece % 2 == 0; };
  rig.start_outgoing();
  auto peer = rig.accept_and_answer(handshake_bytes(kInfoHash, kPeerId, false));
  ASSERT_TRUE(peer);
  ASSERT_EQ(hex(peer->read_message().value_or("")), hex(kUnchoke));
  // Of the indices 1 to 4 the handler accepts 2 and 4, so the next two messages the peer reads
  // must be exactly these Haves.
  for (std::uint32_t piece = 1; piece <= 4; ++piece) rig.haves->send(piece);
  EXPECT_EQ(hex(peer->read_message().value_or("")), hex(wire(pp::PeerMessage{pp::Have{2}})));
  EXPECT_EQ(hex(peer->read_message().value_or("")), hex(wire(pp::PeerMessage{pp::Have{4}})));
  // Indices are handled in order, so with Have(4) received the handler has been asked about all
  // four.
  const auto calls = rig.handler->calls();
  for (std::uint32_t piece = 1; piece <= 4; ++piece) {
    EXPECT_NE(position(calls, fmt::format("should_announce_have({})", piece)), std::string::npos) << piece;
  }
  EXPECT_TRUE(peer->stays_quiet_for(50ms));
  EXPECT_NE(rig.log_position(core::Level::Trace, "about to send: Message(Have(2))"), std::string::npos);
}

TEST(OutgoingConnection, goes_on_sending_commands_after_the_have_broadcast_closed) {
  Rig rig;
  rig.start_outgoing();
  auto peer = rig.accept_and_answer(handshake_bytes(kInfoHash, kPeerId, false));
  ASSERT_TRUE(peer);
  ASSERT_EQ(hex(peer->read_message().value_or("")), hex(kUnchoke));
  // Drops the broadcast's sender while the command sender stays. The writer must stop polling the
  // closed channel but go on serving commands.
  rig.haves.reset();
  // Awaited so that the command is sent to a writer that already knows of the closed broadcast.
  ASSERT_TRUE(rig.wait_logged(core::Level::Debug, "broadcast channel closed, will not poll it anymore"));
  EXPECT_TRUE(rig.commands->send(message_command(pp::PeerMessage{pp::Interested{}})));
  EXPECT_EQ(hex(peer->read_message().value_or("")), hex(wire(pp::PeerMessage{pp::Interested{}})));
  EXPECT_FALSE(rig.engine.result(0ms));
}

TEST(OutgoingConnection, skips_the_haves_it_fell_behind_on_and_goes_on) {
  Rig rig;
  rig.handler->announce = [](std::uint32_t) { return false; };
  // 200 indices into a broadcast that keeps 128: the first 72 are gone before the writer looks.
  for (std::uint32_t piece = 0; piece < 200; ++piece) rig.haves->send(piece);
  rig.start_outgoing();
  auto peer = rig.accept_and_answer(handshake_bytes(kInfoHash, kPeerId, false));
  ASSERT_TRUE(peer);
  ASSERT_EQ(hex(peer->read_message().value_or("")), hex(kUnchoke));
  // 199 is the last index sent, so after this the calls for the earlier ones have been made and
  // the absence of 71 counts.
  ASSERT_TRUE(rig.handler->wait_for("should_announce_have(199)"));
  EXPECT_FALSE(rig.handler->called("should_announce_have(71)"));
  EXPECT_TRUE(rig.handler->called("should_announce_have(72)"));
  // Falling behind must not end the writer; a command sent afterwards still gets through.
  EXPECT_TRUE(rig.commands->send(message_command(pp::PeerMessage{pp::Interested{}})));
  EXPECT_EQ(hex(peer->read_message().value_or("")), hex(wire(pp::PeerMessage{pp::Interested{}})));
  EXPECT_FALSE(rig.engine.result(0ms));
}

// ---- time, on the manual clock ----

// After this, the connection's halves are waiting (the reader on its read, the writer on its commands).
std::optional<ScriptedPeer> running_on_manual_clock(Rig& rig) {
  // The clock must have been taken over before this call. The peer announces no extensions, so
  // Unchoke is the first message to wait for.
  rig.start_outgoing();
  auto peer = rig.accept_and_answer(handshake_bytes(kInfoHash, kPeerId, false));
  if (!peer) return std::nullopt;
  EXPECT_EQ(hex(peer->read_message().value_or("")), hex(kUnchoke));
  // The peer can read the Unchoke before our write has completed; the writer starts its idle wait
  // in the same handler that logs the send, so once that handler has run the clock may move.
  EXPECT_TRUE(rig.wait_logged(core::Level::Trace, "sent unchoke"));
  EXPECT_TRUE(rig.engine.settle());
  return peer;
}

TEST(OutgoingConnection, sends_a_keep_alive_after_the_interval_of_writer_idleness) {
  Rig rig;
  auto& clock = rig.use_manual_clock();
  // The hour as read and write limit keeps the silent peer from being dropped, so the 5 s
  // keep-alive interval is the one that matters.
  rig.timeouts = PeerTimeouts{2s, 1h, 5s};
  auto peer = running_on_manual_clock(rig);
  ASSERT_TRUE(peer);
  clock.advance(4s);
  // Measured in real time, as the manual clock stands still at 4 s. The next step of 1 s completes
  // the interval.
  EXPECT_TRUE(peer->stays_quiet_for(100ms));
  clock.advance(1s);
  EXPECT_EQ(hex(peer->read_message().value_or("")), hex(kKeepAlive));
  EXPECT_TRUE(rig.wait_logged(core::Level::Trace, "about to send: Message(KeepAlive)"));
  EXPECT_FALSE(rig.engine.result(0ms));
}

TEST(OutgoingConnection, broadcast_indices_restart_the_keep_alive_wait_even_when_not_announced) {
  Rig rig;
  auto& clock = rig.use_manual_clock();
  rig.timeouts = PeerTimeouts{2s, 1h, 5s};
  rig.handler->announce = [](std::uint32_t) { return false; };
  auto peer = running_on_manual_clock(rig);
  ASSERT_TRUE(peer);
  // 18 s in all, one index every 3 s.
  for (std::uint32_t piece = 0; piece < 6; ++piece) {
    clock.advance(3s);
    rig.haves->send(piece);
    ASSERT_TRUE(rig.handler->wait_for(fmt::format("should_announce_have({})", piece)));
    // The writer goes back to waiting before the clock moves on.
    ASSERT_TRUE(rig.engine.settle());
  }
  EXPECT_TRUE(peer->stays_quiet_for(200ms));
  clock.advance(5s);
  EXPECT_EQ(hex(peer->read_message().value_or("")), hex(kKeepAlive));
}

// Our keep-alives come every 120 s and some clients say nothing for seconds after the handshakes,
// so a quiet peer is kept for the idle limit; one that stops in the middle of a message is not.
TEST(OutgoingConnection, keeps_a_quiet_peer_for_the_idle_limit_but_one_stalled_mid_message_for_the_read_write_limit) {
  struct Case {
    const char* name;
    std::string sent;                   // before the peer goes quiet
    core::Duration quiet;               // how far the clock runs on, unless the connection ends first
    std::optional<std::string> ending;  // nullopt: still running
  };
  // Nine bytes. The stalled case sends the first six: the length prefix, the id and one byte of
  // the piece index, so the reader knows that three more must come.
  const std::string have = wire(pp::PeerMessage{pp::Have{7}});
  // The clock may run past a limit (a read that began late has its deadline late); the text tells
  // which limit ended it.
  const Case cases[] = {
      {"quiet for 60 s", "", 60s, std::nullopt},
      {"quiet after a message for 60 s", have, 60s, std::nullopt},
      {"quiet for the idle limit", "", 240s, "error reading message: error reading from peer: timeout at 180s"},
      {"stalled mid-message", have.substr(0, 6), 170s,
       "error reading message: error reading from peer: timeout at 10s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto& clock = rig.use_manual_clock();
    rig.timeouts = PeerTimeouts{};  // defaults: 10 s within a message, 180 s between messages
    auto peer = running_on_manual_clock(rig);
    ASSERT_TRUE(peer);
    if (!c.sent.empty()) {
      ASSERT_TRUE(peer->send(c.sent));
    }
    if (c.sent == have) {
      // Once the message has been handled, the peer's silence falls between messages and the
      // longer limit applies.
      ASSERT_TRUE(rig.handler->wait_for("on_received_message(Have(7))"));
    }
    // In steps, with the connection's timers woken in between, until it ends or the time is up.
    core::Duration ran{};
    std::optional<Result<void>> result;
    // One large jump would give the connection no chance to react in between. After each second it
    // gets up to 5 ms of real time, and the loop stops as soon as a result is there.
    while (ran < c.quiet && !result) {
      clock.advance(1s);
      ran += 1s;
      result = rig.engine.result(5ms);
    }
    if (!c.ending) {
      EXPECT_EQ(result_text(result), "<still running>");
      // Still being there is not enough: a new message must be received and passed to the handler
      // after the quiet time.
      ASSERT_TRUE(peer->send(wire(pp::PeerMessage{pp::Have{9}})));
      EXPECT_TRUE(rig.handler->wait_for("on_received_message(Have(9))")) << "the connection still reads";
      continue;
    }
    // The last step may have passed the limit just before the loop ended, so the connection gets
    // the usual time to report.
    if (!result) result = rig.engine.result();
    EXPECT_EQ(result_text(result), *c.ending);
    // The limit may be overrun but not undercut: an end before 180 s, or 10 s for the stalled
    // message, would be too early.
    EXPECT_GE(ran, c.ending->ends_with("180s") ? 180s : 10s);
    const auto done = rig.find_log([](const core::CapturedEvent& e) {
      return e.level == core::Level::Trace && e.message == "reader is done, exiting";
    });
    ASSERT_TRUE(done);
    ASSERT_EQ(done->fields.size(), 1u);
    EXPECT_EQ(done->fields[0].name, "result");
    // Takes the tail of the expected text, such as "timeout at 180s", so the check does not depend
    // on how the nested error is written in the log field.
    EXPECT_NE(done->fields[0].value.find(c.ending->substr(c.ending->rfind("timeout"))), std::string::npos)
        << done->fields[0].value;
  }
}

// ---- incoming ----

TEST(IncomingConnection, decodes_what_came_behind_the_handshake_in_the_listeners_buffer) {
  Rig rig;
  auto peer = rig.start_incoming();
  ASSERT_TRUE(peer);
  const std::string bitfield = wire(pp::PeerMessage{pp::Bitfield{ext::ByteString::owned(bytes({0xf0, 0x01}))}});
  // Sent in one go, so messages can already be in the buffer of the listener helper when the
  // connection takes over. They must be decoded from there, as the peer will not send them again.
  ASSERT_TRUE(peer->send(handshake_bytes(kInfoHash, kPeerId) +
                         extended_handshake_bytes(peer_extended_handshake("peer", 2, 5)) + bitfield));
  EXPECT_EQ(hex(peer->read_exactly(68)), hex(handshake_bytes(kInfoHash, kOurId)));
  EXPECT_TRUE(is_extended_handshake(peer->read_message()));
  EXPECT_EQ(hex(peer->read_message().value_or("")), hex(kUnchoke));

  std::string bitfield_copy = bitfield;
  // The expected call text is made by decoding and printing the same bytes, so the test does not
  // depend on how a bitfield is printed.
  auto decoded = pp::peer_message_deserialize(bitfield_copy);
  ASSERT_TRUE(decoded);
  const std::string received_bitfield = "on_received_message(" + pp::to_debug_string(decoded->first) + ")";
  ASSERT_TRUE(rig.handler->wait_for(received_bitfield));
  const auto calls = rig.handler->calls();
  ASSERT_GE(calls.size(), 2u);
  // An accepted stream involves no connecting on our side, so the calls begin with the peer's
  // handshake and on_connect does not occur.
  EXPECT_EQ(calls[0], "on_peer_handshake");
  EXPECT_EQ(calls[1], "fill_extended_handshake");
  EXPECT_LT(position(calls, "on_extended_handshake(peer)"), position(calls, received_bitfield));
  EXPECT_FALSE(rig.handler->called("on_connect"));
  EXPECT_TRUE(rig.find_log([](const core::CapturedEvent& e) {
    return e.level == core::Level::Trace && e.message.starts_with("incoming connection: id=");
  }));
}

TEST(IncomingConnection, refuses_another_torrent_and_ourselves_before_sending_anything) {
  struct Case {
    const char* name;
    core::HashId20 info_hash;
    core::HashId20 peer_id;
    std::string error;
  };
  // The peer speaks first here, so both checks can be made before our handshake is written. An
  // outgoing connection has already sent its own by then.
  const Case cases[] = {
      {"other torrent", kOtherInfoHash, kPeerId, "wrong info hash"},
      {"our own id", kInfoHash, kOurId, "looks like we are connecting to ourselves"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto peer = rig.start_incoming();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->send(handshake_bytes(c.info_hash, c.peer_id)));
    EXPECT_EQ(result_text(rig.engine.result()), c.error);
    // The stream is closed with nothing sent, so the refused peer does not even learn our id. The
    // "<open>" fallback keeps a stream left open from passing for an empty one.
    EXPECT_EQ(hex(peer->read_until_closed().value_or("<open>")), "");
    EXPECT_TRUE(rig.handler->calls().empty());
  }
}

TEST(IncomingConnection, without_the_extension_bit_opens_with_bitfield_or_unchoke) {
  for (const bool bitfield : {false, true}) {
    SCOPED_TRACE(bitfield ? "bitfield" : "no bitfield");
    Rig rig;
    rig.handler->send_bitfield = bitfield;
    auto peer = rig.start_incoming();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->send(handshake_bytes(kInfoHash, kPeerId, false)));
    EXPECT_EQ(hex(peer->read_exactly(68)), hex(handshake_bytes(kInfoHash, kOurId)));
    // The message right behind our handshake shows that no extended handshake was sent. With a
    // bitfield it is the bitfield, otherwise Unchoke.
    EXPECT_EQ(hex(peer->read_message().value_or("")), hex(bitfield ? bitfield_bytes() : kUnchoke));
    EXPECT_FALSE(rig.handler->called("fill_extended_handshake"));
  }
}

// ---- commands in log lines ----

TEST(PeerWriterCommandDebug, names_the_variant_around_its_payload) {
  const core::ChunkInfo chunk{1, 0, 2, 7232, 0};
  struct Case {
    PeerWriterCommand command;
    std::string text;
  };
  // The connection's tests look for these texts behind "about to send: ", so a change in the
  // format shows up here first.
  const Case cases[] = {
      {message_command(pp::PeerMessage{pp::KeepAlive{}}), "Message(KeepAlive)"},
      {message_command(pp::PeerMessage{pp::Have{7}}), "Message(Have(7))"},
      {PeerWriterCommand{PeerWriterCommand::ReadChunkRequest{chunk}},
       "ReadChunkRequest(ChunkInfo { piece_index: 1, chunk_index: 0, absolute_index: 2, size: 7232, offset: 0 })"},
      {PeerWriterCommand{PeerWriterCommand::Disconnect{Result<void>{}}}, "Disconnect(Ok(()))"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_debug_string(c.command), c.text);
  // For an error the start and the carried message are checked, while the form of the error
  // between the parentheses is left open.
  const std::string err = to_debug_string(PeerWriterCommand{PeerWriterCommand::Disconnect{fail("peer banned")}});
  EXPECT_TRUE(err.starts_with("Disconnect(Err(")) << err;
  EXPECT_NE(err.find("peer banned"), std::string::npos) << err;
}

}  // namespace
}  // namespace vezadivo
