/*
 * Tests fetching a torrent's info dictionary from peers, from the bottom up: assembling pieces,
 * queueing requests, handling received messages, a whole fetch from one peer, and a race between
 * several. The lower layers go through a HandlerFixture, whose channel and oneshot ends show what
 * was queued and delivered. The upper layers run FakePeers on loopback, on the same io_context as
 * the code under test; a peer follows its PeerScript and records what it read in a PeerLog. Peers
 * advance only while that io_context runs, so tests that check PeerLog::closed run it a little
 * longer first.
 */
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net_test_support.hpp"
#include "vezadivo/dht_utils.hpp"
#include "vezadivo/peer_info_reader.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/sync/channel.hpp"
#include "vezadivo_core/sync/select.hpp"
#include "vezadivo_peer_protocol/extended/extension_message.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using peer_protocol::PeerMessage;
using peer_protocol::extended::ByteString;
using peer_protocol::extended::ExtendedHandshake;
using peer_protocol::extended::ExtensionMessage;
using peer_protocol::extended::UtMetadata;
using ::testing::HasSubstr;
using testing::run_bounded;

// ---- metadata and wire frames ----

core::HashId20 sha1_id(std::string_view bytes) {
  core::HashId20 id;
  id.bytes = sha1::sha1_of(bytes);
  return id;
}

core::HashId20 id_filled(std::uint8_t byte) {
  core::HashId20 id;
  id.bytes.fill(byte);
  return id;
}

const core::HashId20 kOurId = id_filled(0xaa);
const core::HashId20 kPeerId = id_filled(0xbb);

// A valid single-file info dictionary of about 20 bytes per piece hash.
std::string info_dict(std::size_t piece_hashes, std::string_view name = "fetched.bin") {
  std::string hashes;
  // The pattern repeats every 251 bytes and 16384 is not a multiple of that, so the second
  // metadata piece does not start like the first and swapped pieces would change the hash.
  for (std::size_t i = 0; i < piece_hashes * 20; ++i) hashes.push_back(static_cast<char>(i * 7 % 251));
  // The keys are in sorted order, as bencoding requires, and the length matches the number of
  // hashes. For 1000 hashes the length is 16384000 and the pieces string is 20000 bytes, which
  // makes the dictionary two metadata pieces long.
  return fmt::format("d6:lengthi{}e4:name{}:{}12:piece lengthi16384e6:pieces{}:{}e", piece_hashes * 16384, name.size(),
                     name, hashes.size(), hashes);
}

// Metadata pieces of `bytes` as the peer would send them.
std::vector<std::string> split_pieces(std::string_view bytes) {
  std::vector<std::string> pieces;
  // substr cuts the last piece short where the bytes run out: 20000 bytes give 16384 and 3616.
  // Empty input gives no pieces.
  for (std::size_t at = 0; at < bytes.size(); at += kMetadataPieceLength) {
    pieces.emplace_back(bytes.substr(at, kMetadataPieceLength));
  }
  return pieces;
}

std::string handshake_frame(const core::HashId20& info_hash, bool extensions) {
  auto handshake = peer_protocol::handshake_new(info_hash, kPeerId);
  // Zeroed reserved bytes announce no extension at all, which makes this a peer without the
  // extension protocol.
  if (!extensions) handshake.reserved.fill(0);
  std::string out;
  peer_protocol::handshake_serialize(handshake, out);
  return out;
}

std::string frame(const PeerMessage& message) {
  std::string out;
  // Data goes out under the id we announce for ut_metadata.
  auto n = peer_protocol::peer_message_serialize(message, out, {peer_protocol::extended::kLocalUtMetadataId, {}});
  // EXPECT and not ASSERT, since ASSERT can return only from a void function. After a failure the
  // code goes on, and value_or(0) makes the frame empty.
  EXPECT_TRUE(n) << n.error().chain_text();
  out.resize(n.value_or(0));
  return out;
}

// Builds the peer's extended handshake. Without a metadata_size the field stays unset, and
// ut_metadata = false leaves that extension out, so tests can produce either reason for refusal on
// its own. ut_pex is there in both cases, so the map is not empty even when ut_metadata is
// missing.
ExtendedHandshake peer_ext_handshake(std::optional<std::uint32_t> metadata_size, bool ut_metadata = true) {
  ExtendedHandshake h;
  // The same id as ours, so the requests we send decode as ut_metadata on the fake peer's side.
  if (ut_metadata) h.m.emplace(ByteString::owned("ut_metadata"), peer_protocol::extended::kLocalUtMetadataId);
  h.m.emplace(ByteString::owned("ut_pex"), 0);
  h.metadata_size = metadata_size;
  return h;
}

std::string ext_handshake_frame(const ExtendedHandshake& h) {
  return frame(PeerMessage{peer_protocol::Extended{ExtensionMessage{h}}});
}

// The three values are taken as given and not checked against one another, so tests can build
// messages that contradict themselves, such as a wrong length or a total size of 0.
PeerMessage data_message(std::uint32_t piece, std::uint32_t total_size, std::string_view bytes) {
  return PeerMessage{peer_protocol::Extended{
      ExtensionMessage{UtMetadata{UtMetadata::Data{piece, total_size, ByteString::owned(std::string(bytes))}}}}};
}

std::string data_frame(std::uint32_t piece, std::uint32_t total_size, std::string_view bytes) {
  return frame(data_message(piece, total_size, bytes));
}

// A short name for a message the engine sent, enough to check the order on the wire.
std::string describe(const PeerMessage& message) {
  if (const auto* ext = std::get_if<peer_protocol::Extended>(&message.value)) {
    if (const auto* h = std::get_if<ExtendedHandshake>(&ext->message.value)) {
      // Tells a handshake with a metadata size from one without. The wire-order test expects the
      // engine's own to carry none, as it has no metadata yet.
      return h->metadata_size ? "ExtHandshake(size)" : "ExtHandshake";
    }
    if (const auto* ut = std::get_if<UtMetadata>(&ext->message.value)) {
      if (const auto* r = std::get_if<UtMetadata::Request>(&ut->value))
        return fmt::format("MetadataRequest({})", r->piece);
    }
  }
  // Everything else, such as Unchoke or Interested, keeps the protocol library's text, so the
  // expected lists in the tests must match that wording.
  return peer_protocol::to_debug_string(message);
}

// ---- a scripted peer on loopback ----

struct PeerLog {
  int accepted = 0;
  int closed = 0;                     // connections whose stream the engine ended
  std::vector<std::string> received;  // what the engine sent, in order, over all connections
  // Set at the first accept and then left alone. While nothing was accepted it stays at the
  // clock's epoch, so a test that subtracts its start time gets a negative duration and fails.
  std::chrono::steady_clock::time_point first_accept{};
  // Holding the sockets here keeps a connection open after its script has returned, so the peer
  // does not hang up by itself, and lets tests look at the streams with closed_by_engine.
  std::vector<std::shared_ptr<tcp::socket>> sockets;  // the peer's ends, in accept order
};

// Whether the engine has closed its end of the connection, looked at without running the io_context.
bool closed_by_engine(tcp::socket& socket) {
  char byte = 0;
  // MSG_PEEK leaves the byte in the queue for the peer's own reads, and MSG_DONTWAIT makes the
  // call return at once on a quiet connection.
  const auto got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // 0 is an orderly end of stream, and an error such as a reset also counts as closed. EAGAIN or
  // EWOULDBLOCK means the stream is open with nothing to read. A waiting byte counts as open, even
  // if the end of the stream follows it.
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// One accepted connection of a fake peer.
class PeerSide {
 public:
  PeerSide(std::shared_ptr<tcp::socket> socket, std::shared_ptr<PeerLog> log)
      : socket_(std::move(socket)), log_(std::move(log)) {}

  // Reads exactly n bytes, or returns false if the stream ends or fails first. The string is sized
  // up front because asio::buffer writes into existing bytes and does not grow it. After false it
  // still has n bytes, partly filled, so callers must not use it.
  asio::awaitable<bool> read_exact(std::string& out, std::size_t n) {
    out.assign(n, '\0');
    boost::system::error_code ec;
    co_await asio::async_read(*socket_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // The next message the engine sent, described; nullopt once the engine closed the stream.
  asio::awaitable<std::optional<std::string>> read_message() {
    std::string prefix;
    if (!co_await read_exact(prefix, 4)) co_return std::nullopt;
    // The length prefix is big-endian: the bytes 00 00 01 02 give 1 * 256 + 2 = 258. The cast to
    // uint8_t comes first because a char may be signed, and a byte of 0x80 or more would then be
    // sign-extended into the higher bits.
    const std::uint32_t length = (std::uint32_t{static_cast<std::uint8_t>(prefix[0])} << 24) |
                                 (std::uint32_t{static_cast<std::uint8_t>(prefix[1])} << 16) |
                                 (std::uint32_t{static_cast<std::uint8_t>(prefix[2])} << 8) |
                                 std::uint32_t{static_cast<std::uint8_t>(prefix[3])};
    // Checked before the body buffer is sized from it. The caller gets nullopt, as it does for an
    // ended stream.
    if (length > peer_protocol::kMaxMessageLength) co_return std::nullopt;
    std::string body;
    if (!co_await read_exact(body, length)) co_return std::nullopt;
    // The decoder expects the whole frame, so the prefix already taken off the stream is put back
    // in front of the body.
    const std::string whole = prefix + body;
    auto decoded = peer_protocol::peer_message_deserialize(whole);
    // A message that does not decode is recorded too and reading goes on, so it turns up in the
    // received list when a test compares the order.
    std::string text = decoded ? describe(decoded->first) : "undecodable";
    log_->received.push_back(text);
    co_return text;
  }

  // Reads the engine's handshake and answers with ours.
  asio::awaitable<bool> exchange_handshakes(const core::HashId20& info_hash, bool extensions) {
    std::string theirs;
    if (!co_await read_exact(theirs, peer_protocol::kHandshakeLength)) co_return false;
    // Offset 25 is one length byte, the 19 bytes of the protocol name and five more, so it is the
    // sixth of the eight reserved bytes. Its bit 0x10 announces the extension protocol.
    log_->received.push_back(static_cast<std::uint8_t>(theirs[25]) & 0x10 ? "Handshake(ext)" : "Handshake");
    co_return co_await write(handshake_frame(info_hash, extensions));
  }

  // asio::buffer refers to the string without copying it, so the string must live until the write
  // is done. The callers await the call in the same expression, which keeps their temporaries
  // alive long enough.
  asio::awaitable<bool> write(const std::string& bytes) {
    boost::system::error_code ec;
    co_await asio::async_write(*socket_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Records everything until the engine closes the stream.
  asio::awaitable<void> read_until_closed() {
    for (;;) {
      auto message = co_await read_message();
      if (!message) break;
    }
    // Reached only by scripts that get as far as read_until_closed. A script that gives up earlier
    // is not counted, so closed == 1 also shows that the script ran through to its last step.
    ++log_->closed;
  }

 private:
  std::shared_ptr<tcp::socket> socket_;
  std::shared_ptr<PeerLog> log_;
};

using PeerScript = std::function<asio::awaitable<void>(PeerSide&)>;

// Accepts on 127.0.0.1 and runs the script for every connection; it all ends with the io_context.
class FakePeer {
 public:
  // Port 0 lets the system choose a free port, which endpoint() reports. The acceptor listens as
  // soon as it is constructed, so the engine can connect before the accept loop has first run. The
  // loop gets shared pointers and not this: tests declare a peer after its io_context, so the peer
  // is destroyed first while suspended coroutines still exist.
  FakePeer(asio::io_context& io, PeerScript script)
      : acceptor_(std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))),
        log_(std::make_shared<PeerLog>()) {
    asio::co_spawn(io, accept_loop(acceptor_, log_, std::move(script)), asio::detached);
  }

  [[nodiscard]] tcp::endpoint endpoint() const { return acceptor_->local_endpoint(); }
  [[nodiscard]] const PeerLog& log() const { return *log_; }

 private:
  // The script receives a reference to side, so side and the script live in this coroutine's frame
  // until the script has finished.
  static asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket, std::shared_ptr<PeerLog> log,
                                     PeerScript script) {
    PeerSide side(std::move(socket), std::move(log));
    co_await script(side);
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<PeerLog> log,
                                           PeerScript script) {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(acceptor->get_executor());
      boost::system::error_code ec;
      co_await acceptor->async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // The old value is compared, so this holds for the first connection alone.
      if (log->accepted++ == 0) log->first_accept = std::chrono::steady_clock::now();
      // Must come before the next statement, which moves the socket pointer away and leaves it
      // null.
      log->sockets.push_back(socket);
      // Spawned and not awaited, so the loop goes on accepting while scripts run. The test with
      // 128 silent connections depends on this.
      asio::co_spawn(acceptor->get_executor(), serve(std::move(socket), log, script), asio::detached);
    }
  }

  std::shared_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<PeerLog> log_;
};

// What a scripted peer does after the handshakes.
struct PeerPlan {
  // When false, the handshake announces no extensions and follow_plan skips the other fields: it
  // just reads until the engine closes.
  bool extensions = true;
  std::optional<ExtendedHandshake> ext_handshake;  // sent after our extended handshake and Unchoke
  std::vector<std::string> frames;                 // sent right after its extended handshake
  bool read_requests = true;                       // wait for Unchoke, Interested and every request first
};

// Plays one connection of a PeerPlan: handshakes, the engine's opening messages, the peer's
// extended handshake, the engine's requests, then the prepared frames. A step that fails because
// the stream ended returns at once, without counting the connection as closed. The hash and the
// plan are taken by value so they stay valid across suspensions.
asio::awaitable<void> follow_plan(PeerSide& side, core::HashId20 info_hash, PeerPlan plan) {
  if (!co_await side.exchange_handshakes(info_hash, plan.extensions)) co_return;
  if (plan.extensions && plan.ext_handshake) {
    // Ours first: the extended handshake, then the writer's opening Unchoke.
    for (int i = 0; i < 2; ++i) {
      if (!co_await side.read_message()) co_return;
    }
    if (!co_await side.write(ext_handshake_frame(*plan.ext_handshake))) co_return;
    // For a peer the engine is going to refuse, a plan sets read_requests to false: the requests
    // would not come, and waiting for them would end the script before read_until_closed.
    if (plan.read_requests && plan.ext_handshake->metadata_size) {
      const std::uint32_t size = *plan.ext_handshake->metadata_size;
      // Rounds up: a size of 20000 gives 36383 / 16384 = 2 requests, and 0 gives none. The loop
      // adds 2 for the Unchoke and Interested sent ahead of the requests, so for 20000 it reads
      // four messages.
      const std::uint32_t requests = (size + kMetadataPieceLength - 1) / kMetadataPieceLength;
      for (std::uint32_t i = 0; i < requests + 2; ++i) {
        if (!co_await side.read_message()) co_return;
      }
    }
    for (const auto& f : plan.frames) {
      if (!co_await side.write(f)) co_return;
    }
  }
  co_await side.read_until_closed();
}

PeerScript scripted(core::HashId20 info_hash, PeerPlan plan) {
  // The captures are copies because the script is called again for each connection, and
  // follow_plan copies them once more into its own frame.
  return [info_hash, plan](PeerSide& side) { return follow_plan(side, info_hash, plan); };
}

// A peer that serves `info` whole, in reverse piece order.
PeerScript seeder(const std::string& info) {
  std::vector<std::string> frames;
  const auto pieces = split_pieces(info);
  // The test and the decrement are one step, so the unsigned index ends after 0 without wrapping:
  // two pieces give 1, then 0. The reverse order means a fetch succeeds only if pieces are placed
  // by index and not by arrival.
  for (std::size_t i = pieces.size(); i-- > 0;) {
    frames.push_back(data_frame(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(info.size()), pieces[i]));
  }
  return scripted(sha1_id(info),
                  PeerPlan{true, peer_ext_handshake(static_cast<std::uint32_t>(info.size())), std::move(frames), true});
}

// Takes the engine's handshake and sends nothing; the engine's handshake read runs into its time limit.
asio::awaitable<void> stay_silent(PeerSide& side) {
  std::string handshake;
  if (co_await side.read_exact(handshake, peer_protocol::kHandshakeLength)) co_await side.read_until_closed();
}

PeerScript silent() { return stay_silent; }

// The argument is the limit that ends a fetch from a peer gone quiet: with 300ms the resulting
// error says "timeout at 300ms".
PeerTimeouts short_timeouts(core::Duration read_write = 2s) { return PeerTimeouts{1s, read_write, std::nullopt}; }

PeerConnectionSettings direct() { return PeerConnectionSettings{}; }

// Runs the io_context on for a moment after a test's main operation, for peers to see what it left.
void run_a_little(asio::io_context& io, core::Duration d = 300ms) {
  // An io_context that has stopped or run out of work returns from run_for at once until it is
  // restarted.
  io.restart();
  io.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

// How many connections `peer` has accepted once it took the `expected`-th (or 20 s passed): a
// connection the engine made may still wait in the listener's queue when the race returns.
int accepted_once(asio::io_context& io, const FakePeer& peer, int expected) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (peer.log().accepted < expected && std::chrono::steady_clock::now() < until) run_a_little(io, 10ms);
  // The count is returned even when the time ran out, so the caller's comparison shows how many
  // connections were taken, and also when there were more than expected.
  return peer.log().accepted;
}

// Base for tests that look at log output. The sink is installed at Trace level so the per-message
// traces are captured, and is taken out again afterwards so later tests do not log into it.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { core::set_log_sink(sink_, core::Level::Trace); }
  void TearDown() override { core::set_log_sink(nullptr); }

  [[nodiscard]] std::vector<std::string> messages(std::string_view target, core::Level level) const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events()) {
      // The level must match exactly; more severe events from the same target are left out.
      if (e.target == target && e.level == level) out.push_back(e.message);
    }
    return out;
  }

  std::shared_ptr<core::CapturingSink> sink_ = std::make_shared<core::CapturingSink>();
};

// ---- assembly ----

TEST(MetadataAssembly, splits_the_size_into_pieces_with_a_short_last_one) {
  struct Case {
    std::uint32_t size;
    std::uint32_t pieces;
    std::uint32_t last_length;
  };
  // 33554432 is 2048 * 16384, a full last piece. One byte past a full piece, 16385, adds a second
  // piece of length 1, and 20000 leaves 20000 - 16384 = 3616. Size 0 has no pieces, so no piece
  // length is asked for.
  const Case cases[] = {
      {33554432, 2048, 16384}, {16384, 1, 16384}, {16385, 2, 1}, {20000, 2, 3616}, {1, 1, 1}, {0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    MetadataAssembly assembly(c.size);
    EXPECT_EQ(assembly.total_pieces(), c.pieces);
    if (c.pieces > 0) {
      EXPECT_EQ(assembly.piece_length(c.pieces - 1), c.last_length);
      // With a single piece the first is also the last, so it has the short length.
      EXPECT_EQ(assembly.piece_length(0), c.pieces == 1 ? c.last_length : kMetadataPieceLength);
    }
  }
}

TEST(AcceptMetadataPiece, completes_once_every_piece_is_there_in_any_order_and_the_hash_matches) {
  const std::string info = info_dict(1000);
  // Guards the premise that the dictionary spans two pieces. Dividing and adding 1 counts
  // correctly here because the size, a little over 20000, is not a multiple of 16384.
  ASSERT_EQ(info.size() / kMetadataPieceLength + 1, 2u);
  const auto pieces = split_pieces(info);
  MetadataAssembly assembly(static_cast<std::uint32_t>(info.size()));
  auto first = accept_metadata_piece(assembly, 1, pieces[1], sha1_id(info));
  ASSERT_TRUE(first) << first.error().chain_text();
  // The value says whether the metadata is complete: false while a piece is missing, true once the
  // last one is in and the hash matches. A refused piece is an error instead.
  EXPECT_FALSE(*first);
  auto second = accept_metadata_piece(assembly, 0, pieces[0], sha1_id(info));
  ASSERT_TRUE(second) << second.error().chain_text();
  EXPECT_TRUE(*second);
  EXPECT_EQ(assembly.assemble(), info);
}

TEST(AcceptMetadataPiece, refuses_bad_pieces_with_the_reason) {
  // 16385 bytes make two pieces, a full one and a last one of a single byte, so the cases below
  // can finish the metadata with just "x".
  const std::string big(16385, 'x');
  struct Step {
    std::uint32_t index;
    std::string data;
  };
  struct Case {
    std::string name;
    std::uint32_t size;
    std::vector<Step> accepted;
    Step refused;
    std::string error;
  };
  const Case cases[] = {
      {"index past the last piece", 16385, {}, {2, "x"}, "wrong index"},
      {"any piece of empty metadata", 0, {}, {0, ""}, "wrong index"},
      {"short piece", 16385, {}, {0, "x"}, "expected length of piece 0 to be 16384, but got 1"},
      {"long last piece", 16385, {}, {1, "xy"}, "expected length of piece 1 to be 1, but got 2"},
      {"repeated piece", 16385, {{0, big.substr(0, 16384)}}, {0, big.substr(0, 16384)}, "already received piece 0"},
      // The length is checked first, so a repeat of the wrong length reports the length.
      {"repeated piece of the wrong length",
       16385,
       {{0, big.substr(0, 16384)}},
       {0, "x"},
       "expected length of piece 0 to be 16384, but got 1"},
      {"all pieces but another hash", 16385, {{0, big.substr(0, 16384)}}, {1, "x"}, "info checksum invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetadataAssembly assembly(c.size);
    // This hash does not match the data, yet the accepted steps still pass, because the hash is
    // checked only once no piece is missing. The last case reaches that point.
    const auto info_hash = id_filled(1);
    for (const auto& step : c.accepted) ASSERT_TRUE(accept_metadata_piece(assembly, step.index, step.data, info_hash));
    auto got = accept_metadata_piece(assembly, c.refused.index, c.refused.data, info_hash);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain_text(), c.error);
  }
}

// ---- requesting ----

struct HandlerFixture {
  HandlerFixture()
      : HandlerFixture(core::unbounded_channel<PeerWriterCommand>(), core::oneshot<Result<FetchedMetainfo>>()) {}

  // Splits both pairs: the handler gets the sending ends, as it would from a real connection, and
  // the test keeps the receiving ends. The endpoint is merely a label that shows up in trace
  // messages; nothing connects to it. Tests whose metadata must pass the checksum give their own
  // hash in place of the filled one.
  HandlerFixture(
      std::pair<core::UnboundedSender<PeerWriterCommand>, core::Receiver<PeerWriterCommand>> writer,
      std::pair<core::OneshotSender<Result<FetchedMetainfo>>, core::OneshotReceiver<Result<FetchedMetainfo>>> result,
      core::HashId20 hash = id_filled(1))
      : info_hash(hash),
        commands(std::move(writer.second)),
        result_receiver(std::make_unique<core::OneshotReceiver<Result<FetchedMetainfo>>>(std::move(result.second))),
        handler(std::make_shared<MetadataFetchHandler>(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 6881), hash,
                                                       std::move(writer.first), std::move(result.first))) {}

  // What was queued so far, described.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    // This empties the queue, so a second call returns only what was queued in between.
    while (auto command = commands.try_receive()) {
      const auto* message = std::get_if<PeerWriterCommand::Message>(&command->value);
      out.push_back(message ? describe(message->message) : to_debug_string(*command));
    }
    return out;
  }

  core::HashId20 info_hash;
  // Tests may assign another receiver here, which destroys the old one and leaves the handler's
  // sender without a listener.
  core::Receiver<PeerWriterCommand> commands;
  // Held by pointer so a test can destroy the receiver while the handler lives on, as a consumer
  // that has gone away.
  std::unique_ptr<core::OneshotReceiver<Result<FetchedMetainfo>>> result_receiver;
  std::shared_ptr<MetadataFetchHandler> handler;
};

// What an accepted peer gets queued: Unchoke and Interested come first even for empty metadata,
// which needs no requests.
std::vector<std::string> opening_and_requests(std::uint32_t pieces) {
  std::vector<std::string> out{"Unchoke", "Interested"};
  for (std::uint32_t i = 0; i < pieces; ++i) out.push_back(fmt::format("MetadataRequest({})", i));
  return out;
}

TEST(RequestMetadataPieces, queues_unchoke_interested_and_every_request_in_order_or_refuses_the_peer) {
  struct Case {
    std::string name;
    ExtendedHandshake handshake;
    std::string error;  // empty: accepted
    std::vector<std::string> queued;
  };
  ExtendedHandshake nothing;
  ExtendedHandshake other_extension_only = peer_ext_handshake(100, false);
  // The size limit is inclusive: 33554432 is accepted and asks for 2048 pieces, one byte more is
  // refused. That refusal comes after Unchoke and Interested were queued, whereas a missing size
  // or extension is noticed before anything is sent. With both missing, the size is the one
  // reported.
  const Case cases[] = {
      {"largest size", peer_ext_handshake(33554432), "", opening_and_requests(2048)},
      {"one piece", peer_ext_handshake(16384), "", opening_and_requests(1)},
      {"two pieces", peer_ext_handshake(16385), "", opening_and_requests(2)},
      {"empty metadata", peer_ext_handshake(0), "", opening_and_requests(0)},
      {"too big", peer_ext_handshake(33554433), "metadata size 33554433 is too big", {"Unchoke", "Interested"}},
      {"no size", peer_ext_handshake(std::nullopt), "peer does not have metadata_size", {}},
      {"neither size nor extension", nothing, "peer does not have metadata_size", {}},
      {"no ut_metadata", other_extension_only, "peer does not support ut_metadata", {}},
      {"empty extension map",
       [] {
         ExtendedHandshake h;
         h.metadata_size = 5;
         return h;
       }(),
       "peer does not support ut_metadata",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerFixture f;
    auto got = request_metadata_pieces(*f.handler, c.handshake);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().chain_text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().chain_text(), c.error);
    }
    // A refused peer must leave no assembly behind, since data is stored only while there is one.
    EXPECT_EQ(f.handler->has_assembly(), c.error.empty());
    EXPECT_EQ(f.queued(), c.queued);
  }
}

TEST(RequestMetadataPieces, fails_when_the_connection_no_longer_takes_commands) {
  HandlerFixture f;
  f.commands = core::unbounded_channel<PeerWriterCommand>().second;  // the fixture's receiver is gone
  auto got = request_metadata_pieces(*f.handler, peer_ext_handshake(100));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain_text(), "channel closed");
}

// ---- receiving ----

asio::awaitable<Result<void>> receive(std::shared_ptr<MetadataFetchHandler> handler, PeerMessage message) {
  // Takes the handler and the message by value, so both live in this coroutine's frame until
  // on_received_message has finished.
  co_return co_await handler->on_received_message(message);
}

// Delivers one message synchronously on an io_context of its own, so handler tests need no
// connection. An empty optional from run_bounded means the call did not complete in time; it
// becomes an ordinary error here, which keeps the tests to one check.
Result<void> receive_now(const std::shared_ptr<MetadataFetchHandler>& handler, PeerMessage message) {
  asio::io_context io;
  auto got = run_bounded(io, receive(handler, std::move(message)));
  if (!got) return fail("did not finish");
  return std::move(*got);
}

class MetadataFetchHandlerTest : public LoggingTest {};

TEST_F(MetadataFetchHandlerTest, delivers_the_decoded_info_once_complete_and_ignores_data_outside_an_assembly) {
  const std::string info = info_dict(1000);
  const auto pieces = split_pieces(info);
  HandlerFixture f(core::unbounded_channel<PeerWriterCommand>(), core::oneshot<Result<FetchedMetainfo>>(),
                   sha1_id(info));
  const auto size = static_cast<std::uint32_t>(info.size());

  // Before the peer's extended handshake there is nothing to store it in.
  ASSERT_TRUE(receive_now(f.handler, data_message(0, size, pieces[0])));
  ASSERT_TRUE(request_metadata_pieces(*f.handler, peer_ext_handshake(size)));
  // Not ours to act on.
  ASSERT_TRUE(receive_now(f.handler, PeerMessage{peer_protocol::Choke{}}));
  ASSERT_TRUE(receive_now(f.handler,
                          PeerMessage{peer_protocol::Extended{ExtensionMessage{UtMetadata{UtMetadata::Reject{0}}}}}));
  ASSERT_TRUE(receive_now(f.handler, data_message(0, size, pieces[0])));
  // Empty and not Closed: with one of two pieces in, nothing was delivered and the sender is still
  // waiting. It also shows that the Reject before it did not end the fetch.
  EXPECT_EQ(f.result_receiver->try_receive().error(), core::ReceiveError::Empty);
  ASSERT_TRUE(receive_now(f.handler, data_message(1, 0, pieces[1])));  // total_size is not looked at

  // Completing the metadata takes the assembly out of the handler, which is why the late piece
  // further down has nowhere to go.
  EXPECT_FALSE(f.handler->has_assembly());
  auto delivered = f.result_receiver->try_receive();
  ASSERT_TRUE(delivered);
  ASSERT_TRUE(*delivered) << delivered->error().chain_text();
  EXPECT_EQ(*(*delivered)->info_bytes, info);
  EXPECT_EQ((*delivered)->info->name, "fetched.bin");
  EXPECT_EQ((*delivered)->info->piece_length, 16384u);
  // 1000 hashes of 20 bytes.
  EXPECT_EQ((*delivered)->info->pieces.size(), 20000u);

  // Taken: a late piece is ignored, not refused.
  EXPECT_TRUE(receive_now(f.handler, data_message(1, size, pieces[1])));

  const auto traced = messages(kPeerInfoReaderTarget, core::Level::Trace);
  EXPECT_THAT(traced, ::testing::Contains("127.0.0.1:6881: received message: Choke"));
  EXPECT_THAT(traced, ::testing::Contains("127.0.0.1:6881: received message: Extended(UtMetadata(Reject(0)))"));
}

TEST_F(MetadataFetchHandlerTest, hands_over_a_decoding_error_as_the_result) {
  // The hash asked for is that of the garbage itself, so the checksum passes and decoding is the
  // step that fails.
  const std::string garbage(100, 'g');
  HandlerFixture f(core::unbounded_channel<PeerWriterCommand>(), core::oneshot<Result<FetchedMetainfo>>(),
                   sha1_id(garbage));
  ASSERT_TRUE(request_metadata_pieces(*f.handler, peer_ext_handshake(100)));
  // The handler call succeeds although decoding failed: the error travels through the oneshot as
  // the fetch's result, not as an error of the message.
  ASSERT_TRUE(receive_now(f.handler, data_message(0, 100, garbage)));
  auto delivered = f.result_receiver->try_receive();
  ASSERT_TRUE(delivered);
  ASSERT_FALSE(*delivered);
  EXPECT_EQ(delivered->error().chain_text(),
            core::info_dict_from_bytes(std::string_view(garbage)).error().chain_text());
}

TEST_F(MetadataFetchHandlerTest, fails_when_the_result_cannot_be_handed_over) {
  // Small enough for a single piece, so one data message completes the metadata.
  const std::string info = info_dict(2);
  const auto size = static_cast<std::uint32_t>(info.size());
  HandlerFixture f(core::unbounded_channel<PeerWriterCommand>(), core::oneshot<Result<FetchedMetainfo>>(),
                   sha1_id(info));
  // Second time round, after a repeated extended handshake: the result was already sent.
  ASSERT_TRUE(request_metadata_pieces(*f.handler, peer_ext_handshake(size)));
  ASSERT_TRUE(receive_now(f.handler, data_message(0, size, info)));
  // The first delivery used up the oneshot. This handshake sets up a new assembly, so the same
  // piece is accepted and the failure comes from sending a second result.
  ASSERT_TRUE(request_metadata_pieces(*f.handler, peer_ext_handshake(size)));
  auto again = receive_now(f.handler, data_message(0, size, info));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain_text(), "oneshot is consumed");

  HandlerFixture gone(core::unbounded_channel<PeerWriterCommand>(), core::oneshot<Result<FetchedMetainfo>>(),
                      sha1_id(info));
  // Destroys the receiver before anything is sent. The oneshot is still unused, so the error names
  // the closed consumer and not a consumed sender.
  gone.result_receiver.reset();
  ASSERT_TRUE(request_metadata_pieces(*gone.handler, peer_ext_handshake(size)));
  auto closed = receive_now(gone.handler, data_message(0, size, info));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().chain_text(), "torrent info deserialized, but consumer closed");
}

TEST_F(MetadataFetchHandlerTest, a_repeated_extended_handshake_starts_the_pieces_over) {
  HandlerFixture f;
  // The second piece is not sent, so the metadata stays incomplete and its hash is not checked.
  // Filler bytes and the fixture's default hash are therefore enough.
  const std::string piece(16384, 'p');
  ASSERT_TRUE(request_metadata_pieces(*f.handler, peer_ext_handshake(16385)));
  ASSERT_TRUE(receive_now(f.handler, data_message(0, 16385, piece)));
  ASSERT_TRUE(request_metadata_pieces(*f.handler, peer_ext_handshake(16385)));
  // Piece 0 is missing again, so it is taken, not refused as a repeat.
  EXPECT_TRUE(receive_now(f.handler, data_message(0, 16385, piece)));
  auto repeat = receive_now(f.handler, data_message(0, 16385, piece));
  ASSERT_FALSE(repeat);
  EXPECT_EQ(repeat.error().chain_text(), "already received piece 0");
  // Both handshakes queue the full sequence, so the list holds Unchoke, Interested and two
  // requests twice, eight entries in all.
  EXPECT_EQ(f.queued(), [] {
    auto twice = opening_and_requests(2);
    auto second = opening_and_requests(2);
    twice.insert(twice.end(), second.begin(), second.end());
    return twice;
  }());
}

// ---- one peer over the wire ----

class ReadMetainfoFromPeerTest : public LoggingTest {};

TEST_F(ReadMetainfoFromPeerTest, fetches_from_a_seeder_in_the_expected_wire_order_and_then_closes_the_stream) {
  asio::io_context io;
  const std::string info = info_dict(1000);
  FakePeer peer(io, seeder(info));
  auto got =
      run_bounded(io, read_metainfo_from_peer(peer.endpoint(), kOurId, sha1_id(info), short_timeouts(), direct()));
  ASSERT_TRUE(got) << "did not finish";
  ASSERT_TRUE(*got) << got->error().chain_text();
  EXPECT_EQ(*(*got)->info_bytes, info);
  EXPECT_EQ((*got)->info->name, "fetched.bin");

  // The fetch can return before the peer has read the end of the stream, so the peer needs a
  // little more time to count it.
  run_a_little(io);
  EXPECT_EQ(peer.log().closed, 1);
  // The first Unchoke is the connection writer's opening message, the second comes from
  // request_metadata_pieces along with Interested and the requests. The peer sends its pieces in
  // reverse, but the requests still go out in index order.
  const std::vector<std::string> expected{"Handshake(ext)", "ExtHandshake",       "Unchoke",           "Unchoke",
                                          "Interested",     "MetadataRequest(0)", "MetadataRequest(1)"};
  EXPECT_EQ(peer.log().received, expected);

  EXPECT_THAT(messages(kPeerInfoReaderTarget, core::Level::Trace),
              ::testing::Contains(HasSubstr(fmt::format("{}: received message: Extended(UtMetadata(Data {{ piece: 1",
                                                        fmt::streamed(peer.endpoint())))));
}

TEST_F(ReadMetainfoFromPeerTest, fails_with_the_reason_the_peer_gave) {
  const std::string info = info_dict(1000);
  const auto size = static_cast<std::uint32_t>(info.size());
  const auto pieces = split_pieces(info);
  const std::string garbage(100, 'g');
  // Errors raised while the handler takes a message carry this prefix. Refusals based on a
  // handshake do not, and neither does a decoding error, which arrives through the oneshot.
  const std::string handler_context = "error in handler.on_received_message(): ";
  struct Case {
    std::string name;
    // In the "other metadata" case this differs from what the plan sends: the pieces are
    // consistent in size and index, and only the checksum can tell them apart.
    std::string metadata;  // its hash is the info hash asked for
    PeerPlan plan;
    std::string error;
  };
  // Plans that are refused at a handshake set read_requests to false, as no requests will follow.
  // With metadata size 0 it can stay true: the peer then waits just for Unchoke and Interested
  // before it sends its data frame.
  const Case cases[] = {
      {"no extension protocol",
       info,
       {false, std::nullopt, {}, false},
       "this peer does not support extended handshaking, which is a prerequisite to download metadata"},
      {"no metadata size",
       info,
       {true, peer_ext_handshake(std::nullopt), {}, false},
       "peer does not have metadata_size"},
      {"no ut_metadata", info, {true, peer_ext_handshake(size, false), {}, false}, "peer does not support ut_metadata"},
      {"too big", info, {true, peer_ext_handshake(33554433), {}, false}, "metadata size 33554433 is too big"},
      {"data for empty metadata",
       info,
       {true, peer_ext_handshake(0), {data_frame(0, 0, "x")}, true},
       handler_context + "wrong index"},
      {"short piece",
       info,
       {true, peer_ext_handshake(size), {data_frame(0, size, "x")}, true},
       handler_context + "expected length of piece 0 to be 16384, but got 1"},
      {"repeated piece",
       info,
       {true, peer_ext_handshake(size), {data_frame(0, size, pieces[0]), data_frame(0, size, pieces[0])}, true},
       handler_context + "already received piece 0"},
      {"other metadata",
       info_dict(1000, "other.bin"),
       {true, peer_ext_handshake(size), {data_frame(0, size, pieces[0]), data_frame(1, size, pieces[1])}, true},
       handler_context + "info checksum invalid"},
      {"metadata that does not decode",
       garbage,
       {true, peer_ext_handshake(100), {data_frame(0, 100, garbage)}, true},
       core::info_dict_from_bytes(std::string_view(garbage)).error().chain_text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakePeer peer(io, scripted(sha1_id(c.metadata), c.plan));
    auto got = run_bounded(
        io, read_metainfo_from_peer(peer.endpoint(), kOurId, sha1_id(c.metadata), short_timeouts(), direct()));
    ASSERT_TRUE(got) << "did not finish";
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().chain_text(), c.error);
    run_a_little(io, 100ms);
    // Whatever the reason for the failure, the engine must end the stream, and the peer's script
    // must have lasted until then.
    EXPECT_EQ(peer.log().closed, 1);
    if (!c.plan.extensions) {
      // Refused right after the handshakes: no extended handshake went out.
      EXPECT_EQ(peer.log().received, std::vector<std::string>{"Handshake(ext)"});
    }
  }
}

TEST_F(ReadMetainfoFromPeerTest, a_peer_that_rejects_every_request_keeps_the_fetch_until_the_connection_ends) {
  asio::io_context io;
  const std::string info = info_dict(2);
  const auto size = static_cast<std::uint32_t>(info.size());
  const std::string reject =
      frame(PeerMessage{peer_protocol::Extended{ExtensionMessage{UtMetadata{UtMetadata::Reject{0}}}}});
  FakePeer peer(io, scripted(sha1_id(info), PeerPlan{true, peer_ext_handshake(size), {reject}, true}));
  const auto started = std::chrono::steady_clock::now();
  auto got =
      run_bounded(io, read_metainfo_from_peer(peer.endpoint(), kOurId, sha1_id(info), short_timeouts(300ms), direct()));
  ASSERT_TRUE(got) << "did not finish";
  ASSERT_FALSE(*got);
  // The peer goes silent after its Reject: the read limit ends it.
  EXPECT_THAT(got->error().chain_text(), HasSubstr("error reading message"));
  EXPECT_THAT(got->error().chain_text(), HasSubstr("timeout at 300ms"));
  // A fetch that gave up on the Reject itself would be back well before this.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

// ---- the race ----

class ReadMetainfoFromPeersTest : public LoggingTest {
 protected:
  // Not a coroutine itself: it hashes info at once and passes on the awaitable, so the string may
  // be a temporary that is gone before the race runs.
  asio::awaitable<MetainfoSearchOutcome> race(std::vector<tcp::endpoint> initial, PeerAddressStream stream,
                                              const std::string& info, PeerTimeouts timeouts) {
    return read_metainfo_from_peers(kOurId, sha1_id(info), std::move(initial), std::move(stream), timeouts, direct());
  }

  // The sending end is a temporary that dies in this statement, so the stream is already closed
  // and empty.
  static PeerAddressStream ended_stream() { return core::unbounded_channel<tcp::endpoint>().second; }
};

TEST_F(ReadMetainfoFromPeersTest, no_peers_and_an_ended_stream_exhaust_the_addresses) {
  asio::io_context io;
  auto got = run_bounded(io, race({}, ended_stream(), info_dict(1), short_timeouts()));
  ASSERT_TRUE(got) << "did not finish";
  const auto* exhausted = std::get_if<MetainfoSearchOutcome::AddressesExhausted>(&got->value);
  ASSERT_NE(exhausted, nullptr);
  EXPECT_TRUE(exhausted->seen.empty());
}

TEST_F(ReadMetainfoFromPeersTest, fetches_initial_duplicates_twice_and_stream_repeats_never_then_logs_each_failure) {
  asio::io_context io;
  const std::string info = info_dict(1);
  // Both refuse: no extension protocol.
  FakePeer a(io, scripted(sha1_id(info), PeerPlan{false, std::nullopt, {}, false}));
  FakePeer b(io, scripted(sha1_id(info), PeerPlan{false, std::nullopt, {}, false}));
  auto [sender, stream] = core::unbounded_channel<tcp::endpoint>();
  // The stream repeats addresses on purpose. Both initial copies of a are fetched; from the stream
  // only the first b is new, so a is connected twice and b once. Moving the sender into a local of
  // the short block then ends the stream, since the race would otherwise wait for more addresses.
  for (const auto& addr : {a.endpoint(), b.endpoint(), a.endpoint(), b.endpoint()}) ASSERT_TRUE(sender.send(addr));
  { auto ended = std::move(sender); }

  auto got = run_bounded(io, race({a.endpoint(), a.endpoint()}, std::move(stream), info, short_timeouts()));
  ASSERT_TRUE(got) << "did not finish";
  const auto* exhausted = std::get_if<MetainfoSearchOutcome::AddressesExhausted>(&got->value);
  ASSERT_NE(exhausted, nullptr);
  EXPECT_EQ(exhausted->seen, (std::set<tcp::endpoint>{a.endpoint(), b.endpoint()}));
  // No extra running is needed before these counts: the engine refuses after it has read the
  // peer's handshake, and a peer sends that after counting the connection.
  EXPECT_EQ(a.log().accepted, 2);
  EXPECT_EQ(b.log().accepted, 1);

  auto failures = messages(kDhtUtilsTarget, core::Level::Debug);
  // The fetches run side by side and may fail in any order, so both lists are sorted before they
  // are compared.
  std::sort(failures.begin(), failures.end());
  const auto refusal = [](const tcp::endpoint& addr) {
    return fmt::format(
        "error reading metainfo from {}: this peer does not support extended handshaking, which is "
        "a prerequisite to download metadata",
        fmt::streamed(addr));
  };
  std::vector<std::string> expected{refusal(a.endpoint()), refusal(a.endpoint()), refusal(b.endpoint())};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(failures, expected);

  // Each fetch runs in its own span, named with the address.
  bool in_span = false;
  for (const auto& e : sink_->events()) {
    if (e.target != kPeerInfoReaderTarget && e.target != kPeerConnectionTarget) continue;
    in_span = in_span || (!e.spans.empty() && e.spans.back() == "read_metainfo_from_peer");
  }
  EXPECT_TRUE(in_span);
}

TEST_F(ReadMetainfoFromPeersTest, the_first_success_wins_and_the_other_fetches_are_dropped_at_once) {
  asio::io_context io;
  const std::string info = info_dict(1000);
  const auto size = static_cast<std::uint32_t>(info.size());
  // Halfway: it sent one of two pieces and then holds.
  FakePeer halfway(
      io, scripted(sha1_id(info),
                   PeerPlan{true, peer_ext_handshake(size), {data_frame(0, size, split_pieces(info)[0])}, true}));
  // Together with the halfway peer this covers a loser dropped during the metadata exchange and
  // one dropped during the handshake.
  FakePeer holding(io, silent());
  FakePeer good(io, seeder(info));
  auto [sender, stream] = core::unbounded_channel<tcp::endpoint>();
  // The stream stays open: the race hands it back for the caller to read on.
  ASSERT_TRUE(sender.send(good.endpoint()));

  const auto started = std::chrono::steady_clock::now();
  auto got =
      run_bounded(io, race({halfway.endpoint(), holding.endpoint()}, std::move(stream), info, short_timeouts(3s)));
  ASSERT_TRUE(got) << "did not finish";
  auto* found = std::get_if<MetainfoSearchOutcome::Found>(&got->value);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found->metainfo.info_bytes, info);
  EXPECT_EQ(found->seen, (std::set<tcp::endpoint>{halfway.endpoint(), holding.endpoint(), good.endpoint()}));
  // Sent after the race has returned: the stream handed back must be the one this sender feeds,
  // still open.
  ASSERT_TRUE(sender.send(good.endpoint()));
  EXPECT_EQ(found->stream.try_receive().value_or(tcp::endpoint()), good.endpoint());
  // Checked before the io_context runs again, so the engine must have closed these streams before
  // the race returned and not left that to later handlers.
  for (const auto* peer : {&halfway, &holding}) {
    ASSERT_EQ(peer->log().sockets.size(), 1u);
    EXPECT_TRUE(closed_by_engine(*peer->log().sockets[0]));
  }

  // Both losers' streams are closed right away, long before their read limit.
  run_a_little(io, 200ms);
  EXPECT_EQ(halfway.log().closed, 1);
  EXPECT_EQ(holding.log().closed, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // A dropped fetch is not a failed one, so nothing is logged for the two losers.
  EXPECT_TRUE(messages(kDhtUtilsTarget, core::Level::Debug).empty());
}

TEST_F(ReadMetainfoFromPeersTest, waits_for_running_fetches_after_the_stream_ended) {
  asio::io_context io;
  const std::string info = info_dict(1000);
  FakePeer good(io, seeder(info));
  // The stream has ended before the race begins. The addresses count as exhausted only when no
  // fetch is running either, so the race has to wait for the good peer.
  auto got = run_bounded(io, race({good.endpoint()}, ended_stream(), info, short_timeouts()));
  ASSERT_TRUE(got) << "did not finish";
  auto* found = std::get_if<MetainfoSearchOutcome::Found>(&got->value);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->metainfo.info->name, "fetched.bin");
  EXPECT_EQ(found->seen, std::set<tcp::endpoint>{good.endpoint()});
  // Closed and not Empty: the stream handed back is the one that had already ended.
  EXPECT_EQ(found->stream.try_receive().error(), core::ReceiveError::Closed);
}

TEST_F(ReadMetainfoFromPeersTest, connects_at_most_128_peers_at_once_and_queues_the_rest_in_order) {
  asio::io_context io;
  const std::string info = info_dict(1000);
  constexpr auto kReadLimit = 1s;  // also the good peer's, whose exchange a loaded machine slows
  // 128 fetches of one silent address (initial duplicates are all fetched) hold every permit until
  // their handshake read runs out of time; only then may the good peer be connected.
  FakePeer holding(io, silent());
  FakePeer good(io, seeder(info));
  std::vector<tcp::endpoint> initial(kMaxConcurrentMetadataFetches, holding.endpoint());
  // The one address past the limit goes last, so it has to wait for a permit.
  initial.push_back(good.endpoint());

  const auto started = std::chrono::steady_clock::now();
  auto got = run_bounded(io, race(initial, ended_stream(), info, short_timeouts(kReadLimit)));
  ASSERT_TRUE(got) << "did not finish";
  ASSERT_NE(std::get_if<MetainfoSearchOutcome::Found>(&got->value), nullptr);
  EXPECT_EQ(accepted_once(io, holding, 128), 128);
  // The good peer's first connection must come at least one read limit after the start, because a
  // permit is freed only when a silent fetch times out. Had the limit not held, it would have been
  // accepted almost at once.
  EXPECT_GE(good.log().first_accept - started, kReadLimit);
  // At least one silent fetch timed out and was logged as a failure before the good peer won.
  EXPECT_FALSE(messages(kDhtUtilsTarget, core::Level::Debug).empty());
}

// Runs the race against a timer and returns the index of the one that finished first: 0 for the
// race, 1 for the timer. The timer lives in this frame, so it stays valid while the select waits
// on it.
asio::awaitable<std::size_t> race_until(asio::awaitable<MetainfoSearchOutcome> race, core::Duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto selected = co_await core::fair_select(std::move(race), timer.async_wait(asio::use_awaitable));
  co_return selected.winner;
}

TEST_F(ReadMetainfoFromPeersTest, a_race_stopped_from_outside_ends_its_fetches_before_it_returns) {
  asio::io_context io;
  const std::string info = info_dict(1);
  FakePeer holding(io, silent());
  auto [sender, stream] = core::unbounded_channel<tcp::endpoint>();
  const std::vector<tcp::endpoint> initial(3, holding.endpoint());

  auto winner = run_bounded(io, race_until(race(initial, std::move(stream), info, short_timeouts(3s)), 200ms));
  ASSERT_TRUE(winner) << "did not finish";
  // The timer has to win: silent peers give no result, the read limit of 3s is far beyond 200ms,
  // and sender is still alive, so the stream has not ended.
  EXPECT_EQ(*winner, 1u);
  // Comes before the loop over the sockets, because a connection is listed there only once the
  // peer has accepted it.
  EXPECT_EQ(accepted_once(io, holding, 3), 3);
  // Their streams are closed by the time the race returns, and nothing of theirs runs afterwards.
  for (const auto& socket : holding.log().sockets) EXPECT_TRUE(closed_by_engine(*socket));
  // The number of events is noted, the io_context runs on, and the number must not have grown: a
  // fetch that was still alive would log its failure or its progress.
  const auto events = sink_->events().size();
  run_a_little(io, 100ms);
  EXPECT_EQ(holding.log().closed, 3);
  EXPECT_EQ(sink_->events().size(), events);
}

}  // namespace
}  // namespace vezadivo
