// The session's TCP listener over real loopback sockets: what an incoming connection is refused
// for, its hand-over to the torrent it asked for, the bound on connections waiting for their
// handshake, failed accepts and the listener's end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live_test_support.hpp"
#include "scripted_peer.hpp"
#include "session_test_support.hpp"
#include "vezadivo/session.hpp"
#include "vezadivo/session/add.hpp"
#include "vezadivo/session/listener.hpp"
#include "vezadivo/session/operations.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace vezadivo::listener_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::ScriptedPeer;

// Must stay below kLongPeerTimeout. With 20 s against 60 s, a connection seen closed within the
// patience was closed for another reason than the time-out.
constexpr auto kPatience = 20s;
// Longer than any test waits: a connection closed within the patience was not closed by it.
constexpr core::Duration kLongPeerTimeout = 60s;

// Given to the session in start(), so that one test can send the session its own id back.
const core::HashId20 kOurId = live_test::peer_id_of(0x0e);
const core::HashId20 kTheirId = live_test::peer_id_of(0x7e);

// The length is passed along because an id is raw bytes and may contain zeros.
std::string id_bytes(const core::HashId20& id) {
  return std::string(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
}

// A handshake without reserved bits: no extended handshake follows ours.
std::string wire_handshake(const core::HashId20& info_hash, const core::HashId20& peer_id) {
  // The literal is split on purpose. 'B' is a hex digit, so written in one piece the escape would
  // run on into the name.
  return "\x13"
         "BitTorrent protocol" +
         std::string(8, '\0') + id_bytes(info_hash) + id_bytes(peer_id);
}

// Most significant byte first, as the peer protocol wants it: 13 becomes 00 00 00 0d. The casts
// keep the low eight bits of each shifted value.
std::string be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

std::string request_message(std::uint32_t piece, std::uint32_t begin, std::uint32_t length) {
  // The length counts what follows it: 1 byte of message id, 6 for a request, and three numbers of
  // 4 bytes make 13. The whole message is 17 bytes.
  return be32(13) + "\x06" + be32(piece) + be32(begin) + be32(length);
}

// The metainfo of the shape, with the content's real piece hashes unless `fake_hashes`.
std::shared_ptr<const std::string> metainfo_of(const live_test::TorrentShape& shape, std::string_view content,
                                               bool fake_hashes) {
  std::string hashes;
  // One SHA-1 for each piece. substr stops at the end of the content, so a shorter last piece is
  // hashed at its real length. With `fake_hashes` the loop does not run and an empty string is
  // passed on.
  for (std::size_t at = 0; !fake_hashes && at < content.size(); at += shape.piece_length) {
    const auto digest = sha1::sha1_of(content.substr(at, shape.piece_length));
    hashes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  return std::make_shared<const std::string>("d4:info" + live_test::info_dict_bytes(shape, hashes) + "e");
}

// The content is the torrent's files laid end to end, so each file takes the slice that starts
// where the one before it stopped.
void write_content(const fs::path& folder, const live_test::TorrentShape& shape, std::string_view content) {
  std::size_t at = 0;
  for (const auto& file : shape.files) {
    fs::path path = folder;
    for (const auto& part : file.path) path /= part;
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is closed and complete at the end of the statement.
    std::ofstream(path, std::ios::binary) << content.substr(at, file.length);
    at += file.length;
  }
}

// Runs a real session with its listener on loopback and plays the remote side with ScriptedPeer.
// Tests judge the listener from two sides: what the peer receives before its connection is closed,
// and what the process-wide log sink has captured. So start() comes first, then the torrents, then
// the connections.
class ListenerTest : public ::testing::Test {
 protected:
  // Installed before a session exists. At trace level the sink gets the listener's messages about
  // single connections as well as its errors.
  ListenerTest() { core::set_log_sink(sink_, core::Level::Trace); }

  // Every task ends before the runtime goes: the torrents' with a pause, the listener's with the
  // session's token (its checks of silent peers hold the session until their time-out).
  ~ListenerTest() override {
    if (session_) {
      std::vector<std::shared_ptr<TorrentController>> torrents;
      for_each_torrent(*session_, [&](std::size_t, const auto& torrent) { torrents.push_back(torrent); });
      for (const auto& torrent : torrents) {
        // Kept weak, so that the test is not what holds the torrent. It is empty for a paused
        // torrent, and the wait below then ends at once.
        const std::weak_ptr<LiveTorrent> live = live_torrent_if_live(*torrent);
        (void)torrent_pause(*torrent);
        EXPECT_TRUE(live_test::wait_for([&] { return live.expired(); }));
      }
      // Harmless in the test that has cancelled already: the listener's last message stays in the
      // sink, and listener_ended() finds it there.
      token_.cancel();
      EXPECT_TRUE(listener_ended());
    }
    session_.reset();
    // Comes last, since the wait for the listener above reads its end from the sink.
    core::set_log_sink(nullptr);
  }

  // A session listening on loopback that blocks 127.0.0.2.
  void start(core::Duration peer_timeout) {
    // A list of two lines: a comment, and a range of the form name:first-last that holds the
    // single address 127.0.0.2.
    const fs::path blocklist = dir_.path() / "blocklist.txt";
    std::ofstream(blocklist) << "# a test list\nsecond loopback:127.0.0.2-127.0.0.2\n";
    SessionSettings settings;
    settings.dht_disabled = true;
    settings.peer_id = kOurId;
    // The test keeps the same token, which is how it ends the listener while the session object
    // still exists.
    settings.cancellation_token = token_;
    settings.peer_timeouts = PeerTimeouts{.read_write = peer_timeout};
    settings.blocklist_source = "file://" + blocklist.string();
    // The port is free when asked for, but another process may take it before the session binds.
    // The range gives the listener others to try.
    const std::uint16_t first = testing::free_loopback_port();
    // The sum is an int and is capped before the cast: 65500 + 100 is 65600, which as 16 bits
    // would wrap to 64, below the first port.
    settings.listen_ports = PortRange{first, static_cast<std::uint16_t>(std::min(first + 100, 65535))};
    auto session = session_test::run_to_end(
        runtime_, new_session_boxed(SessionRuntime::of(runtime_), dir_.path() / "downloads", std::move(settings)));
    ASSERT_TRUE(session) << session.error().chain_text();
    session_ = std::move(*session);
    ASSERT_TRUE(session_->listen_port());
    // The port is taken from the session, since the listener may have settled on a later one in
    // the range.
    listen_ = tcp::endpoint(asio::ip::make_address("127.0.0.1"), *session_->listen_port());
  }

  // Returns once the torrent has reached `settles_in`, so that connections made afterwards do not
  // meet it in its initial check. Null means the add failed, which has been recorded.
  std::shared_ptr<TorrentController> add(std::shared_ptr<const std::string> metainfo, AddTorrentSettings settings,
                                         TorrentPhaseKind settles_in) {
    auto added = session_test::run_to_end(
        runtime_, add_torrent(session_, TorrentSource::metainfo(std::move(metainfo)), std::move(settings)));
    EXPECT_TRUE(added) << added.error().chain_text();
    if (!added) return nullptr;
    auto torrent = std::get<AddOutcome::Created>(added->value).torrent;
    EXPECT_TRUE(live_test::wait_for([&] { return torrent->phase_kind() == settles_in; }));
    return torrent;
  }

  // A torrent that has every piece, live.
  std::shared_ptr<TorrentController> add_seeded() {
    // Written before the add, into the folder the torrent will use by default, as its name is
    // "live". The initial check then finds each piece present and matching the real hashes.
    write_content(dir_.path() / "downloads" / "live", shape_, content_);
    AddTorrentSettings settings;
    // Needed because the files are already there.
    settings.allow_overwrite = true;
    return add(metainfo_of(shape_, content_, false), std::move(settings), TorrentPhaseKind::Live);
  }

  std::shared_ptr<TorrentController> add_paused() {
    AddTorrentSettings settings;
    settings.paused = true;
    settings.sub_folder = "paused";
    // Other piece hashes make another info hash, so this is a second torrent beside the seeded one
    // though both have the same shape.
    return add(metainfo_of(shape_, content_, true), std::move(settings), TorrentPhaseKind::Paused);
  }

  std::optional<ScriptedPeer> connect(const char* from = "127.0.0.1") const {
    return ScriptedPeer::connect_to(listen_, asio::ip::make_address(from));
  }

  // Waits until an event with exactly this text is in the sink, or the patience is over. Events
  // from earlier in the test count too, so a message that occurs twice cannot be told apart here.
  bool logged(const std::string& message) const {
    return sink_->wait_until(
        [&](const auto& events) {
          return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.message == message; });
        },
        kPatience);
  }

  // The spawner's last word on the listener task.
  bool listener_ended() const {
    return sink_->wait_until(
        [](const auto& events) {
          return std::any_of(events.begin(), events.end(), [](const auto& e) {
            return e.message == "task cancelled" && !e.spans.empty() && e.spans.front() == "tcp_listen";
          });
        },
        kPatience);
  }

  // Counts what is there now, without waiting. A prefix is used because the rest of such a message
  // holds the peer's address, which differs each time.
  std::size_t count_starting_with(std::string_view prefix) const {
    const auto events = sink_->events();
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.message.starts_with(prefix); }));
  }

  test_support::TempDir dir_;
  std::shared_ptr<core::CapturingSink> sink_ = std::make_shared<core::CapturingSink>();
  core::Runtime runtime_{2, 2};
  core::CancellationToken token_;
  std::shared_ptr<TorrentSession> session_;
  tcp::endpoint listen_;
  const live_test::TorrentShape shape_{};
  // Built from shape_, which therefore has to be declared above it.
  const std::string content_ = live_test::content_of(shape_);
};

TEST_F(ListenerTest, refused_connections_are_closed_with_the_reason_logged) {
  start(kLongPeerTimeout);
  const auto seeded = add_seeded();
  const auto paused = add_paused();
  ASSERT_TRUE(seeded && paused);
  // Waits for its handshake the whole test: the checks below must not wait behind it.
  auto silent = connect();
  ASSERT_TRUE(silent);

  const auto unknown = live_test::peer_id_of(0x77);
  const std::string good = wire_handshake(seeded->info_hash(), kTheirId);
  struct Case {
    std::string name;
    const char* from;
    std::string sends;
    bool then_hangs_up;
    std::string error;
  };
  // Each case gets one step further into the check than a bare connection: the address, the read,
  // the length, then the ids in the handshake and the torrent's phase. The short one sends 40 of
  // the 68 bytes and stays open, which shows that the listener refuses on its first read and does
  // not wait for the rest.
  const std::vector<Case> cases = {
      // Nothing is read: a read would wait for the long time-out.
      {"blocklisted address", "127.0.0.2", "", false, "Incoming ip 127.0.0.2 is in blocklist"},
      {"hung up before its handshake", "127.0.0.1", "", true,
       "error reading handshake: peer disconnected while reading handshake"},
      {"handshake short in the first read", "127.0.0.1", good.substr(0, 40), false,
       "error reading handshake: error deserializing handshake: NotEnoughData(68, \"handshake\") hadshake data "
       "[19, 66, 105, 116, 84, 111, 114, 114, 101, 110, 116, 32, 112, 114, 111, 116, 111, 99, 111]"},
      {"our own peer id", "127.0.0.1", wire_handshake(seeded->info_hash(), kOurId), false,
       "seems like we are connecting to ourselves, ignoring"},
      {"unknown info hash", "127.0.0.1", wire_handshake(unknown, kTheirId), false,
       "didn't find a matching torrent for " + core::hash_id_hex(unknown)},
      {"paused torrent", "127.0.0.1", wire_handshake(paused->info_hash(), kTheirId), false,
       fmt::format("torrent {} is not live, ignoring connection", paused->id())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = connect(c.from);
    ASSERT_TRUE(peer);
    // With nothing to send this is an empty write, so the session sees a connection that is merely
    // open.
    ASSERT_TRUE(peer->send(c.sends));
    // Closes the sending side alone; the peer can still read and so notice when the session
    // closes.
    if (c.then_hangs_up) peer->shutdown_send();
    const auto answer = peer->read_until_closed(kPatience);
    ASSERT_TRUE(answer) << "still open";
    // The session sends nothing before it refuses, not even its own handshake.
    EXPECT_EQ(*answer, "");
    EXPECT_TRUE(logged("error checking incoming connection: " + c.error));
  }
  // Nobody was handed over.
  EXPECT_EQ(live_torrent_if_live(*seeded)->peer_table.counters().seen.load(), 0u);
}

TEST_F(ListenerTest, a_silent_peer_is_closed_at_the_peer_time_out) {
  // Short enough to run out while the peer waits, far inside the patience.
  start(300ms);
  auto peer = connect();
  ASSERT_TRUE(peer);
  const auto answer = peer->read_until_closed(kPatience);
  ASSERT_TRUE(answer) << "still open";
  EXPECT_EQ(*answer, "");
  // The close alone could have other causes; the message with the configured time ties it to the
  // time-out.
  EXPECT_TRUE(logged("error checking incoming connection: error reading handshake: timeout at 300ms"));
}

TEST_F(ListenerTest, a_good_handshake_is_handed_over_with_the_bytes_that_came_behind_it) {
  start(kLongPeerTimeout);
  const auto seeded = add_seeded();
  ASSERT_TRUE(seeded);
  auto peer = connect();
  ASSERT_TRUE(peer);
  // One send: the request is in the listener's one read, behind the handshake.
  ASSERT_TRUE(peer->send(wire_handshake(seeded->info_hash(), kTheirId) + request_message(0, 0, core::kChunkSize)));

  // The session's answer is again 68 bytes: name up to 20, reserved up to 28, info hash up to 48,
  // peer id up to 68. The reserved bytes are not compared, as they are the session's own choice.
  const std::string reply = peer->read_exactly(68);
  ASSERT_EQ(reply.size(), 68u);
  EXPECT_EQ(reply.substr(0, 20), "\x13"
                                 "BitTorrent protocol");
  EXPECT_EQ(reply.substr(28, 20), id_bytes(seeded->info_hash()));
  EXPECT_EQ(reply.substr(48, 20), id_bytes(kOurId));
  std::optional<std::string> piece;
  // Other messages may come before the piece, so up to eight are read and the rest passed over.
  for (int k = 0; k < 8 && !piece; ++k) {
    auto message = peer->read_message(kPatience);
    ASSERT_TRUE(message) << "no Piece came";
    // The first four bytes are the length and the fifth is the message id, 7 for a piece. A
    // keep-alive is four bytes long and has no id, hence the size check before the index.
    if (message->size() > 4 && (*message)[4] == 7) piece = std::move(*message);
  }
  ASSERT_TRUE(piece);
  // Bytes 5 to 12 repeat the piece index and the offset asked for, both zero here; the data starts
  // at 13.
  EXPECT_EQ(piece->substr(5, 8), be32(0) + be32(0));
  EXPECT_TRUE(piece->substr(13) == content_.substr(0, core::kChunkSize));

  const auto live = live_torrent_if_live(*seeded);
  ASSERT_TRUE(live);
  // The peer's local address is what the session sees as the remote one, and the torrent's peer
  // table is looked up by it.
  const tcp::endpoint addr = peer->local_endpoint();
  EXPECT_EQ(live_test::status_of(*live, addr), PeerStatusKind::Live);
  // The peer is counted as one that came in, not as one the torrent connected to.
  EXPECT_EQ(live_test::counters_of(*live, addr)->accepted_connections.load(), 1u);
  EXPECT_TRUE(logged(fmt::format("received handshake from {}: Handshake {{ pstr: \"BitTorrent protocol\", reserved: "
                                 "[0, 0, 0, 0, 0, 0, 0, 0], info_hash: {}, peer_id: {} }}",
                                 endpoint_text(addr), core::hash_id_hex(seeded->info_hash()),
                                 core::hash_id_hex(kTheirId))));
}

TEST_F(ListenerTest, connections_past_the_bound_on_checks_in_progress_are_closed_at_once) {
  start(kLongPeerTimeout);
  // Holds the sockets open. A peer dropped here would hang up, end its check and free a place
  // under the bound.
  std::vector<ScriptedPeer> waiting;
  for (std::size_t k = 0; k < kMaxIncomingChecks; ++k) {
    auto peer = connect();
    ASSERT_TRUE(peer);
    waiting.push_back(std::move(*peer));
  }
  // All of them have to be counted before the extra one connects, or it might still find a place.
  ASSERT_TRUE(live_test::wait_for(
      [&] { return count_starting_with("accepted connection from ") == kMaxIncomingChecks; }, kPatience));

  auto extra = connect();
  ASSERT_TRUE(extra);
  ASSERT_TRUE(extra->read_until_closed(kPatience)) << "still open";
  // The close comes with its own message, naming the extra peer's address, so it was not an
  // ordinary failed check.
  EXPECT_TRUE(logged(fmt::format("too many incoming connections waiting for their handshake, closing {}",
                                 endpoint_text(extra->local_endpoint()))));

  // One check ends: the next connection is checked again.
  waiting.front().shutdown_send();
  // Waits until the ended check has been logged before the next connection is made.
  ASSERT_TRUE(logged("error checking incoming connection: error reading handshake: peer disconnected while "
                     "reading handshake"));
  auto next = connect();
  ASSERT_TRUE(next);
  const auto unknown = live_test::peer_id_of(0x77);
  // The refusal for an unknown info hash can come only from a check that has read this handshake,
  // so it proves that the connection got a place.
  ASSERT_TRUE(next->send(wire_handshake(unknown, kTheirId)));
  EXPECT_TRUE(logged("error checking incoming connection: didn't find a matching torrent for " +
                     core::hash_id_hex(unknown)));
}

TEST_F(ListenerTest, the_listener_ends_with_the_session_token_and_stops_its_checks) {
  start(kLongPeerTimeout);
  auto peer = connect();
  ASSERT_TRUE(peer);
  // Without this wait the cancel could come before the accept, and no check would be in progress
  // to be stopped.
  ASSERT_TRUE(live_test::wait_for([&] { return count_starting_with("accepted connection from ") == 1; }, kPatience));
  token_.cancel();
  // The peer has sent nothing and its time-out is 60 s, so a close within 20 s comes from the
  // cancel.
  ASSERT_TRUE(peer->read_until_closed(kPatience)) << "the check outlived the listener";
  EXPECT_TRUE(listener_ended());
  // The listening socket itself is gone too, not just the loop behind it.
  EXPECT_FALSE(test_programs::accepts_connections(listen_.port()));
}

// The listener alone, over a session that is already gone: only its accepts run, and its pause is
// the only timer.
struct LoneListener {
  explicit LoneListener(bool listening) {
    core::set_log_sink(sink, core::Level::Trace);
    tcp::acceptor acceptor(runtime.executor());
    acceptor.open(tcp::v4());
    // Port 0 lets the system choose a free one.
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (listening) acceptor.listen();
    // Read now, because the acceptor is moved into the task right after.
    at = acceptor.local_endpoint();
    ended = asio::co_spawn(
        asio::make_strand(runtime.executor()),
        core::cancellable_task(token, tcp_listen(std::weak_ptr<TorrentSession>(), std::move(acceptor), core::Span())),
        asio::use_future);
  }
  LoneListener(const LoneListener&) = delete;
  LoneListener& operator=(const LoneListener&) = delete;
  ~LoneListener() {
    token.cancel();
    // The future is no longer valid once result() has taken its value. Otherwise the cancelled
    // task is waited for here, so that it has ended before the members it uses go.
    if (ended.valid()) (void)ended.wait_for(kPatience);
    core::set_log_sink(nullptr);
  }

  static long errors_in(const std::vector<core::CapturedEvent>& events, std::string_view error) {
    return std::count_if(events.begin(), events.end(), [&](const auto& e) {
      return e.level == core::Level::Error && e.message == "error accepting: " + std::string(error);
    });
  }
  // The accept has failed `count` times and the loop waits in its pause.
  [[nodiscard]] ::testing::AssertionResult failed_and_paused(long count, std::string_view error) const {
    if (sink->wait_until([&](const auto& events) { return errors_in(events, error) == count; }, kPatience) &&
        clock.wait_parked(1) && errors_in(sink->events(), error) == count) {
      return ::testing::AssertionSuccess();
    }
    // What was seen instead, for a failure that only a loaded machine shows.
    auto failure = ::testing::AssertionFailure() << "errors: " << errors_in(sink->events(), error)
                                                 << ", parked waits: " << clock.parked() << "; events:";
    for (const auto& e : sink->events()) failure << "\n  " << e.target << ": " << e.message;
    return failure;
  }

  // Takes the value out of the future, so it can be called once for each rig.
  [[nodiscard]] Result<void> result() {
    if (ended.wait_for(kPatience) != std::future_status::ready) return fail("the listener did not end");
    return ended.get();
  }

  // Declared first and so destroyed last, after the runtime whose timers depend on it.
  core::ManualClock clock;  // before any timer exists
  std::shared_ptr<core::CapturingSink> sink = std::make_shared<core::CapturingSink>();
  core::Runtime runtime{1, 1};
  core::CancellationToken token;
  tcp::endpoint at;
  std::future<Result<void>> ended;
};

// A socket that does not listen fails every accept at once, as a full descriptor table does: a loop
// without its pause would spin.
TEST(ListenerAccept, a_failed_accept_pauses_the_loop_and_a_cancel_still_ends_it) {
  // The socket is bound but does not listen, so accept fails with EINVAL, error 22, without any
  // connection being made.
  LoneListener rig(false);
  constexpr std::string_view kInvalid = "Invalid argument (os error 22)";
  ASSERT_TRUE(rig.failed_and_paused(1, kInvalid));
  // Stops one millisecond short of the pause: the count must still be 1 and the timer still
  // parked. The next millisecond completes the pause and brings the second failure.
  rig.clock.advance(kAcceptErrorPause - 1ms);
  ASSERT_TRUE(rig.failed_and_paused(1, kInvalid)) << "tried again before the pause was over";
  rig.clock.advance(1ms);
  ASSERT_TRUE(rig.failed_and_paused(2, kInvalid));
  // Cancelled in its pause, which only a clock advance would end.
  rig.token.cancel();
  const auto result = rig.result();
  ASSERT_FALSE(result);
  // The error type tells a cancel from the loop's other end, the one with "session is dead".
  EXPECT_TRUE(result.error().is<core::CancelledError>()) << result.error().chain_text();
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines a macro for the address sanitizer, while Clang answers through __has_feature. That
// question has its own nested #if because a preprocessor without __has_feature could not parse it
// on the same line as the test for it.
#define LISTENER_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LISTENER_TEST_SANITIZED 1
#endif
#endif

// Lowers the process's descriptor limit to the descriptors open now, so no new one can be opened,
// and puts it back when dropped.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // open() returns the lowest free descriptor. With 0 to 11 in use it gives 12, and a limit of
    // 12 allows the numbers 0 to 11, which are all taken. Descriptors already open above the limit
    // go on working.
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // ok_ stays false, and the destructor puts back a limit that was not changed.
    if (lowest_free < 0) return;
    ::close(lowest_free);
    rlimit lowered = saved_;
    // Only the soft limit is lowered. The hard one keeps its value, so the process may raise the
    // soft one again without privileges.
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    // Another thread may have held a descriptor below the limit for a moment and freed it since:
    // such a hole is held here, so that nothing new can be opened.
    for (int fd; ok_ && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  }
  // A copy would close the held descriptors a second time and put the limit back too early.
  NoNewDescriptors(const NoNewDescriptors&) = delete;
  NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;
  ~NoNewDescriptors() {
    for (const int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // To be checked before the limit is relied on, as a constructor that failed leaves the process
  // as it was.
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
  std::vector<int> held_;
};

TEST(ListenerAccept, with_no_descriptor_left_accepts_pause_until_one_is_free) {
#ifdef LISTENER_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers probe memory through a pipe of their own, which the lowered limit refuses";
#endif
  LoneListener rig(true);
  // Created before the limit is lowered, because the client needs a descriptor too.
  ScriptedPeer client(::socket(AF_INET, SOCK_STREAM, 0));
  constexpr std::string_view kTooMany = "Too many open files (os error 24)";
  {
    NoNewDescriptors limit;
    ASSERT_TRUE(limit.ok());
    // Succeeds although nothing can be accepted: the kernel completes the connection and keeps it
    // in the listen queue. It stays there after a failed accept, so the next try fails in the same
    // way.
    ASSERT_EQ(::connect(client.fd(), rig.at.data(), static_cast<socklen_t>(rig.at.size())), 0);
    ASSERT_TRUE(rig.failed_and_paused(1, kTooMany));
    rig.clock.advance(kAcceptErrorPause);
    // The second failure comes after one full pause, which shows that the loop keeps trying while
    // the shortage lasts.
    ASSERT_TRUE(rig.failed_and_paused(2, kTooMany));
  }
  // A descriptor is free again: the connection that waited is taken once the pause is over.
  rig.clock.advance(kAcceptErrorPause);
  // The limit was put back at the end of the block, so this try takes the waiting connection,
  // finds no session and ends the loop.
  const auto result = rig.result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain_text(), "session is dead");
  // The listener does not leave the accepted socket open when it ends.
  EXPECT_TRUE(client.read_until_closed(kPatience));
}

TEST(ListenerAccept, a_connection_after_the_session_has_gone_ends_the_listener) {
  LoneListener rig(true);
  auto peer = ScriptedPeer::connect_to(rig.at);
  ASSERT_TRUE(peer);
  // Neither a cancel nor a clock advance is involved: accepting the connection is what makes the
  // loop notice that the session is gone.
  const auto result = rig.result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain_text(), "session is dead");
  EXPECT_TRUE(peer->read_until_closed(kPatience));
}

}  // namespace
}  // namespace vezadivo::listener_test
