// A torrent's peer sources (private rules, announce port, the fair merge, dropping) and the magnet
// metadata fetch over them, with fake DHT and tracker neighbours and scripted peers on loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <algorithm>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net_test_support.hpp"
#include "scripted_peer.hpp"
#include "poll.hpp"
#include "vezadivo/session.hpp"
#include "vezadivo/session/magnet_resolve.hpp"
#include "vezadivo/session/peer_sources.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_peer_protocol/extended/extension_message.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Upper bound for a single wait. The waits built on it return as soon as their condition holds, so
// the full time is spent only when something is stuck.
constexpr auto kPatience = 20s;

tcp::endpoint local(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

core::HashId20 filled_id(std::uint8_t byte) {
  core::HashId20 id;
  id.bytes.fill(byte);
  return id;
}

// Polls the condition until it holds or kPatience runs out; callers take false to mean the time
// ran out. The condition runs repeatedly, so it has to read fresh state on each call.
bool holds_soon(const std::function<bool()>& condition) { return ::vezadivo::test_support::poll_until(condition, kPatience); }

// The next `n` addresses of the stream, fewer when it ends or stays silent past the patience.
std::vector<tcp::endpoint> take(const PeerAddressStream& stream, std::size_t n) {
  // Lives outside the polled lambda, so addresses received in one poll are kept when the next one
  // starts.
  std::vector<tcp::endpoint> got;
  (void)holds_soon([&] {
    while (got.size() < n) {
      auto next = stream.try_receive();
      // Closed returns true and stops the polling with what has been gathered. An empty but open
      // stream returns false, so the next poll carries on. Asking for 4 from an ended stream of 3
      // therefore gives 3 without waiting out the patience.
      if (!next) return next.error() == core::ReceiveError::Closed;
      got.push_back(*next);
    }
    return true;
  });
  return got;
}

// Each poll takes at most one address and throws it away, so leftover addresses do not make this
// fail. A test that cares about them has to drain the stream with take first.
bool ends_soon(const PeerAddressStream& stream) {
  return holds_soon([&] {
    auto next = stream.try_receive();
    return !next && next.error() == core::ReceiveError::Closed;
  });
}

// A DHT node and a tracker client whose lookups and announces the test sees and feeds.
class FakeNeighbours final : public SessionBackends {
 public:
  // Record of one opened lookup or announce. Both places that build one fill in the feed, which is
  // why seen() and feed() dereference it without a check.
  struct Source {
    core::HashId20 info_hash;
    std::optional<std::uint16_t> port;
    std::set<std::string> trackers;  // announces only
    std::optional<core::Duration> interval;
    std::optional<core::UnboundedSender<tcp::endpoint>> feed;
    // Asked once at the start.
    AnnounceStats stats_at_open;
  };

  // Keeps a plain reference to its owner, so a node must not be asked for peers after its
  // FakeNeighbours is gone.
  class Node final : public DhtNode {
   public:
    explicit Node(FakeNeighbours& owner) : owner_(owner) {}
    std::size_t node_count() const override { return 1; }
    PeerAddressStream get_peers(core::HashId20 info_hash, std::optional<std::uint16_t> port) override {
      // The sending half stays in the record so the test can feed addresses, and the receiving
      // half goes to the code under test. Once that half is destroyed the sender reports closed,
      // which is how the tests notice a dropped lookup.
      auto [tx, rx] = core::unbounded_channel<tcp::endpoint>();
      std::lock_guard lock(owner_.mutex_);
      owner_.lookups_.push_back(Source{info_hash, port, {}, std::nullopt, std::move(tx), {}});
      return std::move(rx);
    }

   private:
    FakeNeighbours& owner_;
  };

  asio::awaitable<Result<std::shared_ptr<DhtNode>>> dht_start(const asio::any_io_executor&, std::vector<std::string>,
                                                             core::CancellationToken) override {
    co_return std::shared_ptr<DhtNode>(std::make_shared<Node>(*this));
  }
  asio::awaitable<Result<std::shared_ptr<DhtNode>>> dht_start_persistent(const asio::any_io_executor&, DhtPersistenceSettings,
                                                                        std::vector<std::string>,
                                                                        core::CancellationToken) override {
    // The same kind of node as from dht_start, with the persistence settings ignored, so the tests
    // do not depend on which start the session picks.
    co_return std::shared_ptr<DhtNode>(std::make_shared<Node>(*this));
  }
  asio::awaitable<Result<void>> run_gateway_port_mapper(std::vector<std::uint16_t>, core::Span) override {
    // Fails at once, so no test waits for or touches a real gateway.
    co_return fail("no gateway");
  }
  std::optional<PeerAddressStream> open_tracker_peer_stream(core::HashId20 info_hash, core::HashId20,
                                                            std::set<std::string> trackers,
                                                            std::unique_ptr<AnnounceStatsSource> stats,
                                                            std::optional<core::Duration> interval,
                                                            std::optional<std::uint16_t> port,
                                                            std::shared_ptr<core::HttpClient>,
                                                            std::shared_ptr<UdpTrackerHub>,
                                                            tracker::TrackerStreamRuntime) override {
    // With no recognised URL, or with an empty set, there is no stream and nothing is recorded.
    // One recognised URL is enough, and then the whole set is recorded, including any the
    // classifier refused.
    if (std::ranges::none_of(trackers, [](const auto& url) { return tracker::classify_tracker_url(url).has_value(); })) {
      return std::nullopt;
    }
    auto [tx, rx] = core::unbounded_channel<tcp::endpoint>();
    std::lock_guard lock(mutex_);
    // The stats are read once here, and the source object is destroyed when this call returns.
    const AnnounceStats asked = stats->current_stats();
    announces_.push_back(Source{info_hash, port, std::move(trackers), interval, std::move(tx), asked});
    return std::move(rx);
  }

  // What the sources were opened with; the feeds stay here.
  struct Seen {
    // A copy taken at one moment. It can be inspected without the lock, but it does not follow
    // later changes.
    std::optional<std::uint16_t> port;
    std::set<std::string> trackers;
    std::optional<core::Duration> interval;
    bool closed = false;  // the reader of its stream is gone
  };
  std::vector<Seen> lookups() const { return seen(lookups_); }
  std::vector<Seen> announces() const { return seen(announces_); }
  void feed_lookup(std::size_t i, const tcp::endpoint& addr) { feed(lookups_, i, addr); }
  void feed_announce(std::size_t i, const tcp::endpoint& addr) { feed(announces_, i, addr); }
  AnnounceStats announce_stats(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return announces_.at(i).stats_at_open;
  }

 private:
  // The vector is passed by reference before the lock is taken, but its contents are read only
  // under it, because sessions may add records from other threads.
  std::vector<Seen> seen(const std::vector<Source>& sources) const {
    std::lock_guard lock(mutex_);
    std::vector<Seen> out;
    // Closed is evaluated at the time of the call, so waiting for a stream to close means calling
    // lookups() or announces() again on every poll.
    for (const auto& s : sources) out.push_back(Seen{s.port, s.trackers, s.interval, s.feed->is_closed()});
    return out;
  }
  // An index that was not opened makes at() throw. A send that finds its reader gone is recorded
  // as a test failure, so feed only streams that are still held.
  void feed(std::vector<Source>& sources, std::size_t i, const tcp::endpoint& addr) {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(sources.at(i).feed->send(addr));
  }

  // Guards both vectors. It is mutable so that the const snapshot methods can lock it.
  mutable std::mutex mutex_;
  std::vector<Source> lookups_;
  std::vector<Source> announces_;
};

class PeerSourcesTest : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side out of each other's folders. Tests
  // within one process share the name, and the destructor clears the folder between them.
  PeerSourcesTest()
      : folder_(std::filesystem::temp_directory_path() / fmt::format("peer-sources-test-{}", ::getpid())) {
    core::set_log_sink(sink_, core::Level::Trace);
  }
  ~PeerSourcesTest() override {
    // The log sink is global, so it is taken out before the fixture's members are destroyed and
    // the next test starts with its own.
    core::set_log_sink(nullptr);
    std::filesystem::remove_all(folder_);
  }

  struct Setup {
    bool dht = true;
    bool listen = false;
    std::set<std::string> extra_trackers;
  };

  // Returns null after recording a failure, so callers must assert on the result before using it.
  std::shared_ptr<TorrentSession> start(const Setup& setup) {
    SessionSettings s;
    s.backends = neighbours_;
    s.dht_disabled = !setup.dht;
    s.dht_persistence_disabled = true;
    s.extra_trackers = setup.extra_trackers;
    if (setup.listen) {
      const auto port = testing::free_loopback_port();
      // The cast is needed because port + 1 is computed as an int, which braces will not narrow
      // silently.
      s.listen_ports = PortRange{port, static_cast<std::uint16_t>(port + 1)};
    }
    auto future = asio::co_spawn(runtime_.executor(),
                                 new_session_boxed(SessionRuntime::of(runtime_), folder_, std::move(s)),
                                 asio::use_future);
    // Waiting with a limit before get() turns a start-up that hangs into a failed test instead of
    // a blocked one.
    if (future.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "start-up did not finish";
      return nullptr;
    }
    auto session = future.get();
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a session.
    EXPECT_TRUE(session.has_value()) << session.error().chain_text();
    return session ? *session : nullptr;
  }

  // Counts exact matches of level and whole message since this sink was installed. Loops that
  // check counts per case therefore install a new sink for each round.
  int events(core::Level level, std::string_view message) const {
    int n = 0;
    for (const auto& e : sink_->events()) n += e.level == level && e.message == message;
    return n;
  }

  // Runs the operation as a task of its own, as the add does, and waits for its end.
  template <class T>
  std::optional<T> run(asio::awaitable<T> op) {
    // The strand keeps the operation's steps from running at the same time on an executor with
    // several threads. An empty result covers a timeout, so callers check the optional first and
    // only then the value inside, which may itself be a failed Result.
    auto future = asio::co_spawn(asio::make_strand(runtime_.executor()), testing::as_optional(std::move(op)),
                                 asio::use_future);
    if (future.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // First in, last out: what the tasks wait on goes before the executor they resume on.
  core::Runtime runtime_{2, 2};
  std::shared_ptr<core::CapturingSink> sink_ = std::make_shared<core::CapturingSink>();
  std::shared_ptr<FakeNeighbours> neighbours_ = std::make_shared<FakeNeighbours>();
  std::filesystem::path folder_;
};

// An arbitrary hash for tests where no metadata is checked against it. The test that really
// fetches metadata uses the SHA-1 of its dictionary instead.
const core::HashId20 kInfoHash = filled_id(0x11);

// ---- which sources a torrent gets ----

TEST_F(PeerSourcesTest, private_torrents_get_no_dht_and_only_their_first_tracker) {
  const std::string kExtra = "udp://extra.example:6969";
  struct Case {
    std::string name;
    bool is_private;
    std::vector<std::string> trackers;
    std::vector<std::string> kept;  // the list as the call leaves it
    bool dht_lookup;
    bool warned;
  };
  // A private list of three is cut to its first entry and does not get the extra tracker. A
  // private list of one or none is not cut, gives no warning and does get it. The public list
  // keeps its repeated URL, so its four entries become three in the set the tracker client
  // receives.
  const std::vector<Case> cases = {
      {"private, three trackers",
       true,
       {"http://a.example/announce", "udp://b.example:80", "https://c.example/announce"},
       {"http://a.example/announce"},
       false,
       true},
      {"private, one tracker", true, {"http://a.example/announce"}, {"http://a.example/announce", kExtra}, false, false},
      {"private, no tracker", true, {}, {kExtra}, false, false},
      {"public, repeated trackers",
       false,
       {"http://a.example/announce", "udp://b.example:80", "http://a.example/announce"},
       {"http://a.example/announce", "udp://b.example:80", "http://a.example/announce", kExtra},
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh neighbours and a fresh sink for each case, so the counts below start at zero. The new
    // sink has to be installed too, since replacing the member alone would leave the old one
    // receiving.
    neighbours_ = std::make_shared<FakeNeighbours>();
    sink_ = std::make_shared<core::CapturingSink>();
    core::set_log_sink(sink_, core::Level::Trace);
    auto session = start({.dht = true, .listen = false, .extra_trackers = {kExtra}});
    ASSERT_TRUE(session);
    // A copy, because the call edits the list it is given and the edited list is compared below.
    std::vector<std::string> trackers = c.trackers;
    auto stream = torrent_peer_sources(session, kInfoHash, trackers, true, 30s, {}, c.is_private);
    ASSERT_TRUE(stream);
    EXPECT_EQ(trackers, c.kept);
    EXPECT_EQ(neighbours_->lookups().size(), c.dht_lookup ? 1u : 0u);
    const auto announces = neighbours_->announces();
    // Asserted rather than expected, because the lines below index the first announce.
    ASSERT_EQ(announces.size(), 1u);
    EXPECT_EQ(announces[0].trackers, std::set<std::string>(c.kept.begin(), c.kept.end()));
    EXPECT_EQ(announces[0].interval, core::Duration(30s));
    // Not registered: the trackers are told the default.
    EXPECT_EQ(neighbours_->announce_stats(0), AnnounceStats{});
    EXPECT_EQ(events(core::Level::Warn, "private trackers are not fully implemented, so using only the first tracker"),
              c.warned ? 1 : 0);
  }
}

TEST_F(PeerSourcesTest, the_lookup_and_the_trackers_get_the_listen_port_only_when_announcing) {
  struct Case {
    bool listen;
    bool announce;
    bool port_given;
  };
  // The port is passed on only when the session listens and the caller announces. Listening
  // without announcing must hide it, and announcing without a listener has no port to give.
  for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    SCOPED_TRACE(fmt::format("listen {} announce {}", c.listen, c.announce));
    neighbours_ = std::make_shared<FakeNeighbours>();
    auto session = start({.dht = true, .listen = c.listen, .extra_trackers = {}});
    ASSERT_TRUE(session);
    std::vector<std::string> trackers{"http://a.example/announce"};
    auto stream = torrent_peer_sources(session, kInfoHash, trackers, c.announce, std::nullopt, {}, false);
    ASSERT_TRUE(stream);
    const auto expected = c.port_given ? session->listen_port() : std::nullopt;
    // Without this check a session that failed to listen would give an empty port on both sides,
    // and the comparisons below would pass without showing anything.
    if (c.port_given) {
      ASSERT_TRUE(expected);
    }
    ASSERT_EQ(neighbours_->lookups().size(), 1u);
    ASSERT_EQ(neighbours_->announces().size(), 1u);
    EXPECT_EQ(neighbours_->lookups()[0].port, expected);
    EXPECT_EQ(neighbours_->announces()[0].port, expected);
  }
}

TEST_F(PeerSourcesTest, without_any_source_there_is_no_stream_and_initial_peers_alone_come_in_order_then_end) {
  auto session = start({.dht = false, .listen = false, .extra_trackers = {}});
  ASSERT_TRUE(session);
  std::vector<std::string> no_trackers{"wss://only.example/announce"};  // no scheme the client speaks
  // DHT is off, the one tracker has an unsupported scheme and there are no initial peers, so
  // nothing could ever feed a stream.
  EXPECT_FALSE(torrent_peer_sources(session, kInfoHash, no_trackers, true, std::nullopt, {}, false));

  const std::vector<tcp::endpoint> initial{local(3), local(1), local(2)};
  auto stream = torrent_peer_sources(session, kInfoHash, no_trackers, true, std::nullopt, initial, false);
  ASSERT_TRUE(stream);
  // Asks for one more than was given, so a repeated or stray address would show up. With three
  // addresses, take stops at the end of the stream.
  EXPECT_EQ(take(*stream, 4), initial);
  EXPECT_TRUE(ends_soon(*stream));
}

TEST_F(PeerSourcesTest, every_source_feeds_the_one_stream_and_dropping_it_ends_them_all) {
  auto session = start({.dht = true, .listen = false, .extra_trackers = {}});
  ASSERT_TRUE(session);
  std::vector<std::string> trackers{"udp://a.example:80"};
  auto stream = torrent_peer_sources(session, kInfoHash, trackers, true, std::nullopt, {local(1)}, false);
  ASSERT_TRUE(stream);
  neighbours_->feed_lookup(0, local(2));
  neighbours_->feed_announce(0, local(3));
  auto got = take(*stream, 3);
  // Compared as sets, because the order in which addresses from different sources arrive is not
  // fixed.
  EXPECT_EQ(std::set<tcp::endpoint>(got.begin(), got.end()), (std::set<tcp::endpoint>{local(1), local(2), local(3)}));

  // The lookup and the announces must not run on for a reader that is gone.
  stream.reset();
  // Closing happens on other threads some time after the reset, so it is polled, with a new
  // snapshot each time.
  EXPECT_TRUE(holds_soon([&] { return neighbours_->lookups()[0].closed && neighbours_->announces()[0].closed; }));
}

// ---- the fair merge ----

class FairMergeTest : public ::testing::Test {
 protected:
  core::Runtime runtime_{2, 2};
};

TEST_F(FairMergeTest, takes_turns_between_ready_sources_and_ends_only_when_both_have_ended) {
  auto [a_tx, a_rx] = core::unbounded_channel<tcp::endpoint>();
  auto [b_tx, b_rx] = core::unbounded_channel<tcp::endpoint>();
  // Both sources are filled before the merge starts, so both are ready from the beginning and the
  // order of turns can be predicted.
  for (std::uint16_t p : {11, 12, 13}) ASSERT_TRUE(a_tx.send(local(p)));
  for (std::uint16_t p : {21, 22}) ASSERT_TRUE(b_tx.send(local(p)));
  { auto ended = std::move(a_tx); }
  // The first sender is already gone here, yet its three queued addresses must still come out
  // before that source counts as ended.
  auto merged = fair_merge_peer_streams(std::move(a_rx), std::move(b_rx), runtime_.executor(), {});
  // Turns go 11, 21, 12, 22. The second source then has nothing ready, so 13 follows without
  // waiting for it.
  EXPECT_EQ(take(merged, 5), (std::vector<tcp::endpoint>{local(11), local(21), local(12), local(22), local(13)}));

  // The first has ended; the second is still there and still heard.
  ASSERT_TRUE(b_tx.send(local(23)));
  EXPECT_EQ(take(merged, 1), std::vector<tcp::endpoint>{local(23)});
  // Empty rather than Closed: the second sender is still alive, so the merge must stay open.
  EXPECT_EQ(merged.try_receive().error(), core::ReceiveError::Empty);
  { auto ended = std::move(b_tx); }
  EXPECT_TRUE(ends_soon(merged));
}

TEST_F(FairMergeTest, dropping_the_merged_stream_or_cancelling_its_token_drops_both_sources) {
  enum class End { DropIdle, DropWhileAddressWaits, Cancel };
  // In DropIdle nothing has been sent, so the merge has to notice the missing reader without a
  // failed delivery to tell it. DropWhileAddressWaits catches it holding an address it cannot
  // deliver. Cancel keeps the reader and ends the merge through the token.
  for (End end : {End::DropIdle, End::DropWhileAddressWaits, End::Cancel}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto [a_tx, a_rx] = core::unbounded_channel<tcp::endpoint>();
    auto [b_tx, b_rx] = core::unbounded_channel<tcp::endpoint>();
    core::CancellationToken token;
    // Held by pointer so the stream can be destroyed at a chosen moment while both senders are
    // still in scope to be checked.
    auto merged = std::make_unique<PeerAddressStream>(
        fair_merge_peer_streams(std::move(a_rx), std::move(b_rx), runtime_.executor(), token));
    if (end == End::DropWhileAddressWaits) {
      // One address waits in the merged stream, the next in the merge for room.
      ASSERT_TRUE(a_tx.send(local(1)));
      ASSERT_TRUE(a_tx.send(local(2)));
      // Waits until the first address has reached the merged stream, so that the drop below does
      // not happen before the merge has begun to move addresses.
      ASSERT_TRUE(holds_soon([&] { return merged->len() == 1; }));
    }
    if (end == End::Cancel) {
      token.cancel();
      // The reader still exists in this case, so it must see the stream end and not merely fall
      // silent.
      EXPECT_TRUE(ends_soon(*merged));
    } else {
      merged.reset();
    }
    EXPECT_TRUE(holds_soon([&] { return a_tx.is_closed() && b_tx.is_closed(); }));
  }
}

// ---- magnet metadata ----

// A valid single-file info dictionary, private or not.
std::string info_dictionary(bool is_private) {
  // Three hashes of 20 bytes match the length below: 3 * 16384 - 5 = 49147 bytes, which is two
  // full pieces and a last one five bytes short. Bencoded keys must be in sorted order, so the
  // optional private key comes last, after pieces.
  std::string hashes;
  // The first byte is zero and many are not printable, so the dictionary must be handled by length
  // and not as a C string.
  for (std::size_t i = 0; i < 3 * 20; ++i) hashes.push_back(static_cast<char>(i * 13 % 251));
  return fmt::format("d6:lengthi{}e4:name9:magic.bin12:piece lengthi16384e6:pieces{}:{}{}e", 3 * 16384 - 5,
                     hashes.size(), hashes, is_private ? "7:privatei1e" : "");
}

core::HashId20 sha1_of(std::string_view bytes) {
  core::HashId20 id;
  id.bytes = sha1::sha1_of(bytes);
  return id;
}

std::string wire(const peer_protocol::PeerMessage& message) {
  std::string out;
  // Passes the engine's own ut_metadata id, because in the extension protocol a message carries
  // the number its receiver chose for that extension.
  auto n = peer_protocol::peer_message_serialize(message, out, {peer_protocol::extended::kLocalUtMetadataId, {}});
  EXPECT_TRUE(n);
  // Trims the buffer to the serialised length. After a failure, already recorded above, the result
  // is empty.
  out.resize(n.value_or(0));
  return out;
}

// Serves the dictionary to the first connection on the listener: handshakes, its extended
// handshake, then every metadata piece unasked (the engine files them once it has the size).
class MetadataSeeder {
 public:
  explicit MetadataSeeder(std::string info) : info_(std::move(info)) {
    // Started in the constructor body, once info_ and the listener exist, since serve() uses both
    // straight away.
    thread_ = std::thread([this] { serve(); });
  }
  // Blocks until serve() has returned, which can last until the peer closes its connection or a
  // wait in serve() runs out.
  ~MetadataSeeder() { thread_.join(); }
  [[nodiscard]] tcp::endpoint endpoint() const { return listener_.endpoint(); }

 private:
  void serve() {
    namespace ext = peer_protocol::extended;
    auto conn = listener_.accept(kPatience);
    if (!conn) return;
    // A short read means the peer closed or stalled in its handshake. The content is read past but
    // not checked.
    if (conn->read_exactly(peer_protocol::kHandshakeLength).size() != peer_protocol::kHandshakeLength) return;
    std::string handshake;
    // The handshake carries the hash of the served dictionary, so a request for this seeder must
    // use the same hash.
    peer_protocol::handshake_serialize(peer_protocol::handshake_new(sha1_of(info_), filled_id(0xbb)), handshake);
    ext::ExtendedHandshake ours;
    ours.m.emplace(ext::ByteString::owned("ut_metadata"), ext::kLocalUtMetadataId);
    ours.metadata_size = static_cast<std::uint32_t>(info_.size());
    // The plain handshake must come first and the extended one before any metadata, so everything
    // is joined in that order and sent as one buffer.
    std::string frames = handshake + wire({peer_protocol::Extended{ext::ExtensionMessage{ours}}});
    const auto size = static_cast<std::uint32_t>(info_.size());
    // Runs while the piece's start lies inside the dictionary, which rounds the piece count up.
    // substr clips the last piece to what is left.
    for (std::uint32_t piece = 0; piece * kMetadataPieceLength < size; ++piece) {
      const std::string bytes = info_.substr(piece * kMetadataPieceLength, kMetadataPieceLength);
      frames += wire({peer_protocol::Extended{ext::ExtensionMessage{
          ext::UtMetadata{ext::UtMetadata::Data{piece, size, ext::ByteString::owned(bytes)}}}}});
    }
    // After sending, the connection is held open until the other side closes it, so the seeder
    // does not hang up while its data is still being read.
    if (!conn->send(frames)) return;
    (void)conn->read_until_closed(kPatience);
  }

  std::string info_;
  testing::PeerListener listener_;
  std::thread thread_;
};

TEST(MagnetMetainfoBytes, keeps_the_fetched_info_as_received_under_the_link_trackers) {
  // Spliced in byte for byte, since re-encoding could change the bytes and with them the info
  // hash. With no trackers, announce is an empty string and announce-list holds a single empty
  // list.
  const std::string info = "d4:name1:xe";
  EXPECT_EQ(magnet_metainfo_bytes({}, info).value(), "d8:announce0:13:announce-listllee4:infod4:name1:xee");
  EXPECT_EQ(magnet_metainfo_bytes({"udp://b:1", "http://a/"}, info).value(),
            "d8:announce9:udp://b:113:announce-listll9:udp://b:19:http://a/ee4:infod4:name1:xee");
}

TEST_F(PeerSourcesTest, a_magnet_without_any_source_fails_at_once) {
  auto session = start({.dht = false, .listen = false, .extra_trackers = {}});
  ASSERT_TRUE(session);
  // The result has two layers: the outer optional says the operation finished in time, the inner
  // Result says how it ended.
  auto got = run(resolve_magnet_metadata(session, MagnetResolveRequest{.info_hash = kInfoHash}));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().chain_text(), "no known way to resolve peers (no DHT, no trackers, no initial_peers)");
}

TEST_F(PeerSourcesTest, a_magnet_whose_every_peer_fails_ends_when_the_sources_do) {
  auto session = start({.dht = false, .listen = false, .extra_trackers = {}});
  ASSERT_TRUE(session);
  testing::PeerListener refusing_a("127.0.0.1", false);
  testing::PeerListener refusing_b("127.0.0.1", false);
  MagnetResolveRequest request{.info_hash = kInfoHash,
                               .initial_peers = {refusing_a.endpoint(), refusing_b.endpoint(), refusing_a.endpoint()}};
  auto got = run(resolve_magnet_metadata(session, request));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().chain_text(), "input address stream exhausted, no way to discover torrent metainfo");
  // Each address once, the repeat not at all.
  int failures = 0;
  // Matched by prefix, because the port and the error text after it vary from run to run.
  for (const auto& e : sink_->events()) {
    if (e.level == core::Level::Debug && e.target == kDhtUtilsTarget &&
        e.message.starts_with("error reading metainfo from 127.0.0.1:"))
      ++failures;
  }
  EXPECT_EQ(failures, 2);
}

TEST_F(PeerSourcesTest, a_resolved_magnet_keeps_public_sources_but_a_private_one_restarts_under_the_private_rules) {
  for (bool is_private : {false, true}) {
    SCOPED_TRACE(is_private ? "private" : "public");
    neighbours_ = std::make_shared<FakeNeighbours>();
    sink_ = std::make_shared<core::CapturingSink>();
    core::set_log_sink(sink_, core::Level::Trace);
    auto session = start({.dht = true, .listen = true, .extra_trackers = {"udp://extra.example:1"}});
    ASSERT_TRUE(session);
    const std::string info = info_dictionary(is_private);
    // Declared after the session, so if an assertion leaves the loop body early the seeder is
    // destroyed, and its thread joined, while the session still exists.
    MetadataSeeder seeder(info);
    testing::PeerListener refusing("127.0.0.1", false);
    const std::vector<std::string> trackers{"http://a.example/announce", "udp://b.example:80"};
    // The hash is taken from the dictionary. The private and public rounds therefore look for
    // different torrents.
    MagnetResolveRequest request{.info_hash = sha1_of(info),
                                 .trackers = trackers,
                                 .announce = true,
                                 .initial_peers = {refusing.endpoint(), seeder.endpoint()},
                                 .peer_timeouts = PeerTimeouts{5s, 5s, std::nullopt, std::nullopt}};
    auto got = run(resolve_magnet_metadata(session, request));
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().chain_text();
    // Refers into got, so it is dangling once got is reset at the end of the round.
    ResolvedMagnet& resolved = **got;
    EXPECT_EQ(*resolved.metadata.info_bytes, info);
    EXPECT_EQ(*resolved.metadata.torrent_bytes, magnet_metainfo_bytes(trackers, info).value());
    EXPECT_EQ(resolved.metadata.info->is_private, is_private);
    // Seen covers the peer that failed as well as the one that delivered the metadata.
    EXPECT_EQ(std::set<tcp::endpoint>(resolved.seen.begin(), resolved.seen.end()),
              (std::set<tcp::endpoint>{refusing.endpoint(), seeder.endpoint()}));
    EXPECT_EQ(events(core::Level::Trace, "received result from DHT"), 1);
    EXPECT_EQ(events(core::Level::Trace, "seen"), 2);
    ASSERT_TRUE(resolved.peers);

    // The fetch ran on the public sources, announcing the listen port.
    const auto lookups = neighbours_->lookups();
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].port, session->listen_port());
    auto announces = neighbours_->announces();
    // The exact count is left to the branches below: a private torrent has opened its second
    // announce by now.
    ASSERT_FALSE(announces.empty());
    // The extra tracker is included even in the private round, because the private flag is not
    // known until the metadata has arrived.
    EXPECT_EQ(announces[0].trackers,
              (std::set<std::string>{"http://a.example/announce", "udp://b.example:80", "udp://extra.example:1"}));

    if (!is_private) {
      // The same sources go on, with every address seen handed out once more.
      EXPECT_EQ(announces.size(), 1u);
      EXPECT_FALSE(lookups[0].closed);
      auto again = take(*resolved.peers, 2);
      EXPECT_EQ(std::set<tcp::endpoint>(again.begin(), again.end()),
                std::set<tcp::endpoint>(resolved.seen.begin(), resolved.seen.end()));
      // Fed through the original lookup, which shows that the stream handed back is still
      // connected to it and not just replaying old addresses.
      neighbours_->feed_lookup(0, local(7));
      EXPECT_EQ(take(*resolved.peers, 1), std::vector<tcp::endpoint>{local(7)});
    } else {
      // The lookup ends; only the first tracker is announced to from now on; the initial peers again.
      EXPECT_TRUE(holds_soon([&] { return neighbours_->lookups()[0].closed && neighbours_->announces()[0].closed; }));
      // Read again, because the earlier snapshot still shows the first announce as it was before
      // it closed.
      announces = neighbours_->announces();
      ASSERT_EQ(announces.size(), 2u);
      // Both the second link tracker and the extra one are gone from the restarted announce.
      EXPECT_EQ(announces[1].trackers, std::set<std::string>{"http://a.example/announce"});
      EXPECT_EQ(neighbours_->lookups().size(), 1u);
      // Compared in order, which works because no one feeds the restarted sources here and the
      // initial peers are all the stream has to give.
      EXPECT_EQ(take(*resolved.peers, 2), request.initial_peers);
    }
    // The listener's tasks hold the session until they have stopped; a runtime torn down before that
    // would leave their frames behind.
    got.reset();
    // Follows the reset of got, which held the peer stream, and gives up the test's own hold on
    // the session so that its listener can wind down.
    session.reset();
    EXPECT_TRUE(sink_->wait_until(
        [](const auto& events) {
          // The sink was renewed at the top of the round, so a cancellation logged by the previous
          // session cannot satisfy this. The empty check has to come before front().
          return std::any_of(events.begin(), events.end(), [](const auto& e) {
            return e.message == "task cancelled" && !e.spans.empty() && e.spans.front() == "tcp_listen";
          });
        },
        kPatience));
  }
}

}  // namespace
}  // namespace vezadivo
